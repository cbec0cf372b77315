// The routes that read and change the ledger, against a real node: native actions, faucets,
// the chain and state reads, light-client headers and proofs, and persistence.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { binary, request, startNode } from './node_process.mjs';

const json = async (port, method, target, body) => {
  const reply = await request(port, method, target, { body: body === undefined ? '' : body });
  assert.equal(reply.status, 200, `${method} ${target}`);
  assert.equal(reply.headers['content-type'], 'application/json', `${method} ${target}`);
  return { text: reply.text, value: JSON.parse(reply.text) };
};

function keypair() {
  const out = execFileSync(binary, ['--gen-keypair'], { encoding: 'utf8' });
  return {
    secret: /^private_key: ([0-9a-f]{64})$/m.exec(out)[1],
    public: /^public_key: {2}([0-9a-f]{64})$/m.exec(out)[1],
  };
}

describe('native actions', () => {
  let node;
  before(async () => {
    node = await startNode();
  });
  after(async () => {
    await node?.stop();
  });
  const post = (target, body) => json(node.rpcPort, 'POST', target, JSON.stringify(body));

  test('a transfer becomes the next block and shows in /chain and /state', async () => {
    const before = JSON.parse((await request(node.rpcPort, 'GET', '/chain')).text).length;
    const { value } = await post('/transfer', { from: 'alice', to: 'bob', amount: 5 });
    assert.equal(value.success, true);
    assert.match(value.action_id, /^[0-9a-f]{64}$/);
    assert.equal(value.finalized_index, before);

    const chain = JSON.parse((await request(node.rpcPort, 'GET', '/chain')).text);
    assert.equal(chain.length, before + 1);
    assert.equal(chain.at(-1).actions[0].id, value.action_id);
    assert.deepEqual(chain.at(-1).actions[0].action, { Transfer: { from: 'alice', to: 'bob', amount: 5 } });
    const state = JSON.parse((await request(node.rpcPort, 'GET', '/state')).text);
    assert.equal(state.balances.bob, 5);
  });

  test('bad bodies are refused with the reader message and change nothing', async () => {
    const height = JSON.parse((await request(node.rpcPort, 'GET', '/chain')).text).length;
    for (const amount of ['-1', '1.5', '"5"']) {
      const { value } = await json(node.rpcPort, 'POST', '/transfer', `{"from":"a","to":"b","amount":${amount}}`);
      assert.equal(value.success, false);
      assert.match(value.error, /expected u64 at line 1 column \d+$/);
    }
    const { value: missing } = await post('/transfer', { from: 'a', to: 'b' });
    assert.match(missing.error, /^missing field `amount`/);
    const { value: notUtf8 } = await json(node.rpcPort, 'POST', '/transfer', Buffer.from([0x7b, 0xff, 0x7d]));
    assert.equal(notUtf8.success, false);
    assert.match(notUtf8.error, /^EOF while parsing a value/);
    assert.equal(JSON.parse((await request(node.rpcPort, 'GET', '/chain')).text).length, height);
  });

  test('perps/open takes any case of long and short', async () => {
    await post('/perps/set-price', { price: 100 });
    const { value: opened } = await post('/perps/open', { trader: 'tina', side: 'LONG', size: 1, margin: 50 });
    assert.equal(opened.success, true, opened.error);
    const state = JSON.parse((await request(node.rpcPort, 'GET', '/state')).text);
    assert.equal(state.positions.tina.side, 'Long');
    const { text, value } = await json(node.rpcPort, 'POST', '/perps/open', '{"trader":"t","side":"up","size":1,"margin":1}');
    assert.equal(value.success, false);
    assert.ok(text.endsWith('got \\"up\\""}'), text);
  });

  test('token actions to an EVM-shaped recipient are refused before finalizing', async () => {
    for (const to of ['0x' + 'ab'.repeat(20), 'AB'.repeat(20)]) {
      const { value } = await post('/kor/transfer', { from: 'f', to, amount: 1, pubkey: 'f', sig: '' });
      assert.equal(value.success, false);
      assert.match(value.error, /^recipient looks like an EVM address/);
    }
    // A native transfer is not checked.
    const { value } = await post('/transfer', { from: 'f', to: '0x' + 'ab'.repeat(20), amount: 1 });
    assert.equal(value.success, true);
  });

  test('the native faucet is disabled without a treasury key; the EVM faucet works', async () => {
    for (let i = 0; i < 2; i++) {
      const { value } = await post('/kor/faucet', { to: 'someone' });
      assert.equal(value.error, 'faucet is disabled on this node (no treasury key configured)');
    }
    const lower = '0x' + 'cd'.repeat(20);
    const upper = '0x' + 'CD'.repeat(20);
    assert.equal((await post('/evm/faucet', { to: upper })).value.success, true);
    // Every spelling of one account is one claim, which waits an hour.
    for (const to of [upper, lower, '0x' + lower, lower.slice(2)]) {
      const { value: again } = await post('/evm/faucet', { to });
      assert.equal(again.error, 'faucet already claimed for this address -- try again in 60 minutes', to);
    }
    assert.equal((await post('/evm/faucet', { to: '0x12' })).value.error, 'invalid EVM address');

    const proof = await json(node.rpcPort, 'GET', `/light/proof/evm/${upper}`);
    assert.equal(proof.value.found, true);
    assert.equal(proof.value.balance, '10000000000000000000');
    assert.equal(proof.value.address, lower);
  });

  test('light-client headers skip blocks and proofs carry the tip', async () => {
    const chain = JSON.parse((await request(node.rpcPort, 'GET', '/chain')).text);
    const all = JSON.parse((await request(node.rpcPort, 'GET', '/light/headers')).text);
    assert.equal(all.length, chain.length);
    assert.deepEqual(Object.keys(all[0]), ['actions_hash', 'hash', 'index', 'prev_hash', 'state_root', 'timestamp']);
    assert.equal(all[0].state_root, null);
    const from2 = JSON.parse((await request(node.rpcPort, 'GET', '/light/headers?a=1&from=2&from=1')).text);
    assert.equal(from2[0].index, 2);
    assert.equal((await request(node.rpcPort, 'GET', '/light/headersXYZ?from=99')).text, '[]');

    const { value } = await json(node.rpcPort, 'GET', '/light/proof/koru/nobody');
    assert.deepEqual(value, { found: false, pubkey: 'nobody' });
    const bad = await json(node.rpcPort, 'GET', '/light/proof/evm/xyz');
    assert.equal(bad.text, '{"error":"invalid EVM address","found":false}');
  });
});

describe('the treasury faucet', () => {
  test('mints 50 KORU signed by the configured key, once an hour per address', async () => {
    const treasury = keypair();
    const node = await startNode({
      env: { KORU_TREASURY_PRIVATE_KEY: treasury.secret, KORU_TREASURY_PUBLIC_KEY: treasury.public },
    });
    try {
      assert.ok(!node.stdout.includes(treasury.secret));
      const to = keypair().public;
      const first = await json(node.rpcPort, 'POST', '/kor/faucet', JSON.stringify({ to }));
      assert.equal(first.value.success, true, first.text);
      for (const spelling of [to, to.toUpperCase()]) {
        const second = await json(node.rpcPort, 'POST', '/kor/faucet', JSON.stringify({ to: spelling }));
        assert.equal(second.value.error, 'faucet already claimed for this address -- try again in 60 minutes');
      }
      const proof = await json(node.rpcPort, 'GET', `/light/proof/koru/${to}`);
      assert.equal(proof.value.balance, '50');
      assert.equal(proof.value.block_index, first.value.finalized_index);
      assert.equal(typeof proof.value.block_index, 'number');

      // An EVM-shaped recipient is refused by the mint's check, and the claim still counts.
      const evm = '0x' + '11'.repeat(20);
      const refused = await json(node.rpcPort, 'POST', '/kor/faucet', JSON.stringify({ to: evm }));
      assert.match(refused.value.error, /^recipient looks like an EVM address/);
      const again = await json(node.rpcPort, 'POST', '/kor/faucet', JSON.stringify({ to: evm }));
      assert.match(again.value.error, /^faucet already claimed/);
    } finally {
      await node.stop();
    }
  });

  test('a private key that is no key makes the faucet say why', async () => {
    const node = await startNode({ env: { KORU_TREASURY_PRIVATE_KEY: 'xyz' } });
    try {
      const { value } = await json(node.rpcPort, 'POST', '/kor/faucet', '{"to":"k"}');
      assert.equal(value.error, 'faucet failed to self-sign: Odd number of digits');
    } finally {
      await node.stop();
    }
  });

  test('a malformed KORU_TREASURY_PUBLIC_KEY stops the node at start-up', async () => {
    await assert.rejects(startNode({ env: { KORU_TREASURY_PUBLIC_KEY: 'abc' } }), /exited early: KORU_TREASURY_PUBLIC_KEY must be 64 hex characters/);
  });
});

describe('persistence', () => {
  test('a restarted node loads its chain and serves the same state', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorel-e2e-'));
    try {
      const dataDir = path.join(dir, 'nested', 'data');
      let node = await startNode({ args: ['--data-dir', dataDir] });
      let state;
      try {
        assert.match(node.stdout, /\[chain\] no existing chain at .*chain\.json -- starting fresh\n/);
        for (let i = 0; i < 3; i++) {
          const { value } = await json(node.rpcPort, 'POST', '/transfer', JSON.stringify({ from: 'a', to: 'b', amount: i }));
          assert.equal(value.success, true);
        }
        state = (await request(node.rpcPort, 'GET', '/state')).text;
      } finally {
        await node.stop();
      }
      assert.ok(!fs.existsSync(path.join(dataDir, 'chain.json.tmp')));

      node = await startNode({ args: ['--data-dir', dataDir] });
      try {
        const banner = node.stdout.indexOf('=====');
        const loaded = node.stdout.indexOf(`[chain] loaded 4 block(s) from ${path.join(dataDir, 'chain.json')}\n`);
        assert.ok(loaded >= 0 && loaded < banner, node.stdout);
        assert.equal((await request(node.rpcPort, 'GET', '/state')).text, state);
      } finally {
        await node.stop();
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
