// Block sync between real nodes: with nodes that speak only NewBlock, RequestChain and
// ChainResponse (either way round), a fresh node taking a long chain in batches, a fork at the
// tip settled by moving one block, and a hostile peer's long line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { binary } from './node_process.mjs';
import { PeerClient, chainOf, startPeer, transfer, waitForLog, waitForSameTip } from './p2p_nodes.mjs';

const chainGen = process.env.VANTOREL_CHAIN_GEN ?? path.join(path.dirname(binary), 'chain-gen');
const basic = { VANTOREL_PEER_BLOCK_SYNC: 'off' };
// Long enough for a 200 MB run by hand: VANTOREL_HOSTILE_LINE_MB=200.
const hostileMegabytes = Number(process.env.VANTOREL_HOSTILE_LINE_MB ?? 24);

const dirs = [];
/// A data directory holding a generated chain of `blocks` blocks (see tools/chain-gen).
function dataDirWithChain(blocks, tip = 0) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorel-sync-'));
  dirs.push(dir);
  execFileSync(chainGen, [String(blocks), path.join(dir, 'chain.json'), String(tip)]);
  return dir;
}

async function withNodes(body) {
  const nodes = [];
  try {
    await body(nodes);
  } finally {
    await Promise.all(nodes.map((n) => n.stop()));
  }
}

test.after(() => {
  for (const dir of dirs) fs.rmSync(dir, { recursive: true, force: true });
});

/// Peak resident memory of a node process, in bytes.
function peakMemory(node) {
  const status = fs.readFileSync(`/proc/${node.child.pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

test('nodes with and without block sync sync from each other both ways', () =>
  withNodes(async (nodes) => {
    const holderWithout = await startPeer({ args: ['--data-dir', dataDirWithChain(1200)], env: basic });
    nodes.push(holderWithout);
    const freshWith = await startPeer({ peers: [holderWithout] });
    nodes.push(freshWith);
    const holderWith = await startPeer({ args: ['--data-dir', dataDirWithChain(1300)] });
    nodes.push(holderWith);
    const freshWithout = await startPeer({ peers: [holderWith], env: basic });
    nodes.push(freshWithout);

    await waitForSameTip([holderWithout, freshWith], { length: 1201 });
    await waitForSameTip([holderWith, freshWithout], { length: 1301 });
    // The node without block sync reads our Status as any unknown line and carries on; we
    // then fall back to asking for its chain, and answer its requests as always.
    await waitForLog(holderWithout, /\[net\] malformed message from peer 1: unknown variant `Status`/);
    await waitForLog(freshWith, '[net] sending initial RequestChain to new peer 1\n');
    await waitForLog(freshWith, '[chain] adopted a longer chain from peer 1, now at height 1200\n');
    await waitForLog(holderWith, '[chain] peer 1 requested our chain (height 1300), sending 1301 block(s)\n');
    await waitForLog(freshWithout, '[chain] adopted a longer chain from peer 1, now at height 1300\n');

    // Gossip keeps flowing between the two kinds.
    assert.equal((await transfer(freshWithout, 5)).success, true);
    await waitForSameTip([holderWith, freshWithout], { length: 1302 });
  }));

test('a fresh node takes a long chain in batches, never the whole chain at once', () =>
  withNodes(async (nodes) => {
    const holder = await startPeer({ args: ['--data-dir', dataDirWithChain(2500)] });
    nodes.push(holder);
    const fresh = await startPeer({ peers: [holder] });
    nodes.push(fresh);
    await waitForSameTip([holder, fresh], { length: 2501 });
    for (const height of [1000, 2000, 2500])
      await waitForLog(fresh, `[chain] appended ${height === 2500 ? 500 : 1000} block(s) from peer 1, now at height ${height}\n`);
    await waitForLog(holder, '[chain] peer 1 asked for blocks, sending #2001 to #2500\n');
    assert.doesNotMatch(holder.stdout, /requested our chain/);
    assert.doesNotMatch(fresh.stdout, /RequestChain/);

    // A node that was away catches up with what it missed, and new blocks flow both ways.
    await fresh.stop();
    for (let i = 1; i <= 3; ++i) assert.equal((await transfer(holder, i)).success, true);
    const back = await startPeer({ peers: [holder] });
    nodes.push(back);
    await waitForSameTip([holder, back], { length: 2504 });
    assert.equal((await transfer(back, 9)).success, true);
    await waitForSameTip([holder, back], { length: 2505 });
  }));

test('a fork at the tip is settled by moving one block', () =>
  withNodes(async (nodes) => {
    const a = await startPeer({ args: ['--data-dir', dataDirWithChain(2000, 1)] });
    nodes.push(a);
    const b = await startPeer({ peers: [a], args: ['--data-dir', dataDirWithChain(2000, 2)] });
    nodes.push(b);
    const [ca, cb] = await Promise.all([chainOf(a), chainOf(b)]);
    assert.equal(ca[1999].hash, cb[1999].hash);
    assert.notEqual(ca[2000].hash, cb[2000].hash);
    const [winner, loser] = ca[2000].hash < cb[2000].hash ? [a, b] : [b, a];
    const won = await waitForSameTip([a, b], { length: 2001 });
    assert.equal(won[2000].hash, (winner === a ? ca : cb)[2000].hash);
    await waitForLog(winner, /\[chain\] peer \d+ asked for blocks, sending #2000 to #2000\n/);
    await waitForLog(loser, /\[chain\] adopted a longer chain from peer \d+, now at height 2000\n/);
    for (const node of [a, b]) assert.doesNotMatch(node.stdout, /requested our chain/);
  }));

test('a hostile peer\'s long line costs about its own size and cuts no other peer off', () =>
  withNodes(async (nodes) => {
    const target = await startPeer();
    nodes.push(target);
    const other = await startPeer({ peers: [target] });
    nodes.push(other);
    await waitForLog(target, /\[net\] sending Status to new peer 1\n/);
    const before = peakMemory(target);

    const size = hostileMegabytes << 20;
    const lines = [
      // A list of blocks that holds no block: refused at its first item.
      ['{"ChainResponse":[', '0,', ']}', /expected struct Block/],
      // Junk where it is allowed but has to be read: refused once it would hold too much.
      ['{"NewBlock":{"extra":[', '0,', '0]}}', /values held at once/],
    ];
    const client = new PeerClient(target.p2pPort);
    try {
      await client.connected;
      for (const [head, item, tail, error] of lines) {
        const body = Buffer.alloc(size, item);
        await client.write(Buffer.concat([Buffer.from(head), body, Buffer.from(tail + '\n')]));
        await waitForLog(target, new RegExp(`malformed message from peer 2: .*${error.source}`), 60000);
        target.stdout = target.stdout.replace(/malformed message from peer 2/g, 'seen');
      }
      const grown = peakMemory(target) - before;
      console.log(`hostile lines of ${hostileMegabytes} MB: peak memory grew by ${(grown / 2 ** 20).toFixed(0)} MB`);
      assert.ok(grown < 3 * size, `peak memory grew by ${grown} bytes for a ${size}-byte line`);
    } finally {
      client.close();
    }
    // The other peer was never cut off: its block still reaches the target.
    assert.equal((await transfer(other, 4)).success, true);
    await waitForSameTip([target, other], { length: 2 });
    assert.doesNotMatch(target.stdout, /peer 1 disconnected/);
  }));
