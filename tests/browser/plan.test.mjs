// The whole-show plan in the RF tab against the real binary in demo mode: plan the rig, read the
// table, the band chart and the plot, import a scan file and a frequency list back as the plan,
// run a timed search and send the plan to the receivers.
// Usage: node plan.test.mjs <tessarine> <artifacts dir>
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { startServer, launchBrowser, watchPage, stepRunner, checkProblems } from "./harness.mjs";

const [binary, artifacts = "artifacts"] = process.argv.slice(2);
if (!binary) { console.error("usage: plan.test.mjs <tessarine binary> [artifacts dir]"); process.exit(2); }
fs.mkdirSync(artifacts, { recursive: true });

const { step, finish } = stepRunner();
const srv = await startServer(binary);
const browser = await launchBrowser();
const problems = [];
const getJson = async (p) => (await fetch(`${srv.base}${p}`)).json();

let host;
try {
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  host = await ctx.newPage();
  watchPage(host, [srv.base, srv.lanBase], problems);
  await host.goto(`${srv.base}/`);
  await host.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 15000 });
  await host.click("#rfbtn");
  await host.fill('#drawer input[name="rf_zip"]', "10001");
  await host.click('#drawer button[name="rf_setloc"]');
  await host.waitForFunction(() => document.querySelectorAll("#drawer .tvlist .item").length > 0, null, { timeout: 8000 });

  let plan;
  await step("Plan the whole show fills the table, the band chart and the plot", async () => {
    await host.click('#drawer button[name="plan_run"]');
    await host.waitForFunction(() => document.querySelectorAll("#drawer .planrow:not(.head)").length > 0, null, { timeout: 10000 });
    plan = (await getJson("/rf/plan")).plan;
    const rows = await host.evaluate(() => [...document.querySelectorAll("#drawer .planrow:not(.head)")].map((r) => r.dataset.key));
    assert.deepEqual(rows, plan.channels.filter((c) => c.action !== "unplaced").map((c) => c.key));
    assert.match(await host.textContent('#drawer [data-part="planstate"]'), new RegExp(`^${plan.placed} placed`));
    const spares = plan.backups.reduce((n, b) => n + b.mhz.length, 0);
    assert.ok(spares > 0, "the demo's bands leave room for spares");
    assert.equal(Number(await host.getAttribute("#drawer canvas.planchart", "data-ticks")), plan.placed + spares);
    await host.waitForFunction(() => Number(document.querySelector("#drawer canvas.overview").dataset.planned) > 0, null, { timeout: 6000 });
    await host.locator("#rf-plan").scrollIntoViewIfNeeded();
    await host.screenshot({ path: path.join(artifacts, "plan-host-1400x900.png") });
  });

  await step("the plan's backups become the watched backup list", async () => {
    await host.click('#drawer button[name="plan_usebk"]');
    await host.waitForFunction(() => /backups now watched/.test(document.body.textContent), null, { timeout: 6000 });
    const listed = (await getJson("/backups")).backups.map((b) => b.mhz);
    const core = plan.backups.flatMap((b) => b.mhz).filter((m) => m >= 470 && m <= 608);
    assert.deepEqual(listed, core);
  });

  await step("a locked channel stays where it is on the next plan", async () => {
    const first = plan.channels.find((c) => c.action !== "unplaced");
    await host.check(`#drawer input[name="plan_lock"][data-key="${first.key}"]`);
    await host.click('#drawer button[name="plan_run"]');
    await host.waitForFunction((k) => (document.querySelector(`#drawer .planrow[data-key="${k}"]`) || {}).className?.includes("locked"), first.key, { timeout: 8000 });
    const again = (await getJson("/rf/plan")).plan;
    const c = again.channels.find((x) => x.key === first.key);
    assert.equal(c.action, "locked");
    assert.equal(c.planned_mhz, c.current_mhz);
  });

  await step("a scan file is imported and a frequency list comes back as the plan", async () => {
    let scan = "Frequency (Hz);Level (dBm)\n";
    for (let k = 0; k < 3000; k++) scan += `${470000000 + k * 25000};${-100 + (k % 7)}\n`;
    await host.setInputFiles('#drawer input[name="plan_scanfile"]', { name: "scan.csv", mimeType: "text/csv", buffer: Buffer.from(scan) });
    await host.waitForFunction(() => /Scan imported: 3000 readings/.test(document.body.textContent), null, { timeout: 8000 });
    assert.ok((await getJson("/rf/scan/import")).overview.pts.length > 100);
    const before = (await getJson("/rf/plan")).plan;
    const list = await (await fetch(`${srv.base}/rf/plan/list`)).text();
    assert.match(list, /^Name,MHz\r\n/);
    await host.setInputFiles('#drawer input[name="plan_listfile"]', { name: "list.csv", mimeType: "text/csv", buffer: Buffer.from(list) });
    await host.waitForFunction(() => /\(imported list\)/.test(document.querySelector('#drawer [data-part="planstate"]').textContent), null, { timeout: 8000 });
    const imported = (await getJson("/rf/plan")).plan;
    assert.equal(imported.made, "import");
    assert.deepEqual(imported.channels.map((c) => c.planned_mhz), before.channels.map((c) => c.planned_mhz));
  });

  await step("the search control sends its budget; the state line follows the search to its end", async () => {
    await host.uncheck('#drawer input[name="plan_keep"]');
    await host.fill('#drawer input[name="plan_search"]', "1.5");
    await host.click('#drawer button[name="plan_run"]');
    await host.waitForFunction(() => /Searching for a better plan/.test(document.querySelector('#drawer [data-part="planstate"]').textContent), null, { timeout: 8000 });
    const during = (await getJson("/rf/plan")).plan;
    assert.equal(during.options.search_s, 1.5);
    assert.equal(during.options.keep, false);
    await host.waitForFunction(() => !/Searching/.test(document.querySelector('#drawer [data-part="planstate"]').textContent), null, { timeout: 15000 });
    const after = (await getJson("/rf/plan")).plan;
    assert.equal(after.options.searching, false);
    assert.ok(after.placed >= during.placed, "the search never hands back fewer");
    assert.match(await host.textContent('#drawer [data-part="planstate"]'), new RegExp(`^${after.placed} placed`));
  });

  await step("send lists every change first; Cancel sends nothing", async () => {
    const preview = await (await fetch(`${srv.base}/rf/plan/send`, { method: "POST" })).json();
    assert.ok(preview.ok && preview.changes.length > 0, "keep off retunes some demo channels");
    await host.click('#drawer button[name="plan_send"]');
    await host.waitForSelector("#askdlg[open]", { timeout: 5000 });
    const text = await host.textContent("#askdlg");
    assert.match(text, new RegExp(`${preview.changes.length} channels will be retuned`));
    for (const c of preview.changes) assert.ok(text.includes(`${c.to_mhz.toFixed(3)} MHz`), `${c.key} listed`);
    assert.match(text, /Transmitters must be synced/);
    await host.click("#askdlg button[name=ask_null]");
    await host.waitForFunction(() => !document.querySelector("#askdlg[open]"), null, { timeout: 3000 });
    assert.equal((await getJson("/rf/plan/send")).job, null);
  });

  await step("on-air channels need a second yes; each change then shows its result", async () => {
    const preview = await (await fetch(`${srv.base}/rf/plan/send`, { method: "POST" })).json();
    await host.click('#drawer button[name="plan_send"]');
    await host.waitForSelector("#askdlg[open] button[name=ask_send]", { timeout: 5000 });
    assert.ok(preview.on_air, "the demo's transmitters are on");
    await host.click("#askdlg button[name=ask_send]");
    await host.waitForSelector("#askdlg[open] button[name=ask_yes]", { timeout: 5000 });
    assert.match(await host.textContent("#askdlg"), /on air now/);
    assert.equal((await getJson("/rf/plan/send")).job, null, "nothing goes out before the second yes");
    await host.click("#askdlg button[name=ask_yes]");
    // The demo's receivers take no commands: each change is left to be tuned by hand.
    await host.waitForFunction((n) => document.querySelectorAll('#drawer [data-part="plansend"] .row').length === n, preview.changes.length, { timeout: 10000 });
    const job = (await getJson("/rf/plan/send")).job;
    assert.equal(job.kind, "send");
    assert.deepEqual(job.items.map((i) => i.key), preview.changes.map((c) => c.key));
    assert.ok(job.items.every((i) => i.state === "by hand"), JSON.stringify(job.items));
    assert.equal(await host.locator('#drawer [data-part="plansend"] .row.send-by-hand').count(), preview.changes.length);
  });

  await step("Undo with nothing sent says so and sends nothing", async () => {
    await host.click('#drawer button[name="plan_undo"]');
    await host.waitForFunction(() => /nothing to undo/i.test((document.querySelector("#toast:not([hidden])") || {}).textContent || ""), null, { timeout: 5000 });
    assert.equal((await getJson("/rf/plan/send")).job.kind, "send");
  });

  await step("a phone reads the plan without the controls, within its width", async () => {
    const phoneCtx = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
    const phone = await phoneCtx.newPage();
    watchPage(phone, [srv.base, srv.lanBase], problems);
    await phone.goto(`${srv.lanBase}/?k=${encodeURIComponent(srv.token())}`);
    await phone.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 15000 });
    await phone.tap('#phonebar button[data-go="rf"]');  // the phone's bottom bar
    await phone.waitForFunction(() => document.querySelectorAll("#drawer .planrow:not(.head)").length > 0, null, { timeout: 8000 });
    assert.equal(await phone.locator('#drawer button[name="plan_run"]').count(), 0);
    assert.ok(await phone.evaluate(() => [...document.querySelectorAll("#drawer input[name=plan_lock]")].every((x) => x.disabled)));
    await phone.locator("#rf-plan").scrollIntoViewIfNeeded();
    const overflow = await phone.evaluate(() => document.querySelector("#drawer .pane").scrollWidth - document.querySelector("#drawer .pane").clientWidth);
    assert.ok(overflow <= 0, `the plan is ${overflow}px wider than the phone`);
    await phone.screenshot({ path: path.join(artifacts, "plan-phone-390x844.png") });
  });

  await step("no console errors and no request to another origin", async () => checkProblems(problems));
} finally {
  await browser.close().catch(() => {});
  await srv.stop();
}

finish(path.join(artifacts, "browser-plan-results.json"));
