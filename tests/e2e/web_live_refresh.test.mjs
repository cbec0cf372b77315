// The explorer and the wallet redraw when the node pushes a new block over a WebSocket, not only
// on their 5 s poll; and when the node's socket cannot be had, the poll and the Refresh button
// work as before. The page's clock is faked, so "before the poll" is decided by the timers that
// ran, not by how fast this machine is.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { browserMissing, getJson, keypair, launchBrowser, postJson, startTreasuryNode } from './web_browser.mjs';

/// Opens `path` with a fake clock; returns the page and a promise per pushed notification
/// (`pushed()` resolves on the next eth_subscription the page receives).
async function openWithFakeClock(browser, node, path, { refuseSocket = false, paused = false } = {}) {
  const page = await browser.context.newPage();
  const start = Date.now();
  await page.clock.install({ time: start });
  // Far enough ahead that the real time this call takes never passes it; nothing is scheduled
  // yet, so the jump fires nothing.
  if (paused) await page.clock.pauseAt(start + 60000);
  const sockets = { opened: 0, subscribed: null, waiters: [] };
  sockets.subscribed = new Promise((resolve) => {
    sockets.markSubscribed = resolve;
  });
  if (refuseSocket) {
    // As a proxy or a full node refusing the upgrade would: the socket closes at once.
    await page.routeWebSocket(/.*/, (ws) => {
      sockets.opened += 1;
      ws.close({ code: 1011, reason: 'refused' });
    });
  }
  page.on('websocket', (ws) => {
    if (!refuseSocket) sockets.opened += 1;
    ws.on('framereceived', ({ payload }) => {
      const text = String(payload);
      if (text.includes('"eth_subscription"')) for (const w of sockets.waiters.splice(0)) w();
      else if (text.includes('"result"')) sockets.markSubscribed();
    });
  });
  sockets.pushed = () => new Promise((resolve) => sockets.waiters.push(resolve));
  await page.goto(`${node.url}${path}`);
  return { page, sockets };
}

describe('pages refreshed by pushed blocks', { skip: browserMissing ?? false }, () => {
  let node;
  let browser;

  before(async () => {
    node = await startTreasuryNode();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await node?.stop();
  });

  const transfer = async () => {
    const reply = await postJson(node, '/transfer', { from: 'alice', to: 'bob', amount: 1 });
    assert.equal(reply.success, true, reply.error);
    return reply.finalized_index;
  };
  // Each claim goes to a fresh key: the faucet serves a key once an hour.
  const faucet = async () => {
    const reply = await postJson(node, '/kor/faucet', { to: keypair().public });
    assert.equal(reply.success, true, reply.error);
  };

  test('explorer: a new block is drawn on the push, long before the poll', async () => {
    const { page, sockets } = await openWithFakeClock(browser, node, '/explorer');
    await page.locator('#blocks tr').first().waitFor();
    await sockets.subscribed;
    const pushed = sockets.pushed();
    const index = await transfer();
    await pushed;
    // Far less than the poll's 5 s passes on the page's clock.
    await page.clock.runFor(400);
    await page.locator(`#blocks tr[data-index="${index}"]`).waitFor();
    assert.equal(await page.textContent('#stat-height'), String(index));
    assert.equal(sockets.opened, 1);
    await page.close();
  });

  test('wallet: the supply shown follows a pushed block, long before the poll', async () => {
    await faucet();
    const supply = async () => String((await getJson(node, '/api/summary')).koru_total_supply);
    const shows = (text) => page.waitForFunction(
      (want) => document.querySelector('#supply').textContent === want, text);
    const { page, sockets } = await openWithFakeClock(browser, node, '/wallet');
    await shows(await supply());
    await sockets.subscribed;
    const pushed = sockets.pushed();
    const old = await supply();
    await faucet();
    const now = await supply();
    assert.notEqual(now, old);
    await pushed;
    await page.clock.runFor(400);
    await shows(now);
    // The text that promises the poll is unchanged.
    assert.match(await page.textContent('.node'), /refreshes every 5 s/);
    await page.close();
  });

  test('explorer without its socket: the poll and Refresh still work, retries back off', async () => {
    // The page's time moves only when the test says so: on a busy machine the real seconds
    // the steps below take would otherwise reach the 5 s poll by themselves.
    const { page, sockets } = await openWithFakeClock(browser, node, '/explorer', { refuseSocket: true, paused: true });
    await page.locator('#blocks tr').first().waitFor();

    const byButton = await transfer();
    await page.click('#refresh');
    await page.locator(`#blocks tr[data-index="${byButton}"]`).waitFor();

    const byPoll = await transfer();
    await page.clock.runFor(2000);
    assert.equal(await page.locator(`#blocks tr[data-index="${byPoll}"]`).count(), 0,
      'drawn before the poll although no socket was open');
    await page.clock.runFor(3100);
    await page.locator(`#blocks tr[data-index="${byPoll}"]`).waitFor();

    // Tried again after 1, 2 and 4 s (doubling pauses), not on every tick.
    await page.clock.runFor(60000);
    assert.ok(sockets.opened >= 3 && sockets.opened <= 8, `${sockets.opened} attempts in 65 s`);
    await page.close();
  });
});
