// The Sennheiser receivers dialog in headless Chromium against the real binary in demo mode:
// the host saves addresses, a user name and a password; the password is stored but never
// comes back to the page. Usage: node senn.test.mjs <tessarine> <artifacts dir>
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { startServer, launchBrowser, openPage, testArgs, stepRunner, checkProblems } from "./harness.mjs";

const { binary, artifacts } = testArgs("senn");

const { step, finish } = stepRunner();
const srv = await startServer(binary);
const browser = await launchBrowser();
const problems = [];
const SECRET = "Fohp-8sx-secret";
const config = async () => (await fetch(`${srv.base}/sennheiser/config`)).json();

let host;
try {
  host = await openPage(browser, `${srv.base}/`, { origins: [srv.base, srv.lanBase], problems });
  await host.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 15000 });
  await host.evaluate(() => document.querySelectorAll("dialog[open]").forEach((d) => d.close()));

  await step("the settings pane opens the dialog with the stored values", async () => {
    await host.click("#menubtn");
    await host.click("#drawer button[name=sennbtn]");
    await host.waitForSelector("#senndlg[open]", { timeout: 5000 });
    assert.equal(await host.inputValue("#senndlg input[name=senn_user]"), "api");
    assert.equal(await host.inputValue("#senndlg textarea[name=senn_ips]"), "");
    assert.equal(await host.getAttribute("#senndlg input[name=senn_pass]", "type"), "password");
  });

  await step("save & reconnect stores the settings; the password stays on the host", async () => {
    await host.fill("#senndlg textarea[name=senn_ips]", "192.168.50.10\n192.168.50.11, 192.168.50.12");
    await host.fill("#senndlg input[name=senn_pass]", SECRET);
    await host.click("#senndlg button.primary");
    await host.waitForFunction(() => document.querySelector("#senndlg input[name=senn_pass]").value === "", null, { timeout: 5000 });
    const cfg = await config();
    assert.deepEqual(cfg.ips, ["192.168.50.10", "192.168.50.11", "192.168.50.12"]);
    assert.equal(cfg.has_pass, true);
    assert.equal(JSON.stringify(cfg).includes(SECRET), false);
    const mode = fs.statSync(path.join(srv.dataDir, "sennheiser.json")).mode & 0o777;
    assert.equal(mode, 0o600, `sennheiser.json mode ${mode.toString(8)}`);
  });

  await step("reopened, the dialog says a password is stored without holding it", async () => {
    await host.evaluate(() => document.querySelector("#senndlg").close());
    await host.evaluate(() => openSenn());
    await host.waitForSelector("#senndlg[open]", { timeout: 5000 });
    assert.match(await host.getAttribute("#senndlg input[name=senn_pass]", "placeholder"), /stored/);
    assert.equal(await host.inputValue("#senndlg input[name=senn_pass]"), "");
    assert.equal((await host.content()).includes(SECRET), false);
    // Saving again with the field empty keeps the stored password.
    await host.fill("#senndlg input[name=senn_user]", "admin");
    await host.click("#senndlg button.primary");
    await host.waitForFunction(() => !document.querySelector("#senndlg button.primary").disabled, null, { timeout: 5000 });
    const cfg = await config();
    assert.equal(cfg.v2_user, "admin");
    assert.equal(cfg.has_pass, true);
    const file = JSON.parse(fs.readFileSync(path.join(srv.dataDir, "sennheiser.json"), "utf8"));
    assert.equal(file.v2_pass, SECRET);
  });

  await step("no console errors and no request to another origin", async () => checkProblems(problems));
} finally {
  await browser.close().catch(() => {});
  await srv.stop();
}
assert.equal(srv.log().includes(SECRET), false, "the password was printed");

finish(path.join(artifacts, "senn-results.json"));
