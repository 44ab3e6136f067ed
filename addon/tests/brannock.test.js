'use strict';
// The addon's server end, in a desktop-client process, against Brannock's channel service in a
// process of its own (brannock_channel_peer), as the two meet on a desktop.

const test = require('node:test');
const assert = require('node:assert/strict');
const {objectNamespace, Peer, Helper, packet, randomSource} = require('./support');

const range = (n) => Array.from({length: n}, (_, i) => i);
const received = (lines) => lines.filter((l) => l.startsWith('text ') || l.startsWith('long '));

async function startBrannock(t, dir) {
    const brannock = new Helper(t, dir, 'brannock_channel_peer');
    brannock.send('start');
    assert.equal(await brannock.line((l) => l.startsWith('started ')), 'started 1');
    return brannock;
}

async function desktopAndBrannock(t) {
    const dir = objectNamespace(t);
    const desktop = new Peer(t, dir);
    const object = await desktop.call('create');
    assert.equal(await desktop.call('startServer', object, 'desktop client'), 1);
    return {dir, desktop, object, brannock: await startBrannock(t, dir)};
}

test('TextsCrossBothWaysExactlyOnceWithBrannocksServiceUnderConcurrentTraffic', async (t) => {
    const {desktop, object, brannock} = await desktopAndBrannock(t);
    const n = 300;
    const threads = 4;
    const ours = range(n).map((i) => packet('desktop', i));
    const writing = desktop.call('writeAll', object, ours);
    brannock.send(`writeMany router ${n / threads} ${threads}`);
    assert.equal(await brannock.line((l) => l.startsWith('wrote ')), `wrote ${n}`);
    assert.deepEqual(await writing, Array(n).fill(1));
    // Brannock got ours once each, in order, and none of its own.
    await brannock.until((lines) => received(lines).length >= n, `${n} texts at Brannock`);
    assert.deepEqual(received(brannock.lines), ours.map((text) => `text ${text}`));
    // We got Brannock's once each, in the order each of its threads sent them, and none of ours.
    const atDesktop = await desktop.call('collect', n, 30000);
    assert.equal(atDesktop.length, n);
    for (const thread of range(threads)) {
        assert.deepEqual(atDesktop.filter((text) => text.includes(` router${thread}-`)),
            range(n / threads).map((i) => packet(`router${thread}`, i)));
    }
    assert.deepEqual(await desktop.call('collect', 1, 300), []);
});

test('TextsArriveWholeCutOrNotAtAllBetweenTheDesktopAndBrannock', async (t) => {
    const {desktop, object, brannock} = await desktopAndBrannock(t);
    const longest = 1048575;
    const toBrannock = [
        {name: 'UTF-8 passes as it is', text: 'packet ünïcödé 中文 😀 text', arrives: 'text packet ünïcödé 中文 😀 text'},
        {name: 'U+0000 ends the text', text: 'this part\u0000and not this', arrives: 'text this part'},
        {name: 'the longest text arrives whole', filled: longest, arrives: `long ${longest} L L`},
        {name: 'a longer text is refused', filled: longest + 1, result: 0},
    ];
    for (const c of toBrannock) {
        const result = c.filled ? await desktop.call('writeFilled', object, c.filled, 'L')
            : await desktop.call('write', object, c.text);
        assert.equal(result, c.result ?? 1, c.name);
        // A text behind it shows that nothing else came first.
        const marker = packet('marker', c.name.length);
        assert.equal(await desktop.call('write', object, marker), 1, c.name);
        await brannock.line(`text ${marker}`);
        assert.deepEqual(received(brannock.lines.splice(0)), c.arrives ? [c.arrives] : [], c.name);
    }
    const toDesktop = [
        {name: '21 bytes are no packet', text: 'x'.repeat(21), arrives: []},
        {name: '22 bytes are', text: 'y'.repeat(22), arrives: ['y'.repeat(22)]},
        {name: 'UTF-8 passes as it is', text: 'packet ünïcödé 中文 😀 from Brannock',
            arrives: ['packet ünïcödé 中文 😀 from Brannock']},
    ];
    for (const c of toDesktop) {
        brannock.send(`write ${c.text}`);
        assert.equal(await brannock.line((l) => l.startsWith('write ')), 'write 1', c.name);
        const marker = packet('marker', c.name.length);
        brannock.send(`write ${marker}`);
        assert.equal(await brannock.line((l) => l.startsWith('write ')), 'write 1', c.name);
        assert.deepEqual(await desktop.call('collect', c.arrives.length + 1, 30000), [...c.arrives, marker], c.name);
    }
    const {stdout} = await desktop.end();
    const queued = toDesktop.filter((c) => c.arrives.length).length + toDesktop.length;
    assert.equal(stdout.filter((l) => l === '-----1').length, queued);
    assert.equal(stdout.filter((l) => l === '-----2').length, queued);
});

test('BrannockKilledAtAnyMomentAndStartedAgainMeetsAWorkingDesktopEnd', async (t) => {
    const random = randomSource(t);
    const {dir, desktop, object} = await desktopAndBrannock(t).then(async (both) => {
        await both.brannock.kill();
        return both;
    });
    for (let round = 0; round < 4; round++) {
        const brannock = await startBrannock(t, dir);
        const writing = desktop.call('writeAll', object, range(5000).map((i) => packet(`desktop${round}`, i)), true);
        brannock.send(`writeMany router${round} 2000 2`);
        // Mid-traffic: the texts take far longer than this.
        await new Promise((resolve) => setTimeout(resolve, random() * 200));
        await brannock.kill();
        const results = await writing;
        assert.ok(results.slice(0, -1).every((r) => r === 1), 'writes fail only once the peer is gone');
        await desktop.call('collect', 0, 0);
    }
    // After all that, a new Brannock and the desktop exchange texts exactly once. The one text
    // that may have waited in the buffer when the last Brannock died comes to one of them.
    const brannock = await startBrannock(t, dir);
    const ours = range(50).map((i) => packet('lastdesktop', i));
    const writing = desktop.call('writeAll', object, ours);
    brannock.send('writeMany lastrouter 50 1');
    assert.equal(await brannock.line((l) => l.startsWith('wrote ')), 'wrote 50');
    assert.deepEqual(await writing, Array(50).fill(1));
    await brannock.until((lines) => received(lines).filter((l) => l.includes(' lastdesktop-')).length >= 50,
        '50 texts at Brannock');
    const atBrannock = received(brannock.lines).map((l) => l.slice(5));
    const atDesktop = await desktop.call('collect', 50, 30000);
    const isLast = (text) => / last(desktop|router0)-/.test(text);
    assert.deepEqual(atBrannock.filter(isLast), ours);
    assert.deepEqual(atDesktop.filter(isLast), range(50).map((i) => packet('lastrouter0', i)));
    assert.ok([...atBrannock, ...atDesktop].filter((text) => !isLast(text)).length <= 1);
});
