// Scenes in headless Chromium against the real binary in demo mode: the scenes page on a paired
// phone (a LAN caller) and the dashboard's scenes tab on the host. Capture, recall seen on the
// other screen, rename, renumber by arrows and by drag, delete, archive.
// Usage: node scenes.test.mjs <tessarine> <artifacts dir>
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { startServer, launchBrowser, openPage, testArgs, stepRunner, checkProblems } from "./harness.mjs";

const { binary, artifacts } = testArgs("scenes");

const { step, finish } = stepRunner();
const srv = await startServer(binary);
const browser = await launchBrowser();
const problems = [];
const origins = [srv.base, srv.lanBase];
const LEAD = "10.10.21.10:1", KEYS = "10.10.19.78:2";
const hostPost = (p) => fetch(`${srv.base}${p}`, { method: "POST" }).then((r) => r.json());
const scenes = async () => (await (await fetch(`${srv.base}/snapshots`)).json()).snapshots;
// Name → number, in the server's index.
const numbers = async () => Object.fromEntries(Object.entries(await scenes()).map(([k, v]) => [k, v.n]));

let host, phone;
try {
  host = await openPage(browser, `${srv.base}/`, { origins, problems });
  await host.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 15000 });
  await host.evaluate(() => document.querySelectorAll("dialog[open]").forEach((d) => d.close()));

  phone = await openPage(browser, `${srv.lanBase}/scenes?k=${encodeURIComponent(srv.token())}`, { phone: true, origins, problems });
  await phone.waitForSelector(".scenepanel input[name=scenename]", { timeout: 10000 });

  await step("scenes captured on the phone's scenes page get the numbers 1, 2, 3", async () => {
    // Each scene holds a different name on the Lead Vox card.
    for (const [scene, label] of [["Act 1", "Romeo"], ["Act 2", "Juliet"], ["Act 3", "Mercutio"]]) {
      assert.equal((await hostPost(`/label?key=${encodeURIComponent(LEAD)}&name=${label}`)).ok, 1);
      await phone.fill("input[name=scenename]", scene);
      await phone.tap("button[name=capture]");
      await phone.waitForSelector(`li.scene[data-name="${scene}"]`, { timeout: 5000 });
    }
    assert.deepEqual(await numbers(), { "Act 1": 1, "Act 2": 2, "Act 3": 3 });
    const shown = await phone.evaluate(() => [...document.querySelectorAll("li.scene")].map((li) => `${li.querySelector(".num").textContent} ${li.dataset.name}`));
    assert.deepEqual(shown, ["1 Act 1", "2 Act 2", "3 Act 3"]);
    assert.equal((await phone.locator('input[name=scenename]').inputValue()), "", "the name field is emptied after a capture");
  });

  await step("a recall on the phone shows on the host's dashboard", async () => {
    await host.waitForFunction((k) => document.querySelector(`.card[data-key="${k}"] .label`).textContent === "Mercutio", LEAD, { timeout: 5000 });
    await phone.tap('li.scene[data-name="Act 1"] button[name=recall]');
    // Live channels: the recall asks first.
    await phone.waitForSelector("#sceneask[open]", { timeout: 5000 });
    assert.match(await phone.textContent("#sceneask"), /Recall 1 · “Act 1” now\?.*every screen/s);
    await phone.tap("#sceneask button[name=ask_yes]");
    await host.waitForFunction((k) => document.querySelector(`.card[data-key="${k}"] .label`).textContent === "Romeo", LEAD, { timeout: 5000 });
    await host.waitForFunction(() => document.querySelector("#scenebtn .txt").textContent === "1 · Act 1", null, { timeout: 5000 });
    await phone.waitForFunction(() => document.querySelector("#nowscene").textContent === "1 · Act 1" &&
      document.querySelector("li.scene.active")?.dataset.name === "Act 1", null, { timeout: 5000 });
  });

  await step("a recall from the dashboard's scenes tab shows on the phone", async () => {
    // Act 2 is captured again with another name on Lead Vox and Keys Vox hidden: names and
    // layout both travel with the scene.
    await hostPost(`/label?key=${encodeURIComponent(LEAD)}&name=Tybalt`);
    await fetch(`${srv.base}/view`, { method: "POST", body: JSON.stringify({ hidden: [KEYS] }) });
    await host.click("#scenebtn");
    await host.waitForSelector('#drawer li.scene[data-name="Act 2"]');
    await host.click('#drawer li.scene[data-name="Act 2"] button[name=update]');
    await host.click("#sceneask button[name=ask_yes]");
    await host.waitForFunction(() => /1 hidden/.test(document.querySelector('#drawer li.scene[data-name="Act 2"] .sub').textContent), null, { timeout: 5000 });
    await hostPost(`/label?key=${encodeURIComponent(LEAD)}&name=Nobody`);
    await fetch(`${srv.base}/view`, { method: "POST", body: JSON.stringify({ hidden: [] }) });
    await host.waitForSelector(`.card[data-key="${KEYS}"]`, { timeout: 5000 });
    await host.click('#drawer li.scene[data-name="Act 2"] button[name=recall]');
    await host.click("#sceneask button[name=ask_yes]");
    await host.waitForFunction((k) => !document.querySelector(`.card[data-key="${k}"]`), KEYS, { timeout: 5000 });
    await host.waitForFunction((k) => document.querySelector(`.card[data-key="${k}"] .label`).textContent === "Tybalt", LEAD, { timeout: 5000 });
    await phone.waitForFunction(() => document.querySelector("#nowscene").textContent === "2 · Act 2", null, { timeout: 5000 });
    assert.equal(await host.evaluate(() => document.querySelector("#drawer li.scene.active").dataset.name), "Act 2");
    await host.screenshot({ path: path.join(artifacts, "scenes-desktop-drawer.png") });
  });

  await step("a recall made by mistake is undone in one step: the scene active before comes back", async () => {
    // Act 2 (recalled above) replaced Act 1; the undo offers Act 1 and asks nothing.
    await host.waitForSelector("#drawer .sceneundo button[name=undo]", { timeout: 5000 });
    assert.match(await host.textContent("#drawer .sceneundo"), /Recalled “Act 2” by mistake\?.*back to “Act 1”/);
    assert.equal(await phone.$(".sceneundo"), null, "only the screen that recalled offers the undo");
    await host.click("#drawer .sceneundo button[name=undo]");
    await host.waitForFunction((k) => document.querySelector(`.card[data-key="${k}"] .label`)?.textContent === "Romeo", LEAD, { timeout: 5000 });
    await host.waitForSelector(`.card[data-key="${KEYS}"]`, { timeout: 5000 });
    await phone.waitForFunction(() => document.querySelector("#nowscene").textContent === "1 · Act 1", null, { timeout: 5000 });
    assert.equal(await host.$("#drawer .sceneundo"), null, "one step only");
    // Back to Act 2 for the steps that follow.
    await host.click('#drawer li.scene[data-name="Act 2"] button[name=recall]');
    await host.click("#sceneask button[name=ask_yes]");
    await phone.waitForFunction(() => document.querySelector("#nowscene").textContent === "2 · Act 2", null, { timeout: 5000 });
  });

  await step("rename on the phone keeps the number and shows on the host", async () => {
    await phone.tap('li.scene[data-name="Act 3"] button[name=rename]');
    await phone.fill("li.scene input[name=renameto]", "Finale");
    await phone.tap("li.scene button[name=renameok]");
    await phone.waitForSelector('li.scene[data-name="Finale"]', { timeout: 5000 });
    assert.deepEqual(await numbers(), { "Act 1": 1, "Act 2": 2, Finale: 3 });
    await host.waitForSelector('#drawer li.scene[data-name="Finale"]', { timeout: 5000 });
  });

  await step("renumber with the arrows on the phone", async () => {
    await phone.tap('li.scene[data-name="Act 1"] button[name=down]');
    await phone.waitForFunction(() => [...document.querySelectorAll("li.scene")].map((li) => li.dataset.name).join() === "Act 2,Act 1,Finale", null, { timeout: 5000 });
    assert.deepEqual(await numbers(), { "Act 2": 1, "Act 1": 2, Finale: 3 });
    // The first row has no way up, the last none down.
    assert.deepEqual(await phone.evaluate(() => [document.querySelector("li.scene:first-child button[name=up]").disabled,
      document.querySelector("li.scene:last-child button[name=down]").disabled]), [true, true]);
    // The renumbered active scene follows on the dashboard's bar.
    await host.waitForFunction(() => document.querySelector("#scenebtn .txt").textContent === "1 · Act 2", null, { timeout: 5000 });
  });

  await step("renumber by dragging on the dashboard", async () => {
    await host.waitForFunction(() => [...document.querySelectorAll("#drawer li.scene")].map((li) => li.dataset.name).join() === "Act 2,Act 1,Finale", null, { timeout: 5000 });
    const grip = await host.locator('#drawer li.scene[data-name="Finale"] .sgrip').boundingBox();
    const top = await host.locator('#drawer li.scene[data-name="Act 2"]').boundingBox();
    await host.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
    await host.mouse.down();
    await host.mouse.move(top.x + 40, top.y + 6, { steps: 8 });
    await host.mouse.up();
    await host.waitForFunction(() => [...document.querySelectorAll("#drawer li.scene")].map((li) => li.dataset.name).join() === "Finale,Act 2,Act 1", null, { timeout: 5000 });
    assert.deepEqual(await numbers(), { Finale: 1, "Act 2": 2, "Act 1": 3 });
    await phone.waitForFunction(() => [...document.querySelectorAll("li.scene .num")].map((n) => n.textContent).join() === "1,2,3" &&
      document.querySelector("li.scene").dataset.name === "Finale", null, { timeout: 5000 });
  });

  await step("delete on the phone asks first; deleting the active scene clears it everywhere", async () => {
    await phone.tap('li.scene[data-name="Act 2"] button[name=delete]');
    await phone.tap("#sceneask button[name=ask_no]");
    assert.ok("Act 2" in (await scenes()), "a cancelled delete removed the scene");
    await phone.tap('li.scene[data-name="Act 2"] button[name=delete]');
    await phone.tap("#sceneask button[name=ask_yes]");
    await phone.waitForFunction(() => !document.querySelector('li.scene[data-name="Act 2"]'), null, { timeout: 5000 });
    assert.deepEqual(await numbers(), { Finale: 1, "Act 1": 3 });
    await host.waitForFunction(() => !document.querySelector('#drawer li.scene[data-name="Act 2"]'), null, { timeout: 5000 });
    await host.waitForFunction(() => document.querySelector("#scenebtn .txt").textContent === "Scenes", null, { timeout: 5000 });
    await phone.waitForFunction(() => document.querySelector("#nowscene").textContent === "none", null, { timeout: 5000 });
  });

  await step("the gap left by a delete is closed by Renumber", async () => {
    await phone.waitForSelector("button[name=renumber]:not([disabled])");
    await phone.tap("button[name=renumber]");
    await phone.waitForFunction(() => [...document.querySelectorAll("li.scene .num")].map((n) => n.textContent).join() === "1,2", null, { timeout: 5000 });
    assert.deepEqual(await numbers(), { Finale: 1, "Act 1": 2 });
    assert.equal(await phone.evaluate(() => document.querySelector("button[name=renumber]").disabled), true);
    await phone.screenshot({ path: path.join(artifacts, "scenes-phone-390x844.png") });
  });

  await step("a console in charge: its refusal is said in words", async () => {
    // The console follower is not in this build; its replies are answered inside the browser,
    // with the status and body the scene routes give under a console owner.
    const before = problems.length;
    await phone.route(/\/snapshots(\?|$)/, async (route) => {
      const r = await route.fetch();
      const body = await r.json();
      await route.fulfill({ response: r, json: { ...body, owner: "console" } });
    });
    await phone.route(/\/snapshots\/load/, (route) => route.fulfill({ status: 403, json: { ok: 0, owner: "console", error: "recall from the console" } }));
    await phone.waitForSelector(".scenepanel .owner", { timeout: 5000 });
    await phone.tap('li.scene[data-name="Finale"] button[name=recall]');
    await phone.tap("#sceneask button[name=ask_yes]");
    await phone.waitForSelector(".scenepanel p.err", { timeout: 5000 });
    assert.equal(await phone.textContent(".scenepanel p.err"), "The mixing console is in charge of scenes: recall from the console");
    assert.equal((await (await fetch(`${srv.base}/status`)).json()).current_scene.name, null, "the refused recall changed the active scene");
    await phone.screenshot({ path: path.join(artifacts, "scenes-phone-console.png") });
    await phone.unrouteAll({ behavior: "wait" });
    // Chromium logs the 403 it was handed; that line is this step's own.
    problems.splice(before, problems.length - before, ...problems.slice(before).filter((p) => !/status of 403/.test(p)));
  });

  await step("archive on the dashboard empties the set and keeps the scenes aside", async () => {
    // Cancel leaves the show as it is; Recall goes ahead.
    const before = await host.textContent("#scenebtn .txt");
    await host.click('#drawer li.scene[data-name="Finale"] button[name=recall]');
    await host.click("#sceneask button[name=ask_no]");
    await host.waitForTimeout(1500);
    assert.equal(await host.textContent("#scenebtn .txt"), before);
    await host.click('#drawer li.scene[data-name="Finale"] button[name=recall]');
    await host.click("#sceneask button[name=ask_yes]");
    await host.waitForFunction(() => document.querySelector("#scenebtn .txt").textContent === "1 · Finale", null, { timeout: 5000 });
    await host.click("#drawer button[name=archive]");
    await host.click("#sceneask button[name=ask_yes]");
    await host.waitForSelector("#drawer .scenepanel .empty", { timeout: 5000 });
    assert.deepEqual(await scenes(), {});
    const stamps = fs.readdirSync(path.join(srv.dataDir, "snapshots", "_archive"));
    assert.equal(stamps.length, 1);
    const kept = JSON.parse(fs.readFileSync(path.join(srv.dataDir, "snapshots", "_archive", stamps[0], "index.json"), "utf8"));
    assert.deepEqual(Object.keys(kept).sort(), ["Act 1", "Finale"]);
    await host.waitForFunction(() => document.querySelector("#scenebtn .txt").textContent === "Scenes", null, { timeout: 5000 });
    await phone.waitForFunction(() => document.querySelector("#nowscene").textContent === "none" && !document.querySelector("li.scene"), null, { timeout: 5000 });
  });

  await step("no console errors and no request to another origin", async () => checkProblems(problems));
} finally {
  await browser.close().catch(() => {});
  await srv.stop();
}

finish(path.join(artifacts, "scenes-results.json"));
