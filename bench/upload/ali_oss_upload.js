'use strict';
// The benchmark's peer: the official JavaScript OSS client (ali-oss) uploading the
// same files, one after another, to the same local endpoint.
//
//   node ali_oss_upload.js --endpoint 127.0.0.1:PORT --bucket B --key-id ID --secret S
//                          --dir DIR --prefix PREFIX
//
// Prints "LATENCY_US <n>" per file, then "TOTAL_US <n>"; a failed upload ends the
// run with exit code 1.

const fs = require('fs');
const path = require('path');
const OSS = require(path.join(__dirname, '../../uploader/tests/endpoint/node_modules/ali-oss'));

function parseArguments(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i += 2) options[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const name of ['endpoint', 'bucket', 'key-id', 'secret', 'dir', 'prefix']) {
    if (options[name] === undefined) throw new Error(`missing --${name}`);
  }
  if (!/^127\.0\.0\.1:\d+$/.test(options.endpoint)) throw new Error('the benchmark talks to 127.0.0.1 only');
  return options;
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const client = new OSS({
    endpoint: `http://${options.endpoint}`,
    // An IP endpoint with the bucket in the path, as the local endpoint serves it.
    sldEnable: true,
    region: 'oss-cn-hangzhou',
    bucket: options.bucket,
    accessKeyId: options['key-id'],
    accessKeySecret: options.secret,
    timeout: 60000,
  });
  const files = fs.readdirSync(options.dir).filter(name => name.endsWith('.dmp')).sort();
  const runStart = process.hrtime.bigint();
  for (const name of files) {
    const start = process.hrtime.bigint();
    const result = await client.put(`${options.prefix}${name}`, path.join(options.dir, name));
    if (result.res.status !== 200) throw new Error(`${name}: HTTP ${result.res.status}`);
    process.stdout.write(`LATENCY_US ${(process.hrtime.bigint() - start) / 1000n}\n`);
  }
  process.stdout.write(`TOTAL_US ${(process.hrtime.bigint() - runStart) / 1000n}\n`);
}

main().catch(error => {
  process.stderr.write(`ali_oss_upload: ${error.stack || error}\n`);
  process.exit(1);
});
