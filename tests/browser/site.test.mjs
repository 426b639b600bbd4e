// The festival site on the dashboard: two demo stations joined by a mosquitto broker (plain,
// on loopback, a password file), the site strip's chips, a stage's cards read-only on demand,
// the other stage's alarms, and what the strip says when the broker dies. The broker is a
// daemon: it starts only inside a private network namespace (the test command's own).
// Usage: node site.test.mjs <tessarine> <artifacts dir>
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { spawn, spawnSync } from "node:child_process";
import assert from "node:assert/strict";
import { startServer, launchBrowser, openPage, testArgs, stepRunner, checkProblems, freePort } from "./harness.mjs";

const { binary, artifacts } = testArgs("site");
const { step, finish } = stepRunner();

const links = spawnSync("ip", ["-o", "link"], { encoding: "utf8" }).stdout || "";
const names = links.split("\n").filter(Boolean).map((l) => l.split(":")[1].trim());
if (names.join(",") !== "lo" || !fs.existsSync("/usr/sbin/mosquitto")) {
  console.log(`skipped: ${names.join(",") !== "lo" ? "not in a private network namespace" : "mosquitto is not installed"}`);
  process.exit(0);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tess-site-"));
const brokerPort = await freePort();
fs.writeFileSync(path.join(dir, "passwd"), "");
for (const u of ["A", "B"]) spawnSync("mosquitto_passwd", ["-b", path.join(dir, "passwd"), u, `pw-${u}`]);
fs.writeFileSync(path.join(dir, "mosquitto.conf"),
  `listener ${brokerPort} 127.0.0.1\nallow_anonymous false\npassword_file ${path.join(dir, "passwd")}\npersistence false\nuser root\n`);
const broker = spawn("/usr/sbin/mosquitto", ["-c", path.join(dir, "mosquitto.conf")], { stdio: "ignore" });

function stationData(name, extra = {}) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), `tess-site-${name}-`));
  fs.writeFileSync(path.join(d, "site.json"), JSON.stringify({
    enabled: true, broker: `mqtt://127.0.0.1:${brokerPort}`, tls: false, site: "fest", station: name,
    username: name, password: `pw-${name}`, ...extra }));
  return d;
}

const a = await startServer(binary, { dataDir: stationData("A") });
const b = await startServer(binary, { dataDir: stationData("B", { show_other_alarms: true }) });
const browser = await launchBrowser();
const problems = [];
let page;
try {
  page = await openPage(browser, `${b.base}/`, { origins: [b.base], problems });
  await page.evaluate(() => document.querySelectorAll("dialog[open]").forEach((d) => d.close()));

  await step("the site strip has a chip per station with its state and alarms", async () => {
    await page.waitForFunction(() => document.querySelectorAll("#sitestrip .sitechip").length === 2, null, { timeout: 15000 });
    const chips = await page.$$eval("#sitestrip .sitechip", (els) => els.map((e) => e.textContent));
    assert.match(chips[0], /^A online/);
    assert.match(chips[1], /^B online/);
    await page.screenshot({ path: path.join(artifacts, "site-strip-1400x900.png") });
  });

  await step("a chip opens that stage's cards, read-only", async () => {
    await page.click("#sitestrip .sitechip >> text=A");
    await page.waitForFunction(() => document.querySelectorAll("#sitepanel table.sitecards tr").length === 9, null, { timeout: 5000 });
    const head = await page.textContent("#sitepanel .sitehead");
    assert.match(head, /A — online/);
    assert.match(head, /read-only/);
    const rows = await page.$$eval("#sitepanel table.sitecards tr td:first-child", (els) => els.map((e) => e.textContent));
    const own = await (await fetch(`${a.base}/api/v1/state`)).json();
    assert.deepEqual([...rows].sort(), own.cards.map((c) => c.name).sort());
    assert.equal(await page.locator("#sitepanel button, #sitepanel input").count(), 1, "only the close button");
    // The meters are taken from the broker once someone looks: live levels follow.
    await page.waitForFunction(() => [...document.querySelectorAll("#sitepanel table.sitecards td")].some((td) => /dBFS$/.test(td.textContent)), null, { timeout: 6000 });
    await page.click("#sitepanel .x");
    assert.equal(await page.locator("#sitepanel").isHidden(), true);
  });

  await step("the other stage's alarms show, this station's own do not", async () => {
    await page.waitForSelector("#sitestrip .siteothers", { timeout: 5000 });
    const text = await page.textContent("#sitestrip .siteothers");
    assert.match(text, /^Other stages: A /);
    assert.ok(!/ B /.test(text), text);
  });

  await step("a broker that dies is named in the strip; the cards stay", async () => {
    broker.kill("SIGKILL");
    await page.waitForFunction(() => /broker not reached/.test(document.querySelector("#sitestrip").textContent), null, { timeout: 10000 });
    assert.equal(await page.locator("#cards .card").count(), 8);
  });

  await step("no console errors and no request to another origin", async () => checkProblems(problems));
} finally {
  await browser.close().catch(() => {});
  await a.stop();
  await b.stop();
  broker.kill("SIGKILL");
  fs.rmSync(dir, { recursive: true, force: true });
}

finish(path.join(artifacts, "site-results.json"));
