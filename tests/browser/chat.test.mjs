// The crew chat in headless Chromium against the real binary in demo mode: the host's dashboard
// and a paired phone (a LAN caller on 127.0.0.2) talk; the unread count, the sender's name and
// clearing follow on both. Usage: node chat.test.mjs <tessarine> <artifacts dir>
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { startServer, launchBrowser, openPage, testArgs, stepRunner, checkProblems } from "./harness.mjs";

const { binary, artifacts } = testArgs("chat");

const { step, finish } = stepRunner();
const srv = await startServer(binary);
const browser = await launchBrowser();
const problems = [];
const origins = [srv.base, srv.lanBase];
const messages = async () => (await (await fetch(`${srv.base}/chat?since=0`)).json()).messages;
const unread = (page) => page.evaluate(() => { const c = document.querySelector("#chatbtn .count"); return c.hidden ? 0 : Number(c.textContent); });
const texts = (page) => page.evaluate(() => [...document.querySelectorAll("#drawer .chatlist .msg .text")].map((t) => t.textContent));

let host, phone;
try {
  host = await openPage(browser, `${srv.base}/`, { origins, problems });
  await host.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 15000 });
  await host.evaluate(() => document.querySelectorAll("dialog[open]").forEach((d) => d.close()));

  phone = await openPage(browser, `${srv.lanBase}/?k=${encodeURIComponent(srv.token())}`, { phone: true, origins, problems });
  await phone.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 15000 });
  await phone.waitForSelector("#chatbtn:not([hidden])", { timeout: 5000 });
  assert.equal(await phone.evaluate(() => window.LAST.host), false, "the phone must be a LAN caller");

  await step("the host writes; the phone counts it unread until the chat is opened", async () => {
    await host.click("#chatbtn");
    await host.fill("#drawer textarea[name=chattext]", "Places please, Act 1");
    await host.press("#drawer textarea[name=chattext]", "Enter");
    await host.waitForFunction(() => document.querySelector("#drawer .chatlist .msg.mine .text")?.textContent === "Places please, Act 1", null, { timeout: 5000 });
    assert.equal(await host.inputValue("#drawer textarea[name=chattext]"), "");
    await phone.waitForFunction(() => document.querySelector("#chatbtn .count").textContent === "1" && !document.querySelector("#chatbtn .count").hidden, null, { timeout: 5000 });
    assert.equal(await unread(host), 0, "the host's own message counted as unread");
    await phone.tap("#chatbtn");
    await phone.waitForSelector('#drawer .chatlist .msg.fromhost:not(.mine)', { timeout: 5000 });
    assert.deepEqual(await texts(phone), ["Places please, Act 1"]);
    assert.equal(await unread(phone), 0);
    // Clearing the chat is the host's alone.
    assert.equal(await phone.locator("#drawer button[name=chatclear]").count(), 0);
    const [m] = await messages();
    assert.equal(m.host, true);
  });

  await step("the phone answers under its own name; the host sees it and the count", async () => {
    await host.evaluate(() => toggleDrawer(false));
    await phone.fill("#drawer input[name=chatfrom]", "Stage <b>Left</b>");
    await phone.fill("#drawer textarea[name=chattext]", "Copy, SL ready");
    await phone.tap("#drawer button[name=chatsend]");
    await phone.waitForFunction(() => document.querySelector("#drawer .chatlist .msg.mine .text")?.textContent === "Copy, SL ready", null, { timeout: 5000 });
    await host.waitForFunction(() => document.querySelector("#chatbtn .count").textContent === "1" && !document.querySelector("#chatbtn .count").hidden, null, { timeout: 5000 });
    assert.match(await host.getAttribute("#chatbtn", "title"), /1 unread/);
    const last = (await messages()).at(-1);
    assert.deepEqual([last.from, last.host, last.text], ["Stage bLeftb", false, "Copy, SL ready"]);
    await host.click("#chatbtn");
    await host.waitForFunction(() => document.querySelectorAll("#drawer .chatlist .msg").length === 2, null, { timeout: 5000 });
    assert.equal(await host.textContent('#drawer .chatlist .msg:not(.mine) .meta b'), "Stage bLeftb");
    assert.equal(await unread(host), 0);
    await phone.screenshot({ path: path.join(artifacts, "chat-phone-390x844.png") });
    await host.screenshot({ path: path.join(artifacts, "chat-desktop-1400x900.png") });
  });

  await step("messages that arrive while the chat is open are not counted", async () => {
    await host.fill("#drawer textarea[name=chattext]", "Standby cue 12");
    await host.click("#drawer button[name=chatsend]");
    await phone.waitForFunction(() => [...document.querySelectorAll("#drawer .chatlist .msg .text")].some((t) => t.textContent === "Standby cue 12"), null, { timeout: 5000 });
    assert.equal(await unread(phone), 0);
    // Closed again, the next one counts.
    await phone.evaluate(() => toggleDrawer(false));
    await host.fill("#drawer textarea[name=chattext]", "Go cue 12");
    await host.click("#drawer button[name=chatsend]");
    await phone.waitForFunction(() => document.querySelector("#chatbtn .count").textContent === "1" && !document.querySelector("#chatbtn .count").hidden, null, { timeout: 5000 });
  });

  await step("the unread mark survives a reload of the phone's page", async () => {
    await phone.reload();
    await phone.waitForFunction(() => document.querySelector("#chatbtn .count").textContent === "1" && !document.querySelector("#chatbtn .count").hidden, null, { timeout: 8000 });
  });

  await step("the host clears the chat after asking; both screens empty", async () => {
    await phone.tap("#chatbtn");
    await phone.waitForFunction(() => document.querySelectorAll("#drawer .chatlist .msg").length === 4, null, { timeout: 5000 });
    await host.click("#drawer button[name=chatclear]");
    await host.click("#chatask button[name=ask_no]");
    assert.equal((await messages()).length, 4, "a cancelled clear removed messages");
    await host.click("#drawer button[name=chatclear]");
    await host.click("#chatask button[name=ask_yes]");
    await host.waitForSelector("#drawer .chatlist .empty", { timeout: 5000 });
    await phone.waitForSelector("#drawer .chatlist .empty", { timeout: 5000 });
    assert.deepEqual(await messages(), []);
    // A new message after the clear starts again at 1 and is seen on the other screen.
    await phone.fill("#drawer textarea[name=chattext]", "Chat back");
    await phone.tap("#drawer button[name=chatsend]");
    await host.waitForFunction(() => [...document.querySelectorAll("#drawer .chatlist .msg .text")].map((t) => t.textContent).join() === "Chat back", null, { timeout: 5000 });
    assert.equal((await messages())[0].id, 1);
  });

  await step("no console errors and no request to another origin", async () => checkProblems(problems));
} finally {
  await browser.close().catch(() => {});
  await srv.stop();
}

finish(path.join(artifacts, "chat-results.json"));
