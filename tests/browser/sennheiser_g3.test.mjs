// The G3 meter calibration in the settings drawer, against the real binary in demo mode. The
// demo has no G3 receivers, so the G3 backend's health entry is added to the status replies
// inside the browser; the calibration itself goes to the real server and its file.
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { startServer, launchBrowser, watchPage, stepRunner, checkProblems, testArgs } from "./harness.mjs";

const { binary, artifacts } = testArgs("sennheiser_g3");
const { step, finish } = stepRunner();
const srv = await startServer(binary);
const browser = await launchBrowser();
const problems = [];
const G3 = { name: "SennheiserG3", configured: true, connected: 1, devices: 1, peaks: { rf: 77, af: 91 }, cal: { rf_max: 116, af_max: 140 } };

let host;
try {
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  host = await ctx.newPage();
  watchPage(host, [srv.base], problems);
  await host.goto(`${srv.base}/`);
  await host.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 15000 });

  await step("without a G3 backend the settings have no calibration", async () => {
    await host.evaluate(() => toggleDrawer(true, "settings"));
    await host.waitForSelector("#drawer .pane h3");
    assert.equal(await host.locator('#drawer button[name="g3_save"]').count(), 0);
  });

  await host.route(/\/status(\?|$)/, async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    body.backends = [G3];
    await route.fulfill({ response: res, json: body });
  });

  await step("the section shows the points and peaks, and typed points are saved", async () => {
    await host.waitForFunction(() => (window.LAST.backends || []).some((b) => b.name === "SennheiserG3"), null, { timeout: 5000 });
    await host.evaluate(() => { toggleDrawer(false); toggleDrawer(true, "settings"); });
    await host.waitForSelector('#drawer button[name="g3_save"]', { timeout: 5000 });
    assert.match(await host.textContent("#drawer .g3cal-now"), /Full scale now: RF 116, audio 140\. Highest seen: RF 77, audio 91\./);
    await host.fill('#drawer input[name="g3_rf_max"]', "80");
    await host.fill('#drawer input[name="g3_af_max"]', "70.5");
    await host.click('#drawer button[name="g3_save"]');
    await host.waitForFunction(() => /RF 80, audio 70\.5/.test(document.querySelector("#drawer .g3cal-now").textContent), null, { timeout: 5000 });
    assert.match(await host.textContent("#toast"), /G3 meters calibrated/);
    const saved = JSON.parse(fs.readFileSync(path.join(srv.dataDir, "g3_cal.json"), "utf8"));
    assert.deepEqual(saved, { rf_max: 80, af_max: 70.5 });
    await host.screenshot({ path: path.join(artifacts, "g3-calibration.png") });
  });

  await step("a point the server refuses is reported and changes nothing", async () => {
    await host.fill('#drawer input[name="g3_rf_max"]', "-5");
    await host.click('#drawer button[name="g3_save"]');
    await host.waitForFunction(() => /Not calibrated: rf_max: must be above 0/.test(document.querySelector("#toast")?.textContent || ""), null, { timeout: 5000 });
    const saved = JSON.parse(fs.readFileSync(path.join(srv.dataDir, "g3_cal.json"), "utf8"));
    assert.deepEqual(saved, { rf_max: 80, af_max: 70.5 });
  });

  await step("use highest seen asks the server to take its peaks", async () => {
    const asked = host.waitForRequest((r) => r.url().includes("/g3/calibrate") && r.method() === "POST");
    await host.click('#drawer button[name="g3_use_peaks"]');
    assert.match((await asked).url(), /use_peaks=1/);
    // The demo saw no G3 transmitter: the saved points stay.
    await host.waitForFunction(() => /G3 meters calibrated/.test(document.querySelector("#toast")?.textContent || ""), null, { timeout: 5000 });
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(srv.dataDir, "g3_cal.json"), "utf8")), { rf_max: 80, af_max: 70.5 });
  });

  await step("no console errors and no request to another origin", async () => checkProblems(problems));
} finally {
  await browser.close().catch(() => {});
  await srv.stop();
}

finish(path.join(artifacts, "browser-sennheiser-g3-results.json"));
