// The read routes under /api/ on real nodes: what each answers next to the design routes it
// summarises, their errors over HTTP, and an index that follows the node onto another chain.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { ethers } from 'ethers';

import { binary, request, startNode } from './node_process.mjs';
import { startPeer } from './p2p_nodes.mjs';
import { keypair } from './web_browser.mjs';

const chainGen = process.env.VANTOREL_CHAIN_GEN ?? path.join(path.dirname(binary), 'chain-gen');
const recipient = `0x${'3d'.repeat(20)}`;

const getJson = async (node, target) => {
  const reply = await request(node.rpcPort, 'GET', target);
  assert.equal(reply.headers['content-type'], 'application/json', target);
  return { status: reply.status, body: JSON.parse(reply.text), text: reply.text };
};
const post = async (node, target, body) =>
  JSON.parse((await request(node.rpcPort, 'POST', target, { body: JSON.stringify(body) })).text);

/// Funds a fresh EVM key from the faucet and sends one signed payment; returns its hash.
async function evmPayment(node, wallet, nonce = 0) {
  if (nonce === 0) assert.equal((await post(node, '/evm/faucet', { to: wallet.address })).success, true);
  const raw = await wallet.signTransaction({
    type: 0, chainId: 787878, nonce, gasPrice: 1000000000n, gasLimit: 21000n, to: recipient, value: 777n,
  });
  const reply = await post(node, '/', { jsonrpc: '2.0', id: 1, method: 'eth_sendRawTransaction', params: [raw] });
  assert.ok(reply.result, JSON.stringify(reply));
  return reply.result;
}

describe('read routes of one node', () => {
  let node;
  const treasury = keypair();
  const holder = keypair().public;
  const wallet = ethers.Wallet.createRandom();
  let hash;

  before(async () => {
    node = await startNode({
      env: { KORU_TREASURY_PRIVATE_KEY: treasury.secret, KORU_TREASURY_PUBLIC_KEY: treasury.public },
    });
    assert.equal((await post(node, '/kor/faucet', { to: holder })).success, true);
    hash = await evmPayment(node, wallet);
    assert.equal((await post(node, '/transfer', { from: 'alice', to: 'bob', amount: 3 })).success, true);
  });
  after(async () => {
    await node?.stop();
  });

  test('each answer agrees with the chain and the state document', async () => {
    const chain = (await getJson(node, '/chain')).body;
    const state = (await getJson(node, '/state')).body;
    const summary = (await getJson(node, '/api/summary')).body;
    // Balances pass 2^53: summed exactly from each account's own view.
    let evmSum = 0n;
    for (const address of Object.keys(state.evm.accounts)) {
      evmSum += BigInt((await getJson(node, `/api/address/${address}`)).body.evm_account.balance);
    }
    assert.deepEqual(summary, {
      height: chain.length - 1,
      blocks: chain.length,
      koru_supply: '50',
      koru_total_supply: 50,
      evm_supply: evmSum.toString(),
      evm_transactions: 1,
      peers: 0,
    });

    const latest = (await getJson(node, '/api/blocks?order=newest&limit=2')).body;
    assert.deepEqual(latest.blocks.map((b) => b.hash), [chain[4].hash, chain[3].hash]);
    for (let i = 0; i < chain.length; ++i) {
      assert.deepEqual((await getJson(node, `/api/blocks/${i}`)).body, chain[i]);
    }

    const tx = (await getJson(node, `/api/tx/${hash.toUpperCase().replace('0X', '0x')}`)).body;
    assert.deepEqual(tx, { hash, receipt: state.evm.receipts[hash] });

    const sender = (await getJson(node, `/api/address/${wallet.address}`)).body;
    assert.equal(sender.evm_account.nonce, 1);
    assert.match(sender.evm_account.balance, /^[0-9]{19}$/);
    assert.deepEqual(sender.evm_transactions, {
      total: 1, offset: 0, items: [{ hash, block_index: 3, success: true }],
    });
    const alice = (await getJson(node, '/api/address/alice')).body;
    assert.equal(alice.native_balance, state.balances.alice);
    assert.equal(alice.evm_account, null);

    assert.deepEqual((await getJson(node, `/api/koru/${holder}`)).body,
                     { account: holder, balance: 50, total_supply: 50 });
  });

  test('bad parameters are 400 and missing things 404, as JSON', async () => {
    for (const [target, status] of [
      ['/api/blocks?limit=abc', 400], ['/api/blocks/9', 404], ['/api/blocks/x', 400],
      ['/api/tx/0x1', 400], [`/api/tx/0x${'0'.repeat(64)}`, 404], ['/api/address/', 400],
      ['/api/address/%e2%82', 400], ['/api/koru/', 400],
    ]) {
      const reply = await getJson(node, target);
      assert.equal(reply.status, status, target);
      assert.equal(typeof reply.body.error, 'string', target);
    }
  });
});

describe('read routes of a node that moves to another chain', () => {
  const dirs = [];
  const nodes = [];
  after(async () => {
    await Promise.all(nodes.map((n) => n.stop()));
    for (const dir of dirs) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the address and transaction views follow the adopted chain', async () => {
    const local = await startPeer();
    nodes.push(local);
    const wallet = ethers.Wallet.createRandom();
    const hash = await evmPayment(local, wallet);
    const before = (await getJson(local, `/api/tx/${hash}`)).body;
    assert.equal(before.receipt.block_index, 2);
    assert.equal((await getJson(local, `/api/address/${wallet.address}`)).body.evm_transactions.total, 1);

    // A longer chain from elsewhere: the local node adopts it and finalizes its own two actions
    // again on top, so the payment moves to a new block.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorel-reads-'));
    dirs.push(dir);
    execFileSync(chainGen, ['20', path.join(dir, 'chain.json')]);
    nodes.push(await startPeer({ peers: [local], args: ['--data-dir', dir] }));
    const deadline = Date.now() + 15000;
    for (;;) {
      const { height } = (await getJson(local, '/api/summary')).body;
      if (height === 22) break;
      if (Date.now() > deadline) throw new Error(`the local node stayed at height ${height}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    const chain = (await getJson(local, '/chain')).body;
    const after = (await getJson(local, `/api/tx/${hash}`)).body;
    assert.ok(after.receipt.block_index > 20, JSON.stringify(after));
    assert.ok(chain[after.receipt.block_index].actions.some((e) => e.action.EvmTransaction));
    const view = (await getJson(local, `/api/address/${wallet.address}`)).body;
    assert.deepEqual(view.evm_transactions.items, [{ hash, block_index: after.receipt.block_index, success: true }]);
    const latest = (await getJson(local, '/api/blocks?order=newest&limit=1')).body;
    assert.equal(latest.blocks[0].hash, chain[22].hash);
  });
});
