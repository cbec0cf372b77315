// Helpers for tests that run several real nodes joined over the peer protocol on loopback.

import { SocketClient, request, startNode, waitFor } from './node_process.mjs';

/// Starts a node that dials `peers` (nodes started earlier) and waits until its peer listener
/// is up. `args` and `env` are passed on.
export async function startPeer({ peers = [], args = [], env = {} } = {}) {
  const peerArgs = peers.length ? ['--peers', peers.map((p) => `127.0.0.1:${p.p2pPort}`).join(',')] : [];
  const node = await startNode({ args: [...peerArgs, ...args], env });
  await waitFor(() => node.stdout.includes('[net] listening on 0.0.0.0:'), 5000, 'the peer listener');
  return node;
}

/// Waits until the node's output matches `pattern` (a string or a RegExp) and returns the match.
export async function waitForLog(node, pattern, ms = 5000) {
  let match = null;
  const find = () => {
    if (typeof pattern === 'string') return node.stdout.includes(pattern) ? [pattern] : null;
    return pattern.exec(node.stdout);
  };
  await waitFor(() => (match = find()) !== null, ms, `${pattern} in the log of node :${node.rpcPort}`);
  return match;
}

export async function chainOf(node) {
  const reply = await request(node.rpcPort, 'GET', '/chain');
  return JSON.parse(reply.text);
}

/// Posts a native transfer and returns the parsed reply.
export async function transfer(node, amount, from = 'alice', to = 'bob') {
  const body = JSON.stringify({ from, to, amount });
  const reply = await request(node.rpcPort, 'POST', '/transfer', { body });
  return JSON.parse(reply.text);
}

/// Polls until every node's chain has the same tip hash and `length` blocks (when given).
export async function waitForSameTip(nodes, { length, ms = 10000 } = {}) {
  const deadline = Date.now() + ms;
  let tips = [];
  for (;;) {
    const chains = await Promise.all(nodes.map(chainOf));
    tips = chains.map((c) => `${c.length}:${c.at(-1).hash}`);
    if (tips.every((t) => t === tips[0]) && (length === undefined || chains[0].length === length)) return chains[0];
    if (Date.now() > deadline) throw new Error(`nodes did not agree within ${ms} ms: ${tips.join(' ')}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/// A raw peer-protocol client: write bytes, read lines, see when the node hangs up.
export class PeerClient extends SocketClient {
  /// The next line without its line feed.
  async line(ms = 5000) {
    return this.until(
      () => {
        const buffer = this.joined();
        const end = buffer.indexOf(0x0a);
        if (end < 0) return undefined;
        this.chunks = [buffer.subarray(end + 1)];
        this.received = buffer.length - end - 1;
        return buffer.subarray(0, end).toString('utf8');
      },
      ms,
      'a line',
    );
  }

  async closedByNode(ms = 5000) {
    return this.until(() => (this.closed ? true : undefined), ms, 'the node to hang up');
  }
}
