// The pages against a 100,000-block chain: a refresh of the explorer or of the wallet's balance
// moves under 50 KB whatever the chain's length, and the light client, once it has verified the
// headers, asks only for the new ones.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { binary, startNode } from './node_process.mjs';
import { browserMissing, keypair, launchBrowser, postJson } from './web_browser.mjs';

const chainGen = process.env.VANTOREL_CHAIN_GEN ?? path.join(path.dirname(binary), 'chain-gen');
const blocks = 100000;
const refreshBudget = 50 * 1024;

/// Bytes a finished request moved both ways, headers included.
async function bytesOf(response) {
  const sizes = await response.request().sizes();
  return sizes.requestHeadersSize + sizes.requestBodySize + sizes.responseHeadersSize +
         sizes.responseBodySize;
}

describe('pages on a 100,000-block chain', { skip: browserMissing ?? false }, () => {
  let dir;
  let node;
  let browser;
  const treasury = keypair();
  const holder = keypair();

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorel-long-'));
    execFileSync(chainGen, [String(blocks), path.join(dir, 'chain.json')]);
    node = await startNode({
      args: ['--data-dir', dir],
      startMs: 90000,
      env: { KORU_TREASURY_PRIVATE_KEY: treasury.secret, KORU_TREASURY_PUBLIC_KEY: treasury.public },
    });
    // Block 100001. The first action after loading a chain without a state snapshot replays
    // the whole chain, which a busy machine can stretch well past the usual reply time.
    assert.equal((await postJson(node, '/kor/faucet', { to: holder.public }, { ms: 60000 })).success, true);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await node?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the explorer shows the tip and refreshes in under 50 KB', async () => {
    const page = await browser.context.newPage();
    await page.goto(`${node.url}/explorer`);
    await page.locator('#blocks tr[data-index="100001"]').waitFor();
    assert.equal(await page.textContent('#stat-height'), '100001');
    assert.equal(await page.textContent('#stat-blocks'), '100002');
    assert.equal(await page.textContent('#stat-koru'), '50');
    const cells = await page.locator('#blocks tr td:first-child').allTextContents();
    assert.equal(cells.length, 30);
    assert.deepEqual(cells.slice(0, 2), ['#100001', '#100000']);
    assert.equal(cells.at(-1), '#99972');

    // A new block, then the Refresh button: what that costs, and that it shows the new tip.
    assert.equal((await postJson(node, '/transfer', { from: 'alice', to: 'bob', amount: 1 })).success, true);
    const [summary, latest] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/summary')),
      page.waitForResponse((r) => r.url().includes('/api/blocks?')),
      page.click('#refresh'),
    ]);
    const moved = (await bytesOf(summary)) + (await bytesOf(latest));
    assert.ok(moved < refreshBudget, `a refresh moved ${moved} bytes`);
    await page.locator('#blocks tr[data-index="100002"]').waitFor();
    assert.equal(await page.textContent('#stat-height'), '100002');

    // Opening a block fetches that block alone.
    const [block] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/blocks/100000')),
      page.click('#blocks tr[data-index="100000"]'),
    ]);
    assert.ok((await bytesOf(block)) < refreshBudget);
    await page.locator('#detail:not([aria-busy])').waitFor();
    assert.match(await page.locator('#detail').innerText(), /^Block #100000[\s\S]*Transfer 100000 from alice to bob/);
    await page.close();
  });

  test('the wallet polls its own balance and the supply in under 50 KB', async () => {
    const page = await browser.context.newPage();
    await page.goto(`${node.url}/wallet`);
    await page.fill('#privkey', holder.secret);
    await page.locator('#balance', { hasText: '50' }).waitFor();
    assert.equal(await page.textContent('#supply'), '50');
    // The next automatic refresh (every 5 s).
    const poll = await page.waitForResponse((r) => r.url().includes('/api/koru/'), { timeout: 7000 });
    const moved = await bytesOf(poll);
    assert.ok(moved < refreshBudget, `a balance refresh moved ${moved} bytes`);
    assert.ok(poll.url().endsWith(`/api/koru/${holder.public}`), poll.url());
    await page.close();
  });

  test('the light client verifies once, then fetches only the new headers', async () => {
    const page = await browser.context.newPage();
    page.setDefaultTimeout(120000);
    await page.goto(`${node.url}/light-client`);
    const headerRequests = [];
    page.on('request', (r) => { if (r.url().includes('/light/headers')) headerRequests.push(r.url()); });
    const verify = async () => {
      await page.fill('#account', holder.public);
      await page.click('#verify');
      await page.waitForFunction(() => !document.querySelector('#verify').disabled &&
                                       document.querySelector('#status').textContent !== 'Verifying…');
      return page.textContent('#status');
    };
    assert.match(await verify(), /^Verified independently[\s\S]*Balance: 50 KORU \(native\)/);
    assert.deepEqual(headerRequests, [`${node.url}/light/headers`]);

    for (let n = 0; n < 2; ++n) {
      assert.equal((await postJson(node, '/transfer', { from: 'carol', to: 'dave', amount: 1 })).success, true);
    }
    const [headers] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/light/headers')),
      verify(),
    ]);
    const status = await page.textContent('#status');
    assert.match(status, /^Verified independently[\s\S]*Block: #100004 /);
    assert.equal(headerRequests[1], `${node.url}/light/headers?from=100003`);
    assert.equal(headerRequests.length, 2);
    assert.ok((await bytesOf(headers)) < refreshBudget);
    assert.ok((await page.locator('#steps li').allTextContents())
      .includes('Verified 100005 header(s), hash-linked back to trusted genesis.'));
    await page.close();
  });
});
