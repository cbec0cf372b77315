// The light-client page in a real browser: it verifies native and EVM balances from the node's
// headers and proofs, and refuses forged headers, a claimed block outside the verified chain and
// a balance the Merkle proof does not commit to.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';

import {
  browserMissing, keypair, launchBrowser, postJson, screenshots, startTreasuryNode,
} from './web_browser.mjs';

// The block hash as the node computes it, for forging self-consistent header lists.
function headerHash(h) {
  const root = h.state_root === null ? '' : `"state_root":${JSON.stringify(h.state_root)},`;
  const text = `{"actions_hash":${JSON.stringify(h.actions_hash)},"index":${h.index},` +
               `"prev_hash":${JSON.stringify(h.prev_hash)},${root}"timestamp":${h.timestamp}}`;
  return crypto.createHash('sha256').update(text).digest('hex');
}

describe('light client page', { skip: browserMissing ?? false }, () => {
  let node;
  let browser;
  let page;
  const holder = keypair().public;
  const evmAddress = `0x${'7c'.repeat(20)}`;

  // Fills the form, verifies and returns the status text once the button is enabled again.
  const verify = async (account, kind = 'koru') => {
    await page.check(`input[name=kind][value=${kind}]`);
    await page.fill('#account', account);
    await page.click('#verify');
    await page.waitForFunction(() => !document.querySelector('#verify').disabled &&
                                     document.querySelector('#status').textContent !== 'Verifying…');
    return page.textContent('#status');
  };
  const steps = () => page.locator('#steps li').allTextContents();
  // Serves `route` with the node's reply passed through `change`.
  const forge = async (pattern, change) => {
    await page.route(pattern, async (route) => {
      const reply = await route.fetch();
      route.fulfill({ response: reply, body: JSON.stringify(change(await reply.json())) });
    });
  };

  before(async () => {
    node = await startTreasuryNode();
    assert.equal((await postJson(node, '/kor/faucet', { to: holder })).success, true);
    assert.equal((await postJson(node, '/evm/faucet', { to: evmAddress })).success, true);
    assert.equal((await postJson(node, '/kor/faucet', { to: keypair().public })).success, true);
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.goto(`${node.url}/light-client`);
  });
  after(async () => {
    await browser?.close();
    await node?.stop();
  });

  test('verifies a native token balance', async () => {
    assert.equal(await page.title(), 'KORU Light Client');
    assert.equal(await page.inputValue('#endpoint'), node.url);
    const status = await verify(holder);
    const lines = status.split('\n');
    assert.deepEqual(lines.slice(0, 3), [
      'Verified independently in this browser -- not just trusting the server.', '',
      'Balance: 50 KORU (native)']);
    assert.match(lines[3], /^Block: #3 \([0-9a-f]{16}\.\.\.\)$/);
    assert.deepEqual(await steps(), [
      'Node reports balance 50 at block #3.',
      'Verified 4 header(s), hash-linked back to trusted genesis.',
      "Block #3's state_root confirmed present in the verified header chain.",
      "Merkle proof verified against the block's committed state_root.",
    ]);
  });

  test('verifies an EVM balance with its 16-byte leaf', async () => {
    await page.fill('#endpoint', `${node.url}/`);
    const status = await verify(evmAddress.toUpperCase().replace('0X', '0x'), 'evm');
    assert.ok(status.includes('Balance: 10 KORU (EVM) -- exact wei: 10000000000000000000'), status);
    await page.fill('#endpoint', node.url);
  });

  // A fresh page: nothing verified yet, so the whole header list is fetched again.
  const reload = () => page.goto(`${node.url}/light-client`);

  test('refuses headers that start from another genesis block', async () => {
    await reload();
    await forge('**/light/headers', (headers) => {
      let prev = '0'.repeat(64);
      return headers.map((h, i) => {
        const forged = { ...h, timestamp: i === 0 ? 1 : h.timestamp, prev_hash: prev };
        forged.hash = headerHash(forged);
        prev = forged.hash;
        return forged;
      });
    });
    try {
      assert.equal(await verify(holder), 'Verification FAILED: genesis block does not match this ' +
                                          "page's trusted hash -- refusing to trust this chain");
    } finally {
      await page.unroute('**/light/headers');
    }
  });

  test('refuses broken header links and edited headers', async () => {
    const cases = [
      [(hs) => hs.map((h, i) => (i === 2 ? { ...h, timestamp: h.timestamp + 1 } : h)),
       'header #2: stored hash does not match its own content'],
      [(hs) => hs.map((h, i) => {
        if (i !== 2) return h;
        const forged = { ...h, prev_hash: 'ab'.repeat(32) };
        return { ...forged, hash: headerHash(forged) };
      }), 'header #2 does not link to the previous header'],
      [() => [], 'node returned no headers'],
    ];
    for (const [change, message] of cases) {
      await reload();
      await forge('**/light/headers', change);
      try {
        assert.equal(await verify(holder), `Verification FAILED: ${message}`);
      } finally {
        await page.unroute('**/light/headers');
      }
    }
  });

  test('refuses a proof whose block or balance the verified chain does not back', async () => {
    const cases = [
      [(p) => ({ ...p, block_index: 1 }),
       "the proof's claimed block does not match the verified header chain -- rejecting"],
      [(p) => ({ ...p, block_index: 40 }),
       "the proof's claimed block does not match the verified header chain -- rejecting"],
      [(p) => ({ ...p, balance: '51' }),
       'Merkle proof did NOT verify against the state_root -- this balance claim is not trustworthy'],
    ];
    for (const [change, message] of cases) {
      await forge('**/light/proof/koru/**', change);
      try {
        assert.equal(await verify(holder), `Verification FAILED: ${message}`);
      } finally {
        await page.unroute('**/light/proof/koru/**');
      }
    }
  });

  test('reports accounts without a proof and missing input', async () => {
    assert.equal(await verify(keypair().public), 'No recorded balance for this account on this ' +
                 'node. Not a cryptographic proof of zero -- just nothing on file.');
    assert.equal(await verify('0x1234', 'evm'), 'Verification FAILED: invalid EVM address');
    assert.equal(await verify('   '), 'Enter a pubkey or address first.');
    await page.fill('#endpoint', '');
    assert.equal(await verify(holder), 'Enter a node endpoint first.');
    await page.fill('#endpoint', node.url);
  });

  test('a later verification asks only for newer headers, checks them, and starts over when they do not link', async () => {
    await reload();
    const asked = [];
    const note = (r) => { if (r.url().includes('/light/headers')) asked.push(r.url().slice(node.url.length)); };
    page.on('request', note);
    try {
      assert.match(await verify(holder), /^Verified independently/);
      const known = (await steps())[1];
      const count = Number(/^Verified (\d+) header/.exec(known)[1]);
      assert.equal((await postJson(node, '/transfer', { from: 'a', to: 'b', amount: 1 })).success, true);
      assert.match(await verify(holder), /^Verified independently/);
      assert.deepEqual(asked, ['/light/headers', `/light/headers?from=${count}`]);
      assert.equal((await steps())[1], `Verified ${count + 1} header(s), hash-linked back to trusted genesis.`);

      // A new header that is not what its hash says is refused like any other.
      assert.equal((await postJson(node, '/transfer', { from: 'a', to: 'b', amount: 1 })).success, true);
      await forge('**/light/headers?from=*', (hs) => hs.map((h) => ({ ...h, timestamp: h.timestamp + 1 })));
      try {
        assert.equal(await verify(holder),
                     `Verification FAILED: header #${count + 1}: stored hash does not match its own content`);
      } finally {
        await page.unroute('**/light/headers?from=*');
      }

      // New headers that do not continue the kept ones (the node moved to another chain): the
      // page verifies the whole list again.
      await forge('**/light/headers?from=*', (hs) => hs.map((h) => {
        const forged = { ...h, prev_hash: 'cd'.repeat(32) };
        return { ...forged, hash: headerHash(forged) };
      }));
      asked.length = 0;
      try {
        assert.match(await verify(holder), /^Verified independently/);
      } finally {
        await page.unroute('**/light/headers?from=*');
      }
      assert.deepEqual(asked, [`/light/headers?from=${count + 1}`, '/light/headers']);
      assert.equal((await steps())[1], `Verified ${count + 2} header(s), hash-linked back to trusted genesis.`);
    } finally {
      page.off('request', note);
    }
  });

  test('screenshots', async () => {
    await verify(holder);
    for (const href of ['/run-a-node', '/wallet', '/explorer']) {
      assert.equal(await page.locator(`nav a[href="${href}"]`).count(), 1, href);
    }
    await screenshots(page, 'light-client');
  });
});
