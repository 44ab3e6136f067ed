'use strict';
// A start whose set-up fails tells which step failed and with which system error, closes what it
// had, and still resolves with its count.

const test = require('node:test');
const assert = require('node:assert/strict');
const {objectNamespace, Peer, Helper, inOrder} = require('./support');

const fullMapping = 'mapping:TamselMemory:4194304';
const closed = 'CloseHareMemoryEnd';

const cases = [
    {name: 'client end with no server end anywhere', start: 'startClient', lines: ['OpenMutex fail: file not found!', closed]},
    {name: 'client end when SM_Mutex is no mutex', objects: [['event:SM_Mutex']], start: 'startClient',
        lines: ['OpenMutex fail:6', closed]},
    {name: 'client end while another client end holds the lock', objects: [[fullMapping, 'own:SM_Mutex']],
        start: 'startClient', lines: [/^WaitForSingleObject fail:\d+$/, closed]},
    {name: 'client end without the mapping', objects: [['mutex:SM_Mutex']], start: 'startClient',
        lines: ['OpenFileMapping2', closed]},
    {name: 'client end when ClientReadOver is no event',
        objects: [['mutex:SM_Mutex', fullMapping, 'semaphore:ClientReadOver']], start: 'startClient',
        lines: ['CreateEvent6', closed]},
    {name: 'server end when TamselMemory is no mapping', objects: [['event:TamselMemory']], start: 'startServer',
        lines: ['CreateFileMapping fail:6', closed]},
    {name: 'server end when the mapping is smaller than the text area', objects: [['mapping:TamselMemory:4096']],
        start: 'startServer', lines: ['MapViewOfFile5', closed]},
    {name: 'server end while SM_Mutex exists', objects: [['mutex:SM_Mutex']], start: 'startServer',
        lines: ['CreateMutex183', closed]},
    {name: 'server end when ServerWriteOver is no event', objects: [['semaphore:ServerWriteOver']],
        start: 'startServer', lines: ['CreateEvent6', closed]},
    {name: 'client end whose predecessor died holding the lock, then once more',
        objects: [[fullMapping, 'mutex:SM_Mutex'], ['own:SM_Mutex']], killLast: true, start: 'startClient',
        again: true, lines: [/^WaitForSingleObject fail:\d+$/, closed, 'startShareMemoryClient']},
];

test('StartFailuresWriteTheirStepAndErrorCodeThenClose', async (t) => {
    for (const c of cases) {
        await t.test(c.name, async (t) => {
            const dir = objectNamespace(t);
            const holders = [];
            for (const objects of c.objects ?? []) {
                const holder = new Helper(t, dir, 'kernel_objects', objects);
                await holder.line('ready');
                holders.push(holder);
            }
            if (c.killLast) await holders.at(-1).kill();
            const peer = new Peer(t, dir);
            const object = await peer.call('create');
            assert.equal(await peer.call(c.start, object, c.name), 1);
            if (c.again) assert.equal(await peer.call(c.start, await peer.call('create'), 'again'), 2);
            const {stdout} = await peer.end();
            const found = c.lines.map((want) => stdout.find((l) => (want instanceof RegExp ? want.test(l) : l === want)));
            assert.ok(found.every((l) => l !== undefined) && inOrder(stdout, found), stdout.join('\n'));
        });
    }
});

test('StartsRunningAtOnceDrawDistinctCounts', async (t) => {
    const peer = new Peer(t, objectNamespace(t));
    const counts = await peer.run(async (tamsel) => {
        const doers = Array.from({length: 8}, () => tamsel.CreatSemMemory());
        return Promise.all(doers.map((d, i) => d.startSemClient(`client ${i}`)));
    });
    assert.deepEqual([...counts].sort((a, b) => a - b), [1, 2, 3, 4, 5, 6, 7, 8]);
    assert.equal(await peer.run(async (tamsel) => tamsel.CreatSemMemory().startSemServer('')), 1);
});
