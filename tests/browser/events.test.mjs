// Two dashboards on the host listen on /events in real Chromium; one /ui/command reaches
// each of them once. A LAN caller gets no stream, token or not.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchChromium, request, startTessarine } from './support.mjs';

let server;
let browser;

before(async () => {
  server = await startTessarine();
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

async function listeningPage() {
  const page = await (await browser.newContext()).newPage();
  await page.goto(`http://127.0.0.1:${server.port}/favicon.svg`);
  await page.evaluate(() => new Promise((resolve, reject) => {
    window.received = [];
    const es = new EventSource('/events');
    es.onopen = () => resolve();
    es.onerror = () => reject(new Error('event stream failed'));
    es.onmessage = (e) => window.received.push(e.data);
  }));
  return page;
}

test('one command reaches both dashboards once', async () => {
  const pages = [await listeningPage(), await listeningPage()];
  const r = await request(server.port, 'POST', '/ui/command?action=focus&card=10.0.0.7%3A2');
  assert.equal(r.status, 200);
  assert.deepEqual(JSON.parse(r.body), { ok: 1, delivered: 2 });
  for (const page of pages) {
    await page.waitForFunction(() => window.received.length > 0);
    await page.waitForTimeout(200);  // a second copy would have arrived by now
    const got = await page.evaluate(() => window.received);
    assert.deepEqual(got, ['{"action": "focus", "card": "10.0.0.7:2"}']);
  }
});

test('a LAN caller is refused the stream even with the pairing token', async () => {
  for (const k of ['', server.token]) {
    const r = await request(server.port, 'GET', `/events?k=${k}`, { from: '127.0.0.2' });
    assert.equal(r.status, 403);
    assert.equal(r.body, '');
  }
  const phone = await request(server.port, 'POST', `/ui/command?action=a&card=b&k=${server.token}`,
                              { from: '127.0.0.2' });
  assert.equal(phone.status, 200);
});
