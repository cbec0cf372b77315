// Peer sync at scale (not part of CI; needs the release build and build/chain-gen):
//   node bench/p2p_sync_scale.mjs [--heights 10000,100000] [--basic 0|1]
// Chains are written directly by tools/chain-gen, each with a state snapshot 5,000 blocks below
// its tip (a node writes one every 10,000 blocks), so a node start replays only the blocks
// after it. Every node has its
// state built (one balance query) before it is timed, as a node that has been running would.
// For each height it prints:
// 1. fresh sync: time until a node started empty holds the whole chain, its peak memory, and
//    the memory of a node that loaded the same chain from disk and built its state (the steady
//    state);
// 2. a fork of one block at the tip: bytes on the connection each way (through a counting relay)
//    and CPU time of the losing side, from the moment the two running nodes start to talk until
//    the loser adopted the winner's tip;
// 3. catch-up: time for a node that holds the chain minus its last 1,000 blocks (it was away)
//    to reach the tip, from the moment it and a running peer that holds the tip start to talk.
// --basic 1 switches block sync off on every node, for the same figures with only NewBlock,
// RequestChain and ChainResponse.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { binary, startNode, waitFor } from '../tests/e2e/node_process.mjs';

const options = { heights: '10000,100000', basic: '0' };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) options[argv[i].replace(/^--/, '')] = argv[i + 1];
const heights = options.heights.split(',').map(Number);
const env = options.basic === '1' ? { VANTOREL_PEER_BLOCK_SYNC: 'off' } : {};
const chainGen = process.env.VANTOREL_CHAIN_GEN ?? path.join(path.dirname(binary), 'chain-gen');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorel-sync-bench-'));
const ticks = 100; // clock ticks per second of /proc/<pid>/stat

function dirWith(name, blocks, tip = 0) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir, { recursive: true });
  const snapshotAt = Math.max(0, blocks - 5000);
  execFileSync(chainGen, [String(blocks), path.join(dir, 'chain.json'), String(tip), String(snapshotAt)]);
  return dir;
}

const proc = (node, file) => fs.readFileSync(`/proc/${node.child.pid}/${file}`, 'utf8');
const memory = (node, field) => Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(proc(node, 'status'))[1]) * 1024;
function cpuSeconds(node) {
  const fields = proc(node, 'stat').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks;
}
const mb = (bytes) => `${(bytes / 2 ** 20).toFixed(1)} MB`;
const atHeight = (node, height) => {
  // Either way of reaching a height leaves one of these lines.
  const re = new RegExp(`(now at height ${height}\\n)|(accepted block #${height} )`);
  return re.test(node.stdout);
};
/// Starts a node and waits until it has loaded its chain and answers HTTP; with `warm`, also
/// until it has built its state.
async function start(args, { warm = true } = {}) {
  const node = await startNode({ args, env, waitForRpc: false });
  await waitFor(() => node.exited || node.stdout.includes('[api] RPC listening on'), 600000, 'the node');
  if (node.exited) throw new Error(`node exited: ${node.stderr}`);
  if (warm) {
    const reply = await fetch(`http://127.0.0.1:${node.rpcPort}/api/koru/alice`);
    if (!reply.ok) throw new Error(`balance query: HTTP ${reply.status}`);
    await reply.text();
  }
  return node;
}
const peerOf = (node) => ['--peers', `127.0.0.1:${node.p2pPort}`];
const tipHash = (dir) => {
  const file = path.join(dir, 'chain.json');
  const size = fs.statSync(file).size;
  const fd = fs.openSync(file, 'r');
  const tail = Buffer.alloc(Math.min(size, 4096));
  fs.readSync(fd, tail, 0, tail.length, size - tail.length);
  fs.closeSync(fd);
  return [...tail.toString().matchAll(/"hash":"([0-9a-f]{64})"/g)].at(-1)[1];
};

async function freshSync(height) {
  const holder = await start(['--data-dir', dirWith(`fresh-${height}`, height)]);
  let fresh;
  try {
    const steady = memory(holder, 'VmRSS');
    const started = Date.now();
    fresh = await start(peerOf(holder), { warm: false });
    await waitFor(() => atHeight(fresh, height), 600000, `height ${height}`);
    const took = Date.now() - started;
    console.log(`  fresh sync: ${took} ms; peak memory ${mb(memory(fresh, 'VmHWM'))}, ` +
      `after ${mb(memory(fresh, 'VmRSS'))}; a node that loaded the chain: ${mb(steady)}`);
  } finally {
    await fresh?.stop();
    await holder.stop();
  }
}

/// A loopback relay to `port` that counts the bytes going each way. Connections made to it wait,
/// unread, until open() is called, so both nodes can get ready before they talk; `openedAt` is
/// when they started to.
async function countingRelay(port) {
  const counts = { toTarget: 0, fromTarget: 0 };
  const waiting = [];
  let opened = false;
  const relay = { counts, openedAt: null };
  const join = (inbound) => {
    const outbound = net.connect(port, '127.0.0.1');
    inbound.on('data', (d) => (counts.toTarget += d.length));
    outbound.on('data', (d) => (counts.fromTarget += d.length));
    inbound.pipe(outbound);
    outbound.pipe(inbound);
    const end = () => {
      inbound.destroy();
      outbound.destroy();
    };
    inbound.on('error', end).on('close', end);
    outbound.on('error', end).on('close', end);
  };
  const server = net.createServer((inbound) => {
    if (opened) join(inbound);
    else {
      inbound.pause();
      inbound.on('error', () => inbound.destroy());
      waiting.push(inbound);
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return Object.assign(relay, {
    port: server.address().port,
    connected: () => waiting.length > 0,
    open: () => {
      opened = true;
      relay.openedAt = Date.now();
      for (const inbound of waiting.splice(0)) join(inbound);
    },
    close: () => server.close(),
  });
}

async function forkAtTip(height) {
  const one = dirWith(`fork-${height}-1`, height, 1);
  const two = dirWith(`fork-${height}-2`, height, 2);
  const [winnerDir, loserDir] = tipHash(one) < tipHash(two) ? [one, two] : [two, one];
  const loser = await start(['--data-dir', loserDir]);
  let winner;
  try {
    await new Promise((r) => setTimeout(r, 500));
    const relay = await countingRelay(loser.p2pPort);
    winner = await start(['--data-dir', winnerDir, '--peers', `127.0.0.1:${relay.port}`]);
    await waitFor(relay.connected, 60000, 'the winner to connect');
    const cpuBefore = cpuSeconds(loser);
    relay.open();
    await waitFor(() => /adopted a longer chain/.test(loser.stdout), 600000, 'the adoption');
    const took = Date.now() - relay.openedAt;
    const cpu = cpuSeconds(loser) - cpuBefore;
    // Let what else is under way (answers to the loser's re-announce) finish before counting.
    await new Promise((r) => setTimeout(r, 300));
    const { toTarget, fromTarget } = relay.counts;
    relay.close();
    console.log(`  1-block fork: ${toTarget} bytes winner to loser, ${fromTarget} bytes back; ` +
      `loser used ${cpu.toFixed(2)} s CPU; adopted ${took} ms after the nodes started to talk`);
  } finally {
    await winner?.stop();
    await loser.stop();
  }
}

async function catchUp(height) {
  // The node that was away is running when the node with the tip connects to it.
  const away = await start(['--data-dir', dirWith(`behind-${height}`, height - 1000)]);
  let holder;
  try {
    const relay = await countingRelay(away.p2pPort);
    holder = await start(['--data-dir', dirWith(`ahead-${height}`, height), '--peers', `127.0.0.1:${relay.port}`]);
    await waitFor(relay.connected, 60000, 'the peer to connect');
    relay.open();
    await waitFor(() => atHeight(away, height), 600000, `height ${height}`);
    const took = Date.now() - relay.openedAt;
    relay.close();
    console.log(`  catch-up of 1000 blocks: ${took} ms after the nodes started to talk`);
  } finally {
    await holder?.stop();
    await away.stop();
  }
}

try {
  for (const height of heights) {
    console.log(`height ${height}${options.basic === '1' ? ' (block sync off)' : ''}:`);
    await freshSync(height);
    await forkAtTip(height);
    await catchUp(height);
  }
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
