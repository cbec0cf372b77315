// Starts the real vantorel-chain executable on free loopback ports and talks raw HTTP to it.
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

/// The executable under test: VANTOREL_BIN (set by ctest) or the release build.
export const binary = process.env.VANTOREL_BIN ?? path.join(here, '..', '..', 'build', 'vantorel-chain');

/// A TCP port that was free on 127.0.0.1 a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/// Polls `check` every 10 ms until it returns true; fails after `ms` with `what` in the message.
export async function waitFor(check, ms, what) {
  const deadline = Date.now() + ms;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

/// Starts a node. `env` entries are added to the environment (KORU_TREASURY_PRIVATE_KEY is
/// removed first unless given); `rpcPort` may be forced. Waits for the "[api] RPC listening"
/// line unless `waitForRpc` is false, up to `startMs` (a long chain takes a while to load).
/// Call stop() when done.
export async function startNode({ env = {}, args = [], rpcPort, waitForRpc = true, startMs = 10000 } = {}) {
  rpcPort ??= await freePort();
  const p2pPort = await freePort();
  const childEnv = { ...process.env };
  delete childEnv.KORU_TREASURY_PRIVATE_KEY;
  Object.assign(childEnv, env);
  const child = spawn(binary, ['--rpc-port', String(rpcPort), '--p2p-port', String(p2pPort), ...args], {
    env: childEnv,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const node = {
    child,
    rpcPort,
    p2pPort,
    stdout: '',
    stderr: '',
    exited: false,
    url: `http://127.0.0.1:${rpcPort}`,
    async stop() {
      if (node.exited) return;
      const gone = new Promise((r) => child.once('exit', r));
      process.kill(child.pid, 'SIGKILL');
      await gone;
    },
  };
  child.stdout.setEncoding('utf8').on('data', (d) => (node.stdout += d));
  child.stderr.setEncoding('utf8').on('data', (d) => (node.stderr += d));
  child.once('exit', () => (node.exited = true));
  if (waitForRpc) {
    try {
      await waitFor(
        () => node.exited || node.stdout.includes('[api] RPC listening on 0.0.0.0:'),
        startMs,
        'the RPC listening line',
      );
      if (node.exited) throw new Error(`node exited early: ${node.stderr}`);
    } catch (e) {
      await node.stop();
      throw e;
    }
  }
  return node;
}

/// A raw loopback TCP connection: received bytes as a list of chunks (joined only when a
/// reader needs them: a joined buffer per chunk would make large bodies quadratic), a wait on
/// any condition over them, and whether the other side has closed.
export class SocketClient {
  constructor(port) {
    this.chunks = [];
    this.received = 0;
    this.closed = false;
    this.waiters = [];
    this.socket = net.connect(port, '127.0.0.1');
    this.socket.setNoDelay(true);
    this.socket.on('data', (d) => {
      this.chunks.push(d);
      this.received += d.length;
      this.wake();
    });
    this.socket.on('close', () => {
      this.closed = true;
      this.wake();
    });
    this.socket.on('error', () => {});
    this.connected = new Promise((resolve, reject) => {
      this.socket.once('connect', resolve);
      this.socket.once('error', reject);
    });
  }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  /// Resolves with the first value of `check()` other than undefined, re-checking whenever
  /// bytes arrive; fails when the connection closes first or `ms` pass.
  async until(check, ms, what) {
    const deadline = Date.now() + ms;
    for (;;) {
      const result = check();
      if (result !== undefined) return result;
      if (this.closed) throw new Error(`connection closed while waiting for ${what}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }

  /// All bytes received and not yet consumed, as one buffer.
  joined() {
    if (this.chunks.length !== 1) this.chunks = [Buffer.concat(this.chunks)];
    return this.chunks[0];
  }

  write(data) {
    return new Promise((resolve) => this.socket.write(data, resolve));
  }

  close() {
    this.socket.destroy();
  }
}

/// One raw HTTP/1.1 connection: write any bytes, read responses one at a time (interim 1xx
/// responses included), see when the server closes.
export class RawClient extends SocketClient {
  /// The next response: { status, headers (lower-case names), body (Buffer) }. With
  /// `head` the response has no body whatever its Content-Length says.
  async response({ head = false, ms = 5000 } = {}) {
    let parsed;
    return this.until(
      () => {
        if (!parsed) {
          const buffer = this.joined();
          const end = buffer.indexOf('\r\n\r\n');
          if (end < 0) return undefined;
          const lines = buffer.subarray(0, end).toString('latin1').split('\r\n');
          const status = Number(lines[0].split(' ')[1]);
          const headers = {};
          for (const line of lines.slice(1)) {
            const colon = line.indexOf(':');
            headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
          }
          const noBody = status < 200 || head;
          const chunked = !noBody && headers['transfer-encoding'] === 'chunked';
          const length = noBody || chunked ? 0 : Number(headers['content-length'] ?? 0);
          parsed = { status, headers, firstLine: lines[0], chunked, length, pieces: [] };
          this.consume(end + 4);
        }
        let body;
        if (parsed.chunked) {
          if (!this.takeChunks(parsed.pieces)) return undefined;
          body = Buffer.concat(parsed.pieces);
        } else {
          if (this.received < parsed.length) return undefined;
          body = this.joined().subarray(0, parsed.length);
          this.consume(parsed.length);
        }
        const { status, headers, firstLine } = parsed;
        return { status, headers, body, text: body.toString('utf8'), firstLine };
      },
      ms,
      'a response',
    );
  }

  /// Drops the first `count` received bytes.
  consume(count) {
    const rest = this.joined().subarray(count);
    this.chunks = [rest];
    this.received = rest.length;
  }

  /// Moves the complete chunks of a chunked body received so far into `pieces`, consuming them;
  /// true once the last chunk has arrived. Only the unfinished chunk is kept as bytes, so a long
  /// body costs no more than its own size to read.
  takeChunks(pieces) {
    for (;;) {
      const buffer = this.joined();
      const lineEnd = buffer.indexOf('\r\n');
      if (lineEnd < 0) return false;
      const size = parseInt(buffer.subarray(0, lineEnd).toString('latin1'), 16);
      const dataStart = lineEnd + 2;
      if (buffer.length < dataStart + size + 2) return false;
      if (size > 0) pieces.push(buffer.subarray(dataStart, dataStart + size));
      this.consume(dataStart + size + 2);
      if (size === 0) return true;
    }
  }

  /// Resolves once the server has closed the connection.
  async closedByServer(ms = 5000) {
    return this.until(() => (this.closed ? true : undefined), ms, 'the server to close');
  }
}

/// Sends one request on a fresh connection and returns the response.
export async function request(port, method, target, { body = '', headers = {}, head, ms } = {}) {
  const client = new RawClient(port);
  await client.connected;
  const lines = [`${method} ${target} HTTP/1.1`, 'Host: 127.0.0.1'];
  for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
  const bytes = Buffer.from(body);
  if (bytes.length > 0 || method === 'POST') lines.push(`Content-Length: ${bytes.length}`);
  await client.write(Buffer.concat([Buffer.from(lines.join('\r\n') + '\r\n\r\n'), bytes]));
  try {
    return await client.response({ head: head ?? method === 'HEAD', ms });
  } finally {
    client.close();
  }
}

/// The 195-byte reply to every unrouted request.
export const kFallback =
  '{"error":"unknown route -- see GET /wallet, GET /chain, GET /state, GET /peers, POST /transfer, ' +
  'POST /amm/*, POST /perps/*, POST /kor/* (every POST finalizes immediately, no separate mine step)"}';
