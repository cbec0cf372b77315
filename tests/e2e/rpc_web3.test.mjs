// web3.js 4.x against a real node through its Web3 object, with legacy transactions as the
// default type (the chain takes no typed transactions): funding, a transfer, two ERC-20s
// deployed from one account, reads and writes, past events by block range, indexed argument
// and event name, a polling watcher, blocks and transactions, and reverting calls and writes
// that are stopped with their reason.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { Web3 } from 'web3';
import { getCreateAddress } from 'ethers-latest';

import { startNode } from './node_process.mjs';
import { compileTestToken, postJson, waitUntil } from './rpc_clients.mjs';

describe('web3.js against the node', () => {
  let node;
  let web3;
  let token;
  before(async () => {
    token = compileTestToken();
    node = await startNode();
    web3 = new Web3(node.url);
    web3.defaultTransactionType = '0x0';
  });
  after(async () => {
    await node?.stop();
  });

  test('a funded account transfers, deploys, reads, writes, watches and is stopped by reverts', async () => {
    const account = web3.eth.accounts.wallet.add(web3.eth.accounts.create().privateKey)[0];
    const from = account.address;
    assert.equal((await postJson(node, '/evm/faucet', { to: from })).success, true);
    assert.equal(await web3.eth.getBalance(from), 10n ** 19n);
    const other = web3.eth.accounts.create().address;

    const sent = await web3.eth.sendTransaction({ from, to: other, value: web3.utils.toWei('1', 'ether'), gas: 21000 });
    assert.equal(sent.status, 1n);
    assert.equal(await web3.eth.getBalance(other), 10n ** 18n);
    const tx = await web3.eth.getTransaction(sent.transactionHash);
    assert.equal(tx.nonce, 0n);
    assert.equal(tx.value, 10n ** 18n);
    assert.equal(tx.gas, 21000n);
    assert.equal(tx.gasPrice, 10n ** 9n);
    assert.equal(tx.to.toLowerCase(), other.toLowerCase());
    assert.equal(tx.input, '0x');
    assert.equal(tx.type, 0n);

    // Two contracts from one account.
    const deploy = (name, symbol, supply) =>
      new web3.eth.Contract(token.abi).deploy({ data: token.bytecode, arguments: [name, symbol, supply] }).send({ from });
    const first = await deploy('First', 'ONE', 1000n);
    const second = await deploy('Second', 'TWO', 2000n);
    assert.equal(first.options.address.toLowerCase(), getCreateAddress({ from, nonce: 1 }).toLowerCase());
    assert.equal(second.options.address.toLowerCase(), getCreateAddress({ from, nonce: 2 }).toLowerCase());
    assert.equal(await second.methods.symbol().call(), 'TWO');
    assert.equal(await first.methods.balanceOf(from).call(), 1000n);

    // Blocks by number and by hash.
    const tip = await web3.eth.getBlockNumber();
    const block = await web3.eth.getBlock(tip);
    assert.equal(block.number, tip);
    assert.equal(block.transactions.length, 1);
    const deployTx = await web3.eth.getTransaction(block.transactions[0]);
    assert.equal(deployTx.nonce, 2n);
    assert.equal(deployTx.to ?? null, null);
    assert.deepEqual(await web3.eth.getBlock(block.hash), block);
    const full = await web3.eth.getBlock(sent.blockNumber, true);
    assert.equal(full.transactions[0].hash, sent.transactionHash);
    assert.equal(full.gasUsed, 21000n);

    // A watcher over HTTP: each poll asks for the blocks since the last one it saw.
    const seen = [];
    let last = await web3.eth.getBlockNumber();
    let polling = true;
    const poller = (async () => {
      while (polling) {
        const now = await web3.eth.getBlockNumber();
        if (now > last) {
          const events = await first.getPastEvents('Transfer', { fromBlock: last + 1n, toBlock: now });
          seen.push(...events.map((e) => [e.returnValues.value, e.transactionHash]));
          last = now;
        }
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    })();
    const start = last;
    const t1 = await first.methods.transfer(other, 10n).send({ from });
    const a1 = await first.methods.approve(other, 5n).send({ from });
    const t2 = await first.methods.transfer(other, 20n).send({ from });
    await waitUntil(() => seen.length >= 2 && last >= t2.blockNumber, 10000, 'two Transfer events');
    polling = false;
    await poller;
    assert.deepEqual(seen, [
      [10n, t1.transactionHash],
      [20n, t2.transactionHash],
    ]);

    // Past events: each event under its own name, by indexed argument, by block range.
    const transfers = await first.getPastEvents('Transfer', { fromBlock: start + 1n });
    assert.deepEqual(transfers.map((e) => [e.event, e.returnValues.value]), [['Transfer', 10n], ['Transfer', 20n]]);
    const approvals = await first.getPastEvents('Approval', { fromBlock: 0 });
    assert.deepEqual(approvals.map((e) => [e.event, e.returnValues.value]), [['Approval', 5n]]);
    const all = await first.getPastEvents('allEvents', { fromBlock: start + 1n });
    assert.deepEqual(all.map((e) => e.event), ['Transfer', 'Approval', 'Transfer']);
    assert.equal((await first.getPastEvents('Transfer', { filter: { to: other }, fromBlock: 0 })).length, 2);
    assert.equal((await first.getPastEvents('Transfer', { filter: { to: from }, fromBlock: 0 })).length, 1);
    const ranged = await first.getPastEvents('Transfer', { fromBlock: t1.blockNumber, toBlock: a1.blockNumber });
    assert.deepEqual(ranged.map((e) => e.transactionHash), [t1.transactionHash]);

    // Reverts: a call and a write fail with the decoded reason; the write is never sent.
    const poor = web3.eth.accounts.create().address;
    await assert.rejects(first.methods.transfer(other, 1n).call({ from: poor }), (e) => {
      assert.match(`${e.message} ${e.cause?.message}`, /ERC20: transfer amount exceeds balance/);
      return true;
    });
    const before = await web3.eth.getBlockNumber();
    const nonce = await web3.eth.getTransactionCount(from);
    await assert.rejects(first.methods.transfer(other, 1_000_000n).send({ from }), (e) => {
      assert.match(`${e.message} ${e.cause?.message}`, /ERC20: transfer amount exceeds balance/);
      return true;
    });
    assert.equal(await web3.eth.getBlockNumber(), before);
    assert.equal(await web3.eth.getTransactionCount(from), nonce);
  });
});
