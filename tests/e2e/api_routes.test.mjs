// The HTTP interface of a real node: routes, the fallback, body handling and limits, and
// concurrent connections.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { RawClient, binary, kFallback, request, startNode } from './node_process.mjs';

let node;
before(async () => {
  node = await startNode();
});
after(async () => {
  await node?.stop();
});

const get = (target, options) => request(node.rpcPort, 'GET', target, options);
const post = (target, body, options) => request(node.rpcPort, 'POST', target, { body, ...options });

describe('routes that need no chain', () => {
  test('GET / redirects to the wallet with an empty body', async () => {
    const reply = await get('/');
    assert.equal(reply.status, 302);
    assert.equal(reply.headers.location, '/wallet');
    assert.equal(reply.headers['content-length'], '0');
  });

  test('pages and scripts carry their content types', async () => {
    for (const page of ['/wallet', '/explorer', '/contracts', '/run-a-node', '/light-client']) {
      const reply = await get(page);
      assert.equal(reply.status, 200, page);
      assert.equal(reply.headers['content-type'], 'text/html; charset=utf-8', page);
      assert.match(reply.text, /^<!doctype html>/, page);
    }
    for (const script of ['/nacl.min.js', '/ethers.umd.min.js']) {
      const reply = await get(script);
      assert.equal(reply.status, 200, script);
      assert.equal(reply.headers['content-type'], 'application/javascript', script);
    }
  });

  test('the download is the running executable, byte for byte', async () => {
    // Tens of megabytes, slow to serve from an instrumented build (scripts/tsan).
    const reply = await get('/download/vantorel-chain-linux-x86_64', { ms: 60_000 });
    assert.equal(reply.status, 200);
    assert.equal(reply.headers['content-type'], 'application/octet-stream');
    assert.equal(reply.headers['content-disposition'], 'attachment; filename="vantorel-chain"');
    assert.ok(reply.body.equals(fs.readFileSync(binary)));
  });

  test('GET /peers counts no connections on a lone node', async () => {
    const reply = await get('/peers');
    assert.equal(reply.status, 200);
    assert.equal(reply.headers['content-type'], 'application/json');
    assert.equal(reply.text, '0');
  });

  test('POST / is the JSON-RPC endpoint', async () => {
    const bad = await request(node.rpcPort, 'POST', '/', { body: '{}' });
    assert.equal(bad.status, 200);
    assert.equal(bad.headers['content-type'], 'application/json');
    assert.equal(
      bad.text,
      '{"error":{"code":-32600,"message":"bad JSON-RPC request: missing field `method` at line 1 column 2"},' +
        '"id":null,"jsonrpc":"2.0"}',
    );
    const chainId = await request(node.rpcPort, 'POST', '/', { body: '{"id":7,"method":"eth_chainId"}' });
    assert.equal(chainId.text, '{"id":7,"jsonrpc":"2.0","result":"0xc05a6"}');
  });
});

describe('the fallback reply', () => {
  test('is 195 bytes of JSON for every unrouted request', async () => {
    assert.equal(Buffer.byteLength(kFallback), 195);
    for (const [method, target] of [
      ['GET', '/chain?x=1'],
      ['GET', '/chain/'],
      ['GET', '/nothing'],
      ['POST', '/mine'],
      ['POST', '/tx'],
      ['POST', '/chain'],
      ['PUT', '/transfer'],
      ['DELETE', '/peers'],
      ['OPTIONS', '/'],
    ]) {
      const reply = await request(node.rpcPort, method, target);
      assert.equal(reply.status, 200, `${method} ${target}`);
      assert.equal(reply.headers['content-type'], 'application/json', `${method} ${target}`);
      assert.equal(reply.text, kFallback, `${method} ${target}`);
    }
  });

  test('HEAD /chain gets the fallback headers and no body, and the connection stays usable', async () => {
    const client = new RawClient(node.rpcPort);
    await client.connected;
    await client.write('HEAD /chain HTTP/1.1\r\nHost: x\r\n\r\nGET /peers HTTP/1.1\r\nHost: x\r\n\r\n');
    const head = await client.response({ head: true });
    assert.equal(head.status, 200);
    assert.equal(head.headers['content-type'], 'application/json');
    assert.equal(head.headers['content-length'], '195');
    const peers = await client.response();
    assert.equal(peers.text, '0');
    client.close();
  });
});

describe('long replies', () => {
  test('/chain, /light/headers and /state stream to HTTP/1.1 clients and carry a length for HTTP/1.0', async () => {
    // Enough blocks for the chain text to span several pieces.
    for (let i = 0; i < 300; ++i) await post('/transfer', JSON.stringify({ from: 'a', to: 'b', amount: 1 }));
    for (const target of ['/chain', '/light/headers', '/light/headers?from=250', '/state']) {
      const streamed = await get(target);
      assert.equal(streamed.headers['transfer-encoding'], 'chunked', target);
      assert.equal(streamed.headers['content-length'], undefined, target);

      const client = new RawClient(node.rpcPort);
      await client.connected;
      await client.write(`GET ${target} HTTP/1.0\r\n\r\n`);
      const whole = await client.response();
      client.close();
      assert.equal(whole.headers['transfer-encoding'], undefined, target);
      assert.equal(Number(whole.headers['content-length']), whole.body.length, target);
      // The same bytes either way.
      assert.equal(whole.text, streamed.text, target);
      assert.equal(streamed.headers['content-type'], 'application/json');
    }
    const chain = await get('/chain');
    assert.ok(JSON.parse(chain.text).length > 300);
    assert.ok(chain.body.length > 65536, 'the chain text spans more than one piece');
  });
});

describe('request bodies and limits', () => {
  test('Expect: 100-continue is answered before the body is sent', async () => {
    const client = new RawClient(node.rpcPort);
    await client.connected;
    const body = '{"from":"a","to":"b","amount":5}';
    await client.write(
      `POST /mine HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: ${body.length}\r\n\r\n`,
    );
    const interim = await client.response();
    assert.equal(interim.status, 100);
    await client.write(body);
    const reply = await client.response();
    assert.equal(reply.text, kFallback);
    client.close();
  });

  test('a body above 16 MiB is refused with 413, announced or chunked', async () => {
    const announced = new RawClient(node.rpcPort);
    await announced.connected;
    await announced.write(`POST /transfer HTTP/1.1\r\nHost: x\r\nContent-Length: ${16 * 1024 * 1024 + 1}\r\n\r\n`);
    const refused = await announced.response();
    assert.equal(refused.status, 413);
    assert.equal(refused.headers['content-type'], 'application/json');
    assert.deepEqual(JSON.parse(refused.text), { error: 'request body too large (limit 16777216 bytes)' });
    announced.close();

    const chunked = new RawClient(node.rpcPort);
    await chunked.connected;
    await chunked.write('POST /transfer HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n');
    const chunk = Buffer.alloc(1024 * 1024, 'a');
    for (let i = 0; i < 17 && !chunked.closed; ++i) {
      await chunked.write(Buffer.concat([Buffer.from('100000\r\n'), chunk, Buffer.from('\r\n')]));
    }
    const refusedChunked = await chunked.response();
    assert.equal(refusedChunked.status, 413);
    chunked.close();

    // A large body below the limit is read and routed as usual.
    const large = await post('/mine', 'x'.repeat(1024 * 1024));
    assert.equal(large.text, kFallback);
  });

  test('a 100 KB target is routed like any other; a 2 MB one is refused with 431', async () => {
    const long = await get('/chain' + 'x'.repeat(100 * 1024));
    assert.equal(long.status, 200);
    assert.equal(long.text, kFallback);

    const huge = await get('/chain' + 'x'.repeat(2 * 1024 * 1024));
    assert.equal(huge.status, 431);
    assert.match(JSON.parse(huge.text).error, /^request header too large/);

    const manyHeaders = {};
    for (let i = 0; i < 20000; ++i) manyHeaders[`X-Filler-${i}`] = 'y'.repeat(60);
    const heavy = await get('/peers', { headers: manyHeaders });
    assert.equal(heavy.status, 431);

    assert.equal((await get('/peers')).text, '0');
  });

  test('a proof target with bytes that are not UTF-8 still gets a JSON reply', async () => {
    const client = new RawClient(node.rpcPort);
    await client.connected;
    const target = Buffer.concat([Buffer.from('/light/proof/koru/k'), Buffer.from([0xff, 0xfe])]);
    await client.write(Buffer.concat([Buffer.from('GET '), target, Buffer.from(' HTTP/1.1\r\nHost: x\r\n\r\n')]));
    const reply = await client.response();
    client.close();
    assert.equal(reply.status, 200);
    const text = new TextDecoder('utf-8', { fatal: true }).decode(reply.body);
    assert.deepEqual(JSON.parse(text), { found: false, pubkey: 'k\ufffd\ufffd' });
  });

  test('malformed HTTP gets a 400 JSON error and the node carries on', async () => {
    const client = new RawClient(node.rpcPort);
    await client.connected;
    await client.write('this is not http\r\n\r\n');
    const reply = await client.response();
    assert.equal(reply.status, 400);
    assert.match(JSON.parse(reply.text).error, /^bad request: /);
    client.close();
    assert.equal((await get('/peers')).text, '0');
  });
});

describe('connections', () => {
  test('keep-alive serves several requests, pipelined ones in order', async () => {
    const client = new RawClient(node.rpcPort);
    await client.connected;
    for (let i = 0; i < 3; ++i) {
      await client.write('GET /peers HTTP/1.1\r\nHost: x\r\n\r\n');
      assert.equal((await client.response()).text, '0');
    }
    await client.write('GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /peers HTTP/1.1\r\nHost: x\r\n\r\n');
    assert.equal((await client.response()).status, 302);
    assert.equal((await client.response()).text, '0');
    assert.equal(client.closed, false);
    client.close();
  });

  test('HTTP/1.0 and Connection: close end the connection after the reply', async () => {
    for (const head of ['GET /peers HTTP/1.0\r\n\r\n', 'GET /peers HTTP/1.1\r\nConnection: close\r\n\r\n']) {
      const client = new RawClient(node.rpcPort);
      await client.connected;
      await client.write(head);
      assert.equal((await client.response()).text, '0');
      await client.closedByServer();
    }
  });

  test('slow and idle clients do not hold up a fast one', async () => {
    const slow = [];
    for (let i = 0; i < 8; ++i) {
      const client = new RawClient(node.rpcPort);
      await client.connected;
      // Half a request each, then silence.
      await client.write('POST /mine HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234');
      slow.push(client);
    }
    const idle = new RawClient(node.rpcPort);
    await idle.connected;

    const started = Date.now();
    const fast = await get('/peers');
    assert.equal(fast.text, '0');
    assert.ok(Date.now() - started < 2000, `fast request took ${Date.now() - started} ms`);

    // The slow ones are still served once they finish.
    for (const client of slow) await client.write('56789');
    for (const client of slow) {
      assert.equal((await client.response()).text, kFallback);
      client.close();
    }
    idle.close();
  });
});
