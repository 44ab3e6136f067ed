'use strict';
// One desktop-client process for the tests: loads the addon and runs what the test asks for over
// the IPC channel, answering each request with its result. Standard output and standard error
// stay the addon's own, for the test to read once the process has ended.

const {Worker} = require('node:worker_threads');
const tamsel = require(process.env.TAMSEL_ADDON);
const {packet} = require('./packet');

const objects = [];
const received = [];

function drain() {
    for (;;) {
        const text = tamsel.waitReadShmMemoryData();
        if (text === undefined) return;
        received.push(text);
    }
}

// Texts arrive on the addon's reader thread; JavaScript polls for them, as the client does.
async function collect(count, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
        drain();
        if (received.length >= count || Date.now() >= deadline) break;
        await new Promise((resolve) => setTimeout(resolve, 2));
    }
    return received.splice(0, received.length);
}

const operations = {
    create: () => objects.push(tamsel.CreatSemMemory()) - 1,
    startServer: (object, description) => objects[object].startSemServer(description),
    startClient: (object, description) => objects[object].startSemClient(description),
    read: (object) => objects[object].ReadSemMemoryString(),
    close: (object) => objects[object].Close(),
    write: (object, text) => objects[object].WriteSemMemoryString(text),
    // A text given as a length and a fill character, so that a MiB need not cross the IPC channel.
    writeFilled: (object, length, fill) => objects[object].WriteSemMemoryString(fill.repeat(length)),
    // Writes each text in turn while taking in what arrives meanwhile; the results of the writes,
    // up to the first that failed when `untilFailure`.
    writeAll: (object, texts, untilFailure = false) => {
        const results = [];
        for (const text of texts) {
            results.push(objects[object].WriteSemMemoryString(text));
            drain();
            if (untilFailure && results.at(-1) !== 1) break;
        }
        return results;
    },
    collect,
    // What arrived, described by length and first/last characters, for texts too long to send back.
    collectShapes: async (count, timeoutMs) =>
        (await collect(count, timeoutMs)).map((t) => ({length: t.length, first: t[0], last: t.at(-1)})),
    queued: () => {
        const texts = [];
        for (let text; (text = tamsel.waitReadShmMemoryData()) !== undefined;) texts.push(text);
        return texts;
    },
    // `threads` JavaScript threads of this process (workers, each with the addon loaded) write
    // `count` texts each, packet(`${name}${thread}`, i), on objects of their own; how many
    // writes returned 1.
    writeFromThreads: async (name, count, threads) => {
        const sent = await Promise.all(Array.from({length: threads}, (_, thread) => inWorker(`
            const doer = tamsel.CreatSemMemory();
            let sent = 0;
            for (let i = 0; i < data.count; i++) {
                sent += doer.WriteSemMemoryString(packet(data.name + data.thread, i));
            }
            return sent;`, {name, count, thread})));
        return sent.reduce((a, b) => a + b, 0);
    },
    // `rounds` client starts on this thread, each on an object of its own and awaited, while a
    // worker thread closes the channel `rounds` times.
    raceStartClose: async (rounds) => {
        const closing = inWorker(`
            for (let i = 0; i < data.rounds; i++) await tamsel.CreatSemMemory().Close();
            return data.rounds;`, {rounds});
        for (let i = 0; i < rounds; i++) await tamsel.CreatSemMemory().startSemClient(`race ${i}`);
        return closing;
    },
    cpuMicroseconds: () => {
        const usage = process.cpuUsage();
        return usage.user + usage.system;
    },
    // A function of the test, given as its source, run here with the addon and the objects.
    run: (source, ...args) => new Function(`"use strict"; return (${source});`)()(tamsel, objects, ...args),
    exit: () => setImmediate(() => process.exit(0)),
};

// Runs `body` (an async function body given `tamsel`, `packet` and `data`) on a worker thread of
// this process and gives back what it returns.
function inWorker(body, data) {
    return new Promise((resolve, reject) => {
        const worker = new Worker(`
            const {parentPort, workerData} = require('node:worker_threads');
            const tamsel = require(process.env.TAMSEL_ADDON);
            const {packet} = require(${JSON.stringify(require.resolve('./packet'))});
            (async (data) => {${body}})(workerData).then((value) => parentPort.postMessage(value));`,
        {eval: true, workerData: data});
        worker.once('message', resolve);
        worker.once('error', reject);
    });
}

process.on('message', async ({id, op, args}) => {
    try {
        const value = await operations[op](...args);
        process.send({id, value});
    } catch (error) {
        process.send({id, error: String(error && error.message)});
    }
});
process.send({ready: true});
