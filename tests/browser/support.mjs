// Shared helpers: the real binary on a free port with its own data folder, plain HTTP
// from a chosen loopback source address, and headless Chromium from PATH.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { freePort } from './harness.mjs';

export { freePort };

export function request(port, method, target, { from = '127.0.0.1', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, localAddress: from, headers,
                               agent: false }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

export async function startTessarine() {
  const binary = process.env.TESS_BINARY;
  if (!binary) throw new Error('TESS_BINARY is not set');
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tess-browser-'));
  let port, child, output;
  // A free port can be taken by a parallel test before the program binds it: try another.
  for (let attempt = 0; ; attempt++) {
    port = await freePort();
    child = spawn(binary, ['--demo'], {
      env: { ...process.env, TESSARINE_DATA_DIR: dataDir, PALISADE_PORT: String(port) },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    output = '';
    child.stdout.on('data', (c) => { output += c; });
    child.stderr.on('data', (c) => { output += c; });
    let up = false;
    for (let i = 0; i < 100 && !up; i++) {
      if (child.exitCode !== null) break;
      try {
        up = (await request(port, 'GET', '/hello')).status === 200;
      } catch { /* not listening yet */ }
      if (!up) await new Promise((r) => setTimeout(r, 100));
    }
    if (up) break;
    await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
    if (attempt === 4 || !output.includes("Can't start on port")) throw new Error(`tessarine exited: ${output}`);
  }
  const token = JSON.parse(fs.readFileSync(path.join(dataDir, 'remote_token.json'), 'utf8')).token;
  return {
    port, token, dataDir, output: () => output,
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const p = path.join(dir, name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch { /* next */ }
  }
  throw new Error(`${name} is not on PATH`);
}

export function launchChromium() {
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  return chromium.launch({ executablePath: onPath('chromium'), headless: true, args });
}
