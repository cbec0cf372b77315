// What the JSON-RPC end-to-end tests share: a provider the way a developer makes one for this
// node, and the test token compiled from source with the solc npm package.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { JsonRpcProvider } from 'ethers';
import solc from 'solc';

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
