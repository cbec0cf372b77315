// The explorer page in a real browser: statistics and latest blocks from the read routes, the
// block view, and search for blocks, EVM transactions and addresses in both ledgers.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import {
  browserMissing, getJson, jsonRpcAvailable, keypair, launchBrowser, postJson, screenshots,
  startTreasuryNode,
} from './web_browser.mjs';

describe('explorer page', { skip: browserMissing ?? false }, () => {
  let node;
  let browser;
  let page;
  const holder = keypair().public;
  const evmAddress = `0x${'5e'.repeat(20)}`;
  const detail = () => page.locator('#detail').innerText();
  // Views are fetched when opened: each action waits until the details card is drawn.
  const settled = () => page.locator('#detail:not([aria-busy])').waitFor();
  const search = async (text) => {
    await page.fill('#search', text);
    await page.press('#search', 'Enter');
    await settled();
  };
  const open = async (selector) => {
    await page.click(selector);
    await settled();
  };

  before(async () => {
    node = await startTreasuryNode();
    for (const [route, body] of [
      ['/kor/faucet', { to: holder }],
      ['/transfer', { from: 'alice', to: 'bob', amount: 5 }],
      ['/evm/faucet', { to: evmAddress.toUpperCase().replace('0X', '0x') }],
      ['/amm/add-liquidity', { provider: 'alice', amount_a: 100, amount_b: 300 }],
      ['/amm/swap', { trader: 'alice', amount_in: 10, a_to_b: false, min_amount_out: 0 }],
    ]) {
      const reply = await postJson(node, route, body);
      assert.equal(reply.success, true, `${route}: ${reply.error}`);
    }
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.goto(`${node.url}/explorer`);
    await page.locator('#blocks tr').first().waitFor();
  });
  after(async () => {
    await browser?.close();
    await node?.stop();
  });

  test('shows the statistics and the latest blocks, newest first', async () => {
    assert.equal(await page.title(), 'KORU Explorer');
    assert.equal(await page.textContent('#stat-height'), '5');
    assert.equal(await page.textContent('#stat-blocks'), '6');
    assert.equal(await page.textContent('#stat-koru'), '50');
    assert.equal(await page.textContent('#stat-evm'), '10');
    assert.equal(await page.textContent('#stat-txs'), '0');
    const firstCells = await page.locator('#blocks tr td:first-child').allTextContents();
    assert.deepEqual(firstCells, ['#5', '#4', '#3', '#2', '#1', '#0']);
    assert.equal(await page.locator('#blocks tr').last().locator('td').nth(1).textContent(), 'genesis');
    for (const href of ['/wallet', '/contracts']) {
      assert.equal(await page.locator(`nav a[href="${href}"]`).count(), 1, href);
    }
  });

  test('a row opens its block with a summary and badge per action', async () => {
    const chain = await getJson(node, '/chain');
    const summaries = [
      [1, 'KORU', `KORU mint 50 to ${holder.slice(0, 10)}...${holder.slice(-10)}`],
      [2, 'native', 'Transfer 5 from alice to bob'],
      [3, 'native', 'EVM faucet to'],
      [4, 'native', 'Add liquidity 100 A + 300 B by alice'],
      [5, 'native', 'Swap 10 B→A by alice'],
    ];
    for (const [index, badge, summary] of summaries) {
      await open(`#blocks tr[data-index="${index}"]`);
      const text = await detail();
      assert.match(text, new RegExp(`^Block #${index}`), text);
      assert.ok(text.includes(chain[index].hash), text);
      assert.ok(text.includes(chain[index].prev_hash), text);
      assert.ok(text.includes(`${badge}${summary}`), `${index}: ${text}`);
      const id = chain[index].actions[0].id;
      assert.ok(text.includes(`${id.slice(0, 10)}...${id.slice(-10)}`), text);
    }
  });

  test('search finds blocks and addresses in both ledgers', async () => {
    await search('0');
    assert.match(await detail(), /^Block #0[\s\S]*genesis[\s\S]*No actions\./);

    await search(holder);
    let text = await detail();
    assert.match(text, /KORU balance\s+50/);
    assert.match(text, /No EVM account/);
    assert.doesNotMatch(text, /no private key can spend/);

    await search(evmAddress.toUpperCase().replace('0X', '0x'));
    text = await detail();
    assert.ok(text.includes(evmAddress), text);
    assert.match(text, /Type\s+EOA/);
    assert.match(text, /Balance\s+10 KORU/);
    assert.match(text, /Nonce\s+0/);

    await search('999');
    assert.ok((await detail()).includes(evmAddress), 'an unknown block number changes nothing');

    await search('nonsense');
    assert.match(await detail(), /No block, transaction, or address matched "nonsense"\./);
  });

  test('accounts in a block open the address view; one that no key can spend is flagged', async () => {
    await open('#blocks tr[data-index="2"]');
    await open('#detail a:text-is("alice")');
    const text = await detail();
    assert.match(text, /^Address\s+alice/);
    assert.match(text, /no private key can spend a native balance held under it/);
    const { balances } = await getJson(node, '/state');
    assert.match(text, new RegExp(`Chain balance\\s+${balances.alice}\\n`));

    await open('#blocks tr[data-index="1"]');
    await open(`#detail a[title="${holder}"]`);
    assert.doesNotMatch(await detail(), /no private key can spend/);
  });

  test('search finds an EVM transaction', async (t) => {
    if (!(await jsonRpcAvailable(node))) {
      t.skip('the node does not answer Ethereum JSON-RPC at POST / yet');
      return;
    }
    const { ethers } = await import('ethers');
    const wallet = ethers.Wallet.createRandom();
    assert.equal((await postJson(node, '/evm/faucet', { to: wallet.address })).success, true);
    const provider = new ethers.JsonRpcProvider(`${node.url}/`, 787878, {
      staticNetwork: true, batchMaxCount: 1, cacheTimeout: -1,
    });
    const sent = await wallet.connect(provider).sendTransaction({
      type: 0, to: evmAddress, value: 12345n, gasLimit: 21000n, gasPrice: 1000000000n, nonce: 0, chainId: 787878,
    });
    await page.click('#refresh');
    await page.locator('#stat-txs', { hasText: '1' }).waitFor();
    await search(sent.hash.toUpperCase().replace('0X', '0x'));
    const text = await detail();
    assert.match(text, /^EVM transaction/);
    assert.match(text, /SUCCESS/);
    assert.match(text, /Gas used\s+21000/);
    assert.ok(text.includes(sent.hash.toLowerCase()), text);
    provider.destroy();
  });

  test('an address with a long EVM history lists it a page at a time, newest first', async (t) => {
    if (!(await jsonRpcAvailable(node))) {
      t.skip('the node does not answer Ethereum JSON-RPC at POST / yet');
      return;
    }
    const { ethers } = await import('ethers');
    const wallet = ethers.Wallet.createRandom();
    assert.equal((await postJson(node, '/evm/faucet', { to: wallet.address })).success, true);
    const hashes = [];
    for (let nonce = 0; nonce < 101; ++nonce) {
      const raw = await wallet.signTransaction({
        type: 0, chainId: 787878, nonce, gasPrice: 1n, gasLimit: 21000n, to: evmAddress, value: 1n,
      });
      const reply = await postJson(node, '/', { jsonrpc: '2.0', id: 1, method: 'eth_sendRawTransaction', params: [raw] });
      assert.ok(reply.result, JSON.stringify(reply));
      hashes.push(reply.result);
    }
    await search(wallet.address);
    const items = () => page.locator('#detail ul.actions li a').evaluateAll((as) => as.map((a) => a.title));
    assert.match(await detail(), /EVM transactions \(101\)/);
    let listed = await items();
    assert.equal(listed.length, 100);
    assert.equal(listed[0], hashes[100]);
    await page.click('#detail button:text-is("Show more")');
    await page.locator('#detail button:text-is("Show more")').waitFor({ state: 'detached' });
    listed = await items();
    assert.deepEqual(listed, [...hashes].reverse());
  });

  test('screenshots', async () => {
    // The list follows the chain as blocks are pushed: by now block #1 has scrolled out of the
    // latest 30, so the oldest row shown is opened.
    await open('#blocks tr:last-child');
    await screenshots(page, 'explorer');
  });
});
