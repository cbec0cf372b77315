// JSON-RPC benchmark against a real node (not part of CI). For each chain height and each
// number K of concurrent senders it reports confirmed legacy transfers per second (each sender:
// eth_sendRawTransaction, then eth_getTransactionReceipt, one after the other on its own
// keep-alive connection), the p50/p99/max latency of one confirmed transfer (send to receipt),
// the longest stretch in which no request of any sender completed (a stall hits every sender
// at once), the server's CPU time per transfer (with the busiest threads) and the p50 latency of
// eth_getBalance and eth_call.
//   node bench/rpc_bench.mjs [--heights 0,100000] [--senders 1,8,16] [--transfers 20000]
//                            [--soak SECONDS] [--reads 300]
// --soak runs K = 8 for that many seconds after the last height and reports every stall above
// 10 ms. The node is started on free loopback ports (build/vantorel-chain, or VANTOREL_BIN).
// Transfers are signed before the clock starts, in worker threads, so the figures are the
// node's; the client itself is kept lean (raw sockets, no JSON parsing of replies it only
// checks), since it shares the machine's cores with the node.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

import { Transaction, Wallet } from 'ethers';

const kChainId = 787878n;
const kGasPrice = 1_000_000_000n;


async function main() {
  const { startNode } = await import('../tests/e2e/node_process.mjs');
  const options = { heights: '0,100000', senders: '1,8,16', transfers: '20000', soak: '0', reads: '300' };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) options[argv[i].replace(/^--/, '')] = argv[i + 1];
  const heights = options.heights.split(',').map(Number);
  const ks = options.senders.split(',').map(Number);
  const perPhase = Number(options.transfers);
  const soakSeconds = Number(options.soak);
  const readCount = Number(options.reads);

  const node = await startNode();
  const maxK = Math.max(...ks, soakSeconds > 0 ? 8 : 0);
  const wallets = Array.from({ length: maxK }, () => Wallet.createRandom());
  const nextNonce = wallets.map(() => 0);
  const pool = wallets.map(() => new SignedPool());

  /// Signs `count` more transfers for each of the first `k` senders, spread over the cores.
  async function sign(k, count) {
    const started = Date.now();
    const jobs = [];
    const threads = Math.max(1, os.cpus().length);
    const chunk = Math.ceil(count / Math.max(1, Math.floor(threads / k) || 1));
    for (let i = 0; i < k; ++i) {
      for (let done = 0; done < count; done += chunk) {
        const n = Math.min(chunk, count - done);
        const from = nextNonce[i];
        nextNonce[i] += n;
        jobs.push({ i, from, promise: runWorker({ key: wallets[i].privateKey, from, count: n, to: wallets[(i + 1) % maxK].address }) });
      }
    }
    // At most `threads` workers at a time.
    const results = [];
    for (let j = 0; j < jobs.length; j += threads) {
      const batch = jobs.slice(j, j + threads);
      const signed = await Promise.all(batch.map((job) => job.promise()));
      batch.forEach((job, n) => results.push({ ...job, signed: signed[n] }));
    }
    results.sort((a, b) => a.i - b.i || a.from - b.from);
    for (const r of results) pool[r.i].add(r.signed);
    return (Date.now() - started) / 1000;
  }

  const rpc = new LeanRpc(node.rpcPort);
  await rpc.connected;
  for (const wallet of wallets) {
    const reply = await postJson(node.rpcPort, '/evm/faucet', { to: wallet.address });
    if (!reply.includes('"success":true')) throw new Error(`faucet: ${reply}`);
  }
  let height = Number(BigInt(JSON.parse(await rpc.call('eth_blockNumber', [])).result));

  console.log(`node pid ${node.child.pid}; ${os.cpus().length} cores; ${perPhase} transfers per phase`);
  const rows = [];
  for (const target of heights) {
    if (target > height) {
      const k = Math.min(8, maxK);
      const need = Math.ceil((target - height) / k);
      const signing = await sign(k, need);
      console.log(`filling to height ${target}: signed ${need * k} transfers in ${signing.toFixed(1)} s`);
      const fill = await runPhase(node, k, need, pool);
      height = Number(BigInt(JSON.parse(await rpc.call('eth_blockNumber', [])).result));
      console.log(`  filled at ${fill.rate.toFixed(0)} transfers/s; height now ${height}`);
    }
    const reads = await readLatencies(rpc, readCount);
    for (const k of ks) {
      const each = Math.ceil(perPhase / k);
      await sign(k, each);
      const result = await runPhase(node, k, each, pool);
      height = Number(BigInt(JSON.parse(await rpc.call('eth_blockNumber', [])).result));
      rows.push({ height: target, k, ...result, ...reads });
      printPhase(target, k, result);
    }
    console.log(`  reads at height ${target}: eth_getBalance p50 ${reads.balance.toFixed(3)} ms, eth_call p50 ${reads.call.toFixed(3)} ms`);
  }

  if (soakSeconds > 0) {
    const k = 8;
    // Enough for twice the best rate seen so far, so the soak is bounded by time, not by the pool.
    const best = Math.max(...rows.map((r) => r.rate), 5000);
    const each = Math.ceil((best * soakSeconds * 1.5) / k);
    console.log(`soak: signing ${each * k} transfers ...`);
    await sign(k, each);
    const result = await runPhase(node, k, each, pool, soakSeconds * 1000);
    printPhase(height, k, result, `soak ${soakSeconds} s`);
    const stalls = result.gaps.filter((g) => g > 10);
    console.log(`  stalls above 10 ms: ${stalls.length}${stalls.length ? ` (${stalls.map((g) => g.toFixed(1)).join(', ')} ms)` : ''}`);
  }

  rpc.close();
  await node.stop();

  console.log('\nheight   K   transfers/s   p50 ms   p99 ms   max ms   stall ms   server CPU µs/transfer');
  for (const r of rows)
    console.log(
      `${String(r.height).padStart(6)} ${String(r.k).padStart(3)} ${r.rate.toFixed(0).padStart(13)} ${r.p50.toFixed(2).padStart(8)} ` +
        `${r.p99.toFixed(2).padStart(8)} ${r.max.toFixed(2).padStart(8)} ${r.maxGap.toFixed(1).padStart(10)} ${r.cpuPerTransfer.toFixed(0).padStart(12)}`,
    );
  const first = rows.filter((r) => r.height === heights[0]);
  const last = rows.filter((r) => r.height === heights[heights.length - 1]);
  if (heights.length > 1)
    for (let i = 0; i < first.length; ++i)
      console.log(`K=${first[i].k}: rate at height ${last[i].height} / height ${first[i].height} = ×${(last[i].rate / first[i].rate).toFixed(2)}`);
}

function runWorker(data) {
  return () =>
    new Promise((resolve, reject) => {
      const worker = new Worker(new URL(import.meta.url), { workerData: data });
      worker.once('message', resolve);
      worker.once('error', reject);
    });
}

function printPhase(height, k, r, label = `height ${height}`) {
  const threads = r.threads.map((t) => `${t.name} ${t.us.toFixed(0)}`).join(', ');
  console.log(
    `${label}, K=${k}: ${r.count} transfers, ${r.rate.toFixed(0)}/s, p50 ${r.p50.toFixed(2)} ms, p99 ${r.p99.toFixed(2)} ms, ` +
      `max ${r.max.toFixed(2)} ms, longest stall ${r.maxGap.toFixed(1)} ms, server CPU ${r.cpuPerTransfer.toFixed(0)} µs/transfer (${threads})`,
  );
}

/// CPU time of each thread of the process, in clock ticks, by thread name and id.
function threadTicks(pid) {
  const out = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const name = stat.slice(stat.indexOf('(') + 1, close);
      const fields = stat.slice(close + 2).split(' ');
      out.set(tid, { name, ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // The thread ended between the listing and the read.
    }
  }
  return out;
}

const kTicksPerSecond = 100;

/// K senders, each sending `each` transfers from its pool (send, then receipt) on its own
/// connection; stops early after `ms` when given.
async function runPhase(node, k, each, pool, ms = Infinity) {
  const conns = await Promise.all(
    Array.from({ length: k }, async () => {
      const c = new LeanRpc(node.rpcPort);
      await c.connected;
      return c;
    }),
  );
  const latencies = [];
  const completions = [];
  const before = threadTicks(node.child.pid);
  const started = performance.now();
  const deadline = started + ms;
  await Promise.all(
    conns.map(async (c, i) => {
      for (let n = 0; n < each && performance.now() < deadline; ++n) {
        const raw = pool[i].take();
        const t0 = performance.now();
        const sent = await c.call('eth_sendRawTransaction', [raw]);
        completions.push(performance.now());
        const hashAt = sent.indexOf('"result":"');
        if (hashAt < 0) throw new Error(`send refused: ${sent}`);
        const hash = sent.slice(hashAt + 10, hashAt + 10 + 66);
        const receipt = await c.call('eth_getTransactionReceipt', [hash]);
        const t1 = performance.now();
        completions.push(t1);
        if (!receipt.includes('"status":"0x1"')) throw new Error(`transfer ${hash} not confirmed: ${receipt}`);
        latencies.push(t1 - t0);
      }
    }),
  );
  const seconds = (performance.now() - started) / 1000;
  const after = threadTicks(node.child.pid);
  for (const c of conns) c.close();
  // Senders that ran out early keep their unsent transfers; drop them so nonces stay in order.
  for (let i = 0; i < k; ++i) pool[i].clear();

  const count = latencies.length;
  latencies.sort((a, b) => a - b);
  completions.sort((a, b) => a - b);
  const gaps = [];
  let prev = started;
  for (const t of completions) {
    gaps.push(t - prev);
    prev = t;
  }
  const byName = new Map();
  let ticks = 0;
  for (const [tid, a] of after) {
    const d = a.ticks - (before.get(tid)?.ticks ?? 0);
    ticks += d;
    byName.set(a.name, (byName.get(a.name) ?? 0) + d);
  }
  const perTransfer = (t) => (t / kTicksPerSecond / count) * 1e6;
  return {
    count,
    rate: count / seconds,
    p50: latencies[Math.floor(count * 0.5)],
    p99: latencies[Math.min(count - 1, Math.floor(count * 0.99))],
    max: latencies[count - 1],
    maxGap: gaps.reduce((a, b) => Math.max(a, b), 0),
    gaps,
    cpuPerTransfer: perTransfer(ticks),
    threads: [...byName]
      .filter(([, t]) => t > 0)
      .sort((a, b) => b[1] - a[1])
      .slice(0, 4)
      .map(([name, t]) => ({ name, us: perTransfer(t) })),
  };
}

async function readLatencies(rpc, count) {
  // Creation code of a call that loops 64 times adding to a counter and returns it.
  const code = '0x600060405b9060030190600190038060045750600052602060 00f3'.replace(/ /g, '');
  const probe = '0x000000000000000000000000000000000000beef';
  const measure = async (method, params) => {
    const times = [];
    for (let i = 0; i < count; ++i) {
      const t0 = performance.now();
      await rpc.call(method, params);
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    return times[Math.floor(times.length / 2)];
  };
  return {
    balance: await measure('eth_getBalance', [probe, 'latest']),
    call: await measure('eth_call', [{ from: probe, data: code }, 'latest']),
  };
}

/// One sender's signed transfers in nonce order. Each signing batch is kept as one string of
/// comma-separated transactions and taken from by a cursor: half a million separate strings in
/// an array made the client's collector and Array.shift (which copies a large array whole) cost
/// more than the node it measures, and showed up as stalls.
class SignedPool {
  constructor() {
    this.batches = [];
    this.pos = 0;
  }

  add(batch) {
    if (batch.length) this.batches.push(batch);
  }

  take() {
    const batch = this.batches[0];
    if (batch === undefined) return undefined;
    let end = batch.indexOf(',', this.pos);
    if (end < 0) end = batch.length;
    const raw = batch.slice(this.pos, end);
    this.pos = end + 1;
    if (this.pos >= batch.length) {
      this.batches.shift();
      this.pos = 0;
    }
    return raw;
  }

  clear() {
    this.batches = [];
    this.pos = 0;
  }
}

/// One keep-alive connection; each call writes one request and resolves with the reply body
/// as text. Replies are framed by Content-Length only.
class LeanRpc {
  constructor(port) {
    this.socket = net.connect(port, '127.0.0.1');
    this.socket.setNoDelay(true);
    this.buffer = Buffer.alloc(0);
    this.pending = null;
    this.id = 0;
    this.connected = new Promise((resolve, reject) => {
      this.socket.once('connect', resolve);
      this.socket.once('error', reject);
    });
    this.socket.on('data', (d) => {
      this.buffer = this.buffer.length ? Buffer.concat([this.buffer, d]) : d;
      this.drain();
    });
    this.socket.on('error', (e) => this.pending?.reject(e));
    this.socket.on('close', () => this.pending?.reject(new Error('connection closed')));
  }

  drain() {
    if (!this.pending) return;
    const end = this.buffer.indexOf('\r\n\r\n');
    if (end < 0) return;
    const head = this.buffer.toString('latin1', 0, end);
    const at = head.search(/content-length:/i);
    const length = at < 0 ? 0 : parseInt(head.slice(at + 15), 10);
    if (this.buffer.length < end + 4 + length) return;
    const body = this.buffer.toString('utf8', end + 4, end + 4 + length);
    this.buffer = this.buffer.subarray(end + 4 + length);
    const { resolve } = this.pending;
    this.pending = null;
    resolve(body);
  }

  call(method, params) {
    const body = `{"jsonrpc":"2.0","id":${++this.id},"method":"${method}","params":${JSON.stringify(params)}}`;
    return new Promise((resolve, reject) => {
      this.pending = { resolve, reject };
      this.socket.write(`POST / HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
    });
  }

  close() {
    this.socket.destroy();
  }
}

async function postJson(port, target, body) {
  const text = JSON.stringify(body);
  const socket = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  socket.write(`POST ${target} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\nContent-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`);
  const chunks = [];
  for await (const chunk of socket) chunks.push(chunk);
  const reply = Buffer.concat(chunks).toString('utf8');
  return reply.slice(reply.indexOf('\r\n\r\n') + 4);
}

if (!isMainThread) {
  // Signing worker: one batch of transfers from one key.
  const { key, from, count, to } = workerData;
  const wallet = new Wallet(key);
  const out = [];
  for (let nonce = from; nonce < from + count; ++nonce) {
    const tx = Transaction.from({ type: 0, chainId: kChainId, nonce, gasPrice: kGasPrice, gasLimit: 21000n, to, value: 1n });
    tx.signature = wallet.signingKey.sign(tx.unsignedHash);
    out.push(tx.serialized);
  }
  parentPort.postMessage(out.join(','));
} else {
  await main();
}
