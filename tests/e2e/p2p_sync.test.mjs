// Chain sync between real nodes on loopback that speak only NewBlock, RequestChain and
// ChainResponse (block sync switched off): the first exchange, adoption of a longer chain, gossip
// along a line of three, and catching up after a restart. p2p_block_sync.test.mjs covers nodes
// with block sync, and such nodes meeting these.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { chainOf, startPeer as startAnyPeer, transfer, waitForLog, waitForSameTip } from './p2p_nodes.mjs';

const startPeer = (options = {}) =>
  startAnyPeer({ ...options, env: { VANTOREL_PEER_BLOCK_SYNC: 'off', ...options.env } });

const notAdopted = (peer, theirs, ours) =>
  `[chain] did NOT adopt chain from peer ${peer}: candidate has ${theirs} block(s), we have ${ours} ` +
  '(rejected -- not longer, or failed structural/replay validation)\n';

async function withNodes(body) {
  const nodes = [];
  try {
    await body(nodes);
  } finally {
    await Promise.all(nodes.map((n) => n.stop()));
  }
}

test('two empty nodes ask for each other\'s chain and keep their own', () =>
  withNodes(async (nodes) => {
    const a = await startPeer();
    nodes.push(a);
    const b = await startPeer({ peers: [a] });
    nodes.push(b);
    for (const node of [a, b]) {
      await waitForLog(node, '[net] sending initial RequestChain to new peer 1\n');
      await waitForLog(node, '[chain] peer 1 requested our chain (height 0), sending 1 block(s)\n');
      await waitForLog(node, notAdopted(1, 1, 1));
    }
    await waitForLog(a, /\[net\] inbound connection from 127\.0\.0\.1:\d+\n/);
    await waitForLog(b, `[net] connected out to 127.0.0.1:${a.p2pPort}\n`);
  }));

test('a node adopts a longer chain and the longer side keeps its own', () =>
  withNodes(async (nodes) => {
    const a = await startPeer();
    nodes.push(a);
    for (let i = 1; i <= 4; ++i) assert.equal((await transfer(a, i)).success, true);
    const b = await startPeer({ peers: [a] });
    nodes.push(b);
    await waitForLog(b, '[chain] adopted a longer chain from peer 1, now at height 4\n');
    await waitForLog(a, notAdopted(1, 1, 5));
    assert.deepEqual(await waitForSameTip([a, b], { length: 5 }), await chainOf(a));
  }));

test('a finalize reaches every node of a line of three, relayed but never echoed', () =>
  withNodes(async (nodes) => {
    const a = await startPeer();
    nodes.push(a);
    const b = await startPeer({ peers: [a] });
    nodes.push(b);
    const c = await startPeer({ peers: [b] });
    nodes.push(c);
    // B has two peers once C's first exchange is done.
    await waitForLog(c, notAdopted(1, 1, 1));
    await waitForLog(b, notAdopted(2, 1, 1));

    const reply = await transfer(a, 7);
    assert.equal(reply.success, true);
    const [hash] = (await chainOf(a)).slice(-1).map((blk) => blk.hash);
    const accepted = (peer) => `[chain] accepted block #1 from peer ${peer} (hash ${hash.slice(0, 12)}...)\n`;
    await waitForLog(b, accepted(1));
    await waitForLog(c, accepted(1));
    await waitForSameTip([a, b, c], { length: 2 });
    // Give a wrong echo time to arrive: A must never hear of its own block again.
    await new Promise((r) => setTimeout(r, 300));
    assert.doesNotMatch(a.stdout, /block #1 from peer/);
    assert.doesNotMatch(b.stdout, /didn't extend/);
    assert.doesNotMatch(c.stdout, /didn't extend/);
  }));

test('a node killed and restarted with its data directory catches up', () =>
  withNodes(async (nodes) => {
    const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorel-p2p-'));
    try {
      const a = await startPeer();
      nodes.push(a);
      let b = await startPeer({ peers: [a], args: ['--data-dir', dataDir] });
      nodes.push(b);
      await transfer(a, 1);
      await transfer(a, 2);
      await waitForSameTip([a, b], { length: 3 });

      await b.stop();
      await waitForLog(a, '[net] peer 1 disconnected\n');
      for (let i = 3; i <= 5; ++i) await transfer(a, i);

      b = await startPeer({ peers: [a], args: ['--data-dir', dataDir] });
      nodes.push(b);
      // Loaded from disk at height 2, then three blocks behind.
      await waitForLog(b, '[chain] adopted a longer chain from peer 1, now at height 5\n');
      assert.deepEqual(await waitForSameTip([a, b], { length: 6 }), await chainOf(a));
      const stored = JSON.parse(fs.readFileSync(path.join(dataDir, 'chain.json'), 'utf8'));
      assert.equal(stored.length, 6);
    } finally {
      fs.rmSync(dataDir, { recursive: true, force: true });
    }
  }));

test('rival finalizes on two nodes at once end on one chain holding both actions', () =>
  withNodes(async (nodes) => {
    // A line of three with the rivals at both ends: the middle node settles the tie, and the
    // losing end finalizes its action again on the winning chain.
    const a = await startPeer();
    nodes.push(a);
    const b = await startPeer({ peers: [a] });
    nodes.push(b);
    const c = await startPeer({ peers: [b] });
    nodes.push(c);
    await waitForLog(c, notAdopted(1, 1, 1));
    await waitForLog(b, notAdopted(2, 1, 1));

    const [ra, rc] = await Promise.all([transfer(a, 11, 'ann'), transfer(c, 12, 'cat')]);
    assert.equal(ra.success && rc.success, true);
    const chain = await waitForSameTip([a, b, c], { length: 3 });
    const ids = chain.flatMap((blk) => blk.actions.map((e) => e.id));
    assert.equal(ids.filter((id) => id === ra.action_id).length, 1);
    assert.equal(ids.filter((id) => id === rc.action_id).length, 1);
  }));

test('an unreachable peer is retried after 2 and then 4 seconds', () =>
  withNodes(async (nodes) => {
    const a = await startPeer();
    nodes.push(a);
    await a.stop();
    const b = await startPeer({ peers: [a] });
    nodes.push(b);
    const failure = (s) => new RegExp(`\\[net\\] could not connect to 127\\.0\\.0\\.1:${a.p2pPort}: .+ \\(retrying in ${s}s\\)\\n`);
    await waitForLog(b, failure(2), 2000);
    await waitForLog(b, failure(4), 4000);
  }));
