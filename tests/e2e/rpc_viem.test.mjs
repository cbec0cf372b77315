// viem 2.x against a real node, through its public and wallet clients: funding, a transfer,
// two ERC-20s deployed from one account, reads and writes, past events by block range,
// indexed argument and event name, watchContractEvent, blocks and transactions, and reverting
// calls and writes that are stopped with their reason.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  BaseError,
  ContractFunctionRevertedError,
  createPublicClient,
  createWalletClient,
  defineChain,
  getContractAddress,
  http,
  parseEther,
  parseGwei,
} from 'viem';
import { generatePrivateKey, privateKeyToAccount } from 'viem/accounts';

import { startNode } from './node_process.mjs';
import { compileTestToken, postJson, waitUntil } from './rpc_clients.mjs';

/// The revert reason viem found in an error, or nothing.
function revertReason(error) {
  assert.ok(error instanceof BaseError, String(error));
  const reverted = error.walk((e) => e instanceof ContractFunctionRevertedError);
  return reverted?.reason;
}

describe('viem against the node', () => {
  let node;
  let publicClient;
  let walletClient;
  let account;
  let token;
  before(async () => {
    token = compileTestToken();
    node = await startNode();
    const chain = defineChain({
      id: 787878,
      name: 'Vantorel',
      nativeCurrency: { name: 'Vantorel', symbol: 'VAN', decimals: 18 },
      rpcUrls: { default: { http: [node.url] } },
    });
    account = privateKeyToAccount(generatePrivateKey());
    publicClient = createPublicClient({ chain, transport: http(), pollingInterval: 100 });
    walletClient = createWalletClient({ account, chain, transport: http() });
  });
  after(async () => {
    await node?.stop();
  });

  test('a funded account transfers, deploys, reads, writes, watches and is stopped by reverts', async () => {
    assert.equal((await postJson(node, '/evm/faucet', { to: account.address })).success, true);
    assert.equal(await publicClient.getBalance({ address: account.address }), parseEther('10'));
    const other = privateKeyToAccount(generatePrivateKey()).address;

    const hash = await walletClient.sendTransaction({ to: other, value: parseEther('1'), type: 'legacy' });
    const receipt = await publicClient.waitForTransactionReceipt({ hash });
    assert.equal(receipt.status, 'success');
    assert.equal(await publicClient.getBalance({ address: other }), parseEther('1'));
    const sent = await publicClient.getTransaction({ hash });
    assert.equal(sent.nonce, 0);
    assert.equal(sent.value, parseEther('1'));
    // viem signs legacy transactions at eth_gasPrice plus its 20 % margin.
    assert.equal(sent.gasPrice, parseGwei('1.2'));
    // The gas limit is the node's estimate: 21000 with its 20 % margin.
    assert.equal(sent.gas, 25200n);
    assert.equal(sent.to.toLowerCase(), other.toLowerCase());
    assert.equal(sent.input, '0x');
    assert.equal(sent.type, 'legacy');
    assert.equal(sent.chainId, 787878);
    assert.equal(await publicClient.getTransactionCount({ address: account.address }), 1);

    // Two contracts from one account.
    const deploy = async (name, symbol, supply) => {
      const h = await walletClient.deployContract({ abi: token.abi, bytecode: token.bytecode, args: [name, symbol, supply] });
      return publicClient.waitForTransactionReceipt({ hash: h });
    };
    const firstReceipt = await deploy('First', 'ONE', 1000n);
    const secondReceipt = await deploy('Second', 'TWO', 2000n);
    const first = firstReceipt.contractAddress;
    const second = secondReceipt.contractAddress;
    assert.equal(first.toLowerCase(), getContractAddress({ from: account.address, nonce: 1n }).toLowerCase());
    assert.equal(second.toLowerCase(), getContractAddress({ from: account.address, nonce: 2n }).toLowerCase());
    const read = (address, functionName, args = []) => publicClient.readContract({ address, abi: token.abi, functionName, args });
    assert.equal(await read(second, 'symbol'), 'TWO');
    assert.equal(await read(first, 'balanceOf', [account.address]), 1000n);
    const deployTx = await publicClient.getTransaction({ hash: secondReceipt.transactionHash });
    assert.equal(deployTx.nonce, 2);
    assert.equal(deployTx.to, null);

    // Blocks by number and by hash.
    const block = await publicClient.getBlock({ blockNumber: secondReceipt.blockNumber });
    assert.equal(block.number, secondReceipt.blockNumber);
    assert.deepEqual(block.transactions, [secondReceipt.transactionHash]);
    assert.deepEqual(await publicClient.getBlock({ blockHash: block.hash }), block);
    const full = await publicClient.getBlock({ blockNumber: receipt.blockNumber, includeTransactions: true });
    assert.equal(full.transactions[0].hash, hash);
    assert.equal(full.gasUsed, 21000n);

    // A watcher sees each new event once.
    const seen = [];
    const unwatch = publicClient.watchContractEvent({
      address: first,
      abi: token.abi,
      eventName: 'Transfer',
      onLogs: (logs) => seen.push(...logs.map((log) => [log.args.value, log.transactionHash])),
    });
    await new Promise((resolve) => setTimeout(resolve, 300));
    const start = await publicClient.getBlockNumber();
    const write = async (functionName, args) => {
      const h = await walletClient.writeContract({ address: first, abi: token.abi, functionName, args });
      return publicClient.waitForTransactionReceipt({ hash: h });
    };
    const t1 = await write('transfer', [other, 10n]);
    const a1 = await write('approve', [other, 5n]);
    const t2 = await write('transfer', [other, 20n]);
    await waitUntil(() => seen.length >= 2, 10000, 'two Transfer events');
    await new Promise((resolve) => setTimeout(resolve, 500));
    unwatch();
    assert.deepEqual(seen, [
      [10n, t1.transactionHash],
      [20n, t2.transactionHash],
    ]);

    // Past events: by event name, indexed argument and block range.
    const events = (args) => publicClient.getContractEvents({ address: first, abi: token.abi, ...args });
    assert.deepEqual(
      (await events({ eventName: 'Transfer', fromBlock: start + 1n })).map((e) => e.args.value),
      [10n, 20n],
    );
    const approvals = await events({ eventName: 'Approval', fromBlock: 0n });
    assert.deepEqual(approvals.map((e) => [e.eventName, e.args.value]), [['Approval', 5n]]);
    assert.equal((await events({ eventName: 'Transfer', args: { to: other }, fromBlock: 0n })).length, 2);
    assert.equal((await events({ eventName: 'Transfer', args: { to: second }, fromBlock: 0n })).length, 0);
    const ranged = await events({ eventName: 'Transfer', fromBlock: t1.blockNumber, toBlock: a1.blockNumber });
    assert.deepEqual(ranged.map((e) => e.transactionHash), [t1.transactionHash]);

    // Reverts: a call and a write fail with the decoded reason; the write is never sent.
    const poor = privateKeyToAccount(generatePrivateKey());
    await assert.rejects(
      publicClient.simulateContract({ address: first, abi: token.abi, functionName: 'transfer', args: [other, 1n], account: poor }),
      (e) => revertReason(e) === 'ERC20: transfer amount exceeds balance',
    );
    const before = await publicClient.getBlockNumber();
    await assert.rejects(
      walletClient.writeContract({ address: first, abi: token.abi, functionName: 'transfer', args: [other, 1_000_000n] }),
      (e) => {
        assert.match(e.message, /ERC20: transfer amount exceeds balance/);
        return true;
      },
    );
    assert.equal(await publicClient.getBlockNumber(), before);
  });
});
