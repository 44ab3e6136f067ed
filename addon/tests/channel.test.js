'use strict';
// The channel between two desktop-client processes, one the server end and one the client end,
// and between our server end and a client end built plainly to the handshake.

const test = require('node:test');
const assert = require('node:assert/strict');
const {objectNamespace, Peer, Helper, packet, isRoleLine} = require('./support');

const range = (n) => Array.from({length: n}, (_, i) => i);

// A server end and a client end, each in its own process, started as a desktop client would.
async function channelPair(t, dir = objectNamespace(t)) {
    const server = new Peer(t, dir);
    const serverObject = await server.call('create');
    assert.equal(await server.call('startServer', serverObject, 'server end'), 1);
    await server.stderrLine(isRoleLine('server'));
    const client = await clientEnd(t, dir);
    return {dir, server, serverObject, client: client.peer, clientObject: client.object};
}

// A client end; a start that fails (the lock left abandoned by a killed predecessor) is tried once
// more, as a desktop client would. The start's own lines tell how it went: the role line once it
// worked, the line of its failed step otherwise.
async function clientEnd(t, dir) {
    const peer = new Peer(t, dir);
    const failedStep = /^(OpenMutex fail|WaitForSingleObject fail|OpenFileMapping|MapViewOfFile|CreateEvent)/;
    for (let attempt = 0; ; attempt++) {
        const object = await peer.call('create');
        await peer.call('startClient', object, 'client end');
        const started = () => peer.stderr.lines().some(isRoleLine('client'));
        await peer.until(() => started() || peer.stdout.lines().filter((l) => failedStep.test(l)).length > attempt,
            'the outcome of a client start');
        if (started()) return {peer, object};
        assert.ok(attempt < 1, 'the client end did not start');
    }
}

// Our server end and a client end built plainly to the handshake, which then runs `command`
// ('reader': its reader thread; 'token': it gives the buffer token once).
async function serverAndPlainClient(t, command) {
    const dir = objectNamespace(t);
    const server = new Peer(t, dir);
    const serverObject = await server.call('create');
    assert.equal(await server.call('startServer', serverObject, 'server end'), 1);
    const plain = new Helper(t, dir, 'plain_client_end');
    plain.send('start');
    await plain.line('started 1');
    plain.send(command);
    await plain.line(command);
    return {server, serverObject, plain};
}

test('TextsCrossBothWaysExactlyOnceUnderConcurrentTraffic', async (t) => {
    const {server, serverObject, client, clientObject} = await channelPair(t);
    const n = 300;
    const fromServer = range(n).map((i) => packet('server', i));
    const fromClient = range(n).map((i) => packet('client', i));
    const [serverResults, clientResults] = await Promise.all([
        server.call('writeAll', serverObject, fromServer),
        client.call('writeAll', clientObject, fromClient),
    ]);
    assert.deepEqual(serverResults, Array(n).fill(1));
    assert.deepEqual(clientResults, Array(n).fill(1));
    // Exactly the peer's texts, in the order they were written, and none of one's own.
    assert.deepEqual(await server.call('collect', n, 30000), fromClient);
    assert.deepEqual(await client.call('collect', n, 30000), fromServer);
    assert.deepEqual(await server.call('collect', 1, 200), []);
    assert.deepEqual(await client.call('collect', 1, 200), []);
});

test('TextsArriveWholeCutOrNotAtAllInEitherDirection', async (t) => {
    const {server, serverObject, client, clientObject} = await channelPair(t);
    const longest = 1048575;
    const cases = [
        {name: '21 bytes are no packet', text: 'x'.repeat(21), arrives: []},
        {name: '22 bytes are', text: 'y'.repeat(22), arrives: ['y'.repeat(22)]},
        {name: 'UTF-8 passes as it is', text: 'packet ünïcödé 中文 😀 text', arrives: ['packet ünïcödé 中文 😀 text']},
        {name: 'U+0000 ends the text', text: 'this part of 22 bytes+\u0000and not this', arrives: ['this part of 22 bytes+']},
        {name: 'the longest text arrives whole', filled: longest, arrives: [{length: longest, first: 'L', last: 'L'}]},
        {name: 'a longer text is refused', filled: longest + 1, result: 0, arrives: []},
    ];
    const ends = [[server, serverObject, client, 'server to client'], [client, clientObject, server, 'client to server']];
    for (const c of cases) {
        for (const [writer, object, reader, way] of ends) {
            const name = `${c.name}, ${way}`;
            const result = c.filled ? await writer.call('writeFilled', object, c.filled, 'L')
                : await writer.call('write', object, c.text);
            assert.equal(result, c.result ?? 1, name);
            // A text behind it shows that nothing else came first.
            const marker = packet('marker', c.name.length);
            assert.equal(await writer.call('write', object, marker), 1, name);
            const got = c.filled ? await reader.call('collectShapes', c.arrives.length + 1, 30000)
                : await reader.call('collect', c.arrives.length + 1, 30000);
            const markerShape = c.filled ? {length: marker.length, first: marker[0], last: marker.at(-1)} : marker;
            assert.deepEqual(got, [...c.arrives, markerShape], name);
        }
    }
    // Every text queued came with its two lines; the dropped ones with none.
    for (const peer of [server, client]) {
        const {stdout} = await peer.end();
        const queued = cases.filter((c) => c.arrives.length).length + cases.length;
        assert.equal(stdout.filter((l) => l === '-----1').length, queued);
        assert.equal(stdout.filter((l) => l === '-----2').length, queued);
    }
});

test('WriteBeforeAnyStartReturnsZero', async (t) => {
    const peer = new Peer(t, objectNamespace(t));
    assert.equal(await peer.run((tamsel) => tamsel.CreatSemMemory().WriteSemMemoryString(
        '1111 44332211 1 0 65535 4 text')), 0);
});

test('ASecondServerStartFailsAtTheLockAndLeavesTheReaderIdle', async (t) => {
    const peer = new Peer(t, objectNamespace(t));
    assert.equal(await peer.call('startServer', await peer.call('create'), 'first'), 1);
    assert.equal(await peer.call('startServer', await peer.call('create'), 'second'), 2);
    // The failed start closed the channel under the running reader, whose loop goes on: it must
    // wait, not spin.
    const before = await peer.call('cpuMicroseconds');
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const used = (await peer.call('cpuMicroseconds')) - before;
    assert.ok(used < 250000, `${used} µs of CPU in one second`);
    assert.equal(await peer.call('write', 0, packet('after', 1)), 0);
    const {stdout, stderr} = await peer.end();
    assert.deepEqual(stdout.filter((l) => l !== ''), ['CreateMutex183', 'CloseHareMemoryEnd']);
    assert.equal(stderr.filter(isRoleLine('server')).length, 1);
});

test('CloseStopsAParkedReaderAndANewStartTakesOver', async (t) => {
    const {server, serverObject, client, clientObject} = await channelPair(t);
    // One text each way leaves both readers parked in the read handshake.
    assert.equal(await server.call('write', serverObject, packet('server', 1)), 1);
    assert.deepEqual(await client.call('collect', 1, 10000), [packet('server', 1)]);
    assert.equal(await client.call('write', clientObject, packet('client', 1)), 1);
    assert.deepEqual(await server.call('collect', 1, 10000), [packet('client', 1)]);

    assert.equal(await client.call('close', clientObject), 1);
    // The next text waits in the buffer for a reader of the client end; a reader left parked
    // would take it and give the token back, and the text after it would go through as well.
    assert.equal(await server.call('write', serverObject, packet('server', 2)), 1);
    assert.equal(await server.call('write', serverObject, packet('server', 3)), 0);
    assert.deepEqual(await client.call('collect', 1, 500), []);

    // A new start in the same process takes the lock again and reads what waited.
    const again = await client.call('create');
    assert.equal(await client.call('startClient', again, 'again'), 2);
    assert.deepEqual(await client.call('collect', 1, 10000), [packet('server', 2)]);
    assert.equal(await server.call('write', serverObject, packet('server', 4)), 1);
    assert.equal(await client.call('write', again, packet('client', 2)), 1);
    assert.deepEqual(await client.call('collect', 1, 10000), [packet('server', 4)]);
    assert.deepEqual(await server.call('collect', 1, 10000), [packet('client', 2)]);
});

test('AClientEndKilledAtAnyMomentLeavesTheServerEndUsable', async (t) => {
    const dir = objectNamespace(t);
    const {server, serverObject} = await channelPair(t, dir).then(async (pair) => {
        await pair.client.kill();
        return pair;
    });
    for (let round = 0; round < 4; round++) {
        const {peer: client, object} = await clientEnd(t, dir);
        const texts = (who) => range(5000).map((i) => packet(`${who}${round}`, i));
        const traffic = Promise.all([
            server.call('writeAll', serverObject, texts('server'), true),
            client.call('writeAll', object, texts('client'), true).catch(() => []),
        ]);
        // Mid-traffic: the texts take far longer than this.
        await new Promise((resolve) => setTimeout(resolve, Math.random() * 200));
        await client.kill();
        const [serverResults] = await traffic;
        assert.ok(serverResults.slice(0, -1).every((r) => r === 1), 'writes fail only once the peer is gone');
        await server.call('collect', 0, 0);
    }
    // After all that, a new client end and the server end exchange texts exactly once. The one
    // text that may have waited in the buffer when the last client end died comes to one of them.
    const {peer: client, object} = await clientEnd(t, dir);
    const fromServer = range(50).map((i) => packet('lastserver', i));
    const fromClient = range(50).map((i) => packet('lastclient', i));
    const [serverResults, clientResults] = await Promise.all([
        server.call('writeAll', serverObject, fromServer),
        client.call('writeAll', object, fromClient),
    ]);
    assert.deepEqual(serverResults, Array(50).fill(1));
    assert.deepEqual(clientResults, Array(50).fill(1));
    const atServer = await server.call('collect', 50, 30000);
    const atClient = await client.call('collect', 50, 30000);
    const isLast = (text) => / last(server|client)-/.test(text);
    assert.deepEqual(atServer.filter(isLast), fromClient);
    assert.deepEqual(atClient.filter(isLast), fromServer);
    assert.ok([...atServer, ...atClient].filter((text) => !isLast(text)).length <= 1);
});

test('ClosesAndStartsRacingOnWorkersLeaveOneWorkingChannel', async (t) => {
    const {server, serverObject, client} = await channelPair(t);
    // Starts and closes of several objects run on the worker pool at once, in any order, while
    // the reader comes and goes; then one last start.
    const starts = await client.run(async (tamsel) => {
        for (let i = 0; i < 40; i++) {
            const doer = tamsel.CreatSemMemory();
            await Promise.all([doer.startSemClient(`start ${i}`), doer.Close(),
                tamsel.CreatSemMemory().Close(), tamsel.CreatSemMemory().startSemClient(`other ${i}`)]);
        }
        await tamsel.CreatSemMemory().Close();
        return tamsel.CreatSemMemory().startSemClient('last');
    });
    assert.equal(starts, 82);
    const last = (await client.call('create'));
    assert.equal(await server.call('write', serverObject, packet('server', 1)), 1);
    assert.equal(await client.call('write', last, packet('client', 1)), 1);
    const atClient = await client.call('collect', 1, 10000);
    assert.equal(atClient.at(-1), packet('server', 1));
    assert.deepEqual(await server.call('collect', 1, 10000), [packet('client', 1)]);
});

test('AFullReceiveQueueDropsItsOldestTexts', async (t) => {
    const {server, client, clientObject} = await channelPair(t);
    const texts = range(1030).map((i) => packet('client', i));
    assert.deepEqual(await client.call('writeAll', clientObject, texts), Array(1030).fill(1));
    // The server's JavaScript took nothing meanwhile: the queue kept the newest 1024.
    const queuedNow = await server.run((tamsel) => {
        const out = [];
        for (let text; (text = tamsel.waitReadShmMemoryData()) !== undefined;) out.push(text);
        return out;
    });
    assert.deepEqual(queuedNow, texts.slice(6));
    const {stderr} = await server.end();
    assert.equal(stderr.filter((l) => l.endsWith(': pushReceivedMessage: receive queue full, oldest text dropped ')).length, 6);
});

test('OurTextsReachAPlainClientEndExactlyOnceEvenWhileOurReaderIsReady', async (t) => {
    const {server, serverObject, plain} = await serverAndPlainClient(t, 'reader');
    // The plain end writes now and then: each of its writes rings our reader, which then waits,
    // ready, in the read handshake while our texts go out.
    const ours = range(200).map((i) => packet('server', i));
    const last = packet('lastserver', 0);
    const pending = server.call('writeAll', serverObject, [...ours, last], true);
    const theirs = range(20).map((i) => packet('plain', i));
    for (const text of theirs) {
        plain.send(`write ${text}`);
        await plain.line((l) => l.startsWith('write '));
    }
    assert.deepEqual(await pending, Array(201).fill(1));
    await plain.line(`text ${last}`);
    // Each of ours came once, whole, in order. (The plain end's own reader may also take its own
    // texts, and copy them while the next text is written: that is the plain handshake's limit.)
    const atPlain = plain.lines.filter((l) => l.startsWith('text ')).map((l) => l.slice(5));
    assert.deepEqual(atPlain.filter((text) => ours.includes(text)), ours);
    // Ours never came back to us; the plain end's texts came at most once each.
    const atServer = await server.call('collect', theirs.length, 2000);
    assert.ok(atServer.every((text) => theirs.includes(text)), atServer.join('\n'));
    assert.equal(new Set(atServer).size, atServer.length);
});

test('AWriteThatFindsNoReaderGivesTheTokenBack', async (t) => {
    const {server, serverObject, plain} = await serverAndPlainClient(t, 'token');
    // No reader of either end is ready: the write gives up after its deadline.
    assert.equal(await server.call('write', serverObject, packet('server', 1)), 0);
    // Once a reader is ready, the next write finds the token and goes through.
    plain.send('read');
    assert.equal(await server.call('write', serverObject, packet('server', 2)), 1);
    assert.equal(await plain.line((l) => l.startsWith('text ') || l === 'read 0'), `text ${packet('server', 2)}`);
    const {stdout} = await server.end();
    assert.ok(stdout.some((l) => l.includes('semShareMemory_writeShareMemory: send data to client timeout!')));
});
