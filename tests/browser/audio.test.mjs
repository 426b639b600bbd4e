// Audio solo in headless Chromium against the real binary in demo mode: the host patches a
// card to the test tone in its dialog; a paired phone taps that card's headphone button and
// its page hands gapless 1 kHz buffers to Web Audio. Usage: node audio.test.mjs <tessarine> <artifacts dir>
import path from "node:path";
import assert from "node:assert/strict";
import { startServer, launchBrowser, openPage, testArgs, stepRunner, checkProblems } from "./harness.mjs";

const { binary, artifacts } = testArgs("audio");
const { step, finish } = stepRunner();
const srv = await startServer(binary);
const browser = await launchBrowser();
const problems = [];
const origins = [srv.base, srv.lanBase];

// Records what the page schedules: the samples and start time of every buffer it plays.
const RECORD = () => {
  window.__played = [];
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (when, ...rest) {
    if (this.buffer && this.buffer.length > 1)
      window.__played.push({ when, rate: this.buffer.sampleRate, data: Array.from(this.buffer.getChannelData(0)) });
    return start.call(this, when, ...rest);
  };
};

let host, phone, key;
try {
  host = await openPage(browser, `${srv.base}/`, { origins, problems });
  await host.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 15000 });
  await host.evaluate(() => document.querySelectorAll("dialog[open]").forEach((d) => d.close()));
  key = await host.evaluate(() => document.querySelector(".card").dataset.key);

  await step("the host patches a card to the test tone in its dialog", async () => {
    await host.waitForSelector(`.card[data-key="${key}"] .audbtn:not([hidden])`, { timeout: 5000 });
    await host.click(`.card[data-key="${key}"] .audbtn`);
    await host.waitForSelector("#patchdlg[open] select[name=auddevice] option[value=tone]", { state: "attached", timeout: 5000 });
    await host.selectOption("#patchdlg select[name=auddevice]", "tone");
    await host.screenshot({ path: path.join(artifacts, "audio-patch.png") });
    await host.click("#patchdlg .btn.primary");
    await host.waitForFunction(() => !document.querySelector("#patchdlg[open]"), null, { timeout: 5000 });
    const st = await (await fetch(`${srv.base}/status`)).json();
    assert.deepEqual(st.patches[key], { device: "tone", channel: 1 });
    await host.screenshot({ path: path.join(artifacts, "audio-host.png") });
  });

  await step("a phone sees the button only on the patched card and hears 1 kHz, gapless", async () => {
    const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    await ctx.addInitScript(RECORD);
    phone = await ctx.newPage();
    phone.on("console", (m) => { if (m.type() === "error") problems.push(`console error: ${m.text()}`); });
    await phone.goto(`${srv.lanBase}/?k=${encodeURIComponent(srv.token())}`);
    await phone.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 15000 });
    await phone.evaluate(() => document.querySelectorAll("dialog[open]").forEach((d) => d.close()));
    await phone.waitForSelector(`.card[data-key="${key}"] .audbtn:not([hidden])`, { timeout: 5000 });
    assert.equal(await phone.locator(".audbtn:not([hidden])").count(), 1, "only the patched card offers listening");
    await phone.tap(`.card[data-key="${key}"] .audbtn`);
    await phone.waitForFunction(() => window.__played.length >= 40, null, { timeout: 10000 });
    assert.equal(await phone.locator(`.card[data-key="${key}"] .audbtn.on`).count(), 1);
    const played = await phone.evaluate(() => window.__played.slice(0, 40));
    const samples = played.flatMap((p) => p.data);
    let crossings = 0, first = -1, last = -1;
    for (let i = 1; i < samples.length; i++)
      if (samples[i - 1] < 0 && samples[i] >= 0) { if (first < 0) first = i; last = i; crossings++; }
    const hz = ((crossings - 1) * 24000) / (last - first);
    assert.ok(Math.abs(hz - 1000) < 5, `tone at ${hz} Hz`);
    for (const p of played) assert.equal(p.data.length, 480);
    // Each buffer starts where the one before it ends, apart from the first few (jitter).
    let gaps = 0;
    for (let i = 11; i < played.length; i++) if (Math.abs(played[i].when - (played[i - 1].when + 0.02)) > 1e-6) gaps++;
    assert.equal(gaps, 0, "buffers are scheduled back to back");
    await phone.tap(`.card[data-key="${key}"] .audbtn`);
    await phone.waitForFunction((k) => !document.querySelector(`.card[data-key="${k}"] .audbtn.on`), key, { timeout: 5000 });
    await phone.screenshot({ path: path.join(artifacts, "audio-phone.png") });
    return `${hz.toFixed(1)} Hz over ${played.length} frames`;
  });
  checkProblems(problems);
} catch (e) {
  console.log(`FAIL setup: ${e.stack || e.message}`);
  process.exitCode = 1;
} finally {
  await browser.close();
  await srv.stop();
}
finish(path.join(artifacts, "audio-results.json"));
