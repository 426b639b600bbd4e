// How long the page takes to apply one /status update on a 256-channel rig. Measured inside
// the page with performance.now(); not a test, nothing is asserted.
// Usage: node bench.mjs <tessarine binary> [artifacts dir] [updates]
import fs from "node:fs";
import path from "node:path";
import { startServer, launchBrowser } from "./harness.mjs";

// With --rig the binary is the status benchmark's rig server (tools/bench, 64 receivers x 4
// channels behind the real status assembly) and the page applies real /status answers.
const argv = process.argv.slice(2);
const rig = argv[0] === "--rig" ? argv.shift() : null;
const [binary, artifacts = "artifacts", countArg = "300", ...modes] = argv;
if (!binary) { console.error("usage: bench.mjs <tessarine binary> [artifacts dir] [updates] [sort modes…]"); process.exit(2); }
if (!modes.length) modes.push("custom", "alert");
fs.mkdirSync(artifacts, { recursive: true });

const srv = await startServer(binary, { demo: !rig, env: rig ? { TESS_RIG: "64x4" } : {} });
const browser = await launchBrowser();
const all = {};
try {
 for (const mode of modes) {
  const page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
  await page.goto(`${srv.base}/`);
  if (rig) await page.evaluate(() => { window.__rig = true; });
  const result = await page.evaluate(async ([updates, mode]) => {
    window._stopPolling();
    // 64 receivers of 4 channels: mostly mics, every eighth an in-ear rack, every sixteenth a charger.
    let make = (t, rev) => {
      const devices = {};
      const labels = {}, colors = {}, groups = {}, consolech = {};
      for (let d = 0; d < 64; d++) {
        const ip = `10.20.${Math.floor(d / 16)}.${10 + (d % 16)}`;
        const kind = d % 16 === 15 ? "charger" : d % 8 === 7 ? "iem" : "mic";
        const channels = {};
        for (let c = 1; c <= 4; c++) {
          const ph = d * 4 + c;
          const rf = Math.round(80 + 15 * Math.sin(t / 3 + ph));
          const af = Math.round(50 + 40 * Math.abs(Math.sin(t / 0.9 + ph)));
          const flags = [];
          if (rf < 70 && kind === "mic") flags.push("rf");
          if (af > 88 && kind !== "charger") flags.push("clip");
          const ch = kind === "charger"
            ? { name: `Bay ${c}`, online: true, charge_percent: (ph * 7 + Math.floor(t)) % 100, charge_status: "Charging", kind, flags: [] }
            : { name: `Ch ${ph}`, frequency: `${(470 + ph * 0.625).toFixed(3)} MHz`, online: (ph + Math.floor(t / 5)) % 37 !== 0,
                rf_level: rf, rf_dbm: Math.round(-95 + rf / 4), audio_level: af, battery: (ph % 5) + 1, battery_runtime: ((ph % 5) + 1) * 90,
                q_level: Math.max(1, Math.min(5, Math.floor(rf / 20))), antenna: rf < 72 ? "XX" : c % 2 ? "AX" : "XB", kind, flags,
                iem: kind === "iem" || undefined, on_air: kind === "iem" ? (ph + Math.floor(t)) % 9 !== 0 : undefined, last_seen: t - 1 };
          channels[c] = ch;
          const key = `${ip}:${c}`;
          if (ph % 3 === 0) labels[key] = `Singer ${ph}`;
          if (ph % 4 === 0) colors[key] = ["red", "blue", "green", "#ff8800"][ph % 4];
          if (ph % 5 === 0) groups[key] = `Band ${ph % 3}`;
          if (ph % 2 === 0) consolech[key] = ph % 64 + 1;
        }
        devices[ip] = { ip, model: kind === "iem" ? "P10T" : kind === "charger" ? "SBC220" : "ULXD4Q", device_id: `Rx ${d}`, online: true, channels };
      }
      const st = { devices, frames: {}, host: true, host_label: "Bench", accent: "", demo: false, dirty: false, static_rev: 7, now: t,
        view: { hidden: [], order: [], size: "s", sortMode: mode, type: [], free: {} },
        thresholds: { rf: 25, clip: 95, batt: 2, backup_dbm: -80 }, linecheck: { active: false, passed: [], ended: null } };
      if (rev !== 7) Object.assign(st, { labels, colors, groups, consolech, iemlinks: {}, photos: {} });
      else st.static_same = true;
      return st;
    };
    const t0 = Date.now() / 1000;
    let real = null;
    if (window.__rig) {
      // Real answers of the server: one full, then a run with the static keys left out.
      const full = await (await fetch("/status")).json();
      full.view = Object.assign({}, full.view, { sortMode: mode, size: "s" });
      real = [full];
      for (let i = 0; i < 40; i++) {
        const s = await (await fetch(`/status?rev=${full.static_rev}`)).json();
        s.view = full.view;
        real.push(s);
        await new Promise((r) => setTimeout(r, 60));
      }
      make = (t, rev, i) => real[rev === null ? 0 : 1 + (i % (real.length - 1))];
    }
    window._applyStatus(make(t0, null));  // first full answer builds the 256 cards
    await new Promise((r) => requestAnimationFrame(() => r()));
    const script = [], withLayout = [];
    for (let i = 0; i < updates; i++) {
      const s = make(t0 + i * 1.0, 7, i);
      const a = performance.now();
      window._applyStatus(s);
      const b = performance.now();
      void document.body.offsetHeight;  // style and layout of what changed
      const c = performance.now();
      script.push(b - a);
      withLayout.push(c - a);
      if (i % 20 === 0) await new Promise((r) => setTimeout(r, 0));
    }
    const stats = (xs) => {
      const s = xs.slice().sort((p, q) => p - q);
      const q = (f) => s[Math.min(s.length - 1, Math.floor(f * s.length))];
      return { mean: s.reduce((p, v) => p + v, 0) / s.length, p50: q(0.5), p95: q(0.95), max: s[s.length - 1] };
    };
    return { cards: document.querySelectorAll(".card").length, updates, script: stats(script), withLayout: stats(withLayout) };
  }, [Number(countArg), mode]);
  await page.screenshot({ path: path.join(artifacts, `bench-256-${mode}.png`) });
  const f = (o) => `mean ${o.mean.toFixed(2)} ms, p50 ${o.p50.toFixed(2)}, p95 ${o.p95.toFixed(2)}, max ${o.max.toFixed(2)}`;
  console.log(`sort ${mode}: cards ${result.cards}, updates ${result.updates}`);
  console.log(`apply (script):          ${f(result.script)}`);
  console.log(`apply + style/layout:    ${f(result.withLayout)}`);
  all[mode] = result;
  await page.close();
 }
  fs.writeFileSync(path.join(artifacts, "bench-256.json"), JSON.stringify(all, null, 2));
} finally {
  await browser.close().catch(() => {});
  await srv.stop();
}
