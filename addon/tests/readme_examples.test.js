'use strict';
// The README's JavaScript examples, taken from the README as they stand and run by Node as a user
// pastes them into a file: with the installed paths replaced by those of this build, each in an
// object namespace and a folder of its own.

const test = require('node:test');
const assert = require('node:assert/strict');
const {spawn} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {objectNamespace} = require('./support');

const brannockProgram = process.env.BRANNOCK_PROGRAM;
const readme = path.join(__dirname, '..', '..', 'README.md');

// Long enough for a loaded machine and the sanitizer build; a passing run never waits this long.
const kWait = 60000;

// The README's indented code blocks that load a module with require(): its JavaScript.
function javascriptBlocks() {
    const blocks = [];
    let block = null;
    for (const line of fs.readFileSync(readme, 'utf8').split('\n')) {
        if (line.startsWith('    ') || (block && line.trim() === '')) {
            (block ??= []).push(line.slice(4));
        } else if (block) {
            blocks.push(block.join('\n').trim() + '\n');
            block = null;
        }
    }
    if (block) blocks.push(block.join('\n').trim() + '\n');
    return blocks.filter((b) => b.includes("require('"));
}

// Writes an example into a folder of its own with this build's paths in place of the installed
// ones, and runs it there.
function runExample(t, source) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tamsel-readme-'));
    t.after(() => fs.rmSync(dir, {recursive: true, force: true}));
    const logDir = path.join(dir, 'log');
    fs.mkdirSync(logDir);
    let brannock = brannockProgram ?? '/nonexistent/brannock';
    if (brannockProgram && process.env.LD_PRELOAD) {
        // The sanitizer runtime preloaded into Node must not reach the router program, which
        // carries its own: the example's child gets it through a start that drops it.
        brannock = path.join(dir, 'brannock');
        fs.writeFileSync(brannock, `#!/bin/sh\nunset LD_PRELOAD\nexec '${brannockProgram}' "$@"\n`, {mode: 0o755});
    }
    const script = source.replaceAll('/usr/local/lib/tamsel/Tamsel.node', process.env.TAMSEL_ADDON)
        .replaceAll('/usr/local/bin/brannock', brannock)
        .replaceAll('/var/log/suite', logDir);
    const file = path.join(dir, 'example.js');
    fs.writeFileSync(file, script);
    const child = spawn(process.execPath, [file], {
        cwd: dir,
        env: {...process.env, PLATFORM_OBJECT_DIR: objectNamespace(t)},
        stdio: ['ignore', 'pipe', 'pipe'],
    });
    const out = {stdout: '', stderr: ''};
    child.stdout.on('data', (chunk) => (out.stdout += chunk.toString('latin1')));
    child.stderr.on('data', (chunk) => (out.stderr += chunk.toString('latin1')));
    const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({code, signal})));
    t.after(() => child.kill('SIGKILL'));
    return {child, out, exited, logDir};
}

// Resolves once `ready()` holds, looking each time the example prints something or a file of
// `dir` changes; rejects when the example ends first or after kWait.
function until(run, ready, dir) {
    return new Promise((resolve, reject) => {
        const watcher = dir ? fs.watch(dir) : null;
        const timer = setTimeout(() => finish(new Error('timed out')), kWait);
        const look = () => ready() && finish();
        const finish = (error) => {
            clearTimeout(timer);
            watcher?.close();
            run.child.stdout.off('data', look);
            run.child.stderr.off('data', look);
            clearInterval(poll);
            if (error) reject(new Error(`${error.message}\nstdout:\n${run.out.stdout}\nstderr:\n${run.out.stderr}`));
            else resolve();
        };
        // A file's growth is not always reported by the watcher; a look now and then covers it.
        const poll = setInterval(look, 100);
        watcher?.on('change', look);
        run.child.stdout.on('data', look);
        run.child.stderr.on('data', look);
        run.exited.then(({code, signal}) => !ready() && finish(new Error(`the example ended (${code ?? signal})`)));
        look();
    });
}

function read(file) {
    try {
        return fs.readFileSync(file, 'latin1');
    } catch {
        return '';
    }
}

test('TheReadmeHoldsTheTwoJavaScriptExamples', () => {
    const blocks = javascriptBlocks();
    assert.equal(blocks.length, 2, blocks.join('\n----\n'));
    assert.ok(blocks.some((b) => b.includes('/usr/local/bin/brannock')));
    assert.ok(blocks.some((b) => b.includes('waitReadShmMemoryData')));
});

test('TheExampleThatStartsBrannockRunsAsPastedAndBrannockServesItsChannel', {skip: !brannockProgram}, async (t) => {
    const example = javascriptBlocks().find((b) => b.includes('/usr/local/bin/brannock'));
    const run = runExample(t, example);
    const log = path.join(run.logDir, 'brannock.log');
    // It opened the channel's client end and serves as the router.
    await until(run, () => read(log).includes('   initNewServer success.\n'), run.logDir);
    // Brannock ends with the process that started it.
    run.child.kill('SIGTERM');
    await run.exited;
    await until({...run, exited: new Promise(() => {})},
        () => read(log).includes('MonitorCECPServerThread  the cecp server close ,must be close'), run.logDir);
    assert.doesNotMatch(run.out.stderr, /Error/);
});

test('TheExampleThatPollsTheChannelRunsAsPasted', async (t) => {
    const example = javascriptBlocks().find((b) => b.includes('waitReadShmMemoryData'));
    const run = runExample(t, example);
    // Nothing holds the channel's other end: the write is refused once its wait for the buffer
    // has passed, and the example goes on polling.
    await until(run, () => run.out.stdout.includes('written: 0\n'));
    assert.doesNotMatch(run.out.stderr, /Error/);
    assert.equal(run.child.exitCode, null);
});
