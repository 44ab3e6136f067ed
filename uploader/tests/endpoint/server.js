'use strict';
// A local stand-in for an OSS endpoint, for the uploader's tests and benchmark.
//
//   node server.js --key-id ID --secret SECRET --store DIR
//
// Listens on 127.0.0.1 on a random port and prints "PORT <n>" once it accepts
// connections. Takes PUT /<bucket>/<key> (path form), checks the Authorization
// header with the signing code of the ali-oss package (never the uploader's own),
// stores the body at DIR/<bucket>/<key> (storedName below) and answers 200 with the body's CRC-64 in
// x-oss-hash-crc64ecma and an ETag. Every request adds one JSON line to
// DIR/requests.jsonl, written before the answer goes out so that a client that has
// its answer also finds the line.
//
// Faults are ordered through standard input, one command a line, each answered
// with "OK" once in force (or "ERR <why>"):
//   pass N      serve the next N requests as usual, before any fault below takes its turn
//   fail500 N   answer 500 to the next N requests
//   stall N     never answer the next N requests (they are closed when the server ends)
//   drop N      destroy the connection of the next N requests without an answer
//   badcrc N    answer the next N requests 200 with a wrong x-oss-hash-crc64ecma
//   trickle N   answer the next N requests 200 with a body sent one byte every 100 ms
//               for 1.5 s: slower than a short request time-out, yet never idle that long
//   slowread N  read the body of the next N requests one read (at most 64 KiB) every
//               100 ms, then store it and answer as usual: an upload that never stalls
//   hold N      store the body of the next N requests, then never answer them (closed
//               when the server ends): a store slow to answer what it has taken
// and one command that waits:
//   waitheld N  answered "OK" once N requests in all have been stored and held by hold
// and answers that a careless client takes for a stored object:
//   early200 N      answer 200 (no CRC header) at once, without reading the body and
//                   without the 100 Continue that a client may be waiting for
//   early200crc0 N  the same with x-oss-hash-crc64ecma: 0
//   nocrc N         store the body, answer 200 without x-oss-hash-crc64ecma
//   partial200 N    100 Continue when asked, then after 1 MiB of the body answer 200
//                   (no CRC header) and close, reading no further
//   statusonly N    store the body, send only the status line "HTTP/1.1 200 OK", close
//   cutheaders N    store the body, send the status line and the right CRC header,
//                   close in the middle of the next header line
//   endless N       store the body, answer 200 with the right CRC and a chunked body
//                   that never ends
//   drip N          store the body, answer 200 with the right CRC and a chunked body
//                   of one byte every 100 ms, without end: never idle long enough for
//                   a stall time-out
//   dripheaders N   store the body, send the status line and the right CRC header,
//                   then a header line of one byte every 100 ms, without end
//   reset           clear all of the above
// The server ends when its standard input closes.

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const readline = require('readline');
const signUtils = require('ali-oss/lib/common/signUtils');

// Bounds on what a client may send; the test endpoint trusts nobody either.
const MAX_BODY_BYTES = 1024 * 1024 * 1024;
const MAX_KEY_BYTES = 1023;
const MAX_FAULT_COUNT = 1000000;
const TRICKLE_BYTES = 15;
const TRICKLE_STEP_MS = 100;
const DRIP_STEP_MS = 100;
const SLOWREAD_STEP_MS = 100;
const PARTIAL_BYTES = 1024 * 1024;
const ENDLESS_CHUNK = Buffer.alloc(16 * 1024, 0x2e);
// Faults that answer before the body is read, so no 100 Continue is sent for them.
const EARLY_FAULTS = new Set(['early200', 'early200crc0']);
// Faults that store the body and then spoil the answer.
const SPOILED_ANSWERS = new Set(['nocrc', 'statusonly', 'cutheaders', 'endless', 'drip', 'dripheaders']);
// Taken in this order: "pass" first, so that a fault can be put off by a number of requests.
const FAULT_NAMES = ['pass', 'drop', 'stall', 'hold', 'fail500', 'badcrc', 'trickle', 'slowread',
  ...EARLY_FAULTS, 'partial200', ...SPOILED_ANSWERS];

function parseArguments(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i];
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`${name} needs a value`);
    if (name === '--key-id') options.keyId = value;
    else if (name === '--secret') options.secret = value;
    else if (name === '--store') options.store = path.resolve(value);
    else throw new Error(`unknown option ${name}`);
  }
  for (const required of ['keyId', 'secret', 'store']) {
    if (options[required] === undefined) throw new Error(`missing --${required}`);
  }
  return options;
}

// CRC-64/XZ (ECMA-182, reflected) on two 32-bit halves, which is far quicker in
// JavaScript than BigInt arithmetic per byte.
const CRC_TABLE_LO = new Uint32Array(256);
const CRC_TABLE_HI = new Uint32Array(256);
(() => {
  const poly = 0xc96c5795d7870f42n;
  for (let i = 0n; i < 256n; i++) {
    let value = i;
    for (let bit = 0; bit < 8; bit++) value = value & 1n ? (value >> 1n) ^ poly : value >> 1n;
    CRC_TABLE_LO[Number(i)] = Number(value & 0xffffffffn);
    CRC_TABLE_HI[Number(i)] = Number(value >> 32n);
  }
})();

class Crc64 {
  constructor() {
    this.lo = 0xffffffff;
    this.hi = 0xffffffff;
  }
  update(bytes) {
    let { lo, hi } = this;
    for (let i = 0; i < bytes.length; i++) {
      const index = (lo ^ bytes[i]) & 0xff;
      lo = ((lo >>> 8) | (hi << 24)) ^ CRC_TABLE_LO[index];
      hi = (hi >>> 8) ^ CRC_TABLE_HI[index];
    }
    this.lo = lo >>> 0;
    this.hi = hi >>> 0;
  }
  value() {
    return (BigInt((~this.hi) >>> 0) << 32n) | BigInt((~this.lo) >>> 0);
  }
}

// Percent-decodes a URL path into bytes; null when an escape is malformed.
function percentDecode(text) {
  const bytes = [];
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 0x25) {
      const hex = text.substr(i + 1, 2);
      if (!/^[0-9A-Fa-f]{2}$/.test(hex)) return null;
      bytes.push(parseInt(hex, 16));
      i += 2;
    } else if (c < 0x80) {
      bytes.push(c);
    } else {
      return null;
    }
  }
  return Buffer.from(bytes);
}

// Splits "/<bucket>/<key>" and refuses anything that would not stay inside the store.
function parseTarget(url) {
  const query = url.indexOf('?');
  const rawPath = query < 0 ? url : url.substring(0, query);
  const decoded = percentDecode(rawPath);
  if (decoded === null || decoded[0] !== 0x2f) return { error: 'InvalidURI' };
  const slash = decoded.indexOf(0x2f, 1);
  if (slash < 0) return { error: 'InvalidObjectName' };
  const bucket = decoded.subarray(1, slash).toString('latin1');
  const key = decoded.subarray(slash + 1);
  if (!/^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$/.test(bucket)) return { error: 'InvalidBucketName' };
  if (key.length === 0 || key.length > MAX_KEY_BYTES || key.includes(0)) {
    return { error: 'InvalidObjectName' };
  }
  // Each segment becomes a directory or file name: no empty, "." or ".." segment,
  // which also rules out a leading "/" (an absolute key).
  const segments = [];
  let start = 0;
  for (let i = 0; i <= key.length; i++) {
    if (i === key.length || key[i] === 0x2f) {
      const segment = key.subarray(start, i);
      const text = segment.toString('latin1');
      if (segment.length === 0 || text === '.' || text === '..') {
        return { error: 'InvalidObjectName' };
      }
      segments.push(segment);
      start = i + 1;
    }
  }
  return { bucket, key, segments };
}

// A key segment as a file name that every system's programs can open: the bytes
// some systems refuse in names (control characters, "*:<>?\\|), a trailing dot
// or space, and '%' itself become %XX. The tests' fixture reads names back the
// same way.
function storedName(segment) {
  const out = [];
  segment.forEach((byte, i) => {
    const last = i === segment.length - 1;
    if (byte < 0x20 || '"%*:<>?\\|'.includes(String.fromCharCode(byte)) ||
        (last && (byte === 0x2e || byte === 0x20))) {
      out.push(...Buffer.from(`%${byte.toString(16).toUpperCase().padStart(2, '0')}`));
    } else {
      out.push(byte);
    }
  });
  return Buffer.from(out);
}

function objectPath(store, bucket, segments) {
  const parts = [Buffer.from(path.join(store, bucket))];
  for (const segment of segments) parts.push(Buffer.from('/'), storedName(segment));
  return Buffer.concat(parts);
}

function parentPath(store, bucket, segments) {
  return objectPath(store, bucket, segments.slice(0, -1));
}

// The string to sign as the ali-oss client builds it. Header values reach us as
// latin1 text and the key as bytes, so the canonical string is latin1 text whose
// bytes are exactly those of the request.
function signatureMatches(options, req, bucket, key) {
  const authorization = req.headers.authorization;
  if (typeof authorization !== 'string') return { ok: false, why: 'no Authorization header' };
  const match = /^OSS ([^:]+):(.+)$/.exec(authorization);
  if (!match) return { ok: false, why: `malformed Authorization header "${authorization}"` };
  if (match[1] !== options.keyId) return { ok: false, why: `unknown AccessKeyId "${match[1]}"` };
  const headers = { ...req.headers };
  // The date line is the Date header unless x-oss-date stands in for it.
  const dateLine = headers['x-oss-date'] === undefined ? headers.date : undefined;
  if (headers['content-type'] === undefined) headers['content-type'] = '';
  const resource = `/${bucket}/${key.toString('latin1')}`;
  const canonical = signUtils.buildCanonicalString(req.method, resource, { headers }, dateLine);
  const expected = signUtils.authorization(options.keyId, options.secret, canonical, 'latin1');
  if (expected !== authorization) {
    return { ok: false, why: `signature mismatch for string to sign ${JSON.stringify(canonical)}` };
  }
  return { ok: true };
}

function errorXml(code, message, requestId) {
  return (
    '<?xml version="1.0" encoding="UTF-8"?>\n<Error>\n' +
    `  <Code>${code}</Code>\n  <Message>${message}</Message>\n` +
    `  <RequestId>${requestId}</RequestId>\n</Error>\n`
  );
}

function main() {
  const options = parseArguments(process.argv.slice(2));
  fs.mkdirSync(options.store, { recursive: true });
  const journal = path.join(options.store, 'requests.jsonl');
  const faults = Object.fromEntries(FAULT_NAMES.map(name => [name, 0]));
  const stalled = new Set();
  let incoming = 0;
  // Requests held so far, and the count that a waitheld command waits for. A test
  // sends one command at a time and waits for its answer, so one waits at most.
  let held = 0;
  let heldAwaited = null;
  const answerHeldWaiter = () => {
    if (heldAwaited !== null && heldAwaited <= held) {
      heldAwaited = null;
      process.stdout.write('OK\n');
    }
  };

  function record(entry) {
    fs.appendFileSync(journal, `${JSON.stringify(entry)}\n`);
  }

  function takeFault() {
    for (const name of FAULT_NAMES) {
      if (faults[name] > 0) {
        faults[name]--;
        return name;
      }
    }
    return null;
  }

  // Reads the whole body; into a file when `file` is given, else discarded.
  // slowly: take one read's worth (at most 64 KiB) every SLOWREAD_STEP_MS.
  function receiveBody(req, file, slowly, done) {
    const crc = new Crc64();
    const md5 = crypto.createHash('md5');
    let bytes = 0;
    let failed = false;
    const out = file === null ? null : fs.createWriteStream(file);
    // The body is read on once every reason to hold it has passed.
    let holds = 0;
    const hold = () => {
      if (holds++ === 0) req.pause();
    };
    const release = () => {
      if (--holds === 0) req.resume();
    };
    req.on('data', chunk => {
      if (failed) return;
      bytes += chunk.length;
      if (bytes > MAX_BODY_BYTES) {
        failed = true;
        return;
      }
      crc.update(chunk);
      md5.update(chunk);
      if (out !== null && !out.write(chunk)) {
        hold();
        out.once('drain', release);
      }
      if (slowly) {
        hold();
        setTimeout(release, SLOWREAD_STEP_MS);
      }
    });
    req.on('end', () => {
      const result = { bytes, crc: crc.value(), md5: md5.digest(), tooLarge: failed };
      if (out === null) done(null, result);
      else out.end(error => done(error || null, result));
    });
    req.on('error', error => {
      if (out !== null) out.destroy();
      done(error, null);
    });
  }

  // expectsContinue: the client sent "Expect: 100-continue" and waits for our word
  // before it sends the body.
  const handle = (req, res, expectsContinue) => {
    const requestId = crypto.randomBytes(12).toString('hex').toUpperCase();
    const target = parseTarget(req.url);
    const entry = {
      method: req.method,
      url: req.url,
      bucket: target.bucket || '',
      key: target.key ? target.key.toString('utf8') : '',
      status: 0,
      bytes: 0,
      signatureOk: false,
      fault: null,
    };
    const answer = (status, headers, body) => {
      entry.status = status;
      record(entry);
      res.writeHead(status, { 'x-oss-request-id': requestId, ...headers });
      res.end(body);
    };
    const answerSlowly = headers => {
      entry.status = 200;
      record(entry);
      res.writeHead(200, { 'x-oss-request-id': requestId, ...headers, 'content-length': String(TRICKLE_BYTES) });
      res.flushHeaders();
      let left = TRICKLE_BYTES;
      const timer = setInterval(() => {
        res.write('.');
        if (--left === 0) {
          clearInterval(timer);
          res.end();
        }
      }, TRICKLE_STEP_MS);
      res.on('close', () => clearInterval(timer));
    };
    const answerError = (status, code, message) => {
      answer(status, { 'content-type': 'application/xml' }, errorXml(code, message, requestId));
    };
    // A body that goes on for as long as the client reads: as fast as it takes it
    // (endless), or a byte at a time (drip).
    const answerWithoutEnd = (headers, drip) => {
      entry.status = 200;
      record(entry);
      res.writeHead(200, { 'x-oss-request-id': requestId, ...headers });
      res.flushHeaders();
      let closed = false;
      let timer = null;
      res.on('close', () => {
        closed = true;
        if (timer !== null) clearInterval(timer);
      });
      if (drip) {
        timer = setInterval(() => res.write('.'), DRIP_STEP_MS);
        return;
      }
      const pump = () => {
        while (!closed && res.write(ENDLESS_CHUNK)) {}
        if (!closed) res.once('drain', pump);
      };
      pump();
    };
    const answerSpoiled = stored => {
      const raw = text => {
        entry.status = 200;
        record(entry);
        req.socket.end(text);
      };
      if (entry.fault === 'nocrc') {
        return answer(200, { etag: stored.etag, 'content-length': '0' });
      }
      if (entry.fault === 'statusonly') return raw('HTTP/1.1 200 OK\r\n');
      if (entry.fault === 'dripheaders') {
        entry.status = 200;
        record(entry);
        req.socket.write(
          'HTTP/1.1 200 OK\r\n' +
            `x-oss-hash-crc64ecma: ${stored['x-oss-hash-crc64ecma']}\r\n` +
            'x-drip: ',
        );
        const timer = setInterval(() => req.socket.write('.'), DRIP_STEP_MS);
        req.socket.on('close', () => clearInterval(timer));
        req.socket.on('error', () => clearInterval(timer));
        return;
      }
      if (entry.fault === 'cutheaders') {
        return raw(
          'HTTP/1.1 200 OK\r\n' +
            `x-oss-request-id: ${requestId}\r\n` +
            `x-oss-hash-crc64ecma: ${stored['x-oss-hash-crc64ecma']}\r\n` +
            `ETag: ${stored.etag.substring(0, 5)}`,
        );
      }
      return answerWithoutEnd(stored, entry.fault === 'drip');
    };
    // Takes the first PARTIAL_BYTES of the body, then answers as if that were all.
    const answerPartway = () => {
      let answered = false;
      const answerOnce = () => {
        if (answered) return;
        answered = true;
        req.pause();
        answer(200, { 'content-length': '0', connection: 'close' });
      };
      req.on('data', chunk => {
        if (answered) return;
        entry.bytes += chunk.length;
        if (entry.bytes >= PARTIAL_BYTES) answerOnce();
      });
      req.on('end', answerOnce);
    };

    if (target.error === undefined) {
      const check = signatureMatches(options, req, target.bucket, target.key);
      entry.signatureOk = check.ok;
      if (!check.ok) process.stderr.write(`endpoint: 403 for ${req.method} ${req.url}: ${check.why}\n`);
    }
    entry.fault = takeFault();
    if (entry.fault === 'pass') entry.fault = null;
    if (EARLY_FAULTS.has(entry.fault)) {
      const crc = entry.fault === 'early200crc0' ? { 'x-oss-hash-crc64ecma': '0' } : {};
      return answer(200, { ...crc, 'content-length': '0' });
    }
    if (expectsContinue) res.writeContinue();
    if (entry.fault === 'partial200') return answerPartway();
    if (entry.fault === 'drop') {
      record(entry);
      req.socket.destroy();
      return;
    }
    if (entry.fault === 'stall') {
      record(entry);
      stalled.add(req.socket);
      req.socket.once('close', () => stalled.delete(req.socket));
      req.resume();
      return;
    }

    const accepts =
      entry.fault !== 'fail500' && req.method === 'PUT' && target.error === undefined && entry.signatureOk;
    const temporary = accepts ? path.join(options.store, `.incoming-${process.pid}-${incoming++}`) : null;
    receiveBody(req, temporary, entry.fault === 'slowread', (error, body) => {
      if (error) {
        if (temporary !== null) fs.rmSync(temporary, { force: true });
        if (!res.headersSent && !res.destroyed) answerError(400, 'IncompleteBody', String(error.message));
        return;
      }
      entry.bytes = body.bytes;
      if (entry.fault === 'fail500') return answerError(500, 'InternalError', 'injected failure');
      if (req.method !== 'PUT') return answerError(405, 'MethodNotAllowed', 'only PUT is served');
      if (target.error !== undefined) return answerError(400, target.error, 'refused object name');
      if (!entry.signatureOk) {
        return answerError(403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match');
      }
      const discard = () => fs.rmSync(temporary, { force: true });
      if (body.tooLarge) {
        discard();
        return answerError(400, 'EntityTooLarge', 'body too large');
      }
      const md5 = req.headers['content-md5'];
      if (md5 !== undefined && md5 !== body.md5.toString('base64')) {
        discard();
        return answerError(400, 'BadDigest', 'Content-MD5 does not match the body');
      }
      try {
        fs.mkdirSync(parentPath(options.store, target.bucket, target.segments), { recursive: true });
        fs.renameSync(temporary, objectPath(options.store, target.bucket, target.segments));
      } catch (storeError) {
        discard();
        return answerError(409, 'InvalidObjectName', `cannot store: ${storeError.code}`);
      }
      let crc = body.crc;
      if (entry.fault === 'badcrc') crc = (crc + 1n) & 0xffffffffffffffffn;
      const stored = { etag: `"${body.md5.toString('hex').toUpperCase()}"`, 'x-oss-hash-crc64ecma': crc.toString() };
      if (entry.fault === 'hold') {
        record(entry);
        stalled.add(req.socket);
        req.socket.once('close', () => stalled.delete(req.socket));
        held++;
        answerHeldWaiter();
        return;
      }
      if (entry.fault === 'trickle') return answerSlowly(stored);
      if (SPOILED_ANSWERS.has(entry.fault)) return answerSpoiled(stored);
      answer(200, { ...stored, 'content-length': '0' });
    });
  };
  const server = http.createServer((req, res) => handle(req, res, false));
  server.on('checkContinue', (req, res) => handle(req, res, true));

  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`PORT ${server.address().port}\n`);
  });

  const commands = readline.createInterface({ input: process.stdin });
  commands.on('line', line => {
    const words = line.trim().split(/\s+/);
    if (words[0] === 'reset' && words.length === 1) {
      for (const name of Object.keys(faults)) faults[name] = 0;
      process.stdout.write('OK\n');
      return;
    }
    const count = Number(words[1]);
    if (words[0] === 'waitheld' && words.length === 2 && Number.isInteger(count) && count >= 0 &&
        count <= MAX_FAULT_COUNT) {
      if (heldAwaited !== null) {
        process.stdout.write('ERR a waitheld is already waiting\n');
        return;
      }
      heldAwaited = count;
      answerHeldWaiter();
      return;
    }
    if (words.length !== 2 || !Object.hasOwn(faults, words[0]) || !Number.isInteger(count) || count < 0 ||
        count > MAX_FAULT_COUNT) {
      process.stdout.write(`ERR unknown command "${line}"\n`);
      return;
    }
    faults[words[0]] = count;
    process.stdout.write('OK\n');
  });
  commands.on('close', () => {
    for (const socket of stalled) socket.destroy();
    server.close();
    server.closeAllConnections();
    process.exit(0);
  });
}

main();
