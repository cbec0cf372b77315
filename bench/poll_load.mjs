// What polling readers cost writers (not part of CI; needs the release build and build/chain-gen):
// a node on a long generated chain answers POST /transfer from one client, first alone, then
// while --pollers clients fetch --poll back to back. Prints the transfer latencies of both runs
// (p50, p99, max) and their p99 ratio, and how many polls completed with their mean time.
//   node bench/poll_load.mjs --blocks 200000 --pollers 4 --seconds 20 --poll 'GET /chain'
//   node bench/poll_load.mjs --poll 'GET /api/summary,GET /api/blocks?order=newest&limit=30'
// --dir reuses a data directory that already holds the chain (it is written when missing).
// Each poller runs in a process of its own (--pollers-in process, the default), so that the
// transfer client's event loop never waits for a poller's replies and what is measured is the
// node; --pollers-in same runs them in the transfer client's process, as browser tabs beside
// one another would.
import { execFileSync, fork } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { fileURLToPath } from 'node:url';

import { binary, RawClient, startNode } from '../tests/e2e/node_process.mjs';

const options = { blocks: 200000, pollers: 4, seconds: 20, poll: 'GET /chain', dir: undefined,
                  'pollers-in': 'process', 'poller-of': undefined };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) options[argv[i].replace(/^--/, '')] = argv[i + 1];
if (!['process', 'same'].includes(options['pollers-in']))
  throw new Error('--pollers-in must be process or same');

// A poller process: polls the node on the given port until the parent says stop, then sends
// back its times and byte count.
if (options['poller-of'] !== undefined) {
  let stopping = false;
  process.on('message', (m) => { if (m === 'stop') stopping = true; });
  const result = await poller(Number(options['poller-of']), JSON.parse(options.targets), () => stopping);
  process.send(result, () => process.exit(0));
}
const chainGen = process.env.VANTOREL_CHAIN_GEN ?? path.join(path.dirname(binary), 'chain-gen');

/// One keep-alive connection that sends each target in turn and discards the replies, counting
/// bytes against Content-Length or the chunk sizes, so that a 100 MB reply costs the client no
/// parsing.
function poller(port, targets, stop) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    const times = [];
    let bytes = 0;
    let next = 0;
    let pending = null;
    const send = () => {
      if (stop()) {
        socket.end();
        resolve({ times, bytes });
        return;
      }
      const target = targets[next++ % targets.length];
      pending = { started: process.hrtime.bigint(), head: Buffer.alloc(0), state: 'head', left: 0, line: '' };
      socket.write(`GET ${target} HTTP/1.1\r\nHost: bench\r\n\r\n`);
    };
    const finish = () => {
      times.push(Number(process.hrtime.bigint() - pending.started) / 1e6);
      pending = null;
      send();
    };
    socket.on('connect', send);
    // Replies come with a length or in chunks (long ones); both are read as they stream in.
    socket.on('data', (chunk) => {
      let data = chunk;
      while (data.length && pending) {
        if (pending.state === 'head') {
          pending.head = Buffer.concat([pending.head, data]);
          const end = pending.head.indexOf('\r\n\r\n');
          if (end < 0) return;
          const head = pending.head.subarray(0, end).toString('latin1');
          data = pending.head.subarray(end + 4);
          if (/transfer-encoding:\s*chunked/i.test(head)) {
            pending.state = 'size';
          } else {
            pending.state = 'body';
            pending.left = Number(/content-length:\s*(\d+)/i.exec(head)?.[1] ?? 0);
            if (pending.left === 0) finish();
          }
        } else if (pending.state === 'size') {
          const nl = data.indexOf('\n');
          pending.line += data.subarray(0, nl < 0 ? data.length : nl + 1).toString('latin1');
          if (nl < 0) return;
          data = data.subarray(nl + 1);
          const size = parseInt(pending.line, 16);
          pending.line = '';
          // A chunk's data and its CRLF; after the last (empty) chunk, the final CRLF.
          pending.state = size === 0 ? 'end' : 'chunk';
          pending.left = size + 2;
        } else {
          const take = Math.min(pending.left, data.length);
          pending.left -= take;
          bytes += take;
          data = data.subarray(take);
          if (pending.left > 0) continue;
          if (pending.state === 'chunk') pending.state = 'size';
          else finish();
        }
      }
    });
    socket.on('error', () => resolve({ times, bytes }));
  });
}

/// POST /transfer back to back from one client for `seconds`; the latencies in ms.
async function transfers(node, seconds) {
  const client = new RawClient(node.rpcPort);
  await client.connected;
  const body = '{"from":"bench","to":"sink","amount":1}';
  const bytes = Buffer.from(`POST /transfer HTTP/1.1\r\nHost: bench\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
  const latencies = [];
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    const t0 = process.hrtime.bigint();
    await client.write(bytes);
    const reply = await client.response({ ms: 60000 });
    if (!reply.text.startsWith('{"success":true')) throw new Error(`transfer refused: ${reply.text}`);
    latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  client.close();
  return latencies.sort((a, b) => a - b);
}

const at = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
const line = (name, l) => `${name.padEnd(26)} n ${String(l.length).padStart(5)}  p50 ${at(l, 0.5).toFixed(2)} ms` +
  `  p99 ${at(l, 0.99).toFixed(2)} ms  max ${l[l.length - 1].toFixed(2)} ms`;

if (options['poller-of'] === undefined) await main();

async function main() {
  const dir = options.dir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'vantorel-poll-'));
  const chainFile = path.join(dir, 'chain.json');
  if (!fs.existsSync(chainFile)) {
    fs.mkdirSync(dir, { recursive: true });
    execFileSync(chainGen, [String(options.blocks), chainFile]);
  }
  const started = Date.now();
  const node = await startNode({ args: ['--data-dir', dir], startMs: 300000 });
  // The first read after start-up may build caches; it is not what is measured.
  await fetch(`${node.url}/api/summary`);
  console.log(`${options.blocks} blocks (${(fs.statSync(chainFile).size / 1e6).toFixed(0)} MB chain.json), ` +
              `node up in ${((Date.now() - started) / 1000).toFixed(1)} s`);

  const seconds = Number(options.seconds);
  const idle = await transfers(node, seconds);
  console.log(line('POST /transfer, idle', idle));

  const targets = options.poll.split(',').map((t) => t.trim().replace(/^GET /, ''));
  let stopping = false;
  const polls = Array.from({ length: Number(options.pollers) }, () => {
    if (options['pollers-in'] === 'same') return { done: poller(node.rpcPort, targets, () => stopping) };
    const child = fork(fileURLToPath(import.meta.url),
                       ['--poller-of', String(node.rpcPort), '--targets', JSON.stringify(targets)]);
    return { child, done: new Promise((resolve) => child.once('message', resolve)) };
  });
  const loaded = await transfers(node, seconds);
  stopping = true;
  for (const p of polls) p.child?.send('stop');
  const done = await Promise.all(polls.map((p) => p.done));
  console.log(line(`POST /transfer, polled (pollers: ${options['pollers-in']})`, loaded));
  const times = done.flatMap((d) => d.times);
  const mb = done.reduce((n, d) => n + d.bytes, 0) / 1e6;
  console.log(`${options.pollers} pollers of ${targets.join(' + ')}: ${times.length} replies, ` +
              `mean ${(times.reduce((a, b) => a + b, 0) / Math.max(1, times.length)).toFixed(1)} ms, ${mb.toFixed(0)} MB`);
  console.log(`p99 polled / idle: ${(at(loaded, 0.99) / at(idle, 0.99)).toFixed(2)}`);
  await node.stop();
  if (!options.dir) fs.rmSync(dir, { recursive: true, force: true });
}
