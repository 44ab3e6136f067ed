// The desktop side of the system in one Node process, as the desktop client runs
// it: it loads Tamsel, starts the server end of the shared-memory channel and
// then starts Brannock as its child. Every text that arrives from Brannock, and
// every text it writes, is one line on standard output:
//
//   js  : <what happened>                 (start-up, Brannock's start and end)
//   js  <- brannock: <text>               a text from Brannock
//   js  -> brannock: <text>  (written|NOT written)
//
// Commands on standard input, one per line:
//   write <text>        writes the rest of the line into the channel
//   start-brannock      starts Brannock (again)
//   exit
//
// Usage: node desktop_host.js <Tamsel.node> <brannock program> <working directory>
'use strict';

const childProcess = require('node:child_process');
const readline = require('node:readline');

const [addonPath, brannockPath, workDir] = process.argv.slice(2);
if (!addonPath || !brannockPath || !workDir) {
  console.error('usage: node desktop_host.js <Tamsel.node> <brannock> <working directory>');
  process.exit(2);
}

// The addon writes its own trace lines to standard error and a few bare lines to
// standard output; ours all begin with "js ".
function say(line) {
  process.stdout.write(`${line}\n`);
}

const tamsel = require(addonPath);
const doer = tamsel.CreatSemMemory();
let brannock = null;

function startBrannock() {
  // Brannock writes nothing to a terminal and reads nothing; its log goes to
  // brannock.log in its working directory. A runtime preloaded into Node (a
  // sanitizer's, under test) is Node's alone: Brannock carries its own.
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  brannock = childProcess.spawn(brannockPath, [], { cwd: workDir, env, stdio: 'ignore' });
  const child = brannock;
  say(`js  : started brannock (pid ${child.pid})`);
  child.on('exit', (code, signal) => {
    say(`js  : brannock (pid ${child.pid}) ended ${signal ? `by ${signal}` : `with exit code ${code}`}`);
    if (brannock === child) brannock = null;
  });
}

// Texts arrive on the addon's reader thread and wait in its queue; the JavaScript
// side takes them by polling, as the desktop client does.
const kPollMilliseconds = 10;
function poll() {
  for (let text = tamsel.waitReadShmMemoryData(); text !== undefined;
    text = tamsel.waitReadShmMemoryData()) {
    say(`js  <- brannock: ${text}`);
  }
}

async function main() {
  await doer.startSemServer('desktop client');
  say('js  : Tamsel loaded, the channel\'s server end is open');
  setInterval(poll, kPollMilliseconds);
  startBrannock();

  const input = readline.createInterface({ input: process.stdin });
  input.on('line', (line) => {
    if (line.startsWith('write ')) {
      const text = line.slice('write '.length);
      poll();
      const written = doer.WriteSemMemoryString(text);
      say(`js  -> brannock: ${text}  (${written === 1 ? 'written' : 'NOT written'})`);
    } else if (line === 'start-brannock') {
      startBrannock();
    } else if (line === 'exit') {
      input.close();
    }
  });
  input.on('close', () => {
    poll();
    if (brannock) brannock.kill('SIGKILL');
    process.exit(0);
  });
}

main();
