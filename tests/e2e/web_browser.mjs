// Headless Debian Chromium driven by playwright-core for the web page tests, plus the node and
// key helpers those tests share. The browser is never downloaded: it is /usr/bin/chromium.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { binary, request, startNode } from './node_process.mjs';

const chromiumPath = '/usr/bin/chromium';
const chromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

/// Why the browser tests cannot run here, or null when they can (pass as `skip` to describe).
export const browserMissing = await (async () => {
  if (!fs.existsSync(chromiumPath)) return `${chromiumPath} is missing: run scripts/install-deps`;
  try {
    await import('playwright-core');
  } catch {
    return 'playwright-core is not installed: run scripts/install-deps';
  }
  return null;
})();

/// Starts Chromium with a fresh profile. Returns { context, close }; `context.newPage()` opens
/// a tab at desktop size.
export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorel-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArgs,
    viewport: { width: 1280, height: 860 },
    acceptDownloads: true,
  });
  context.setDefaultTimeout(10000);
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

/// Screenshots of the page at desktop and phone widths under build/screenshots/ (next to the
/// executable under test), named <name>-desktop.png and <name>-phone.png.
export async function screenshots(page, name) {
  const dir = path.join(path.dirname(binary), 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  const size = page.viewportSize();
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.screenshot({ path: path.join(dir, `${name}-desktop.png`), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: path.join(dir, `${name}-phone.png`), fullPage: true });
  await page.setViewportSize(size);
}

/// A fresh Ed25519 key pair from the node's own --gen-keypair mode.
export function keypair() {
  const out = execFileSync(binary, ['--gen-keypair'], { encoding: 'utf8' });
  return {
    secret: /^private_key: ([0-9a-f]{64})$/m.exec(out)[1],
    public: /^public_key: +([0-9a-f]{64})$/m.exec(out)[1],
  };
}

/// A node whose faucet works: a fresh treasury key pair in both environment variables.
export async function startTreasuryNode() {
  const treasury = keypair();
  return startNode({
    env: { KORU_TREASURY_PRIVATE_KEY: treasury.secret, KORU_TREASURY_PUBLIC_KEY: treasury.public },
  });
}

/// GET a JSON route of the node.
export async function getJson(node, target) {
  return JSON.parse((await request(node.rpcPort, 'GET', target)).text);
}

/// POST a JSON body to a route of the node and return the parsed reply (`ms`: how long to wait).
export async function postJson(node, target, body, { ms } = {}) {
  return JSON.parse((await request(node.rpcPort, 'POST', target, { body: JSON.stringify(body), ms })).text);
}

/// Whether the node answers Ethereum JSON-RPC at POST "/" yet (it answered 501 before).
export async function jsonRpcAvailable(node) {
  const reply = await request(node.rpcPort, 'POST', '/', {
    body: '{"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]}',
  });
  return reply.status === 200 && reply.text.includes('0xc05a6');
}
