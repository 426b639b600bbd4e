// A local HTML file (a control-surface plug-in's page) and a sandboxed frame, in real
// Chromium against the demo. Both send "Origin: null", which any web page can make its
// own with a sandboxed frame: so neither reads the feed nor steers the dashboard without a
// token of its own.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium, startTessarine } from './support.mjs';

let server;
let browser;
let dir;

before(async () => {
  server = await startTessarine();
  browser = await launchChromium();
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tess-local-page-'));
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// What a page's script gets for each request: status and parsed body.
const PROBE = `
async function probe(base, posts) {
  const out = {};
  for (const p of ['/api/v1/state', '/status', '/meters']) {
    const r = await fetch(base + p);
    out[p] = { status: r.status, body: r.ok ? await r.json() : null };
    const t = await fetch(base + p + '?k=' + TOKEN);
    out[p + ' with token'] = { status: t.status, body: t.ok ? await t.json() : null };
  }
  for (const p of posts) {
    const r = await fetch(base + p, { method: 'POST' });
    const text = await r.text();
    out['POST ' + p] = { status: r.status, body: text ? JSON.parse(text) : null };
  }
  return out;
}`;

const POSTS = ['/ui/command?action=reload&card=', '/identify?key=10.10.21.10%3A1', '/linecheck/start'];

function checkReads(got) {
  for (const p of ['/api/v1/state', '/status', '/meters']) assert.equal(got[p].status, 403, p);
  const state = got['/api/v1/state with token'];
  assert.equal(state.status, 200);
  assert.equal(state.body.api, 1);
  assert.ok(state.body.cards.length > 0, 'the demo has cards');
  const status = got['/status with token'];
  assert.equal(status.status, 200);
  assert.equal(status.body.host, false);
  for (const key of ['pair_pending', 'paired_apps', 'rf_net']) assert.ok(!(key in status.body), key);
  assert.deepEqual(status.body.location, {});
  assert.equal(got['/meters with token'].status, 200);
  assert.ok(Object.keys(got['/meters with token'].body).length > 0, 'online demo channels have meters');
}

function checkRefused(got) {
  for (const p of POSTS) {
    assert.equal(got['POST ' + p].status, 403, p);
    assert.deepEqual(got['POST ' + p].body, { ok: 0, error: 'Pair with the QR code to make changes' });
  }
}

async function openFile(html) {
  const file = path.join(dir, `page-${Date.now()}-${Math.random().toString(16).slice(2)}.html`);
  fs.writeFileSync(file, html);
  const page = await (await browser.newContext()).newPage();
  await page.goto('file://' + file);
  return page;
}

test('a file:// page reads the feed only with a token and cannot post without one', async () => {
  const base = `http://127.0.0.1:${server.port}`;
  const page = await openFile(`<!doctype html><script>const TOKEN = ${JSON.stringify(server.token)};${PROBE}
    window.result = probe(${JSON.stringify(base)}, ${JSON.stringify(POSTS)});</script>`);
  const got = await page.evaluate(() => window.result);
  checkReads(got);
  checkRefused(got);
});

test('a sandboxed frame (Origin null) reads nothing without a token and cannot steer the dashboard', async () => {
  const base = `http://127.0.0.1:${server.port}`;
  const inner = `<script>const TOKEN = ${JSON.stringify(server.token)};${PROBE}
    probe(${JSON.stringify(base)}, ${JSON.stringify(POSTS)}).then((r) => parent.postMessage(r, '*'),
                                                    (e) => parent.postMessage({ error: String(e) }, '*'));</script>`;
  const page = await openFile(`<!doctype html><script>
    window.result = new Promise((resolve) => window.addEventListener('message', (e) => resolve(e.data)));
    </script><iframe sandbox="allow-scripts" srcdoc="${inner.replace(/&/g, '&amp;').replace(/"/g, '&quot;')}"></iframe>`);
  const got = await page.evaluate(() => window.result);
  assert.ok(!got.error, got.error);
  checkReads(got);
  checkRefused(got);
});
