// Run by rpc_hardhat.test.mjs through `hardhat run`: the user's road with hardhat-ethers
// against the node. Throws (and so exits non-zero) at the first wrong answer.
const assert = require('node:assert/strict');
const hre = require('hardhat');

const { ethers } = hre;

async function waitUntil(check, ms, what) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function main() {
  const [signer] = await ethers.getSigners();
  const from = signer.address;
  assert.equal(await ethers.provider.getBalance(from), ethers.parseEther('10'));
  const other = ethers.Wallet.createRandom().address;

  const sent = await signer.sendTransaction({ to: other, value: ethers.parseEther('1') });
  const sentReceipt = await sent.wait();
  assert.equal(sentReceipt.status, 1);
  const fetched = await ethers.provider.getTransaction(sent.hash);
  assert.equal(fetched.nonce, 0);
  assert.equal(fetched.value, ethers.parseEther('1'));
  assert.equal(fetched.gasPrice, sent.gasPrice);
  assert.equal(fetched.gasLimit, sent.gasLimit);
  assert.equal(fetched.to, other);
  assert.equal(fetched.data, '0x');

  // Two contracts from one account: hardhat-ethers derives each address from the nonce the
  // node reports for the deployment.
  const Token = await ethers.getContractFactory('Token');
  const first = await Token.deploy('First', 'ONE', 1000n);
  await first.waitForDeployment();
  const second = await Token.deploy('Second', 'TWO', 2000n);
  await second.waitForDeployment();
  assert.equal(await first.getAddress(), ethers.getCreateAddress({ from, nonce: 1 }));
  assert.equal(await second.getAddress(), ethers.getCreateAddress({ from, nonce: 2 }));
  assert.notEqual(await ethers.provider.getCode(await second.getAddress()), '0x');
  assert.equal(await second.symbol(), 'TWO');
  assert.equal(await first.balanceOf(from), 1000n);

  // Blocks by number and by hash.
  const deployment = await ethers.provider.getTransaction(second.deploymentTransaction().hash);
  assert.equal(deployment.nonce, 2);
  const block = await ethers.provider.getBlock(deployment.blockNumber);
  assert.deepEqual(block.transactions, [deployment.hash]);
  assert.equal((await ethers.provider.getBlock(block.hash)).number, block.number);

  // A watcher sees each new event once.
  const seen = [];
  await first.on('Transfer', (f, to, value, event) => seen.push([value, event.log.transactionHash]));
  const start = await ethers.provider.getBlockNumber();
  const t1 = await (await first.transfer(other, 10n)).wait();
  const a1 = await (await first.approve(other, 5n)).wait();
  const t2 = await (await first.transfer(other, 20n)).wait();
  await waitUntil(() => seen.length >= 2, 15000, 'two Transfer events');
  await new Promise((resolve) => setTimeout(resolve, 600));
  await first.removeAllListeners();
  // Each event exactly once. hardhat-ethers fetches the logs of each new block with its own
  // eth_getLogs and does not wait for one block's before the next, so when a poll finds several
  // new blocks the callbacks may come in either order: compare them sorted.
  seen.sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  assert.deepEqual(seen, [
    [10n, t1.hash],
    [20n, t2.hash],
  ]);

  // Past events.
  assert.deepEqual((await first.queryFilter('Transfer', start + 1)).map((e) => e.args.value), [10n, 20n]);
  assert.deepEqual((await first.queryFilter('Approval', 0)).map((e) => [e.eventName, e.args.value]), [['Approval', 5n]]);
  assert.equal((await first.queryFilter(first.filters.Transfer(null, other), 0)).length, 2);
  const ranged = await first.queryFilter('Transfer', t1.blockNumber, a1.blockNumber);
  assert.deepEqual(ranged.map((e) => e.transactionHash), [t1.hash]);

  // Reverts: a call and a write fail with the decoded reason; the write is never sent.
  const poor = ethers.Wallet.createRandom().connect(ethers.provider);
  await assert.rejects(first.connect(poor).transfer.staticCall(other, 1n), /ERC20: transfer amount exceeds balance/);
  const before = await ethers.provider.getBlockNumber();
  await assert.rejects(first.transfer(other, 1_000_000n), /ERC20: transfer amount exceeds balance/);
  assert.equal(await ethers.provider.getBlockNumber(), before);
  console.log('scenario passed');
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
