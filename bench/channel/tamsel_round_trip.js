'use strict';
// Round trip of a text from the desktop client's JavaScript through the addon's server end, to
// Brannock's channel service in another process (tamsel_echo_peer, which sends every text back)
// and back to JavaScript, beside a round trip over Node's own net Unix socket to an echo process,
// in the same run. JavaScript polls for the answer, as the desktop client does, but without pause.
//
//   node tamsel_round_trip.js --addon Tamsel.node --peer tamsel_echo_peer [--count N] [--sizes 100,1048575]
// Run it in an object namespace of its own (run.sh does).

const {spawn, fork} = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

function option(name, fallback) {
    const at = process.argv.indexOf(`--${name}`);
    return at >= 0 ? process.argv[at + 1] : fallback;
}

// The socket's echo process: everything that comes in goes straight back.
if (process.argv.includes('--socket-echo')) {
    const server = net.createServer((socket) => socket.pipe(socket));
    server.listen(option('socket-echo'), () => process.send('listening'));
    return;
}

const count = Number(option('count', '2000'));
const sizes = option('sizes', '100,1048575').split(',').map(Number);

function text(size, n) {
    const head = `1111 44332211 ${n} 0 65535 `;
    return (head + 'x'.repeat(Math.max(0, size - head.length))).slice(0, size);
}

function summary(name, size, samples) {
    samples.sort((a, b) => a - b);
    const at = (p) => samples[Math.min(samples.length - 1, Math.floor(p * samples.length))];
    const mean = samples.reduce((a, b) => a + b, 0) / samples.length;
    return {name, size, count: samples.length, meanUs: +mean.toFixed(1), p50Us: +at(0.5).toFixed(1),
        p99Us: +at(0.99).toFixed(1)};
}

function microseconds(start) {
    return Number(process.hrtime.bigint() - start) / 1000;
}

async function channelRoundTrips(size) {
    const tamsel = require(path.resolve(option('addon')));
    const doer = tamsel.CreatSemMemory();
    const samples = [];
    const rounds = size > 65536 ? Math.min(count, 200) : count;
    for (let i = -20; i < rounds; i++) {
        const sent = text(size, i);
        const start = process.hrtime.bigint();
        if (doer.WriteSemMemoryString(sent) !== 1) throw new Error('write failed');
        let back;
        while ((back = tamsel.waitReadShmMemoryData()) === undefined) {}
        if (back.length !== sent.length) throw new Error('echo differs');
        if (i >= 0) samples.push(microseconds(start));
    }
    return summary('Tamsel channel via Brannock service', size, samples);
}

async function socketRoundTrips(socketPath, size) {
    const socket = net.connect(socketPath);
    await new Promise((resolve) => socket.once('connect', resolve));
    socket.setNoDelay(true);
    const samples = [];
    const rounds = size > 65536 ? Math.min(count, 200) : count;
    let pending = 0;
    let done = null;
    socket.on('data', (chunk) => {
        pending -= chunk.length;
        if (pending === 0) done();
    });
    for (let i = -20; i < rounds; i++) {
        const sent = text(size, i);
        const start = process.hrtime.bigint();
        pending = sent.length;
        await new Promise((resolve) => {
            done = resolve;
            socket.write(sent);
        });
        if (i >= 0) samples.push(microseconds(start));
    }
    socket.destroy();
    return summary('Node net Unix socket to an echo process', size, samples);
}

async function main() {
    const tamsel = require(path.resolve(option('addon')));
    const doer = tamsel.CreatSemMemory();
    if ((await doer.startSemServer('bench server end')) !== 1) throw new Error('server end');
    const peer = spawn(path.resolve(option('peer')), [], {stdio: ['pipe', 'pipe', 'inherit']});
    await new Promise((resolve, reject) => {
        peer.stdout.on('data', (chunk) => String(chunk).includes('ready') && resolve());
        peer.once('exit', () => reject(new Error('echo peer ended')));
    });

    const socketPath = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tamsel-bench-')), 'echo.sock');
    const echo = fork(__filename, ['--socket-echo', socketPath], {stdio: 'inherit'});
    await new Promise((resolve) => echo.once('message', resolve));

    const results = [];
    for (const size of sizes) {
        results.push(await channelRoundTrips(size));
        results.push(await socketRoundTrips(socketPath, size));
    }
    // On standard error: standard output carries the addon's own lines, one pair per text.
    console.error(results);
    for (const size of sizes) {
        const [channel, socket] = results.filter((r) => r.size === size);
        console.error(`size ${size}: channel/socket p50 ${(channel.p50Us / socket.p50Us).toFixed(2)}x, ` +
            `mean ${(channel.meanUs / socket.meanUs).toFixed(2)}x (goal <= 2x)`);
    }
    echo.kill();
    peer.kill();
    await doer.Close();
    process.exit(0);
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
