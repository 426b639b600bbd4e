// The console pane in headless Chromium against the real binary in demo mode: the host turns
// the remote-recall switch on and points the follower at a console; a phone never sees the
// pane. No console search is clicked here: it would broadcast on this machine's network.
// Usage: node console.test.mjs <tessarine> <artifacts dir>
import path from "node:path";
import assert from "node:assert/strict";
import { startServer, launchBrowser, openPage, testArgs, stepRunner, checkProblems } from "./harness.mjs";

const { binary, artifacts } = testArgs("console");

const { step, finish } = stepRunner();
const srv = await startServer(binary);
const browser = await launchBrowser();
const problems = [];
const origins = [srv.base, srv.lanBase];
const remoteScenes = async () => (await fetch(`${srv.base}/remote/scenes`)).json();

let host, phone;
try {
  host = await openPage(browser, `${srv.base}/`, { origins, problems });
  await host.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 15000 });
  await host.evaluate(() => document.querySelectorAll("dialog[open]").forEach((d) => d.close()));

  await step("the host allows remote recall from the console pane", async () => {
    await host.evaluate(() => toggleDrawer(true, "console"));
    await host.waitForSelector("#drawer .consolepane input[data-test=allow]", { timeout: 5000 });
    assert.equal((await remoteScenes()).allow_remote, false);
    await host.check("#drawer .consolepane input[data-test=allow]");
    await host.waitForFunction(async () => (await (await fetch("/remote/scenes")).json()).allow_remote === true, null, { timeout: 5000 });
    await host.waitForFunction(() => /remote surfaces recall/.test(document.querySelector("#drawer .consolepane").textContent), null, { timeout: 5000 });
    assert.equal((await (await fetch(`${srv.base}/status`)).json()).allow_remote, true);
  });

  await step("an address and the follow switch start the follower on that console", async () => {
    await host.fill("#drawer .consolepane input[data-test=addr]", "127.0.0.1:9");
    await host.press("#drawer .consolepane input[data-test=addr]", "Enter");
    await host.waitForFunction(() => document.querySelector("#drawer .consolepane input[data-test=addr]")?.value === "127.0.0.1:9", null, { timeout: 5000 });
    await host.check("#drawer .consolepane input[data-test=follow]");
    await host.waitForFunction(() => /^127\.0\.0\.1 · not heard yet/.test(document.querySelector("#drawer .consolepane [data-test=link]")?.textContent || ""), null, { timeout: 8000 });
    await host.check("#drawer .consolepane input[data-test=lockstep]");
    await host.waitForFunction(() => /creates and recalls/.test(document.querySelector("#drawer .consolepane").textContent), null, { timeout: 5000 });
  });

  await step("the strip switch is off until the host turns it on, and says which desk it drives", async () => {
    assert.match(await host.textContent("#drawer .consolepane [data-test=strips-state]"), /^Off: nothing is sent/);
    await host.check("#drawer .consolepane input[data-test=strips]");
    await host.waitForFunction(() => /^Watching; strips on 127\.0\.0\.1:9 /.test(document.querySelector("#drawer .consolepane [data-test=strips-state]")?.textContent || ""), null, { timeout: 8000 });
    assert.equal((await (await fetch(`${srv.base}/console/strips`)).json()).on, true);
    await host.uncheck("#drawer .consolepane input[data-test=strips]");
    await host.waitForFunction(() => /^Off/.test(document.querySelector("#drawer .consolepane [data-test=strips-state]")?.textContent || ""), null, { timeout: 5000 });
  });

  await step("a phone has no console pane", async () => {
    phone = await openPage(browser, `${srv.lanBase}/?k=${encodeURIComponent(srv.token())}`, { phone: true, origins, problems });
    await phone.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 15000 });
    assert.equal(await phone.evaluate(() => document.querySelector("#drawer .tabs [data-tab=console]").hidden), true);
    assert.equal(await host.evaluate(() => document.querySelector("#drawer .tabs [data-tab=console]").hidden), false);
  });

  await step("no console errors and no request to another origin", async () => checkProblems(problems));
} finally {
  await browser.close().catch(() => {});
  await srv.stop();
}

finish(path.join(artifacts, "console-results.json"));
