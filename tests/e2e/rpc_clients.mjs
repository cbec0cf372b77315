// What the JSON-RPC end-to-end tests share: a provider the way a developer makes one for this
// node, and the test token compiled from source with the solc npm package.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { JsonRpcProvider } from 'ethers';
import solc from 'solc';
import { WebSocket } from 'ws';

const here = path.dirname(fileURLToPath(import.meta.url));

/// The node takes one request per body, so batching is off. ethers also reuses the answer to
/// an identical request for 250 ms, which suits chains whose blocks take seconds; here every
/// transaction is final at once, so a second transaction within 250 ms would get the first
/// one's nonce ("bad nonce") and tx.wait() would see a stale block number and poll for 4 s.
/// The ethers maintainers' advice for such nodes is to turn that cache off (ethers.js #4549).
export function providerFor(node) {
  return new JsonRpcProvider(node.url, undefined, { batchMaxCount: 1, cacheTimeout: -1 });
}

/// ABI and creation bytecode of the ERC-20 the contracts page deploys (web/contracts/Token.sol),
/// compiled here from its source.
export function compileTestToken() {
  const file = 'Token.sol';
  const input = {
    language: 'Solidity',
    sources: { [file]: { content: fs.readFileSync(path.join(here, '..', '..', 'web', 'contracts', file), 'utf8') } },
    settings: {
      optimizer: { enabled: true, runs: 200 },
      outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object'] } },
    },
  };
  const output = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (output.errors ?? []).filter((e) => e.severity === 'error');
  if (errors.length > 0) throw new Error(errors.map((e) => e.formattedMessage).join('\n'));
  const contract = output.contracts[file].Token;
  return { abi: contract.abi, bytecode: '0x' + contract.evm.bytecode.object };
}

/// POST with a JSON body; returns the parsed reply.
export async function postJson(node, target, body) {
  const reply = await fetch(node.url + target, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (reply.status !== 200) throw new Error(`${target}: status ${reply.status}`);
  return reply.json();
}

/// Resolves once `check()` is true; fails after `ms` milliseconds naming `what`.
export async function waitUntil(check, ms, what) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/// The node's JSON-RPC WebSocket address (the HTTP port, path "/").
export function wsUrlOf(node) {
  return `ws://127.0.0.1:${node.rpcPort}/`;
}

/// A raw JSON-RPC WebSocket connection: every message received, parsed, in arrival order;
/// call() sends one request and resolves with its reply.
export async function openJsonRpcSocket(node, options = {}) {
  const socket = new WebSocket(wsUrlOf(node), options);
  const client = {
    socket,
    messages: [],
    closed: null,
    nextId: 1,
    send(body) {
      socket.send(typeof body === 'string' ? body : JSON.stringify(body));
    },
    async call(method, params = []) {
      const id = client.nextId++;
      client.send({ jsonrpc: '2.0', id, method, params });
      let reply;
      await waitUntil(() => (reply = client.messages.find((m) => m.id === id)) !== undefined, 10000, `the reply to ${method}`);
      if (reply.error) throw new Error(`${method}: ${reply.error.message}`);
      return reply.result;
    },
    /// The results of the notifications of one subscription.
    notifications(subscription) {
      return client.messages.filter((m) => m.method === 'eth_subscription' && m.params.subscription === subscription).map((m) => m.params.result);
    },
    close() {
      socket.terminate();
    },
  };
  socket.on('message', (data) => client.messages.push(JSON.parse(String(data))));
  socket.on('close', (code, reason) => (client.closed = { code, reason: String(reason) }));
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  return client;
}

/// Does `act()` until `seen()` turns true (each time waiting up to a second for it): a watcher
/// that subscribes in the background is known to be live once it saw something.
export async function actUntilSeen(act, seen, what, attempts = 20) {
  for (let i = 0; i < attempts; ++i) {
    await act();
    const end = Date.now() + 1000;
    while (Date.now() < end) {
      if (seen()) return;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
  throw new Error(`never saw ${what}`);
}
