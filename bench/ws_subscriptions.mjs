// WebSocket subscriptions under load against a real node (not part of CI). Opens CONNS
// connections that each subscribe to newHeads, then finalizes native transfers at RATE per second
// for SECONDS, and reports:
//   - notification latency p50/p99/max: from the moment a transfer is sent to the moment each
//     connection receives the block's newHeads (every connection counted, every block);
//   - whether every connection saw every block exactly once, in order;
//   - the cost to finalize with and without the subscribers: the submit round trip (p50/p99) and
//     the node's CPU time per finalized transfer, with their ratios;
//   - a deliberately slow consumer (a connection that stops reading) is closed by the node
//     without affecting the others: when it was closed, and the others' figures with it around.
//   node bench/ws_subscriptions.mjs [--conns 1000] [--rate 1000] [--seconds 5] [--senders 16]
// The node is started on free loopback ports (build/vantorel-chain, or VANTOREL_BIN). The client
// shares the machine's cores with the node, so it stays lean: notifications are not parsed as
// JSON, only their block number is read. build/bench/ws_subscriptions_bench does the same with a
// lean C++ client and EVM transfers; its figures are the ones to go by at 1,000 connections.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';

import { WebSocket } from 'ws';

import { startNode } from '../tests/e2e/node_process.mjs';

const options = { conns: '1000', rate: '1000', seconds: '5', senders: '16' };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) options[argv[i].replace(/^--/, '')] = argv[i + 1];
const conns = Number(options.conns);
const rate = Number(options.rate);
const seconds = Number(options.seconds);
const senders = Number(options.senders);

const now = () => performance.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ticks = os.constants?.priority ? 100 : 100; // USER_HZ on Linux

/// The node's user + system CPU seconds so far.
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks;
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
}

const fmt = (ms) => `${ms.toFixed(2)} ms`;

/// Finalizes native transfers at `rate` per second for `seconds`; returns when each block's
/// transfer was sent (by block index), the submit round trips and the node's CPU per transfer.
async function drive(node, label) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: senders });
  const body = JSON.stringify({ from: 'alice', to: 'bob', amount: 1 });
  const total = rate * seconds;
  const sentAt = new Map();
  const roundTrips = [];
  let next = 0;
  const cpuBefore = cpuSeconds(node.child.pid);
  const start = now();
  const sender = async () => {
    for (;;) {
      const i = next++;
      if (i >= total) return;
      const due = start + (i * 1000) / rate;
      if (due > now()) await sleep(due - now());
      const sent = now();
      const text = await new Promise((resolve, reject) => {
        const request = http.request(
          { host: '127.0.0.1', port: node.rpcPort, path: '/transfer', method: 'POST', agent, headers: { 'Content-Length': body.length } },
          (response) => {
            let data = '';
            response.setEncoding('utf8').on('data', (d) => (data += d)).on('end', () => resolve(data));
          },
        );
        request.on('error', reject);
        request.end(body);
      });
      roundTrips.push(now() - sent);
      const index = /"finalized_index":(\d+)/.exec(text);
      if (!index) throw new Error(`transfer refused: ${text}`);
      sentAt.set(Number(index[1]), sent);
    }
  };
  await Promise.all(Array.from({ length: senders }, sender));
  const elapsed = (now() - start) / 1000;
  const cpu = cpuSeconds(node.child.pid) - cpuBefore;
  agent.destroy();
  roundTrips.sort((a, b) => a - b);
  const result = {
    label,
    achieved: total / elapsed,
    p50: percentile(roundTrips, 50),
    p99: percentile(roundTrips, 99),
    cpuPerTx: (cpu * 1e6) / total,
    sentAt,
  };
  console.log(
    `${label}: ${total} transfers at ${result.achieved.toFixed(0)}/s (asked ${rate}/s); submit round trip p50 ${fmt(result.p50)} p99 ${fmt(result.p99)}; node CPU ${result.cpuPerTx.toFixed(0)} us per transfer`,
  );
  return result;
}

/// Opens a connection subscribed to newHeads; `received` gets [block, time] pairs.
function subscriber(node) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(`ws://127.0.0.1:${node.rpcPort}/`, { perMessageDeflate: false });
    const client = { socket, blocks: [], times: [], closed: null, subscribed: false };
    socket.on('message', (data) => {
      const text = data.toString();
      if (!client.subscribed) {
        client.subscribed = true;
        resolve(client);
        return;
      }
      const at = text.indexOf('"number":"0x');
      client.blocks.push(parseInt(text.slice(at + 12, text.indexOf('"', at + 12)), 16));
      client.times.push(now());
    });
    socket.on('close', (code, reason) => (client.closed = { code, reason: String(reason), at: now() }));
    socket.on('error', reject);
    socket.on('open', () => socket.send('{"jsonrpc":"2.0","id":1,"method":"eth_subscribe","params":["newHeads"]}'));
  });
}

async function main() {
  // The node needs a descriptor per connection; the client as many again.
  const node = await startNode();
  try {
    console.log(`ws_subscriptions: ${conns} connections, ${rate} transfers/s for ${seconds} s, ${senders} senders`);
    await drive(node, 'warm-up');
    const without = await drive(node, 'without subscribers');

    const clients = [];
    for (let i = 0; i < conns; i += 50) {
      const batch = await Promise.all(Array.from({ length: Math.min(50, conns - i) }, () => subscriber(node)));
      clients.push(...batch);
    }
    const slow = await subscriber(node);
    slow.socket._socket.pause();
    const slowSince = now();
    console.log(`${clients.length} connections subscribed, plus one that stops reading`);

    const withSubs = await drive(node, 'with subscribers');
    const last = [...withSubs.sentAt.keys()].reduce((a, b) => Math.max(a, b), -Infinity);
    const first = [...withSubs.sentAt.keys()].reduce((a, b) => Math.min(a, b), Infinity);
    const deadline = now() + 30000;
    while (clients.some((c) => (c.blocks.at(-1) ?? 0) < last) && now() < deadline) await sleep(50);

    const latencies = [];
    let complete = 0;
    for (const client of clients) {
      const seen = [];
      for (let k = 0; k < client.blocks.length; ++k) {
        const block = client.blocks[k];
        const sent = withSubs.sentAt.get(block);
        if (sent !== undefined) latencies.push(client.times[k] - sent);
        if (block >= first) seen.push(block);
      }
      if (seen.length === last - first + 1 && seen.every((b, k) => b === first + k)) ++complete;
    }
    latencies.sort((a, b) => a - b);
    console.log(
      `notification latency over ${latencies.length} notifications: p50 ${fmt(percentile(latencies, 50))} p99 ${fmt(percentile(latencies, 99))} max ${fmt(latencies.at(-1) ?? NaN)} (goal p99 < 50 ms)`,
    );
    console.log(`connections that saw every block ${first}..${last} exactly once, in order: ${complete} of ${clients.length}`);
    console.log(
      `finalize cost with/without subscribers: submit p50 ${(withSubs.p50 / without.p50).toFixed(2)}x, p99 ${(withSubs.p99 / without.p99).toFixed(2)}x, node CPU per transfer ${(withSubs.cpuPerTx / without.cpuPerTx).toFixed(2)}x (goal within 1.2x)`,
    );
    // The Node.js client shares the machine's cores with the node and is usually what limits the
    // rate; the node's own cost per notification does not depend on that.
    console.log(
      `node CPU per notification: ${((withSubs.cpuPerTx - without.cpuPerTx) / (clients.length + 1)).toFixed(1)} us (extra CPU per transfer over ${clients.length + 1} subscribed connections)`,
    );
    console.log(
      slow.closed
        ? `slow consumer: closed after ${((slow.closed.at - slowSince) / 1000).toFixed(2)} s (code ${slow.closed.code}${slow.closed.reason ? `, "${slow.closed.reason}"` : ''}), having read ${slow.blocks.length} notifications; others still open: ${clients.filter((c) => !c.closed).length}`
        : `slow consumer: NOT closed (read ${slow.blocks.length} notifications)`,
    );
    for (const c of [...clients, slow]) c.socket.terminate();
  } finally {
    await node.stop();
  }
}

await main();
