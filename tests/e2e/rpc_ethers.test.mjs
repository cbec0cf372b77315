// ethers 6.13.4 against a real node, used the way a developer would: a JsonRpcProvider, a
// Wallet funded by the EVM faucet, plain transfers, an ERC-20 compiled with solc and deployed
// with a ContractFactory, transfers, balance reads, receipts and logs; once with explicit
// legacy fees and once with the fees left for ethers to fill in.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { ContractFactory, Wallet, isError, keccak256, parseEther, parseUnits } from 'ethers';

import { startNode } from './node_process.mjs';
import { compileTestToken, postJson, providerFor } from './rpc_clients.mjs';

const kGasPrice = parseUnits('1', 'gwei');
const kFaucet = parseEther('10');

describe('ethers against the node', () => {
  let node;
  let provider;
  let token;
  before(async () => {
    token = compileTestToken();
    node = await startNode();
    provider = providerFor(node);
  });
  after(async () => {
    provider?.destroy();
    await node?.stop();
  });

  /// A new wallet holding the faucet's 10 units.
  async function fundedWallet() {
    const wallet = Wallet.createRandom().connect(provider);
    const reply = await postJson(node, '/evm/faucet', { to: wallet.address });
    assert.equal(reply.success, true, reply.error);
    assert.equal(await provider.getBalance(wallet.address), kFaucet);
    return wallet;
  }

  test('reads the chain id and the tip block', async () => {
    const network = await provider.getNetwork();
    assert.equal(network.chainId, 787878n);
    const number = await provider.getBlockNumber();
    const block = await provider.getBlock('latest');
    assert.equal(block.number, number);
    assert.equal(block.difficulty, 0n);
    assert.equal(block.extraData, '0x');
    assert.equal(block.baseFeePerGas, null);
    const fees = await provider.getFeeData();
    assert.equal(fees.gasPrice, kGasPrice);
    assert.equal(fees.maxFeePerGas, null);
  });

  for (const fees of ['explicit legacy fees', 'fees filled in by ethers']) {
    const overrides = fees === 'explicit legacy fees' ? { type: 0, gasPrice: kGasPrice } : {};

    test(`plain transfer with ${fees}`, async () => {
      const wallet = await fundedWallet();
      const to = Wallet.createRandom().address;
      const value = parseEther('1.5');
      const extra = fees === 'explicit legacy fees' ? { gasLimit: 21000n } : {};
      const tx = await wallet.sendTransaction({ to, value, ...overrides, ...extra });
      assert.equal(tx.type, 0);
      assert.equal(tx.gasPrice, kGasPrice);
      const receipt = await tx.wait();
      assert.equal(receipt.status, 1);
      assert.equal(receipt.hash, tx.hash);
      assert.equal(receipt.from, wallet.address);
      assert.equal(receipt.to, to);
      assert.equal(receipt.gasUsed, 21000n);
      assert.equal(receipt.logs.length, 0);
      assert.equal(await provider.getBalance(to), value);
      assert.equal(await provider.getBalance(wallet.address), kFaucet - value - 21000n * kGasPrice);
      assert.equal(await provider.getTransactionCount(wallet.address), 1);
    });

    test(`ERC-20 deployment, transfer, balanceOf and logs with ${fees}`, async () => {
      const wallet = await fundedWallet();
      const holder = Wallet.createRandom().address;
      const supply = parseEther('1000000');

      const factory = new ContractFactory(token.abi, token.bytecode, wallet);
      const contract = await factory.deploy('Test Token', 'TTK', supply, overrides);
      await contract.waitForDeployment();
      const address = await contract.getAddress();
      const deployment = await contract.deploymentTransaction().wait();
      assert.equal(deployment.status, 1);
      assert.equal(deployment.contractAddress, address);
      assert.equal(deployment.to, null);
      assert.notEqual(await provider.getCode(address), '0x');
      // The constructor's mint event comes back with the receipt.
      assert.equal(deployment.logs.length, 1);
      const minted = contract.interface.parseLog(deployment.logs[0]);
      assert.equal(minted.name, 'Transfer');
      assert.equal(minted.args.to, wallet.address);
      assert.equal(minted.args.value, supply);

      assert.equal(await contract.name(), 'Test Token');
      assert.equal(await contract.symbol(), 'TTK');
      assert.equal(await contract.decimals(), 18n);
      assert.equal(await contract.balanceOf(wallet.address), supply);

      const sent = await contract.transfer(holder, 250n, overrides);
      const receipt = await sent.wait();
      assert.equal(receipt.status, 1);
      assert.equal(receipt.to, address);
      assert.equal(receipt.logs.length, 1);
      const moved = contract.interface.parseLog(receipt.logs[0]);
      assert.deepEqual([moved.name, moved.args.from, moved.args.to, moved.args.value], [
        'Transfer',
        wallet.address,
        holder,
        250n,
      ]);
      assert.equal(await contract.balanceOf(holder), 250n);
      assert.equal(await contract.balanceOf(wallet.address), supply - 250n);

      // Logs by address, through the provider and through the contract's filters.
      const logs = await provider.getLogs({ address, fromBlock: 0 });
      assert.deepEqual(
        logs.map((log) => [log.transactionHash, log.blockNumber]),
        [
          [deployment.hash, deployment.blockNumber],
          [receipt.hash, receipt.blockNumber],
        ],
      );
      const transfers = await contract.queryFilter(contract.filters.Transfer(), 0);
      assert.deepEqual(
        transfers.map((event) => event.args.value),
        [supply, 250n],
      );

      // A call that reverts carries its reason back to the caller.
      const poor = Wallet.createRandom().connect(provider);
      await assert.rejects(contract.connect(poor).transfer.staticCall(holder, 1n), (e) => {
        assert.ok(isError(e, 'CALL_EXCEPTION'), e.message);
        assert.equal(e.reason, 'ERC20: transfer amount exceeds balance');
        return true;
      });
    });
  }

  test('a transaction signed by ethers is answered with its own hash', async () => {
    const wallet = await fundedWallet();
    const signed = await wallet.signTransaction({
      type: 0,
      chainId: 787878n,
      nonce: 0,
      gasPrice: kGasPrice,
      gasLimit: 21000n,
      to: wallet.address,
      value: 1n,
    });
    const hash = await provider.send('eth_sendRawTransaction', [signed]);
    assert.equal(hash, keccak256(signed));
    assert.equal((await provider.getTransactionReceipt(hash)).status, 1);
    // Sending the same bytes again is refused by the nonce check, in words ethers classifies.
    await assert.rejects(provider.send('eth_sendRawTransaction', [signed]), (e) =>
      isError(e, 'NONCE_EXPIRED') && /nonce too low: next nonce 1, tx nonce 0/.test(e.message));
  });
});
