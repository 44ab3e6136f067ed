'use strict';
// Runs a test program with endpoint servers at its call, for test programs that
// cannot start Node.js themselves: Windows programs under Wine, Node.js being a
// program of the host. CTest runs the Windows endpoint tests through it.
//
//   node endpoint_broker.js PROGRAM [ARGUMENT...]
//
// Listens on 127.0.0.1 on a random port, runs PROGRAM with its port in
// OSS_TEST_ENDPOINT_BROKER, and ends with PROGRAM's exit code once PROGRAM has
// ended, taking every server it started with it. A test connects, sends one JSON
// line {"store", "keyId", "secret"} (the store as a path of the host), and is
// then wired to a new server.js: what it sends goes to the server's standard
// input, the server's standard output comes back. When the test closes its side
// the server's input closes, which ends the server; the connection closes once
// the server has gone.

const childProcess = require('child_process');
const net = require('net');
const path = require('path');

// The request line is short; anything longer is no request.
const MAX_REQUEST_BYTES = 64 * 1024;
// A server that has not ended this long after its input closed is killed.
const EXIT_GRACE_MS = 5000;

const servers = new Set();

function serve(socket) {
  let request = Buffer.alloc(0);
  let server = null;
  socket.on('error', () => {});
  const start = line => {
    const { store, keyId, secret } = JSON.parse(line);
    for (const value of [store, keyId, secret]) {
      if (typeof value !== 'string') throw new Error('store, keyId and secret must be strings');
    }
    server = childProcess.spawn(
      process.execPath,
      [path.join(__dirname, 'server.js'), '--key-id', keyId, '--secret', secret, '--store', store],
      { stdio: ['pipe', 'pipe', 'inherit'] },
    );
    servers.add(server);
    server.stdin.on('error', () => {});
    server.stdout.pipe(socket, { end: false });
    server.on('exit', () => {
      servers.delete(server);
      socket.end();
    });
  };
  socket.on('data', data => {
    if (server !== null) {
      server.stdin.write(data);
      return;
    }
    request = Buffer.concat([request, data]);
    const newline = request.indexOf(0x0a);
    if (newline < 0) {
      if (request.length > MAX_REQUEST_BYTES) socket.destroy();
      return;
    }
    try {
      start(request.subarray(0, newline).toString('utf8'));
    } catch (error) {
      process.stderr.write(`endpoint_broker: refused a request: ${error.message}\n`);
      socket.destroy();
      return;
    }
    server.stdin.write(request.subarray(newline + 1));
  });
  socket.on('end', () => {
    if (server === null) {
      socket.end();
      return;
    }
    server.stdin.end();
    const running = server;
    setTimeout(() => running.kill('SIGKILL'), EXIT_GRACE_MS).unref();
  });
}

function main() {
  const [program, ...args] = process.argv.slice(2);
  if (program === undefined) {
    process.stderr.write('usage: node endpoint_broker.js PROGRAM [ARGUMENT...]\n');
    process.exit(2);
  }
  const broker = net.createServer(serve);
  broker.listen(0, '127.0.0.1', () => {
    const env = { ...process.env, OSS_TEST_ENDPOINT_BROKER: String(broker.address().port) };
    const test = childProcess.spawn(program, args, { stdio: 'inherit', env });
    test.on('error', error => {
      process.stderr.write(`endpoint_broker: cannot run ${program}: ${error.message}\n`);
      process.exit(127);
    });
    test.on('exit', (code, signal) => {
      for (const server of servers) server.kill('SIGKILL');
      process.exit(code === null ? 128 + (signal === 'SIGKILL' ? 9 : 15) : code);
    });
  });
}

main();
