// Starts the real binary in demo mode on a free loopback port with a fresh data folder, and
// Debian's chromium through playwright-core. Nothing here talks to any other address.
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// The free port can be taken by another program between our probe and the server's bind; a
// start that fails that way is tried again on a new port.
export async function startServer(binary, opts = {}) {
  for (let attempt = 1; ; attempt++) {
    try { return await startOnce(binary, opts); } catch (e) {
      if (attempt >= 3 || !/Address already in use/.test(e.message)) throw e;
    }
  }
}

// dataDir: start on a data folder left by an earlier server (see stop's keepData) instead of a
// fresh one.
async function startOnce(binary, { demo = true, env: extra = {}, dataDir: reuse = null } = {}) {
  const dataDir = reuse || fs.mkdtempSync(path.join(os.tmpdir(), "tess-browser-"));
  const port = await freePort();
  const env = { ...process.env, ...extra, TESSARINE_DATA_DIR: dataDir, PALISADE_PORT: String(port) };
  const proc = spawn(binary, demo ? ["--demo"] : [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  proc.stdout.on("data", (d) => { log += d; });
  proc.stderr.on("data", (d) => { log += d; });
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    if (proc.exitCode !== null) { if (!reuse) fs.rmSync(dataDir, { recursive: true, force: true }); throw new Error(`tessarine exited early:\n${log}`); }
    try { const r = await fetch(`${base}/hello`); if (r.status < 500) break; } catch { /* not yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  const token = () => {
    try { return JSON.parse(fs.readFileSync(path.join(dataDir, "remote_token.json"), "utf8")).token || ""; } catch { return ""; }
  };
  const relay = await lanRelay(port);
  return {
    port, base, dataDir, proc, token, log: () => log,
    // A browser that dials 127.0.0.2 still leaves from 127.0.0.1; the relay makes the
    // server see a LAN caller, as a phone on the show network would be.
    lanBase: `http://127.0.0.2:${relay.port}`,
    // signal "SIGKILL" stops it the way a crash or a power cut would; keepData leaves the data
    // folder for the next start.
    async stop({ signal = "SIGTERM", keepData = false } = {}) {
      relay.close();
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill(signal);
        await new Promise((r) => { if (proc.exitCode !== null || proc.signalCode !== null) r(); else { proc.once("exit", r); setTimeout(() => { proc.kill("SIGKILL"); r(); }, 3000); } });
      }
      if (!keepData) fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// Accepts on 127.0.0.2 and forwards each connection to the server from the source address
// 127.0.0.2.
function lanRelay(port) {
  return new Promise((resolve, reject) => {
    const socks = new Set();
    const server = net.createServer((client) => {
      const up = net.connect({ host: "127.0.0.1", port, localAddress: "127.0.0.2" });
      socks.add(client); socks.add(up);
      client.pipe(up); up.pipe(client);
      const end = () => { client.destroy(); up.destroy(); socks.delete(client); socks.delete(up); };
      client.on("error", end); up.on("error", end); client.on("close", end); up.on("close", end);
    });
    server.on("error", reject);
    server.listen(0, "127.0.0.2", () => resolve({ port: server.address().port, close: () => { for (const s of socks) s.destroy(); server.close(); } }));
  });
}

function chromiumPath() {
  for (const name of ["chromium", "chromium-browser"]) {
    try { return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim(); } catch { /* next */ }
  }
  throw new Error("chromium is not on PATH (tools/bootstrap.sh installs it)");
}

export async function launchBrowser() {
  const args = ["--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--no-first-run"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args });
}

// The command line of a browser test, "node NAME.test.mjs <tessarine> [artifacts dir]"; the
// artifacts folder is created.
export function testArgs(name) {
  const [binary, artifacts = "artifacts"] = process.argv.slice(2);
  if (!binary) { console.error(`usage: ${name}.test.mjs <tessarine binary> [artifacts dir]`); process.exit(2); }
  fs.mkdirSync(artifacts, { recursive: true });
  return { binary, artifacts };
}

// A page in a context of its own, watched as watchPage does: the host's desktop window
// (1400x900) or a phone held upright (390x844, touch).
export async function openPage(browser, url, { phone = false, origins, problems }) {
  const ctx = await browser.newContext(phone ? { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 }
    : { viewport: { width: 1400, height: 900 } });
  const page = await ctx.newPage();
  watchPage(page, origins, problems);
  await page.goto(url);
  return page;
}

// Records console errors and every request that leaves the server's origins.
export function watchPage(page, origins, problems) {
  page.on("console", (m) => { if (m.type() === "error") problems.push(`console error on ${page.url()}: ${m.text()}`); });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("request", (req) => {
    const u = req.url();
    if (u.startsWith("data:") || u.startsWith("blob:")) return;
    if (!origins.some((o) => u.startsWith(`${o}/`))) problems.push(`request to another origin: ${u}`);
  });
}

// Named steps that pass or fail on their own, and the run's end: the results file and the
// exit code.
export function stepRunner() {
  const results = [];
  async function step(name, fn) {
    const t0 = Date.now();
    try {
      const note = await fn();
      results.push({ name, ok: true, note });
      console.log(`ok   ${name}${note ? ` (${note})` : ""} ${Date.now() - t0} ms`);
    } catch (e) {
      results.push({ name, ok: false, note: e.message });
      console.log(`FAIL ${name}: ${e.stack || e.message}`);
    }
  }
  function finish(file) {
    fs.writeFileSync(file, JSON.stringify(results, null, 2));
    const failed = results.filter((r) => !r.ok);
    console.log(`${results.length - failed.length}/${results.length} passed`);
    process.exit(failed.length ? 1 : 0);
  }
  return { results, step, finish };
}

// Console errors and foreign requests seen by watchPage, less the 404 lines of routes this
// build lacks (the page probes them to hide their controls).
export function checkProblems(problems) {
  const probeNoise = (t) => /Failed to load resource: the server responded with a status of 404/.test(t);
  const real = problems.filter((p) => !probeNoise(p));
  assert.deepEqual(real, []);
  const noise = problems.length - real.length;
  return noise ? `${noise} 404 lines from probes of routes this build lacks` : "";
}
