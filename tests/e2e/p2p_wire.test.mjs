// The peer protocol as a raw TCP client sees it: the first line, answers, malformed lines,
// invalid UTF-8 and an endless line.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { spawn } from 'node:child_process';

import { binary, freePort, request, waitFor } from './node_process.mjs';
import { PeerClient, startPeer, transfer, waitForLog } from './p2p_nodes.mjs';

test('a raw client is asked for its chain, answered, survives a malformed line and is dropped on invalid UTF-8', async () => {
  const node = await startPeer();
  const client = new PeerClient(node.p2pPort);
  try {
    await client.connected;
    // Block sync is offered first; a client that does not take it up is asked for its chain.
    const status = JSON.parse(await client.line()).Status;
    assert.equal(status.height, 0);
    assert.equal(await client.line(), '"RequestChain"');
    await waitForLog(node, '[net] sending initial RequestChain to new peer 1\n');

    // The client is a peer like any other: a finalized block reaches it as NewBlock.
    await transfer(node, 3);
    assert.equal(JSON.parse(await client.line()).NewBlock.index, 1);
    await client.write('"RequestChain"\r\n');
    const response = JSON.parse(await client.line());
    assert.equal(response.ChainResponse.length, 2);
    assert.equal(response.ChainResponse[0].hash, response.ChainResponse[1].prev_hash);

    await client.write('{"NoSuchMessage":1}\n\n   \n');
    await waitForLog(node, /\[net\] malformed message from peer 1: unknown variant `NoSuchMessage`.*\n/);
    // Still connected. A block the node holds cannot make a longer chain: it is ignored.
    await client.write(JSON.stringify({ NewBlock: response.ChainResponse[0] }) + '\n');
    await waitForLog(node, '[chain] block #0 from peer 1 is already on our chain, ignoring it\n');
    // One that does not extend the tip is answered with RequestChain.
    await client.write(JSON.stringify({ NewBlock: { ...response.ChainResponse[1], index: 5 } }) + '\n');
    assert.equal(await client.line(), '"RequestChain"');
    await waitForLog(node, "[chain] block #5 from peer 1 didn't extend our tip, requesting full chain\n");

    await client.write(Buffer.from([0x22, 0xff, 0x22, 0x0a]));
    await client.closedByNode();
    await waitForLog(node, '[net] peer 1 disconnected\n');
    assert.equal(node.exited, false);
  } finally {
    client.close();
    await node.stop();
  }
});

test('a peer that spoke block sync and then asks for the chain gets our Status, not the whole chain', async () => {
  const node = await startPeer();
  const client = new PeerClient(node.p2pPort);
  try {
    await client.connected;
    const ours = JSON.parse(await client.line()).Status;
    await transfer(node, 3);
    assert.equal(JSON.parse(await client.line()).NewBlock.index, 1);
    // A block-sync peer on genesis whose wait for our Status ran out before it read it.
    await client.write(JSON.stringify({ Status: { height: 0, tip: ours.tip } }) + '\n');
    await client.write('"RequestChain"\n');
    const answer = JSON.parse(await client.line());
    assert.deepEqual(Object.keys(answer), ['Status']);
    assert.equal(answer.Status.height, 1);
    await waitForLog(node, '[chain] peer 1 speaks block sync and requested our chain, sending our Status instead (height 1)\n');
    // Its GetBlocks is answered in batches as usual.
    await client.write(JSON.stringify({ GetBlocks: [{ index: 0, hash: ours.tip }] }) + '\n');
    const blocks = JSON.parse(await client.line());
    assert.equal(blocks.Blocks.length, 1);
    assert.equal(blocks.Blocks[0].index, 1);
  } finally {
    client.close();
    await node.stop();
  }
});

test('a line past the configured bound drops the connection, not the node', async () => {
  const node = await startPeer({ env: { VANTOREL_PEER_MAX_LINE_BYTES: '4096' } });
  const client = new PeerClient(node.p2pPort);
  try {
    await client.connected;
    assert.match(await client.line(), /^\{"Status":/);
    await client.write('x'.repeat(5000));
    await client.closedByNode();
    await waitForLog(node, '[net] peer 1 sent a line longer than 4096 bytes, dropping the connection\n');
    await waitForLog(node, '[net] peer 1 disconnected\n');

    // A later peer is served as usual.
    const next = new PeerClient(node.p2pPort);
    try {
      await next.connected;
      assert.match(await next.line(), /^\{"Status":/);
      await next.write('"RequestChain"\n');
      assert.match(await next.line(), /^\{"ChainResponse":\[/);
    } finally {
      next.close();
    }
  } finally {
    client.close();
    await node.stop();
  }
});

test('a taken peer port ends only the listener', async () => {
  const first = await startPeer();
  const rpcPort = await freePort();
  const child = spawn(binary, ['--rpc-port', String(rpcPort), '--p2p-port', String(first.p2pPort)], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
  child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
  try {
    await waitFor(() => stderr.includes('failed to bind listen port'), 5000, 'the bind failure');
    assert.match(stderr, new RegExp(`failed to bind listen port ${first.p2pPort} \\(P2P\\): .+\n`));
    await waitFor(() => stdout.includes('[api] RPC listening'), 5000, 'the RPC listening line');
    assert.equal((await request(rpcPort, 'GET', '/chain')).status, 200);
    assert.doesNotMatch(stdout, /\[net\] listening/);
  } finally {
    const gone = new Promise((r) => child.once('exit', r));
    child.kill('SIGKILL');
    await gone;
    await first.stop();
  }
});
