'use strict';
// What the addon's tests share: an object namespace of their own for each test, desktop-client
// processes that load the addon (peer.js), and the C++ helper programs built beside the tests.

const {fork, spawn} = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {packet} = require('./packet');

const addonPath = process.env.TAMSEL_ADDON;
const helpersDir = process.env.TAMSEL_HELPERS;
if (!addonPath || !helpersDir) throw new Error('run under CTest: TAMSEL_ADDON and TAMSEL_HELPERS');

// A fresh directory for the named objects of one test (0700, as the platform demands), removed
// when the test ends. Every process of the test gets it, so tests never meet each other's objects.
function objectNamespace(t) {
    const base = fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir();
    const dir = fs.mkdtempSync(path.join(base, 'kobj-tamsel-'));
    fs.chmodSync(dir, 0o700);
    t.after(() => fs.rmSync(dir, {recursive: true, force: true}));
    return dir;
}

// Output of a process, kept whole: the addon writes GBK bytes on standard error.
class Output {
    constructor(stream) {
        this.chunks = [];
        stream.on('data', (chunk) => this.chunks.push(chunk));
    }
    bytes() {
        return Buffer.concat(this.chunks);
    }
    lines() {
        return this.bytes().toString('latin1').split('\n');
    }
}

function exitOf(child) {
    return new Promise((resolve) => child.once('exit', (code, signal) => resolve({code, signal})));
}

// A desktop-client process with the addon loaded, in the object namespace `dir`.
class Peer {
    constructor(t, dir) {
        this.child = fork(path.join(__dirname, 'peer.js'), [], {
            env: {...process.env, PLATFORM_OBJECT_DIR: dir, TAMSEL_ADDON: addonPath},
            stdio: ['ignore', 'pipe', 'pipe', 'ipc'],
        });
        this.stdout = new Output(this.child.stdout);
        this.stderr = new Output(this.child.stderr);
        this.exited = exitOf(this.child);
        this.pending = new Map();
        this.nextId = 0;
        this.ready = new Promise((resolve, reject) => {
            this.child.on('message', (message) => {
                if (message.ready) return resolve();
                const call = this.pending.get(message.id);
                this.pending.delete(message.id);
                if ('error' in message) call.reject(new Error(message.error));
                else call.resolve(message.value);
            });
            this.exited.then(({code, signal}) => {
                const gone = new Error(`peer ended (${code ?? signal})`);
                reject(gone);
                for (const call of this.pending.values()) call.reject(gone);
            });
        });
        t.after(() => this.child.kill('SIGKILL'));
    }

    async call(op, ...args) {
        await this.ready;
        return new Promise((resolve, reject) => {
            const id = this.nextId++;
            this.pending.set(id, {resolve, reject});
            this.child.send({id, op, args});
        });
    }

    // Waits until `predicate()` holds, looking again every few milliseconds: the addon's flushed
    // lines reach us through pipes, in no fixed order with the answers to calls.
    async until(predicate, what, timeoutMs = 30000) {
        const deadline = Date.now() + timeoutMs;
        while (!predicate()) {
            if (Date.now() >= deadline) throw new Error(`not seen within ${timeoutMs} ms: ${what}`);
            await new Promise((resolve) => setTimeout(resolve, 5));
        }
    }

    // The first line of its standard error (flushed at once by the addon) that `match` accepts.
    async stderrLine(match, timeoutMs = 30000) {
        await this.until(() => this.stderr.lines().some(match), match, timeoutMs);
        return this.stderr.lines().find(match);
    }

    // Runs `fn(tamsel, objects, ...args)` in the process; its result must survive the IPC channel.
    run(fn, ...args) {
        return this.call('run', fn.toString(), ...args);
    }

    // Ends the process the way a host ends (its buffered standard output is flushed) and gives
    // back everything it wrote.
    async end() {
        this.call('exit').catch(() => {});
        const status = await this.exited;
        return {status, stdout: this.stdout.lines(), stderr: this.stderr.lines()};
    }

    kill(signal = 'SIGKILL') {
        this.child.kill(signal);
        return this.exited;
    }
}

// A C++ helper program built beside the tests. It must not inherit a sanitizer runtime that the
// tests preload into Node: it carries its own.
class Helper {
    constructor(t, dir, name, args = []) {
        const env = {...process.env, PLATFORM_OBJECT_DIR: dir};
        delete env.LD_PRELOAD;
        const program = path.isAbsolute(name) ? name : path.join(helpersDir, name);
        this.child = spawn(program, args, {env, stdio: ['pipe', 'pipe', 'inherit']});
        this.exited = exitOf(this.child);
        this.buffer = '';
        this.lines = [];
        this.waiters = [];
        this.child.stdout.setEncoding('utf8');
        this.child.stdout.on('data', (chunk) => {
            this.buffer += chunk;
            let end;
            while ((end = this.buffer.indexOf('\n')) >= 0) {
                this.lines.push(this.buffer.slice(0, end));
                this.buffer = this.buffer.slice(end + 1);
            }
            this.wake();
        });
        this.exited.then(() => this.wake());
        this.ended = false;
        this.exited.then(() => (this.ended = true));
        t.after(() => this.child.kill('SIGKILL'));
    }

    wake() {
        for (const waiter of this.waiters.splice(0)) waiter();
    }

    // The first line of its standard output that `match` accepts, taken out of those not yet taken.
    async line(match, timeoutMs = 30000) {
        const deadline = Date.now() + timeoutMs;
        for (;;) {
            const index = this.lines.findIndex((l) => (typeof match === 'string' ? l === match : match(l)));
            if (index >= 0) return this.lines.splice(index, 1)[0];
            if (this.ended) throw new Error(`helper ended before a line matching ${match}`);
            const left = deadline - Date.now();
            if (left <= 0) throw new Error(`no line matching ${match} within ${timeoutMs} ms`);
            await new Promise((resolve) => {
                const timer = setTimeout(resolve, left);
                this.waiters.push(() => {
                    clearTimeout(timer);
                    resolve();
                });
            });
        }
    }

    // Waits until `predicate(lines)` holds for the lines not yet taken.
    async until(predicate, what, timeoutMs = 30000) {
        const deadline = Date.now() + timeoutMs;
        while (!predicate(this.lines)) {
            const left = deadline - Date.now();
            if (left <= 0 || this.ended) throw new Error(`not seen within ${timeoutMs} ms: ${what}`);
            await new Promise((resolve) => {
                const timer = setTimeout(resolve, left);
                this.waiters.push(() => {
                    clearTimeout(timer);
                    resolve();
                });
            });
        }
    }

    send(line) {
        this.child.stdin.write(line + '\n');
    }

    kill(signal = 'SIGKILL') {
        this.child.kill(signal);
        return this.exited;
    }
}

// Lines that `lines` holds in this order, not necessarily next to each other.
function inOrder(lines, expected) {
    let at = 0;
    for (const line of lines) if (at < expected.length && line === expected[at]) at++;
    return at === expected.length;
}

// A random source for a test that picks moments at random: it prints its seed, and the
// environment's SEED gives it one, so that a failure can be run again as it was.
function randomSource(t) {
    const seed = process.env.SEED !== undefined ? Number(process.env.SEED) >>> 0 : crypto.randomInt(2 ** 32);
    t.diagnostic(`seed ${seed} (SEED=${seed} repeats it)`);
    // mulberry32: small, and the same sequence for the same seed everywhere.
    let state = seed;
    return () => {
        state = (state + 0x6d2b79f5) >>> 0;
        let z = state;
        z = Math.imul(z ^ (z >>> 15), z | 1);
        z ^= z + Math.imul(z ^ (z >>> 7), z | 61);
        return ((z ^ (z >>> 14)) >>> 0) / 2 ** 32;
    };
}

// The role lines of the addon's trace, GBK bytes as the addon writes them.
const roleLine = {
    server: Buffer.from('d5e2b8f6cac7b7fecef1c6f7', 'hex').toString('latin1'),
    client: Buffer.from('d5e2b8f6cac7bfcdbba7b6cb', 'hex').toString('latin1'),
};
const isRoleLine = (role) => (line) => /nodeWorkC\.cpp:\d+: /.test(line) && line.endsWith(`: ${roleLine[role]} `);

module.exports = {addonPath, helpersDir, objectNamespace, Peer, Helper, inOrder, packet, isRoleLine, randomSource};
