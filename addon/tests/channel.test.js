'use strict';
// The channel between two desktop-client processes, one the server end and one the client end,
// and between our server end and a client end built plainly to the handshake.

const test = require('node:test');
const assert = require('node:assert/strict');
const {objectNamespace, Peer, Helper, packet, isRoleLine, randomSource} = require('./support');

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
async function clientEnd(t, dir, peer = new Peer(t, dir)) {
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

// Our server end and a client end built plainly to the handshake, which then runs `command`, if
// any ('reader': its reader thread; 'token': it gives the buffer token once).
async function serverAndPlainClient(t, command) {
    const dir = objectNamespace(t);
    const server = new Peer(t, dir);
    const serverObject = await server.call('create');
    assert.equal(await server.call('startServer', serverObject, 'server end'), 1);
    const plain = new Helper(t, dir, 'plain_client_end');
    plain.send('start');
    await plain.line('started 1');
    if (command) {
        plain.send(command);
        await plain.line(command);
    }
    return {server, serverObject, plain};
}

// Has the plain end run `command` and gives back its answer.
async function ask(plain, command) {
    plain.send(command);
    return plain.line((l) => l.split(' ')[0].startsWith(command.split(' ')[0]));
}

// The channel's two flags as the plain end sees them.
async function flags(plain) {
    const [, ready, written] = (await ask(plain, 'flags')).split(' ');
    return {ready: ready === '1', written: written === '1'};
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

// A caller's mistake must not silently take down a working channel: a start that fails closes only
// what it made itself.
test('SecondServerStartsFailAtTheLockAndLeaveTheFirstChannelWorking', async (t) => {
    const dir = objectNamespace(t);
    const server = new Peer(t, dir);
    // Many at once: one takes the lock, the others fail at it.
    const counts = await server.run(async (tamsel) => Promise.all(Array.from({length: 20},
        (_, i) => tamsel.CreatSemMemory().startSemServer(`start ${i}`))));
    assert.deepEqual([...counts].sort((a, b) => a - b), range(20).map((i) => i + 1));
    const serverObject = await server.call('create');
    const {peer: client, object: clientObject} = await clientEnd(t, dir);
    assert.equal(await server.call('write', serverObject, packet('server', 1)), 1);
    assert.deepEqual(await client.call('collect', 1, 10000), [packet('server', 1)]);
    assert.equal(await client.call('write', clientObject, packet('client', 1)), 1);
    assert.deepEqual(await server.call('collect', 1, 10000), [packet('client', 1)]);
    // After Close the process still holds "SM_Mutex": a new server start fails at it.
    assert.equal(await server.call('close', serverObject), 1);
    assert.equal(await server.call('startServer', await server.call('create'), 'after close'), 21);
    const {stdout, stderr} = await server.end();
    assert.equal(stdout.filter((l) => l === 'CreateMutex183').length, 20);
    assert.equal(stderr.filter(isRoleLine('server')).length, 1);
});

test('CloseStopsAParkedReaderAndANewStartTakesOver', async (t) => {
    const {dir, server, serverObject, client, clientObject} = await channelPair(t);
    assert.equal(await server.call('write', serverObject, packet('server', 1)), 1);
    assert.deepEqual(await client.call('collect', 1, 10000), [packet('server', 1)]);
    assert.equal(await client.call('write', clientObject, packet('client', 1)), 1);
    assert.deepEqual(await server.call('collect', 1, 10000), [packet('client', 1)]);
    // A ring without a text parks the client end's reader, announced, in the read handshake.
    const ringer = new Helper(t, dir, 'kernel_objects',
        ['ring:Global\\OstrelGlobalSemRemote', 'await:ClientReadOver']);
    await ringer.line('ready');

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
    const random = randomSource(t);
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
        await new Promise((resolve) => setTimeout(resolve, random() * 200));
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

// A client end that follows a killed one cannot tell whether the buffer token went with it. The
// token may still live, held by a writer of the server end in its handshake: a second token given
// then lets two writers answer one ready reader, and a text acknowledged to its writer is
// overwritten unread. Here a stand-in writer holds the token while the next client end starts.
const tokenAfterAKilledClientEnd = [
    {
        name: 'a live holder gives it back: no second token is given meanwhile',
        holderEnds: async (holder) => {
            holder.send('give');
            await holder.line('given');
        },
        secondToken: false,
    },
    {
        name: 'a holder that dies took it: a new one is given',
        holderEnds: (holder) => holder.kill(),
        secondToken: true,
    },
];

test('AClientEndAfterAKilledOneGivesATokenOnlyWhenTheOneWentWithIt', async (t) => {
    for (const c of tokenAfterAKilledClientEnd) {
        const {dir, server, serverObject, client, clientObject} = await channelPair(t);
        assert.equal(await server.call('write', serverObject, packet('server', 1)), 1, c.name);
        assert.deepEqual(await client.call('collect', 1, 10000), [packet('server', 1)], c.name);
        assert.equal(await client.call('write', clientObject, packet('client', 1)), 1, c.name);
        assert.deepEqual(await server.call('collect', 1, 10000), [packet('client', 1)], c.name);
        await client.kill();
        // The token, at rest now, goes to the stand-in writer.
        const holder = new Helper(t, dir, 'kernel_objects', ['take:Global\\OstrelGlobalSemServer']);
        await holder.line('ready');
        const peer = new Peer(t, dir);
        const next = clientEnd(t, dir, peer);
        // The next client end looks for the token (or, given one at once, is started).
        const looking = (l) => l.endsWith(': startRemoteMemoryThread: the client end before was killed, ' +
            'looking for the buffer token ');
        await peer.until(() => peer.stderr.lines().some((l) => looking(l) || isRoleLine('client')(l)),
            'the next client end looking for the token');
        if (!c.secondToken) {
            // While the one lives, no other is to be found.
            holder.send('again 1500');
            assert.equal(await holder.line((l) => l.startsWith('again ')), 'again 0',
                `${c.name}: a second token was given`);
        }
        await c.holderEnds(holder);
        const {peer: again, object} = await next;
        if (c.secondToken) {
            await again.stderrLine((l) => l.endsWith(': startRemoteMemoryThread: the buffer token ' +
                'went with a killed client end, a new one given '));
        }
        // Then both ways at once, every text acknowledged comes exactly once.
        const fromServer = range(50).map((i) => packet('server', i));
        const fromClient = range(50).map((i) => packet('client', i));
        const [serverResults, clientResults] = await Promise.all([
            server.call('writeAll', serverObject, fromServer),
            again.call('writeAll', object, fromClient),
        ]);
        assert.deepEqual(serverResults, Array(50).fill(1), c.name);
        assert.deepEqual(clientResults, Array(50).fill(1), c.name);
        assert.deepEqual(await server.call('collect', 50, 30000), fromClient, c.name);
        assert.deepEqual(await again.call('collect', 50, 30000), fromServer, c.name);
    }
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
    // The server's JavaScript takes nothing meanwhile: each of the last six texts pushes the
    // oldest one out, with its line, and the queue keeps the newest 1024.
    const dropped = (l) => l.endsWith(': pushReceivedMessage: receive queue full, oldest text dropped ');
    await server.until(() => server.stderr.lines().filter(dropped).length >= 6, 'six texts dropped');
    const queuedNow = await server.run((tamsel) => {
        const out = [];
        for (let text; (text = tamsel.waitReadShmMemoryData()) !== undefined;) out.push(text);
        return out;
    });
    assert.deepEqual(queuedNow, texts.slice(6));
    const {stderr} = await server.end();
    assert.equal(stderr.filter(dropped).length, 6);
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

// What our end does beyond the handshake, each against a client end built plainly to it, in a
// channel of its own.
const withAPlainClientEnd = [
    {
        // Each ring of ours brings the plain end's reader for one text. A ring more would leave it
        // waiting after our text, and the plain end would then take its own next text itself, out
        // of our reader's reach.
        name: 'OurTextLeavesThePlainEndsReaderIdleSoItsNextTextComesHere',
        setup: 'reader',
        run: async ({server, serverObject, plain}) => {
            for (const i of range(5)) {
                const ours = packet('server', i);
                const theirs = packet('plain', i);
                assert.equal(await server.call('write', serverObject, ours), 1);
                await plain.line(`text ${ours}`);
                assert.equal(await ask(plain, `write ${theirs}`), 'write 1');
                assert.deepEqual(await server.call('collect', 1, 10000), [theirs]);
            }
            // The plain reader answers one text at a time: any text of its own it took came
            // before this one.
            assert.equal(await server.call('write', serverObject, packet('lastserver', 0)), 1);
            await plain.line(`text ${packet('lastserver', 0)}`);
            assert.deepEqual(plain.lines.filter((l) => l.includes(' plain-')), []);
        },
    },
    {
        name: 'AWriteThatFindsNoReaderGivesTheTokenBack',
        setup: 'token',
        run: async ({server, serverObject, plain}) => {
            // No reader of either end is ready: the write gives up after its deadline.
            assert.equal(await server.call('write', serverObject, packet('server', 1)), 0);
            // No ring of that write is left to bring the plain end's reader for nothing.
            assert.equal(await ask(plain, 'rung'), 'rung 0');
            // Once a reader is ready, the next write finds the token and goes through.
            plain.send('read');
            assert.equal(await server.call('write', serverObject, packet('server', 2)), 1);
            assert.equal(await plain.line((l) => l.startsWith('text ') || l === 'read 0'),
                `text ${packet('server', 2)}`);
            const {stdout} = await server.end();
            assert.ok(stdout.some((l) => l.includes('semShareMemory_writeShareMemory: send data to client timeout!')));
        },
    },
    {
        // A writer resets the ready flag when it writes, whichever reader takes the text: a reader
        // that announced itself but was not yet waiting when that text was written and taken has
        // lost its announcement. When a writer that polls for a ready reader rings it, it must
        // announce itself again.
        name: 'AWaitingReaderWhoseAnnouncementWasTakenAnnouncesAgainWhenRung',
        setup: 'token',
        run: async ({server, plain}) => {
            // A ring without a text: our reader announces itself and waits.
            assert.equal(await ask(plain, 'ring'), 'ring');
            const deadline = Date.now() + 10000;
            while (!(await flags(plain)).ready) {
                assert.ok(Date.now() < deadline, 'our reader never announced itself');
                await new Promise((resolve) => setTimeout(resolve, 5));
            }
            assert.equal(await ask(plain, 'reset ready'), 'reset ready');
            const text = packet('plain', 1);
            assert.equal(await ask(plain, `write ${text}`), 'write 1');
            assert.deepEqual(await server.call('collect', 1, 10000), [text]);
        },
    },
    {
        // A plain end returns the token twice when both readers take the same text, so a writer can
        // get a token while another writer's text is still unread. It must not write over that text;
        // the text goes to the reader it is for (here ours: it is not our text), which gives the one
        // token back.
        name: 'ASecondTokenIsDroppedAndTheUnreadTextTakenBeforeOursIsWritten',
        run: async ({server, serverObject, plain}) => {
            const unread = packet('plain', 1);
            // A writer with the token leaves a text that nobody has read yet, a reader is announced,
            // and a second token comes back.
            assert.equal(await ask(plain, `put ${unread}`), 'put');
            assert.equal(await ask(plain, 'set ready'), 'set ready');
            assert.equal(await ask(plain, 'token'), 'token');
            assert.equal(await server.call('write', serverObject, packet('server', 1)), 1);
            assert.deepEqual(await server.call('collect', 1, 10000), [unread]);
            assert.equal(await ask(plain, 'buffer'), `buffer ${packet('server', 1)}`);
            const {stderr} = await server.end();
            const dropped = (l) => l.endsWith(': WriteSemMemoryString: a second token dropped, the buffer holds an unread text ');
            assert.equal(stderr.filter(dropped).length, 1);
        },
    },
    {
        // An announcement that no reader waits behind would let the next writer write for nobody.
        name: 'ATextAlreadyWrittenIsTakenWithoutAnnouncingAReader',
        run: async ({server, plain}) => {
            const text = packet('plain', 1);
            assert.equal(await ask(plain, `put ${text}`), 'put');
            assert.equal(await ask(plain, 'ring'), 'ring');
            assert.deepEqual(await server.call('collect', 1, 10000), [text]);
            assert.deepEqual(await flags(plain), {ready: false, written: false});
        },
    },
    {
        // A text whose ring went with a reader that ended (or never came) is not left in the buffer
        // for good: the reader takes it after a doorbell wait.
        name: 'AnUnreadTextWithoutRingIsTakenAfterADoorbellWait',
        run: async ({server, plain}) => {
            const text = packet('plain', 1);
            assert.equal(await ask(plain, `put ${text}`), 'put');
            assert.deepEqual(await server.call('collect', 1, 10000), [text]);
        },
    },
];

test('WithAPlainClientEnd', async (t) => {
    for (const c of withAPlainClientEnd) {
        await t.test(c.name, async (t) => c.run(await serverAndPlainClient(t, c.setup)));
    }
});

// A client end that starts while a text waits unread, its writer's token still out, must not put
// another token into circulation: the next writer would write over that text. It takes the text
// first, and that read gives the one token back.
test('AClientEndStartingWhileATextIsUnreadTakesItBeforeAnyTokenComesOut', async (t) => {
    const dir = objectNamespace(t);
    // A server end's objects, held as a desktop client whose reader does not run; SemServer
    // exists, so our end runs the client end's reader.
    const holder = new Helper(t, dir, 'kernel_objects',
        ['mapping:TamselMemory:4194304', 'mutex:SM_Mutex', 'semaphore:Global\\OstrelGlobalSemServer']);
    await holder.line('ready');
    // A client end that wrote a text and went before anyone read it.
    const plain = new Helper(t, dir, 'plain_client_end');
    const text = packet('plain', 1);
    assert.equal(await ask(plain, 'start'), 'started 1');
    assert.equal(await ask(plain, `put ${text}`), 'put');
    assert.equal(await ask(plain, 'leave'), 'leave');

    const client = new Peer(t, dir);
    await client.call('startClient', await client.call('create'), 'client end');
    await client.stderrLine(isRoleLine('client'));
    assert.equal(await ask(plain, 'take'), 'take 1');
    assert.equal((await flags(plain)).written, false, 'a token came out while the text was still unread');
    assert.deepEqual(await client.call('collect', 1, 10000), [text]);
});

// A mapping made by someone else may be smaller than the text area: a text that does not fit it
// is refused, and the token goes back.
test('ATextLongerThanAPeersSmallerMappingIsRefused', async (t) => {
    const dir = objectNamespace(t);
    // A server end's objects with a mapping of 4096 bytes and a reader announced; SemServer
    // exists, so our end is the client end.
    const holder = new Helper(t, dir, 'kernel_objects', ['mapping:TamselMemory:4096', 'mutex:SM_Mutex',
        'semaphore:Global\\OstrelGlobalSemServer', 'set:ClientReadOver']);
    await holder.line('ready');
    const client = new Peer(t, dir);
    const object = await client.call('create');
    await client.call('startClient', object, 'client end');
    await client.stderrLine(isRoleLine('client'));
    assert.equal(await client.call('writeFilled', object, 100000, 'L'), 0);
    assert.equal(await client.call('write', object, packet('client', 1)), 1);
});
