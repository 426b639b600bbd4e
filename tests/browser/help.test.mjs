// The Help menu's problem report and the Phones pane in headless Chromium against the real
// binary in demo mode. The report service is a plain-HTTP receiver on 127.0.0.1 made here, so
// nothing leaves the machine. Usage: node help.test.mjs <tessarine> <artifacts dir>
import http from "node:http";
import path from "node:path";
import assert from "node:assert/strict";
import { startServer, launchBrowser, openPage, watchPage, testArgs, stepRunner, checkProblems } from "./harness.mjs";

const { binary, artifacts } = testArgs("help");

// The stand-in report service: records every request, answers with the next status asked for.
const received = [];
let answer = 200;
const service = http.createServer((req, res) => {
  let body = "";
  req.on("data", (d) => { body += d; });
  req.on("end", () => {
    received.push({ url: req.url, headers: req.headers, body });
    res.writeHead(answer, { "content-type": "application/json" });
    res.end("{}");
  });
});
await new Promise((r) => service.listen(0, "127.0.0.1", r));
const reportUrl = `http://127.0.0.1:${service.address().port}/api/report`;

const { step, finish } = stepRunner();
const srv = await startServer(binary, { env: { TESSARINE_REPORT_URL: reportUrl } });
const browser = await launchBrowser();
const problems = [];
const origins = [srv.base, srv.lanBase];

let host, phone;
try {
  host = await openPage(browser, `${srv.base}/`, { origins, problems });
  await host.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 15000 });
  await host.evaluate(() => document.querySelectorAll("dialog[open]").forEach((d) => d.close()));

  await step("the report form sends nothing until Send, then one scrubbed report", async () => {
    await host.click("#helpbtn");
    await host.click('#helpmenu button[data-op="report"]');
    await host.waitForSelector("#probdlg[open] textarea[name=text]");
    await host.selectOption("#probbody select[name=kind]", "idea");
    await host.fill("#probbody textarea[name=text]", `Cards flicker; my link was ?k=${srv.token()}`);
    await host.fill("#probbody input[name=gear]", "two 4-channel racks");
    await host.fill("#probbody input[name=contact]", "  a1@example.org ");
    await host.click("#probbody button[name=peek]");
    await host.waitForFunction(() => !document.querySelector("#probbody pre.diagtext").hidden, null, { timeout: 5000 });
    const shown = await host.textContent("#probbody pre.diagtext");
    assert.match(shown, /^Tessarine /);
    assert.ok(!shown.includes(srv.token()), "the diagnostics show the pairing token");
    assert.equal(received.length, 0, "something was sent before Send");
    await host.screenshot({ path: path.join(artifacts, "help-report-1400x900.png") });
    await host.click("#probbody button[name=send]");
    await host.waitForFunction(() => /Report sent/.test(document.querySelector("#probbody .reportresult").textContent), null, { timeout: 10000 });
    assert.equal(received.length, 1);
    const r = received[0];
    assert.equal(r.url, "/api/report");
    assert.equal(r.headers["content-type"], "application/json");
    assert.match(r.headers["user-agent"], /^Tessarine\//);
    const body = JSON.parse(r.body);
    assert.deepEqual(Object.keys(body), ["kind", "text", "tessarine", "platform", "at", "gear", "contact", "diag"]);
    assert.equal(body.kind, "idea");
    assert.equal(body.text, "Cards flicker; my link was ?k=[removed]");
    assert.equal(body.contact, "a1@example.org");
    assert.ok(!r.body.includes(srv.token()), "the token left the computer");
    assert.match(body.diag, /gear: \d+ receivers/);
  });

  await step("a refused report says so, without diagnostics when unticked", async () => {
    answer = 429;
    await host.fill("#probbody textarea[name=text]", "Again");
    await host.uncheck("#probbody input[name=diag]");
    await host.click("#probbody button[name=send]");
    await host.waitForFunction(() => /busy/.test(document.querySelector("#probbody .reportresult").textContent), null, { timeout: 10000 });
    assert.equal(received.length, 2);
    assert.equal("diag" in JSON.parse(received[1].body), false);
    await host.evaluate(() => document.querySelector("#probdlg").close());
  });

  await step("the host's Phones pane shows the code and the network picker", async () => {
    await host.evaluate(() => toggleDrawer(true, "phones"));
    await host.waitForSelector("#drawer .qrbox img.qr");
    await host.waitForFunction(() => document.querySelector("#drawer .qrbox img.qr").naturalWidth > 0, null, { timeout: 5000 });
    const gear = await host.$$eval("#drawer select[name=gearnet] option", (o) => o.map((x) => x.value));
    const net = await (await fetch(`${srv.base}/net`)).json();
    assert.deepEqual(gear, net.adapters.map((a) => a.ip));
    await host.screenshot({ path: path.join(artifacts, "phones-pane-1400x900.png") });
    await host.evaluate(() => toggleDrawer(false));
  });

  await step("while the host cannot tell, it asks which network the gear is on", async () => {
    // This machine has one network, so /net is answered as a show computer's would be.
    const net = await (await fetch(`${srv.base}/net`)).json();
    const adapters = [{ name: "Ethernet (eth0)", ip: "169.254.9.1", wired: true }, { name: "Wi-Fi (wlan0)", ip: "192.168.50.5", wired: false }];
    const fake = { ...net, needs_choice: true, adapters, ips: ["192.168.50.5", "169.254.9.1"], gear_ip: "169.254.9.1", preferred: "169.254.9.1" };
    const setups = [];
    const ctx = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const page = await ctx.newPage();
    watchPage(page, origins, problems);
    await page.route(/\/net(\?|$)/, (route) => route.fulfill({ json: fake }));
    await page.route(/\/net\/setup\?/, (route) => {
      setups.push(Object.fromEntries(new URL(route.request().url()).searchParams));
      route.fulfill({ json: { ok: 1, device_ip: "192.168.50.5", phone_ip: "", qr_ip: "192.168.50.5" } });
    });
    await page.goto(`${srv.base}/`);
    await page.waitForSelector("#netdlg[open]", { timeout: 10000 });
    await page.evaluate(() => document.querySelectorAll("dialog[open]:not(#netdlg)").forEach((d) => d.close()));
    assert.deepEqual(await page.$$eval("#netdlg input[name=gearnet]", (r) => r.map((x) => [x.value, x.checked])),
      [["169.254.9.1", true], ["192.168.50.5", false]]);
    await page.screenshot({ path: path.join(artifacts, "net-prompt-1400x900.png") });
    await page.check('#netdlg input[value="192.168.50.5"]');
    await page.click("#netdlg button[name=usenet]");
    await page.waitForFunction(() => !document.querySelector("#netdlg").open, null, { timeout: 5000 });
    assert.deepEqual(setups, [{ device: "192.168.50.5", phone: "same" }]);
    await ctx.close();
  });

  await step("a phone sees no report form and no picker", async () => {
    phone = await openPage(browser, `${srv.lanBase}/?k=${encodeURIComponent(srv.token())}`, { phone: true, origins, problems });
    await phone.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 15000 });
    await phone.tap("#helpbtn");
    const ops = await phone.$$eval("#helpmenu button", (b) => b.map((x) => x.dataset.op));
    assert.deepEqual(ops, ["keys", "guide", "about"]);
    await phone.keyboard.press("Escape");
    assert.equal(await phone.locator("#helpmenu").isHidden(), true);
    await phone.evaluate(() => toggleDrawer(true, "phones"));
    await phone.waitForSelector("#drawer .qrbox img.qr");
    assert.equal(await phone.locator("#drawer select[name=gearnet]").count(), 0);
    await phone.screenshot({ path: path.join(artifacts, "phones-pane-phone-390x844.png") });
  });

  await step("no console errors and no request to another origin", async () => checkProblems(problems));
} finally {
  await browser.close().catch(() => {});
  await srv.stop();
  service.close();
}

finish(path.join(artifacts, "help-results.json"));
