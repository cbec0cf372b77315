// A small Hardhat 2 project (tests/e2e/hardhat) with hardhat-ethers, run against a real node
// with `hardhat run`: it compiles the contracts page's ERC-20 offline with the solc npm package,
// then funds, transfers, deploys two contracts, reads, writes, watches, queries past events and
// meets reverts (tests/e2e/hardhat/scenario.cjs).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { Wallet } from 'ethers-latest';

import { startNode } from './node_process.mjs';
import { postJson } from './rpc_clients.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const project = path.join(here, 'hardhat');
const hardhat = path.join(here, '..', '..', 'node_modules', '.bin', 'hardhat');

describe('Hardhat with hardhat-ethers against the node', () => {
  let node;
  let out;
  before(async () => {
    node = await startNode();
    out = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorel-hardhat-'));
  });
  after(async () => {
    await node?.stop();
    if (out) fs.rmSync(out, { recursive: true, force: true });
  });

  test('the scenario runs through', async () => {
    const wallet = Wallet.createRandom();
    assert.equal((await postJson(node, '/evm/faucet', { to: wallet.address })).success, true);
    const env = {
      ...process.env,
      VANTOREL_RPC_URL: node.url,
      VANTOREL_KEY: wallet.privateKey,
      VANTOREL_HARDHAT_OUT: out,
      HARDHAT_DISABLE_TELEMETRY_PROMPT: 'true',
    };
    const { stdout } = await promisify(execFile)(hardhat, ['run', 'scenario.cjs', '--config', 'hardhat.config.cjs'], {
      cwd: project,
      env,
      timeout: 90000,
    }).catch((error) => {
      throw new Error(`hardhat run failed:\n${error.stdout}\n${error.stderr}`);
    });
    assert.match(stdout, /scenario passed/);
  });
});
