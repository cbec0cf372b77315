// The newest ethers 6 against a real node through a default JsonRpcProvider (batching on, as
// ethers ships it): funding, a transfer, two ERC-20s deployed from one account, reads and
// writes, past events by block range, indexed argument and event name, a contract listener,
// blocks and transactions, and reverting calls and writes that are stopped with their reason.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  ContractFactory,
  JsonRpcProvider,
  NonceManager,
  Wallet,
  getCreateAddress,
  isError,
  parseEther,
  parseUnits,
} from 'ethers-latest';

import { startNode } from './node_process.mjs';
import { compileTestToken, postJson, waitUntil } from './rpc_clients.mjs';

describe('ethers (latest 6.x, default provider) against the node', () => {
  let node;
  let provider;
  let token;
  before(async () => {
    token = compileTestToken();
    node = await startNode();
    provider = new JsonRpcProvider(node.url);
    provider.pollingInterval = 100;
  });
  after(async () => {
    provider?.destroy();
    await node?.stop();
  });

  test('a funded account transfers, deploys, reads, writes, watches and is stopped by reverts', async () => {
    const wallet = Wallet.createRandom().connect(provider);
    assert.equal((await postJson(node, '/evm/faucet', { to: wallet.address })).success, true);
    assert.equal(await provider.getBalance(wallet.address), parseEther('10'));
    // Identical requests within 250 ms share one answer in a default provider, so the account's
    // nonce is kept locally, the way ethers advises for quick successive transactions.
    const signer = new NonceManager(wallet);
    const other = Wallet.createRandom().address;

    const sent = await signer.sendTransaction({ to: other, value: parseEther('1') });
    const sentReceipt = await sent.wait();
    assert.equal(sentReceipt.status, 1);
    assert.equal(await provider.getBalance(other), parseEther('1'));

    // getTransaction: the values that were signed.
    const fetched = await provider.getTransaction(sent.hash);
    assert.equal(fetched.nonce, 0);
    assert.equal(fetched.value, parseEther('1'));
    assert.equal(fetched.gasPrice, parseUnits('1', 'gwei'));
    assert.equal(fetched.gasLimit, sent.gasLimit);
    assert.equal(fetched.to, other);
    assert.equal(fetched.from, wallet.address);
    assert.equal(fetched.data, '0x');
    assert.equal(fetched.chainId, 787878n);
    assert.equal(fetched.signature.r, sent.signature.r);
    assert.equal(fetched.signature.s, sent.signature.s);

    // Two contracts from one account: each at the address its nonce gives.
    const factory = new ContractFactory(token.abi, token.bytecode, signer);
    const first = await factory.deploy('First', 'ONE', 1000n);
    await first.waitForDeployment();
    const second = await factory.deploy('Second', 'TWO', 2000n);
    await second.waitForDeployment();
    assert.equal(await first.getAddress(), getCreateAddress({ from: wallet.address, nonce: 1 }));
    assert.equal(await second.getAddress(), getCreateAddress({ from: wallet.address, nonce: 2 }));
    const deployTx = await provider.getTransaction(second.deploymentTransaction().hash);
    assert.equal(deployTx.nonce, 2);
    assert.equal(deployTx.to, null);
    assert.equal(deployTx.data, second.deploymentTransaction().data);
    assert.equal(await second.symbol(), 'TWO');
    assert.equal(await second.balanceOf(wallet.address), 2000n);

    // Blocks by number and by hash.
    const block = await provider.getBlock(deployTx.blockNumber);
    assert.equal(block.number, deployTx.blockNumber);
    assert.deepEqual(block.transactions, [deployTx.hash]);
    assert.equal(block.hash, deployTx.blockHash);
    assert.deepEqual((await provider.getBlock(block.hash)).toJSON(), block.toJSON());
    const earlier = await provider.getBlock(sentReceipt.blockNumber);
    assert.deepEqual(earlier.transactions, [sent.hash]);
    assert.equal(earlier.gasUsed, 21000n);

    // A watcher sees each new event once.
    const seen = [];
    await first.on('Transfer', (from, to, value, event) => seen.push([to, value, event.log.transactionHash]));
    const start = await provider.getBlockNumber();
    const t1 = await (await first.transfer(other, 10n)).wait();
    const a1 = await (await first.approve(other, 5n)).wait();
    const t2 = await (await first.transfer(other, 20n)).wait();
    await waitUntil(() => seen.length >= 2, 10000, 'two Transfer events');
    await new Promise((resolve) => setTimeout(resolve, 500));
    await first.removeAllListeners();
    assert.deepEqual(seen, [
      [other, 10n, t1.hash],
      [other, 20n, t2.hash],
    ]);

    // Past events: by event name, by indexed argument, by block range.
    const transfers = await first.queryFilter('Transfer', start + 1);
    assert.deepEqual(transfers.map((e) => e.args.value), [10n, 20n]);
    const approvals = await first.queryFilter('Approval', 0);
    assert.deepEqual(approvals.map((e) => [e.eventName, e.args.spender, e.args.value]), [['Approval', other, 5n]]);
    const toOther = await first.queryFilter(first.filters.Transfer(null, other), 0);
    assert.equal(toOther.length, 2);
    const toNobody = await first.queryFilter(first.filters.Transfer(null, Wallet.createRandom().address), 0);
    assert.equal(toNobody.length, 0);
    const onlyFirst = await first.queryFilter('Transfer', t1.blockNumber, a1.blockNumber);
    assert.deepEqual(onlyFirst.map((e) => e.transactionHash), [t1.hash]);

    // Reverts: a call and a write both fail with the decoded reason; the write is never sent.
    const poor = new NonceManager(Wallet.createRandom().connect(provider));
    await assert.rejects(first.connect(poor).transfer.staticCall(other, 1n), (e) => {
      assert.ok(isError(e, 'CALL_EXCEPTION'), e.message);
      assert.equal(e.reason, 'ERC20: transfer amount exceeds balance');
      return true;
    });
    const before = await provider.getBlockNumber();
    await assert.rejects(first.transfer(other, 1_000_000n), (e) => {
      assert.ok(isError(e, 'CALL_EXCEPTION'), e.message);
      assert.equal(e.reason, 'ERC20: transfer amount exceeds balance');
      return true;
    });
    assert.equal(await provider.getBlockNumber(), before);
  });
});
