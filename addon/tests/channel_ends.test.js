'use strict';
// One table of channel cases, run against both of our ends in the client role: Brannock's channel
// service (brannock_channel_peer, a process as the router runs it) and Tamsel in a real Node.js.
// The two are built apart (Tamsel is one source unit), so this table is what holds them to the
// same behaviour. Their peer is a server end with none of our additions (literal_server_end, from
// the channel's own tests), and in the stress case also our other end as the server.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const {objectNamespace, Peer, Helper, packet, isRoleLine} = require('./support');

const range = (n) => Array.from({length: n}, (_, i) => i);
// A text of one word (the plain server's commands take one), long enough for the addon's queue.
const word = (name, n) => `${name}-${String(n).padStart(6, '0')}-text-of-the-test`;
const droppedLine = 'semShareMemory_readShareMemory: no end of text within 1048576 bytes, dropped';

// A server end with none of our additions: its reader takes whatever is written while it waits,
// its writer polls for a ready reader. Texts it takes come as "RECV <text>".
class PlainServer {
    constructor(t, dir) {
        const helpers = process.env.CHANNEL_HELPERS;
        if (!helpers) throw new Error('run under CTest: CHANNEL_HELPERS');
        this.helper = new Helper(t, dir, path.join(helpers, 'literal_server_end'));
    }
    async start({reader = true} = {}) {
        this.helper.send('start');
        assert.equal(await this.helper.line((l) => l === 'READY' || l === 'FAILED'), 'READY');
        if (reader) await this.startReader();
    }
    async startReader() {
        this.helper.send('reader');
        await this.helper.line('DONE reader');
    }
    // Takes a ring of its reader's doorbell without announcing a reader; true when one came.
    async takeRing(milliseconds) {
        this.helper.send(`take-ring ${milliseconds}`);
        return (await this.helper.line((l) => l.startsWith('RUNG '), milliseconds + 30000)) === 'RUNG 1';
    }
    // One read: the text read, '' for an empty one, null when none came in 10 s.
    async readOnce() {
        this.helper.send('read-once');
        const line = await this.helper.line((l) => l.startsWith('READ'));
        return line === 'READ-NONE' ? null : line === 'READ-EMPTY' ? '' : line.slice(5);
    }
    async send(text) {
        this.helper.send(`send ${text}`);
        return (await this.helper.line((l) => l.startsWith('SENT '))).endsWith(' 1') ? 1 : 0;
    }
    async sendUnended() {
        this.helper.send('send-unended');
        return (await this.helper.line((l) => l.startsWith('SENT unended'))) === 'SENT unended 1' ? 1 : 0;
    }
    // Texts from `threads` threads at once, `count` each; what each send returned.
    async flood(name, count, threads) {
        this.helper.send(`flood ${threads} ${count} ${name}`);
        await this.helper.line((l) => l.startsWith('FLOOD-DONE '));
        const sent = this.helper.lines.filter((l) => l.startsWith(`SENT ${name}-`));
        return sent.map((l) => ({text: l.slice(5, -2), ok: l.endsWith(' 1')}));
    }
    async takeToken(milliseconds) {
        this.helper.send(`take-token ${milliseconds}`);
        return (await this.helper.line((l) => l.startsWith('TOKEN '))) === 'TOKEN 1';
    }
    async giveToken() {
        this.helper.send('give-token');
        await this.helper.line('DONE give-token');
    }
    received() {
        return this.helper.lines.filter((l) => l.startsWith('RECV ')).map((l) => l.slice(5));
    }
    async until(predicate, what) {
        await this.helper.until(() => predicate(this.received()), what);
    }
}

// A client end with none of our additions, to hold "SM_Mutex" as another client would.
async function plainClient(t, dir) {
    const helper = new Helper(t, dir, 'plain_client_end');
    helper.send('start');
    return {helper, started: (await helper.line((l) => l.startsWith('started '))) === 'started 1'};
}

// The end under test, Brannock's: its service in a process of its own.
class BrannockEnd {
    constructor(t, dir) {
        this.helper = new Helper(t, dir, 'brannock_channel_peer');
    }
    async logs() {
        this.helper.send('logs');
        await this.helper.line('logs');
    }
    async start(role = 'client') {
        this.helper.send(role === 'server' ? 'startServer' : 'start');
        return (await this.helper.line((l) => l.startsWith('started '))) === 'started 1';
    }
    // A start on a thread of its own; resolves with whether it opened the end, once it ends. The
    // lines before its end tell that it waits for the client lock.
    startPending() {
        this.helper.send('startPending');
        return this.helper.line((l) => l.startsWith('started '), 60000).then((l) => l === 'started 1');
    }
    async startBegun() {
        await this.helper.line((l) => l.startsWith('log startShareMemoryClient   ...curPID'));
    }
    async stop() {
        this.helper.send('stop');
        await this.helper.line('stopped');
    }
    async send(text) {
        this.helper.send(`write ${text}`);
        return (await this.helper.line((l) => l.startsWith('write '))) === 'write 1' ? 1 : 0;
    }
    async sendFromThreads(name, count, threads) {
        this.helper.send(`writeMany ${name} ${count} ${threads}`);
        return Number((await this.helper.line((l) => l.startsWith('wrote '), 120000)).slice(6));
    }
    async race(rounds) {
        this.helper.send(`race ${rounds}`);
        await this.helper.line('raced', 120000);
    }
    received() {
        return this.helper.lines.filter((l) => l.startsWith('text ')).map((l) => l.slice(5));
    }
    async until(predicate, what) {
        await this.helper.until(() => predicate(this.received()), what);
    }
    droppedLines() {
        return this.helper.lines.filter((l) => l === `log ${droppedLine}`).length;
    }
}

// The end under test, Tamsel's: the addon in a desktop-client process.
class TamselEnd {
    constructor(t, dir) {
        this.peer = new Peer(t, dir);
        this.texts = [];
        this.starts = 0;
    }
    async logs() {}
    roleLines(role) {
        return this.peer.stderr.lines().filter(isRoleLine(role)).length;
    }
    async start(role = 'client') {
        const before = this.roleLines(role);
        this.object = await this.peer.call('create');
        await this.peer.call(role === 'server' ? 'startServer' : 'startClient', this.object, `start ${++this.starts}`);
        await this.peer.until(() => this.roleLines(role) > before, 'the role line of a start');
        return true;
    }
    startPending() {
        this.pendingName = `pending start ${++this.starts}`;
        const before = this.roleLines('client');
        const calledOff = (l) => / (startShareMemoryClient|stratWriteAndReadThread) fail: closed while starting $/.test(l);
        const failed = (l) => l.startsWith('WaitForSingleObject fail:');
        return this.peer.call('create').then(async (object) => {
            await this.peer.call('startClient', object, this.pendingName);
            await this.peer.until(() => this.roleLines('client') > before ||
                this.peer.stderr.lines().some(calledOff) || this.peer.stdout.lines().some(failed),
            'the outcome of the pending start');
            return this.roleLines('client') > before;
        });
    }
    async startBegun() {
        await this.peer.stderrLine((l) => l.endsWith(`: ${this.pendingName} `));
    }
    async stop() {
        // Close on an object of its own: the channel belongs to the process, not to an object.
        await this.peer.call('close', await this.peer.call('create'));
    }
    async send(text) {
        return this.peer.call('write', this.object ?? (this.object = await this.peer.call('create')), text);
    }
    async sendFromThreads(name, count, threads) {
        return this.peer.call('writeFromThreads', name, count, threads);
    }
    async race(rounds) {
        await this.peer.call('raceStartClose', rounds);
    }
    received() {
        return this.texts;
    }
    async until(predicate, what, timeoutMs = 30000) {
        const deadline = Date.now() + timeoutMs;
        for (;;) {
            this.texts.push(...(await this.peer.call('collect', 0, 0)));
            if (predicate(this.texts)) return;
            if (Date.now() >= deadline) throw new Error(`not seen within ${timeoutMs} ms: ${what}`);
            await new Promise((resolve) => setTimeout(resolve, 5));
        }
    }
    droppedLines() {
        return this.peer.stderr.lines().filter((l) => l.endsWith(`: ${droppedLine} `)).length;
    }
}

const ends = {Brannock: BrannockEnd, Tamsel: TamselEnd};
// Our other end, as the server, for each end under test.
const otherEnd = {Brannock: TamselEnd, Tamsel: BrannockEnd};

// Texts from the end and from its peer cross once each, with nothing else on the way.
async function exchange(end, server, name) {
    const ours = word(`${name}-end`, 0);
    const theirs = word(`${name}-peer`, 0);
    assert.equal(await end.send(ours), 1);
    await server.until((texts) => texts.includes(ours), ours);
    assert.equal(await server.send(theirs), 1);
    await end.until((texts) => texts.includes(theirs), theirs);
    assert.equal(server.received().filter((text) => text === ours).length, 1);
    assert.equal(end.received().filter((text) => text === theirs).length, 1);
}

// A server end and the end under test as its client, in a namespace of their own.
async function channel(t, End, Server = PlainServer) {
    const dir = objectNamespace(t);
    const server = new Server(t, dir);
    if (Server === PlainServer) await server.start();
    else assert.equal(await server.start('server'), true);
    const end = new End(t, dir);
    await end.logs();
    assert.equal(await end.start(), true);
    return {dir, server, end};
}

const cases = [
    {
        // A second token would let the peer's writer and ours both answer one ready reader, and
        // one text would overwrite the other.
        name: 'ARestartWhileTheTokenIsOutPutsNoSecondOneIntoCirculation',
        run: async (t, End) => {
            const {server, end} = await channel(t, End);
            assert.equal(await server.takeToken(30000), true);
            await end.stop();
            assert.equal(await end.start(), true);
            // A new reader gives its token at once when it gives one; waiting for something that
            // must not come has no event to wait for but this bound.
            assert.equal(await server.takeToken(1000), false, 'a second token came out');
            await server.giveToken();
            await exchange(end, server, 'after-restart');
        },
    },
    {
        // Its end is lost, and what is left is not the text that was sent.
        name: 'ATextWithoutItsEndIsDroppedWithALineAndTheNextOneArrives',
        run: async (t, End) => {
            const {server, end} = await channel(t, End);
            assert.equal(await server.sendUnended(), 1);
            const next = word('after-unended', 0);
            assert.equal(await server.send(next), 1);
            await end.until((texts) => texts.includes(next), next);
            assert.deepEqual(end.received(), [next]);
            assert.equal(end.droppedLines(), 1);
            await exchange(end, server, 'after-unended');
        },
    },
    {
        // The peer's reader took the writer's ring but came too late to announce itself. Left
        // waiting, it would take the next text its own end writes, and so would ours: the token
        // would come back twice. It gets an empty text, and gives the token back for it.
        name: 'AWriterThatGivesUpAfterThePeersReaderTookItsRingLeavesItAnEmptyText',
        run: async (t, End) => {
            const dir = objectNamespace(t);
            const server = new PlainServer(t, dir);
            await server.start({reader: false});
            const end = new End(t, dir);
            await end.logs();
            assert.equal(await end.start(), true);
            const rung = server.takeRing(30000);
            const sending = end.send(word('given-up', 0));
            assert.equal(await rung, true);
            assert.equal(await sending, 0, 'no reader became ready within the write deadline');
            assert.equal(await server.readOnce(), '');
            // Nothing rang that reader again for the empty text, however late it came.
            assert.equal(await server.takeRing(0), false);
            await server.startReader();
            await exchange(end, server, 'after-give-up');
            assert.deepEqual(server.received(), [word('after-give-up-end', 0)]);
        },
    },
    {
        // A close while a start waits for "SM_Mutex" calls the start off: the channel stays
        // closed, and the lock is free for the next client, whichever of the two ends first.
        name: 'ACloseDuringAPendingStartLeavesTheChannelClosedAndTheLockFree',
        run: async (t, End) => {
            const dir = objectNamespace(t);
            const server = new PlainServer(t, dir);
            await server.start();
            const holder = await plainClient(t, dir);
            assert.equal(holder.started, true);
            const end = new End(t, dir);
            await end.logs();
            const pending = end.startPending();
            await end.startBegun();
            await end.stop();
            holder.helper.send('leave');
            await holder.helper.line('leave');
            assert.equal(await pending, false, 'the start opened the channel after the close');
            assert.equal(await end.send(word('closed', 0)), 0);
            const next = await plainClient(t, dir);
            assert.equal(next.started, true, 'the lock was kept');
            next.helper.send('leave');
            await next.helper.line('leave');
            assert.equal(await end.start(), true);
            await exchange(end, server, 'after-pending');
        },
    },
    {
        // A stop that met a start on another thread must neither be undone by it nor wait for
        // ever; afterwards one start opens one working channel.
        name: 'StartsAndStopsFromTwoThreadsLeaveOneWorkingChannel',
        run: async (t, End) => {
            const {server, end} = await channel(t, End);
            await end.race(500);
            await end.stop();
            assert.equal(await end.start(), true);
            await exchange(end, server, 'after-race');
        },
    },
    {
        // Four threads send each way at once, on four channels at once: against a plain server
        // end twice and against our other end twice. Every text arrives once. (A plain peer's
        // text that reached its own reader instead of ours is that peer's limit, not ours; it is
        // counted with the texts that arrived.)
        name: 'FourSenderThreadsEachWayDeliverEveryTextExactlyOnceUnderStress',
        run: async (t, End, endName) => {
            const count = 150;
            const threads = 4;
            const pairs = [PlainServer, PlainServer, otherEnd[endName], otherEnd[endName]];
            await Promise.all(pairs.map(async (Server, n) => {
                const {server, end} = await channel(t, End, Server);
                const [endSent, serverSent] = await Promise.all([
                    end.sendFromThreads(`end${n}-`, count, threads),
                    Server === PlainServer ? server.flood(`peer${n}-text-of-the-plain-server`, count, threads)
                        : server.sendFromThreads(`peer${n}-`, count, threads),
                ]);
                const fromEnd = range(threads).flatMap((thread) => range(count).map((i) => packet(`end${n}-${thread}`, i)));
                const fromServer = Array.isArray(serverSent) ? serverSent.map((s) => s.text)
                    : range(threads).flatMap((thread) => range(count).map((i) => packet(`peer${n}-${thread}`, i)));
                assert.equal(endSent, fromEnd.length, `pair ${n}: every send of the end succeeded`);
                if (Array.isArray(serverSent)) assert.ok(serverSent.every((s) => s.ok), `pair ${n}: plain sends`);
                else assert.equal(serverSent, fromServer.length, `pair ${n}: every send of the server succeeded`);
                const arrived = (text) => end.received().includes(text) || server.received().includes(text);
                await server.until((texts) => fromEnd.every((text) => texts.includes(text)), `pair ${n}: the end's texts`);
                await end.until(() => fromServer.every(arrived), `pair ${n}: the server's texts`);
                const atServer = server.received();
                const atEnd = end.received();
                const times = (list, text) => list.filter((x) => x === text).length;
                for (const text of fromEnd) {
                    assert.equal(times(atServer, text), 1, `pair ${n}: ${text} at the server`);
                    assert.equal(times(atEnd, text), 0, `pair ${n}: ${text} came back`);
                }
                for (const text of fromServer) {
                    assert.equal(times(atServer, text) + times(atEnd, text), 1, `pair ${n}: ${text}`);
                    if (Server !== PlainServer) assert.equal(times(atEnd, text), 1, `pair ${n}: ${text} at the end`);
                }
            }));
        },
    },
];

for (const [endName, End] of Object.entries(ends)) {
    test(`${endName}'s end`, async (t) => {
        for (const c of cases) await t.test(c.name, (t) => c.run(t, End, endName));
    });
}
