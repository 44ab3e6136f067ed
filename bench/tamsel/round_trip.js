'use strict';
// Round trips of a text from the desktop client's JavaScript through Tamsel's server end to
// Brannock's channel service in another process (tamsel_echo_peer channel), which sends it back,
// beside round trips over a Unix socket to the same program (tamsel_echo_peer socket), the two
// interleaved in blocks so that both meet the same load:
//   - 100 bytes, JavaScript looking for the answer without pause;
//   - 100 bytes, JavaScript looking every 10 ms, as the desktop host polls (the socket's bytes,
//     taken in as they come, are looked at on the same timer); each text is written at another
//     moment of the 10 ms;
//   - 1 MiB, looking without pause.
// Beside each, the CPU time of both processes per round trip. A readable summary and then
// "key=value" lines go to standard error (standard output carries the addon's own lines).
//
//   node round_trip.js --addon Tamsel.node --peer tamsel_echo_peer [--rounds N] [--polled N]
//                      [--large N]
// Run it in an object namespace of its own (run.sh does).

const {spawn} = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

function option(name, fallback) {
    const at = process.argv.indexOf(`--${name}`);
    return at >= 0 ? process.argv[at + 1] : fallback;
}

const rounds = Number(option('rounds', '10000'));
const polledRounds = Number(option('polled', '200'));
const largeRounds = Number(option('large', '200'));
const pollMs = 10;
const tamsel = require(path.resolve(option('addon')));

function text(size, n) {
    const head = `1111 44332211 ${n} 0 65535 `;
    return (head + 'x'.repeat(Math.max(0, size - head.length))).slice(0, size);
}

const now = () => process.hrtime.bigint();
const microseconds = (start) => Number(now() - start) / 1000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// CPU time in microseconds: this process's, and that of every thread of another.
function ownCpu() {
    const usage = process.cpuUsage();
    return usage.user + usage.system;
}
function peerCpu(pid) {
    const tasks = `/proc/${pid}/task`;
    let ns = 0;
    for (const task of fs.readdirSync(tasks)) {
        ns += Number(fs.readFileSync(`${tasks}/${task}/schedstat`, 'utf8').split(' ')[0]);
    }
    return ns / 1000;
}

async function startPeer(args) {
    const peer = spawn(path.resolve(option('peer')), args, {stdio: ['pipe', 'pipe', 'inherit']});
    await new Promise((resolve, reject) => {
        peer.stdout.on('data', (chunk) => String(chunk).includes('ready') && resolve());
        peer.once('exit', () => reject(new Error(`echo peer (${args[0]}) ended`)));
    });
    return peer;
}

// A kind of round trip: its samples and the CPU both its processes spent on them.
class Runs {
    constructor(peer) {
        this.peer = peer;
        this.samples = [];
        this.cpuUs = 0;
    }
    async add(block) {
        const before = ownCpu() + peerCpu(this.peer.pid);
        this.samples.push(...(await block()));
        this.cpuUs += ownCpu() + peerCpu(this.peer.pid) - before;
    }
    summary() {
        const sorted = [...this.samples].sort((a, b) => a - b);
        const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
        return {count: sorted.length, p50: at(0.5), p99: at(0.99), cpu: this.cpuUs / sorted.length};
    }
}

// Round trips seen on a timer of their own, as the desktop host polls: every `pollMs` the timer
// calls `arrived()`, which tells whether the answer of the text under way is there. Each text is
// written at another moment of the period, as a user's action would come.
async function polledRoundTrips(count, first, write, arrived) {
    const samples = [];
    let underWay = null;
    const timer = setInterval(() => {
        if (underWay && arrived()) {
            samples.push(microseconds(underWay.start));
            underWay.done();
            underWay = null;
        }
    }, pollMs);
    for (let i = 0; i < count; i++) {
        await sleep(((first + i) * 3.7) % pollMs);
        await new Promise((done) => {
            underWay = {start: now(), done};
            write(i);
        });
    }
    clearInterval(timer);
    return samples;
}

// The channel: write, then look for the answer without pause, or on the host's timer.
function channel(doer) {
    const write = (sent) => {
        if (doer.WriteSemMemoryString(sent) !== 1) throw new Error('write failed');
    };
    return {
        async busy(size, count) {
            const samples = [];
            for (let i = 0; i < count; i++) {
                const sent = text(size, i);
                const start = now();
                write(sent);
                let back;
                while ((back = tamsel.waitReadShmMemoryData()) === undefined) {}
                if (back.length !== sent.length) throw new Error('echo differs');
                samples.push(microseconds(start));
            }
            return samples;
        },
        polled(size, count, first) {
            return polledRoundTrips(count, first, (i) => write(text(size, i)), () => {
                const back = tamsel.waitReadShmMemoryData();
                if (back !== undefined && back.length !== size) throw new Error('echo differs');
                return back !== undefined;
            });
        },
    };
}

// The socket: the bytes are taken in as they come; the answer is complete when all are back.
function socket(connection) {
    let received = 0;
    let wake = null;
    connection.on('data', (chunk) => {
        received += chunk.length;
        if (wake) wake();
    });
    const answer = (size) => new Promise((resolve) => {
        wake = () => received >= size && resolve();
        wake();
    });
    return {
        async busy(size, count) {
            const samples = [];
            for (let i = 0; i < count; i++) {
                received = 0;
                const start = now();
                connection.write(text(size, i));
                await answer(size);
                samples.push(microseconds(start));
            }
            wake = null;
            return samples;
        },
        polled(size, count, first) {
            return polledRoundTrips(count, first, (i) => {
                received = 0;
                connection.write(text(size, i));
            }, () => received >= size);
        },
    };
}

// Both kinds in turn, block by block, `count` round trips of each in all.
async function interleave(count, blocks, kinds) {
    for (let block = 0; block < blocks; block++) {
        const n = Math.floor(count / blocks) + (block < count % blocks ? 1 : 0);
        const first = block * n;
        for (const {runs, run} of kinds) await runs.add(() => run(n, first));
    }
}

async function main() {
    const doer = tamsel.CreatSemMemory();
    if ((await doer.startSemServer('bench server end')) !== 1) throw new Error('server end');
    const channelPeer = await startPeer(['channel']);
    const socketPath = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tamsel-bench-')), 'echo.sock');
    const socketPeer = await startPeer(['socket', socketPath]);
    const connection = net.connect(socketPath);
    await new Promise((resolve) => connection.once('connect', resolve));
    connection.setNoDelay(true);
    const ours = channel(doer);
    const theirs = socket(connection);

    const rows = [
        {key: '100', title: '100 bytes, looked for without pause', count: rounds, blocks: 50,
            ours: (n) => ours.busy(100, n), theirs: (n) => theirs.busy(100, n)},
        {key: '100_polled', title: `100 bytes, looked for every ${pollMs} ms`, count: polledRounds, blocks: 4,
            ours: (n, first) => ours.polled(100, n, first), theirs: (n, first) => theirs.polled(100, n, first)},
        {key: '1m', title: '1 MiB - 1, looked for without pause', count: largeRounds, blocks: 10,
            ours: (n) => ours.busy(1048575, n), theirs: (n) => theirs.busy(1048575, n)},
    ];
    await ours.busy(100, 200);  // warm-up
    await theirs.busy(100, 200);
    const lines = [];
    for (const row of rows) {
        const channelRuns = new Runs(channelPeer);
        const socketRuns = new Runs(socketPeer);
        await interleave(row.count, row.blocks, [{runs: channelRuns, run: row.ours}, {runs: socketRuns, run: row.theirs}]);
        const c = channelRuns.summary();
        const s = socketRuns.summary();
        console.error(`${row.title} (${c.count} of each): Tamsel p50 ${c.p50.toFixed(1)} us, p99 ${c.p99.toFixed(1)} us, ` +
            `CPU ${c.cpu.toFixed(1)} us; socket p50 ${s.p50.toFixed(1)} us, p99 ${s.p99.toFixed(1)} us, ` +
            `CPU ${s.cpu.toFixed(1)} us; p50 ratio ${(c.p50 / s.p50).toFixed(2)}`);
        lines.push(`tamsel_rtt_${row.key}_p50_us=${c.p50.toFixed(1)}`, `socket_rtt_${row.key}_p50_us=${s.p50.toFixed(1)}`,
            `tamsel_rtt_${row.key}_p99_us=${c.p99.toFixed(1)}`, `socket_rtt_${row.key}_p99_us=${s.p99.toFixed(1)}`,
            `tamsel_cpu_${row.key}_us=${c.cpu.toFixed(1)}`, `socket_cpu_${row.key}_us=${s.cpu.toFixed(1)}`);
    }
    for (const line of lines) console.error(line);
    connection.destroy();
    channelPeer.stdin.end();
    socketPeer.stdin.end();
    await doer.Close();
    fs.rmSync(path.dirname(socketPath), {recursive: true, force: true});
    process.exit(0);
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
