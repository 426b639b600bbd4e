// The walk test in headless Chromium against the real binary in demo mode: a paired phone
// records two channels and drops a marker, the host replays a planted 30-minute, 16-channel
// recording whose dropout must be shaded where it happened.
// Usage: node walk.test.mjs <tessarine> <artifacts dir>
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { startServer, launchBrowser, openPage, testArgs, stepRunner, checkProblems } from "./harness.mjs";

const { binary, artifacts } = testArgs("walk");
const { step, finish } = stepRunner();
const srv = await startServer(binary);
const browser = await launchBrowser();
const problems = [];
const origins = [srv.base, srv.lanBase];
const PLANTED = "walk-20261220-190000";

// 30 minutes at ten samples a second, 16 channels; channel 0 drops out from 600 to 660 s.
function plantedRecording() {
  const chans = Array.from({ length: 16 }, (_, i) => ({ key: `10.0.0.${i + 1}:1`, name: `Walk ${i + 1}`, model: "AD4D", frequency: "" }));
  const lines = [JSON.stringify({ walk: 1, id: PLANTED, started: 1766257200, rf_threshold: 25, by: "host", tick_ms: 100, channels: chans })];
  for (let k = 1; k <= 18000; k++) {
    const t = k / 10;
    const s = chans.map((_, c) => {
      const drop = c === 0 && t >= 600 && t < 660;
      const rf = drop ? 8 : 70 + Math.round(10 * Math.sin(t / 7 + c));
      return [rf, rf - 100, drop ? 1 : 4, 40 + ((k + c) % 30), 1, null, drop ? 1 : 0];
    });
    lines.push(JSON.stringify({ t, s }));
    if (k === 9000) lines.push(JSON.stringify({ t: 900, m: "Balcony", by: "host" }));
  }
  lines.push(JSON.stringify({ t: 1800, end: "time limit" }));
  return lines.join("\n") + "\n";
}

let host, phone;
try {
  fs.mkdirSync(path.join(srv.dataDir, "walktests"), { recursive: true });
  fs.writeFileSync(path.join(srv.dataDir, "walktests", `${PLANTED}.jsonl`), plantedRecording());
  host = await openPage(browser, `${srv.base}/`, { origins, problems });
  await host.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 15000 });
  await host.evaluate(() => document.querySelectorAll("dialog[open]").forEach((d) => d.close()));
  phone = await openPage(browser, `${srv.lanBase}/?k=${encodeURIComponent(srv.token())}`, { phone: true, origins, problems });
  await phone.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 15000 });
  await phone.evaluate(() => document.querySelectorAll("dialog[open]").forEach((d) => d.close()));

  await step("a paired phone records two channels with a marker, and the host sees the recording", async () => {
    await phone.waitForSelector("#walkbtn:not([hidden])", { timeout: 5000 });
    await phone.tap("#walkbtn");
    for (const key of ["10.10.21.10:1", "10.10.19.78:2"]) await phone.tap(`#walkdlg input[value="${key}"]`);
    await phone.tap("#walkdlg button[name=walkstart]");
    await phone.waitForSelector("#walkclock", { timeout: 5000 });
    assert.equal(await phone.locator("#walkdlg .walkmeter").count(), 2);
    const size = await phone.evaluate(() => parseFloat(getComputedStyle(document.querySelector("#walkclock")).fontSize));
    assert.ok(size >= 56, `the clock reads from arm's length (${size}px)`);
    await phone.tap('#walkdlg .walkmarks button:text("Balcony")');
    await phone.waitForTimeout(1200);
    await phone.waitForFunction(() => document.querySelector("#walkclock").textContent !== "0:00", null, { timeout: 5000 });
    // The live bars draw: their class is not the top bar's.
    await phone.waitForFunction(() => [...document.querySelectorAll("#walkdlg .walkmeter .rf i")].some((i) => i.getBoundingClientRect().width > 0), null, { timeout: 5000 });
    await phone.screenshot({ path: path.join(artifacts, "walk-phone-390x844.png") });
    await phone.tap("#walkdlg button[name=walkstop]");
    await phone.waitForSelector("#walkdlg ul.walklist", { timeout: 5000 });
    const list = await (await fetch(`${srv.base}/walk`)).json();
    const mine = list.recordings.find((r) => r.id !== PLANTED);
    assert.ok(mine, "the phone's recording is listed");
    const rec = await (await fetch(`${srv.base}/walk/data?id=${mine.id}`)).json();
    assert.deepEqual(rec.markers.map((m) => m.text), ["Balcony"]);
    assert.equal(rec.series.length, 2);
  });

  await step("the planted dropout is shaded at 10:00-11:00 and nowhere else on that row", async () => {
    await host.click("#walkbtn");
    await host.click(`#walkdlg li[data-id="${PLANTED}"] button[name=walkopen]`);
    await host.waitForFunction(() => window._walkPlot && window._walkPlot.rec.t.length === 18000, null, { timeout: 10000 });
    const shade = await host.evaluate(() => {
      const p = window._walkPlot, c = p.canvas, dpr = window.devicePixelRatio || 1;
      const w = c.width / dpr, g = c.getContext("2d");
      // Just above the zero line of row 0: below the RF trace, where only the shading paints.
      const px = (t) => { const d = g.getImageData(Math.round(p.x(t, w) * dpr), Math.round(139 * dpr), 1, 1).data; return [d[0], d[1], d[2]]; };
      return { inside: px(630), before: px(300), after: px(700), drawMs: window._walkDrawMs };
    });
    const reddish = ([r, g, b]) => r > g + 20 && r > b + 20;
    assert.ok(reddish(shade.inside), `shaded inside the dropout: ${shade.inside}`);
    assert.ok(!reddish(shade.before) && !reddish(shade.after), `not shaded outside: ${shade.before} ${shade.after}`);
    await host.screenshot({ path: path.join(artifacts, "walk-desktop-1400x900.png") });
    return `load and draw of 30 min x 16 channels: ${Math.round(shade.drawMs)} ms`;
  });

  await step("zoom narrows the time span and a drag pans it", async () => {
    const span0 = await host.evaluate(() => window._walkPlot.t1 - window._walkPlot.t0);
    await host.click('#walkdlg button[title="Zoom in"]');
    const [span1, t0] = await host.evaluate(() => [window._walkPlot.t1 - window._walkPlot.t0, window._walkPlot.t0]);
    assert.ok(span1 < span0 * 0.7, `${span1} < ${span0}`);
    const box = await host.locator("#walkdlg canvas.walkplot").boundingBox();
    await host.mouse.move(box.x + box.width / 2, box.y + 60);
    await host.mouse.down();
    await host.mouse.move(box.x + box.width / 2 - 200, box.y + 60, { steps: 5 });
    await host.mouse.up();
    assert.ok(await host.evaluate((a) => window._walkPlot.t0 > a, t0), "dragging left moves later in time");
  });

  await step("no console errors and no request to another origin", async () => checkProblems(problems));
} finally {
  await browser.close().catch(() => {});
  await srv.stop();
}

finish(path.join(artifacts, "walk-results.json"));
