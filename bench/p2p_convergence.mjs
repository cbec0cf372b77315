// Convergence run of the peer network (not part of CI; needs the release build):
//   node bench/p2p_convergence.mjs [--actions 1000] [--parallel 8] [--sync-blocks 10000] [--seed 1]
//                                  [--base-blocks 0] [--basic 0|1]
// 1. Five nodes in a ring take --actions actions at random nodes, --parallel at a time; then
//    every node must end on the same tip hash and state root, and every action that got a
//    success reply must be in the final chain exactly once, unless its node logged that it no
//    longer applied after a chain switch. Prints the time to converge after the last reply and
//    how many actions were finalized again.
//    With --base-blocks N every node starts from the same generated chain of N blocks and its
//    state snapshot (written by build/chain-gen, copied into a data directory of its own).
// 2. One node builds a chain of --sync-blocks blocks; a fresh node dials it, and the time until
//    it holds the chain is printed.
// --basic 1 switches block sync off on every node.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { RawClient, binary, request, startNode as startAnyNode, waitFor } from '../tests/e2e/node_process.mjs';

const options = { actions: 1000, parallel: 8, 'sync-blocks': 10000, seed: 1, 'base-blocks': 0, basic: 0 };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) options[argv[i].replace(/^--/, '')] = Number(argv[i + 1]);

// A small deterministic generator (mulberry32), so a run can be repeated.
let seed = options.seed >>> 0;
function random() {
  seed = (seed + 0x6d2b79f5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (n) => Math.floor(random() * n);

const startNode = ({ args = [] } = {}) =>
  startAnyNode({ args, env: options.basic === 1 ? { VANTOREL_PEER_BLOCK_SYNC: 'off' } : {} });
const chainGen = process.env.VANTOREL_CHAIN_GEN ?? path.join(path.dirname(binary), 'chain-gen');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorel-ring-'));
process.on('exit', () => fs.rmSync(work, { recursive: true, force: true }));
/// Data-directory arguments for node i: a copy of the generated base chain, if any, with the
/// state snapshot a node that ran it would have left 5,000 blocks below its tip.
function baseArgs(i) {
  const blocks = options['base-blocks'];
  if (!blocks) return [];
  const base = path.join(work, 'base');
  if (!fs.existsSync(base)) {
    fs.mkdirSync(base);
    execFileSync(chainGen, [String(blocks), path.join(base, 'chain.json'), '0', String(Math.max(0, blocks - 5000))]);
  }
  const dir = path.join(work, `node${i}`);
  fs.cpSync(base, dir, { recursive: true });
  return ['--data-dir', dir];
}

/// Posts one action; a node busy with chain switches may take a while to answer.
async function post(node, target, body) {
  const client = new RawClient(node.rpcPort);
  await client.connected;
  const bytes = Buffer.from(JSON.stringify(body));
  const head = `POST ${target} HTTP/1.1\r\nHost: bench\r\nContent-Length: ${bytes.length}\r\n\r\n`;
  await client.write(Buffer.concat([Buffer.from(head), bytes]));
  try {
    const started = Date.now();
    const reply = await client.response({ ms: 60000 });
    slowest = Math.max(slowest, Date.now() - started);
    return JSON.parse(reply.text);
  } finally {
    client.close();
  }
}
let slowest = 0;

/// GET with a wait long enough for a node busy writing a long chain.
async function get(node, target) {
  const client = new RawClient(node.rpcPort);
  await client.connected;
  await client.write(Buffer.from(`GET ${target} HTTP/1.1\r\nHost: bench\r\n\r\n`));
  try {
    return (await client.response({ ms: 120000 })).text;
  } finally {
    client.close();
  }
}

async function chainOf(node) {
  return JSON.parse(await get(node, '/chain'));
}

/// The headers above the base chain: the whole chain is far too long to poll.
async function recentOf(node) {
  return JSON.parse(await get(node, `/light/headers?from=${options['base-blocks']}`));
}

const traders = ['ann', 'bo', 'cy', 'dee', 'eli'];

/// Mostly transfers; pool actions too, some of which can stop applying when blocks move.
function randomAction() {
  const who = traders[pick(traders.length)];
  const r = random();
  if (r < 0.8) return ['/transfer', { from: who, to: traders[pick(traders.length)], amount: 1 + pick(100) }];
  if (r < 0.87) return ['/amm/add-liquidity', { provider: who, amount_a: 1000 + pick(1000), amount_b: 1000 + pick(1000) }];
  if (r < 0.94) return ['/amm/swap', { trader: who, amount_in: 10 + pick(50), a_to_b: random() < 0.5, min_amount_out: 5 }];
  return ['/amm/remove-liquidity', { provider: who, lp_shares: 1 + pick(500) }];
}

const lines = (node, re) => node.stdout.split('\n').filter((l) => re.test(l));

async function convergenceRun() {
  const nodes = [];
  try {
    for (let i = 0; i < 5; ++i) {
      // Node i dials node i-1; the last one also dials the first, closing the ring.
      const dial = [];
      if (i > 0) dial.push(nodes[i - 1]);
      if (i === 4) dial.push(nodes[0]);
      const args = dial.length ? ['--peers', dial.map((n) => `127.0.0.1:${n.p2pPort}`).join(',')] : [];
      nodes.push(await startNode({ args: [...args, ...baseArgs(i)] }));
    }
    // Every node has two peers once each has logged its first exchanges.
    await waitFor(
      () => nodes.every((n) => lines(n, /did NOT adopt chain from peer|sending Status to new peer/).length >= 2),
      10000,
      'the ring',
    );

    const accepted = [];
    let refused = 0;
    let next = 0;
    const started = Date.now();
    async function submitter() {
      while (next < options.actions) {
        ++next;
        const at = pick(nodes.length);
        const [target, body] = randomAction();
        const reply = await post(nodes[at], target, body);
        if (reply.success) accepted.push({ at, id: reply.action_id });
        else ++refused;
      }
    }
    await Promise.all(Array.from({ length: options.parallel }, submitter));
    const lastReply = Date.now();

    // Converged: every node on the same tip, twice in a row 300 ms apart.
    let previous = '';
    let chain;
    for (;;) {
      const chains = await Promise.all(nodes.map(recentOf));
      const tips = chains.map((c) => c.at(-1).hash);
      const same = tips.every((t) => t === tips[0]);
      if (same && tips[0] === previous) {
        chain = (await chainOf(nodes[0])).slice(options['base-blocks']);
        break;
      }
      previous = same ? tips[0] : '';
      if (Date.now() - lastReply > 120000) throw new Error(`no convergence after 120 s: ${tips.join(' ')}`);
      await new Promise((r) => setTimeout(r, 300));
    }
    const converged = Date.now() - 300;

    const roots = await Promise.all(nodes.map(async (n) => (await recentOf(n)).at(-1).state_root));
    const states = await Promise.all(nodes.map((n) => get(n, '/state')));
    const counts = new Map();
    for (const block of chain) for (const e of block.actions) counts.set(e.id, (counts.get(e.id) ?? 0) + 1);
    const dropped = new Set();
    for (const [i, n] of nodes.entries())
      for (const l of lines(n, /own action \S+ from a dropped block no longer applies/))
        dropped.add(`${i}:${/own action (\S+) /.exec(l)[1]}`);
    const problems = [];
    for (const { at, id } of accepted) {
      const count = counts.get(id) ?? 0;
      if (count === 1) continue;
      if (count === 0 && dropped.has(`${at}:${id.slice(0, 8)}`)) continue;
      problems.push(`${id.slice(0, 8)} (node ${at}) is in the chain ${count} times`);
    }
    const refinalized = nodes.reduce((sum, n) => sum + lines(n, /finalized own action .* again as block/).length, 0);
    const adoptions = nodes.reduce((sum, n) => sum + lines(n, /adopted a longer chain/).length, 0);
    // Nodes that all speak block sync never move a whole chain: any of these is a fault (with
    // --basic 1 they are how chains move).
    const wholeChains = nodes.reduce((sum, n) => sum + lines(n, /requested our chain \(height/).length, 0);
    const fallbacks = nodes.reduce((sum, n) => sum + lines(n, /sending initial RequestChain/).length, 0);

    console.log(`ring of 5${options['base-blocks'] ? ` on ${options['base-blocks']} blocks` : ''}` +
      `${options.basic === 1 ? ' (block sync off)' : ''}: ${options.actions} actions, ${options.parallel} at a time, ` +
      `${accepted.length} accepted, ${refused} refused at submission, in ${lastReply - started} ms`);
    console.log(`  slowest reply ${slowest} ms`);
    console.log(`  converged ${converged - lastReply} ms after the last reply; final height ${chain.length - 1 + options['base-blocks']}`);
    console.log(`  chain adoptions: ${adoptions}; actions finalized again: ${refinalized}; ` +
      `no longer applied: ${dropped.size}`);
    console.log(`  whole chains sent (ChainResponse): ${wholeChains}; RequestChain fallbacks: ${fallbacks}`);
    console.log(`  same tip hash: yes; same state root: ${roots.every((r) => r === roots[0])}; ` +
      `same state document: ${states.every((s) => s === states[0])}`);
    console.log(`  every accepted action exactly once: ${problems.length === 0 ? 'yes' : 'NO'}`);
    for (const p of problems.slice(0, 20)) console.log(`    ${p}`);
    return problems.length === 0 && roots.every((r) => r === roots[0]);
  } finally {
    await Promise.all(nodes.map((n) => n.stop()));
  }
}

async function syncRun() {
  const blocks = options['sync-blocks'];
  const source = await startNode();
  let fresh;
  try {
    const started = Date.now();
    let next = 0;
    async function submitter() {
      while (next < blocks) {
        ++next;
        const reply = await post(source, '/transfer', { from: 'ann', to: 'bo', amount: 1 + pick(100) });
        if (!reply.success) throw new Error(reply.error);
      }
    }
    await Promise.all(Array.from({ length: 8 }, submitter));
    const built = Date.now() - started;
    const sourceChain = await chainOf(source);
    const bytes = JSON.stringify({ ChainResponse: sourceChain }).length;

    const spawned = Date.now();
    fresh = await startNode({ args: ['--peers', `127.0.0.1:${source.p2pPort}`] });
    const height = sourceChain.length - 1;
    await waitFor(() => new RegExp(`now at height ${height}\n`).test(fresh.stdout), 120000, 'the whole chain');
    const adopted = Date.now();
    const freshChain = await chainOf(fresh);
    console.log(`sync: built ${blocks} blocks in ${built} ms (${Math.round((blocks * 1000) / built)} blocks/s); ` +
      `ChainResponse line ${(bytes / 1e6).toFixed(1)} MB`);
    console.log(`  fresh node held the chain ${adopted - spawned} ms after it was started; ` +
      `same tip: ${freshChain.at(-1).hash === sourceChain.at(-1).hash}`);
    return freshChain.at(-1).hash === sourceChain.at(-1).hash;
  } finally {
    await fresh?.stop();
    await source.stop();
  }
}

const ok = (await convergenceRun()) & (await syncRun());
process.exit(ok ? 0 : 1);
