'use strict';
// The trace lines of the channel object's methods, in the order a desktop client meets them:
// one sequence, one table of the lines it must write on standard error.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {objectNamespace, Peer} = require('./support');

const sourceTree = path.resolve(__dirname, '..', '..');

// The role line of the server end, GBK bytes read as Latin-1, as the output is read here.
const serverRole = Buffer.from('d5e2b8f6cac7b7fecef1c6f7', 'hex').toString('latin1');

// Each step of the sequence and the trace messages it writes, in order ("%s:%d: %s \n": the
// message here is what stands between ": " and the closing " "). An array within the lines holds
// messages of two threads at once, which come in either order: the read's work is queued to the
// worker pool before the JavaScript thread writes its end line.
const steps = [
    {step: 'load', lines: ['napi init', 'napi init success!']},
    {step: 'CreatSemMemory', lines: ['CreatSemMemory start', 'CreatSemMemory end']},
    // The description itself is the trace of the start's work; the reader's start line and the
    // role line follow.
    {step: 'startSemServer', lines: ['a description of the start',
        'stratWriteAndReadThread ==========start startReadMemoryThread  ', serverRole]},
    {step: 'ReadSemMemoryString', lines: ['ReadSemMemoryString ==========start ',
        ['ReadSemMemoryString ==========end ', 'ExecuteReadWork ==========end '],
        'ReadWorkComplete ==========start ', 'ReadWorkComplete ==========end ']},
    {step: 'Close', lines: ['ExecuteCloseWork ==========start ', 'closeSemAllInfo ==========start ',
        'CloseWorkComplete ==========start ', 'CloseWorkComplete ==========end ']},
];

test('TheChannelObjectsMethodsWriteTheirTraceLinesInOrder', async (t) => {
    const peer = new Peer(t, objectNamespace(t));
    const results = await peer.run(async (tamsel) => {
        const doer = tamsel.CreatSemMemory();
        return [await doer.startSemServer('a description of the start'), await doer.ReadSemMemoryString(),
            await doer.Close()];
    });
    assert.deepEqual(results, [1, '', 1]);
    const {stderr} = await peer.end();
    const trace = /^(.*nodeWorkC\.cpp):(\d+): (.*) $/;
    const traced = stderr.map((l) => trace.exec(l)).filter(Boolean);
    // The messages as written, with each group of two threads' messages put in the expected order.
    const messages = traced.map((m) => m[3]);
    const expected = steps.flatMap((s) => s.lines);
    let at = 0;
    const inOrder = expected.flatMap((line) => {
        const group = Array.isArray(line) ? line : [line];
        const written = messages.slice(at, at + group.length);
        at += group.length;
        return [...group].sort().join('\n') === [...written].sort().join('\n') ? group : written;
    });
    assert.deepEqual([...inOrder, ...messages.slice(at)], expected.flat());
    // Every line names the source unit by its place in the source tree, not on the build machine,
    // and the line of its own trace statement there.
    for (const [line, file] of traced) assert.equal(file, 'addon/src/nodeWorkC.cpp', line);
    const source = fs.readFileSync(path.join(sourceTree, traced[0][1]), 'utf8').split('\n');
    for (const [line, , number] of traced) {
        assert.match(source[Number(number) - 1], /\bTRACE\(/, line);
    }
});

// The sanitizers' metadata (the names of lambda types, the file of each global) keeps the path as
// the compiler was given it; the modules that are shipped carry no sanitizer.
test('TheBuiltModuleNamesNoPathOfTheBuildMachine', {skip: process.env.TAMSEL_SANITIZED === '1'}, () => {
    // Neither the trace lines' file names nor the debug information carry the source tree's place.
    const module = fs.readFileSync(process.env.TAMSEL_ADDON);
    assert.equal(module.indexOf(Buffer.from(sourceTree + '/')), -1);
    assert.notEqual(module.indexOf(Buffer.from('addon/src/nodeWorkC.cpp')), -1);
});
