// JSON-RPC over WebSocket on the node's HTTP port, with the clients dapps use: viem's webSocket
// transport (watchBlocks, watchContractEvent) and ethers' WebSocketProvider (provider.on("block"),
// contract.on), each seeing every new block and event exactly once and in order; and a chain
// switch between two real nodes, after which the dropped logs come again with removed: true
// before the adopted chain's logs.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { Contract, ContractFactory, Wallet, WebSocketProvider } from 'ethers';
import { createPublicClient, createWalletClient, defineChain, http, webSocket } from 'viem';
import { generatePrivateKey, privateKeyToAccount } from 'viem/accounts';

import { startNode } from './node_process.mjs';
import { startPeer, waitForSameTip } from './p2p_nodes.mjs';
import { actUntilSeen, compileTestToken, openJsonRpcSocket, postJson, providerFor, waitUntil, wsUrlOf } from './rpc_clients.mjs';

const token = compileTestToken();
/// Transfers made once both watchers are known to be live.
const kTransfers = 5;

/// Asserts that `numbers` are consecutive (each once, ascending).
function assertConsecutive(numbers, what) {
  for (let i = 1; i < numbers.length; ++i) assert.equal(numbers[i], numbers[i - 1] + 1, `${what}: ${numbers.join(',')}`);
}

/// Lets late or repeated notifications arrive before a test counts them.
const settle = () => new Promise((resolve) => setTimeout(resolve, 300));

describe('JSON-RPC subscriptions over WebSocket', () => {
  test('viem: watchBlocks and watchContractEvent see every block and Transfer once', async (t) => {
    const node = await startNode();
    t.after(() => node.stop());
    const chain = defineChain({
      id: 787878,
      name: 'Vantorel',
      nativeCurrency: { name: 'Vantorel', symbol: 'VAN', decimals: 18 },
      rpcUrls: { default: { http: [node.url], webSocket: [wsUrlOf(node)] } },
    });
    const account = privateKeyToAccount(generatePrivateKey());
    const wallet = createWalletClient({ account, chain, transport: http() });
    const client = createPublicClient({ chain, transport: webSocket(wsUrlOf(node)) });
    t.after(() => client.transport.getRpcClient().then((rpc) => rpc.close()));
    assert.equal((await postJson(node, '/evm/faucet', { to: account.address })).success, true);
    const deployed = await wallet.deployContract({ abi: token.abi, bytecode: token.bytecode, args: ['Watched', 'WAT', 10n ** 24n] });
    const { contractAddress: address } = await client.waitForTransactionReceipt({ hash: deployed });

    const blocks = [];
    const logs = [];
    const errors = [];
    const unwatchBlocks = client.watchBlocks({ onBlock: (b) => blocks.push(Number(b.number)), onError: (e) => errors.push(e) });
    const unwatchEvents = client.watchContractEvent({
      address,
      abi: token.abi,
      eventName: 'Transfer',
      onLogs: (found) => logs.push(...found),
      onError: (e) => errors.push(e),
    });
    t.after(() => {
      unwatchBlocks();
      unwatchEvents();
    });
    const recipient = privateKeyToAccount(generatePrivateKey()).address;
    let amount = 0n;
    const hashes = [];
    const transfer = async () => {
      hashes.push(await wallet.writeContract({ address, abi: token.abi, functionName: 'transfer', args: [recipient, ++amount] }));
    };
    await actUntilSeen(transfer, () => blocks.length > 0 && logs.length > 0, 'the first block and Transfer');
    const [blocksBefore, logsBefore, sentBefore] = [blocks.length, logs.length, hashes.length];
    for (let i = 0; i < kTransfers; ++i) await transfer();
    await waitUntil(() => blocks.length >= blocksBefore + kTransfers && logs.length >= logsBefore + kTransfers, 10000, 'the notifications');
    await settle();

    assert.deepEqual(errors, []);
    assert.equal(blocks.length, blocksBefore + kTransfers);
    assertConsecutive(blocks, 'watchBlocks');
    assert.equal(logs.length, logsBefore + kTransfers);
    assert.deepEqual(
      logs.slice(logsBefore).map((l) => l.transactionHash),
      hashes.slice(sentBefore),
    );
    assertConsecutive(logs.map((l) => Number(l.blockNumber)), 'Transfer blocks');
    for (const log of logs) {
      assert.equal(log.removed, false);
      assert.equal(log.args.to, recipient);
    }
    assert.equal(logs.at(-1).args.value, amount);
    assert.equal(blocks.at(-1), Number(logs.at(-1).blockNumber));
  });

  test('ethers: provider.on("block") and contract.on("Transfer") see every block and Transfer once', async (t) => {
    const node = await startNode();
    t.after(() => node.stop());
    const provider = providerFor(node);
    const wallet = Wallet.createRandom().connect(provider);
    assert.equal((await postJson(node, '/evm/faucet', { to: wallet.address })).success, true);
    const deployed = await new ContractFactory(token.abi, token.bytecode, wallet).deploy('Watched', 'WAT', 10n ** 24n);
    await deployed.waitForDeployment();
    const address = await deployed.getAddress();

    const ws = new WebSocketProvider(wsUrlOf(node));
    t.after(() => ws.destroy());
    const blocks = [];
    const events = [];
    await ws.on('block', (number) => blocks.push(number));
    await new Contract(address, token.abi, ws).on('Transfer', (from, to, value, payload) => events.push({ to, value, log: payload.log }));

    const recipient = Wallet.createRandom().address;
    let amount = 0n;
    const hashes = [];
    const transfer = async () => {
      const tx = await deployed.transfer(recipient, ++amount);
      hashes.push(tx.hash);
      await tx.wait();
    };
    await actUntilSeen(transfer, () => blocks.length > 0 && events.length > 0, 'the first block and Transfer');
    const [blocksBefore, eventsBefore, sentBefore] = [blocks.length, events.length, hashes.length];
    for (let i = 0; i < kTransfers; ++i) await transfer();
    await waitUntil(() => blocks.length >= blocksBefore + kTransfers && events.length >= eventsBefore + kTransfers, 10000, 'the notifications');
    await settle();

    assert.equal(blocks.length, blocksBefore + kTransfers);
    assertConsecutive(blocks, 'provider.on("block")');
    assert.equal(events.length, eventsBefore + kTransfers);
    assert.deepEqual(
      events.slice(eventsBefore).map((e) => e.log.transactionHash),
      hashes.slice(sentBefore),
    );
    for (const e of events) {
      assert.equal(e.to, recipient);
      assert.equal(e.log.removed, false);
    }
    assert.equal(events.at(-1).value, amount);
  });

  test('a chain switch re-sends the dropped logs with removed: true, then the adopted ones', async (t) => {
    // Two nodes build different chains apart: the same account deploys the same token (so at
    // the same address) on both, then transfers to different recipients; B's chain is longer.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorel-ws-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const a = await startPeer();
    t.after(() => a.stop());
    let b = await startNode({ args: ['--data-dir', dir] });
    t.after(() => b.stop());
    const key = Wallet.createRandom().privateKey;
    const deploy = async (node) => {
      const wallet = new Wallet(key, providerFor(node));
      assert.equal((await postJson(node, '/evm/faucet', { to: wallet.address })).success, true);
      const contract = await new ContractFactory(token.abi, token.bytecode, wallet).deploy('Forked', 'FRK', 10n ** 24n);
      await contract.waitForDeployment();
      return contract;
    };
    const transfers = async (contract, count) => {
      const hashes = [];
      for (let i = 1; i <= count; ++i) {
        const tx = await contract.transfer(Wallet.createRandom().address, BigInt(i));
        await tx.wait();
        hashes.push(tx.hash);
      }
      return hashes;
    };

    const onA = await deploy(a);
    const address = (await onA.getAddress()).toLowerCase();
    const client = await openJsonRpcSocket(a);
    t.after(() => client.close());
    const logsSub = await client.call('eth_subscribe', ['logs', { address }]);
    const headsSub = await client.call('eth_subscribe', ['newHeads']);
    // A filter polled over HTTP sees the same switch.
    const rpc = async (method, params) => {
      const reply = await postJson(a, '/', { jsonrpc: '2.0', id: 1, method, params });
      assert.equal(reply.error, undefined, JSON.stringify(reply.error));
      return reply.result;
    };
    const filter = await rpc('eth_newFilter', [{ address }]);
    const dropped = await transfers(onA, 2);
    await waitUntil(() => client.notifications(logsSub).length === 2, 5000, "A's two Transfer logs");
    const polled = await rpc('eth_getFilterChanges', [filter]);
    assert.deepEqual(polled.map((l) => [l.transactionHash, l.removed]), dropped.map((h) => [h, false]));

    const onB = await deploy(b);
    assert.equal((await onB.getAddress()).toLowerCase(), address);
    const adopted = [(await onB.deploymentTransaction()).hash, ...(await transfers(onB, 3))];
    await b.stop();
    b = await startPeer({ peers: [a], args: ['--data-dir', dir] });
    await waitForSameTip([a, b]);
    await waitUntil(() => client.notifications(logsSub).length >= 2 + dropped.length + adopted.length, 10000, 'the logs of the switch');
    await settle();

    const logs = client.notifications(logsSub);
    assert.deepEqual(
      logs.map((l) => [l.transactionHash, l.removed]),
      [
        ...dropped.map((h) => [h, false]),
        ...dropped.map((h) => [h, true]),
        ...adopted.map((h) => [h, false]),
      ],
    );
    for (const log of logs) assert.equal(log.address, address);
    // The removed logs are the very objects sent before, but for the flag.
    assert.deepEqual({ ...logs[2], removed: false }, logs[0]);
    // The filter: the same order, then nothing more.
    const afterSwitch = await rpc('eth_getFilterChanges', [filter]);
    assert.deepEqual(afterSwitch, logs.slice(2));
    assert.deepEqual(await rpc('eth_getFilterChanges', [filter]), []);

    // Heads: A's own two transfers, then the adopted chain from where it differs, in order, each
    // once (A then finalizes its own dropped faucet claim again on top).
    const heads = client.notifications(headsSub).map((h) => Number(h.number));
    assert.deepEqual(heads.slice(0, 2), [3, 4]);
    assert.equal(heads[2], 1);
    assertConsecutive(heads.slice(2), 'heads after the switch');
    const tip = Number(await client.call('eth_blockNumber'));
    assert.equal(heads.at(-1), tip);
  });
});
