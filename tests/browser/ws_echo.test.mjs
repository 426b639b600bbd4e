// WebSocket framing against a real client: the echo server answers the upgrade with our
// 101 answer and sends every frame back.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import net from 'node:net';
import { after, before, test } from 'node:test';
import WebSocket from 'ws';

let echo;
let port;

before(async () => {
  const binary = process.env.TESS_WS_ECHO;
  if (!binary) throw new Error('TESS_WS_ECHO is not set');
  echo = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  port = await new Promise((resolve, reject) => {
    echo.stdout.once('data', (c) => resolve(Number(String(c).trim())));
    echo.once('exit', () => reject(new Error('echo server exited')));
  });
});

after(async () => {
  echo.stdin.end();
  await new Promise((r) => (echo.exitCode !== null ? r() : echo.once('exit', r)));
});

function open() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/echo`, { perMessageDeflate: false });
    let upgrade;
    ws.once('upgrade', (res) => { upgrade = res; });
    ws.once('open', () => resolve({ ws, upgrade }));
    ws.once('error', reject);
  });
}

function roundTrip(ws, data, binary) {
  return new Promise((resolve) => {
    ws.once('message', (msg, isBinary) => resolve({ msg, isBinary }));
    ws.send(data, { binary });
  });
}

test('the upgrade answer carries exactly the three headers', async () => {
  const { ws, upgrade } = await open();
  assert.equal(upgrade.statusCode, 101);
  const names = [];
  for (let i = 0; i < upgrade.rawHeaders.length; i += 2) names.push(upgrade.rawHeaders[i]);
  assert.deepEqual(names, ['Upgrade', 'Connection', 'Sec-WebSocket-Accept']);
  ws.close();
});

test('masked frames of every length form come back intact', async () => {
  const { ws } = await open();
  const text = await roundTrip(ws, '{"listen": "10.0.0.7:2"}', false);
  assert.equal(text.isBinary, false);
  assert.equal(text.msg.toString(), '{"listen": "10.0.0.7:2"}');
  for (const size of [0, 125, 126, 300, 65535, 65536, 70000, 1048576]) {
    const data = crypto.randomBytes(size);
    const back = await roundTrip(ws, data, true);
    assert.equal(back.isBinary, true);
    assert.ok(Buffer.compare(back.msg, data) === 0, `payload of ${size} bytes`);
  }
  ws.close();
});

test('a header announcing more than 1 MiB ends the stream before any payload', async () => {
  const sock = net.connect(port, '127.0.0.1');
  await new Promise((r) => sock.once('connect', r));
  const key = crypto.randomBytes(16).toString('base64');
  sock.write(`GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
             `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
  let seen = '';
  await new Promise((resolve) => {
    sock.on('data', (c) => {
      seen += c.toString('latin1');
      if (seen.includes('\r\n\r\n')) resolve();
    });
  });
  const expected = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  assert.ok(seen.startsWith('HTTP/1.1 101 Switching Protocols\r\n'));
  assert.ok(seen.includes(`Sec-WebSocket-Accept: ${expected}\r\n`));
  const header = Buffer.alloc(14);
  header[0] = 0x82;
  header[1] = 0x80 | 127;
  header.writeBigUInt64BE(BigInt(2 * 1048576), 2);
  crypto.randomBytes(4).copy(header, 10);
  const closed = new Promise((resolve) => sock.once('close', () => resolve(true)));
  sock.write(header);  // and never the payload
  let timer;
  const result = await Promise.race([closed, new Promise((r) => { timer = setTimeout(() => r(false), 3000); })]);
  clearTimeout(timer);
  sock.destroy();
  assert.equal(result, true, 'the server closed the connection without waiting for the payload');
});
