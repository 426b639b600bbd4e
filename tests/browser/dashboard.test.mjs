// The dashboard in headless Chromium against the real binary in demo mode: the host screen on
// 127.0.0.1 and a paired phone on 127.0.0.2. Usage: node dashboard.test.mjs <tessarine> <artifacts dir>
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import assert from "node:assert/strict";
import { startServer, launchBrowser, watchPage, stepRunner, checkProblems } from "./harness.mjs";

const [binary, artifacts = "artifacts"] = process.argv.slice(2);
if (!binary) { console.error("usage: dashboard.test.mjs <tessarine binary> [artifacts dir]"); process.exit(2); }
fs.mkdirSync(artifacts, { recursive: true });

const { results, step, finish } = stepRunner();
const skip = (why) => `skipped: ${why}`;

// An integration client on a LAN address: node's http with a chosen local address.
function lanRequest(base, method, pathAndQuery, localAddress) {
  return new Promise((resolve, reject) => {
    const u = new URL(pathAndQuery, base);
    const req = http.request({ host: "127.0.0.1", port: u.port, path: u.pathname + u.search, method, localAddress,
      headers: { Host: `127.0.0.1:${u.port}` } }, (res) => {
      let body = "";
      res.on("data", (d) => { body += d; });
      res.on("end", () => { let json = null; try { json = JSON.parse(body); } catch { /* not JSON */ } resolve({ status: res.statusCode, json, body }); });
    });
    req.on("error", reject);
    req.end();
  });
}

const srv = await startServer(binary);
const browser = await launchBrowser();
const problems = [];
const origins = [srv.base, srv.lanBase];
// Chromium prints a console line for every 4xx answer; routes this build lacks are probed once
// by design and are not script errors.

let host, phone, token = "";
try {
  const hostCtx = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  host = await hostCtx.newPage();
  watchPage(host, origins, problems);
  await host.goto(`${srv.base}/?shell=1`);

  token = srv.token();
  const phoneCtx = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
  phone = await phoneCtx.newPage();
  watchPage(phone, origins, problems);
  await phone.goto(`${srv.lanBase}/?k=${encodeURIComponent(token)}`);

  const hasStatus = (await fetch(`${srv.base}/status`)).status === 200;
  const status0 = hasStatus ? await (await fetch(`${srv.base}/status`)).json() : {};

  await step("desktop functions exist and body is native", async () => {
    const r = await host.evaluate(() => ({
      fns: ["menuState", "fileNew", "fileOp", "exportCsv", "printSheet", "setSort", "setSize", "openHidden", "openEventLog",
        "toggleDemo", "setStartupPrompt", "openSenn", "openDoc", "openKeys", "openAbout", "openPrefs", "toggleDrawer"].filter((f) => typeof window[f] !== "function"),
      dialogs: ["appsdlg", "probdlg", "aboutdlg"].filter((d) => !(window[d] instanceof HTMLDialogElement)),
      aboutbody: !!window.aboutbody, native: document.body.classList.contains("native"),
    }));
    assert.deepEqual(r.fns, []);
    assert.deepEqual(r.dialogs, []);
    assert.ok(r.aboutbody && r.native);
    // The --menu-test sequence of the desktop shell.
    await host.evaluate(() => setSize("s"));
    await host.waitForFunction(() => cardSize === "s");
    await host.evaluate(() => openPrefs());
    assert.deepEqual(await host.evaluate(() => [_drawerOpen, _drawerTab]), [true, "settings"]);
    await host.evaluate(() => { toggleDrawer(false); openAbout(); });
    assert.ok(await host.evaluate(() => aboutdlg.open && aboutbody.children.length > 0));
    await host.evaluate(() => { aboutdlg.close(); setSize("m"); });
    await host.waitForFunction(() => cardSize === "m");
  });

  if (!hasStatus) {
    results.push({ name: "cards (needs /status)", ok: false, note: "GET /status is not in this build" });
  } else {
    await step("demo cards appear on both screens and animate", async () => {
      await host.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 10000 });
      await phone.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 10000 });
      assert.deepEqual(await phone.evaluate(() => [window.LAST.host, typeof window.LAST.current_file]), [false, "object"], "the phone must be a LAN caller");
      const read = () => host.evaluate(() => [...document.querySelectorAll(".card .meter.af .fill")].map((f) => f.style.transform).join(","));
      const a = await read();
      await host.waitForTimeout(2500);
      const b = await read();
      assert.notEqual(a, b, "audio meters did not move");
    });

    await step("scripted alerts show on the right cards", async () => {
      const chip = (key, flag) => `.card[data-key="${key}"] .chip.${flag}`;
      await host.waitForSelector(chip("10.10.19.78:1", "batt"), { timeout: 5000 });   // Guitar Vox: 1 bar always
      const seen = await Promise.all([
        host.waitForSelector(chip("10.10.19.78:1", "clip"), { timeout: 25000 }).then(() => "clip"),   // every 18 s
        host.waitForSelector(chip("10.10.19.78:2", "rf"), { timeout: 35000 }).then(() => "rf"),       // every 28 s
        host.waitForSelector('.card.offline[data-key="10.10.22.30:1"]', { timeout: 45000 }).then(() => "offline"), // every 40 s
      ]);
      // The steady channels never carry a flag.
      const clean = await host.evaluate(() => ["10.10.21.10:1", "10.10.21.10:2", "10.10.19.78:3"].map((k) => document.querySelectorAll(`.card[data-key="${k}"] .flags .chip`).length));
      assert.deepEqual(clean, [0, 0, 0]);
      return seen.join(", ");
    });

    await step("each card is drawn as the kind the payload names", async () => {
      const r = await host.evaluate(async () => {
        window._stopPolling();
        const drawnNow = () => Object.fromEntries([...document.querySelectorAll(".card")].map((c) => [c.dataset.key, c.dataset.kind]));
        const st = await (await fetch("/status")).json();
        const served = {};
        for (const [ip, d] of Object.entries(st.devices)) for (const [n, c] of Object.entries(d.channels)) served[`${ip}:${n}`] = c.kind;
        // The page takes the server's word, whatever the model would suggest.
        st.devices["10.10.21.10"].channels["1"].kind = "charger";
        window._applyStatus(st);
        const drawn = drawnNow();
        // Back to the served kind: the card is rebuilt and placed again.
        st.devices["10.10.21.10"].channels["1"].kind = served["10.10.21.10:1"];
        window._applyStatus(st);
        return { served, drawn, back: drawnNow() };
      }).finally(async () => {
        await host.reload();
        await host.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 10000 });
      });
      assert.equal(r.served["10.10.20.40:1"], "iem");
      assert.equal(r.served["10.10.21.10:1"], "mic");
      assert.deepEqual([r.drawn["10.10.21.10:1"], r.drawn["10.10.20.40:2"], r.drawn["10.10.19.78:1"]], ["charger", "iem", "mic"]);
      assert.equal(Object.keys(r.drawn).length, 8);
      assert.equal(r.back["10.10.21.10:1"], "mic");
      assert.equal(Object.keys(r.back).length, 8);
    });

    await step("label edited on the host shows on the phone", async () => {
      if (!("labels" in status0)) return skip("annotations not in this build");
      await host.click('.card[data-key="10.10.21.10:1"] .cardbtns button:has-text("Edit")');
      await host.fill('#editdlg input[name="label"]', "Pastor Dan");
      await host.click('#editdlg button[name="save"]');
      await phone.waitForFunction(() => document.querySelector('.card[data-key="10.10.21.10:1"] .label').textContent === "Pastor Dan", null, { timeout: 6000 });
    });

    await step("label edited on the phone shows on the host", async () => {
      if (!("labels" in status0)) return skip("annotations not in this build");
      // On the phone a row opens the full card in a panel, which carries the card's buttons.
      await phone.tap('.card[data-key="10.10.19.78:3"]');
      await phone.tap('#cardpanel .cardbtns button:has-text("Edit")');
      await phone.fill('#editdlg input[name="label"]', "Bass Mike");
      await phone.tap('#editdlg button[name="save"]');
      await host.waitForFunction(() => document.querySelector('.card[data-key="10.10.19.78:3"] .label').textContent === "Bass Mike", null, { timeout: 6000 });
      await phone.evaluate(() => document.querySelectorAll("dialog[open]").forEach((d) => d.close()));
    });

    await step("photo upload with face framing", async () => {
      if (!("photos" in status0)) return skip("photos not in this build");
      const b64 = await host.evaluate(async () => {
        const c = document.createElement("canvas"); c.width = 640; c.height = 480;
        const g = c.getContext("2d"); g.fillStyle = "#345"; g.fillRect(0, 0, 640, 480); g.fillStyle = "#fc9"; g.beginPath(); g.arc(320, 200, 90, 0, 7); g.fill();
        const blob = await new Promise((r) => c.toBlob(r, "image/jpeg", 0.9));
        const bytes = new Uint8Array(await blob.arrayBuffer());
        let s = ""; for (const x of bytes) s += String.fromCharCode(x); return btoa(s);
      });
      const file = path.join(artifacts, "face.jpg");
      fs.writeFileSync(file, Buffer.from(b64, "base64"));
      await host.click('.card[data-key="10.10.21.10:2"] .cardbtns button:has-text("Edit")');
      await host.setInputFiles('#editdlg input[name="photo"]', file);
      await host.waitForSelector("#framedlg .framer img[src^='data:']");
      const box = await host.locator("#framedlg .box").boundingBox();
      await host.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await host.mouse.down();
      await host.mouse.move(box.x + box.width / 2 + 30, box.y + box.height / 2 + 10, { steps: 5 });
      await host.mouse.up();
      await host.click('#framedlg button[name="savephoto"]');
      await host.waitForFunction(() => { const f = (window.LAST.frames || {})["10_10_21_10_2"]; return f && f.length === 6; }, null, { timeout: 6000 });
      const bytes = Buffer.from(await (await fetch(`${srv.base}/photo?key=10.10.21.10:2`)).arrayBuffer());
      assert.equal(bytes[0], 0xff); assert.equal(bytes[1], 0xd8);
      assert.ok(bytes.includes(Buffer.from("tsq-frame:")), "no frame comment in the stored JPEG");
      await phone.waitForFunction(() => /photo\?key=10\.10\.21\.10%3A2/.test(document.querySelector('.card[data-key="10.10.21.10:2"] .face').style.backgroundImage), null, { timeout: 6000 });
    });

    await step("dragged card order shows on the other screen", async () => {
      const order = (p) => p.evaluate(() => [...document.querySelectorAll("#cards .card")].map((c) => c.dataset.key));
      const before = await order(host);
      const grip = await host.locator(`.card[data-key="${before[3]}"] .grip`).boundingBox();
      const target = await host.locator(`.card[data-key="${before[0]}"]`).boundingBox();
      await host.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
      await host.mouse.down();
      await host.mouse.move(target.x + 20, target.y + 40, { steps: 8 });
      await host.mouse.up();
      const want = [before[3], ...before.filter((k) => k !== before[3])];
      await host.waitForFunction((w) => [...document.querySelectorAll("#cards .card")].map((c) => c.dataset.key).join() === w.join(), want, { timeout: 5000 });
      await phone.waitForFunction((w) => [...document.querySelectorAll("#cards .card")].map((c) => c.dataset.key).join() === w.join(), want, { timeout: 6000 });
      const view = JSON.parse(fs.readFileSync(path.join(srv.dataDir, "view.json"), "utf8"));
      assert.equal(view.order[0], before[3]);
    });

    await step("free layout: a card placed on the host sits there on the phone", async () => {
      // The sort is each screen's own; the free positions are shared.
      await host.evaluate(() => setSort("free"));
      await phone.evaluate(() => setSort("free"));
      await phone.waitForFunction(() => document.querySelector("#cards").classList.contains("free"), null, { timeout: 6000 });
      const key = "10.10.22.30:1";
      const grip = await host.locator(`.card[data-key="${key}"] .grip`).boundingBox();
      await host.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
      await host.mouse.down();
      await host.mouse.move(grip.x + 300, grip.y + 120, { steps: 6 });
      await host.mouse.up();
      await phone.waitForFunction((k) => { const f = window.LAST.view.free[k]; return Array.isArray(f) && f.length === 2; }, key, { timeout: 6000 });
      const [pos, left] = await phone.evaluate((k) => [window.LAST.view.free[k], document.querySelector(`.card[data-key="${k}"]`).style.left], key);
      assert.equal(left, `${pos[0]}px`);
      await host.evaluate(() => setSort("custom"));
      await phone.evaluate(() => setSort("custom"));
      await host.waitForFunction(() => JSON.parse(menuState()).sort === "custom");
    });

    await step("menuState reflects sort, size, demo and file", async () => {
      const ms = async () => JSON.parse(await host.evaluate(() => menuState()));
      let m = await ms();
      assert.equal(m.sort, "custom"); assert.equal(m.size, "m"); assert.equal(m.demo, true); assert.equal(m.file, ""); assert.equal(typeof m.dirty, "boolean");
      await host.evaluate(() => setSort("name"));
      await host.evaluate(() => setSize("l"));
      await host.waitForFunction(() => document.querySelector("#cards").className.includes("size-l"), null, { timeout: 6000 });
      m = await ms();
      assert.equal(m.sort, "name"); assert.equal(m.size, "l");
      // Sort and size are this screen's: the phone keeps its own until it chooses.
      await phone.waitForTimeout(1500);
      assert.deepEqual(JSON.parse(await phone.evaluate(() => menuState())).sort, "custom");
      assert.doesNotMatch(await phone.evaluate(() => document.querySelector("#cards").className), /size-l/);
      await phone.evaluate(() => setSort("name"));
      const names = await phone.evaluate(() => [...document.querySelectorAll("#cards .card .label")].map((l) => l.textContent));
      assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b, undefined, { numeric: true })));
      await host.keyboard.press("s");  // S: next sort mode after "name" is "device"
      await host.waitForFunction(() => JSON.parse(menuState()).sort === "device");
      await host.evaluate(() => { setSort("custom"); setSize("m"); });
      await phone.evaluate(() => setSort("custom"));
      await host.waitForFunction(() => JSON.parse(menuState()).sort === "custom" && JSON.parse(menuState()).size === "m");
    });

    await step("hidden card and its restore follow on the phone", async () => {
      await host.evaluate(() => fetch("/view", { method: "POST", body: JSON.stringify({ hidden: ["10.10.20.40:2"] }) }));
      await phone.waitForFunction(() => !document.querySelector('.card[data-key="10.10.20.40:2"]'), null, { timeout: 6000 });
      await host.waitForSelector("#hiddenbtn:not([hidden])");
      await host.click("#hiddenbtn");
      await host.click('#hiddendlg button:has-text("Show")');
      await phone.waitForSelector('.card[data-key="10.10.20.40:2"]', { timeout: 6000 });
      await host.keyboard.press("Escape");
    });

    await step("timeline and event log show the demo's episodes", async () => {
      if (!(await fetch(`${srv.base}/history?mins=1`)).ok) return skip("history not in this build");
      await host.click('.card[data-key="10.10.19.78:2"] .cardbtns button:has-text("Timeline")');
      await host.waitForFunction(() => Number(document.querySelector("#timelinedlg canvas")?.dataset.points) > 3, null, { timeout: 8000 });
      // Keys Vox drops out every 28 s; the graph marks it.
      await host.waitForFunction(() => Number(document.querySelector("#timelinedlg canvas").dataset.flagged) > 0 ||
        (document.querySelector("#timelinedlg select").dispatchEvent(new Event("change")), false), null, { timeout: 30000, polling: 3000 });
      await host.screenshot({ path: path.join(artifacts, "desktop-timeline.png") });
      await host.keyboard.press("Escape");
      if (!(await fetch(`${srv.base}/eventlog?mins=1`)).ok) return "event log skipped: not in this build";
      await host.evaluate(() => openEventLog());
      await host.waitForSelector('#eventdlg .events .item:has-text("Low RF")', { timeout: 8000 });
      await host.fill('#eventdlg input[name="filter"]', "keys");
      const rows = await host.locator("#eventdlg .events .item").count();
      assert.ok(rows > 0);
      await host.screenshot({ path: path.join(artifacts, "desktop-eventlog.png") });
      await host.keyboard.press("Escape");
    });

    await step("line check passes the demo mics", async () => {
      if (!("linecheck" in status0)) return skip("line check not in this build");
      await host.click("#lcbtn");
      await host.fill('#lcdlg input[name="min_audio"]', "20");
      await host.click('#lcdlg button[name="start"]');
      await host.waitForFunction(() => !document.querySelector("#lcstrip").hidden || window._missing.has("/linecheck/start"));
      if (await host.evaluate(() => window._missing.has("/linecheck/start"))) {
        assert.ok(await host.evaluate(() => document.querySelector("#lcbtn").hidden && !document.querySelector("#lcdlg").open), "line check control left behind");
        return skip("line-check routes not in this build; the control hid itself");
      }
      await host.waitForFunction(() => /complete/.test(document.querySelector("#lcstrip").textContent), null, { timeout: 20000 });
      const passed = await host.evaluate(() => window.LAST.linecheck.passed);
      assert.ok(passed.includes("10.10.21.10:1") && !passed.some((k) => k.startsWith("10.10.20.40")), `passed ${passed}`);
    });

    await step("pairing approve and deny with an integration client", async () => {
      if (!("pair_pending" in status0)) return skip("pairing not in this build");
      const nonce = "n0nce-for-the-browser-test-1";
      let r = await lanRequest(srv.base, "POST", `/pair/request?name=Deck%20One&code=4321&nonce=${nonce}&scopes=labels`, "127.0.0.2");
      assert.equal(r.status, 200, r.body);
      await host.waitForSelector('#pairdlg .code:has-text("4321")', { timeout: 5000 });
      await host.click('#pairdlg button[name="approve"]');
      r = await lanRequest(srv.base, "GET", `/pair/poll?id=${r.json.id}&nonce=${nonce}`, "127.0.0.2");
      assert.equal(r.json.state, "approved");
      const appToken = r.json.token;
      r = await lanRequest(srv.base, "GET", `/status?k=${appToken}`, "127.0.0.2");
      assert.equal(r.status, 200);
      const nonce2 = "n0nce-for-the-browser-test-2";
      r = await lanRequest(srv.base, "POST", `/pair/request?name=Deck%20Two&code=1111&nonce=${nonce2}`, "127.0.0.3");
      assert.equal(r.status, 200, r.body);
      await host.waitForSelector('#pairdlg .code:has-text("1111")', { timeout: 5000 });
      await host.click('#pairdlg button[name="deny"]');
      r = await lanRequest(srv.base, "GET", `/pair/poll?id=${r.json.id}&nonce=${nonce2}`, "127.0.0.3");
      assert.equal(r.json.state, "denied");
      // Paired apps dialog: Deck One is there and can be revoked.
      await host.evaluate(() => appsdlg.showModal());
      await host.waitForSelector('#appsdlg .item:has-text("Deck One")', { timeout: 5000 });
      await host.click('#appsdlg .item:has-text("Deck One") button');
      await host.waitForFunction(() => !document.querySelector("#appsdlg .item"), null, { timeout: 5000 });
      r = await lanRequest(srv.base, "GET", `/status?k=${appToken}`, "127.0.0.2");
      assert.equal(r.status, 403);
      await host.evaluate(() => appsdlg.close());
    });

    await step("host label and accent", async () => {
      await host.evaluate(() => openPrefs());
      await host.fill('#drawer input[name="hostlabel"]', "FOH Rack");
      await host.click('#drawer button[name="savehost"]');
      await phone.waitForFunction(() => document.querySelector("#hostname").textContent === "FOH Rack", null, { timeout: 6000 });
      // One of the two phrases opens the accent picker and never becomes the name.
      await host.fill('#drawer input[name="hostlabel"]', "Tessarine Amber");
      await host.click('#drawer button[name="savehost"]');
      await host.waitForSelector('#drawer input[name="accent"]:not([hidden])');
      await host.evaluate(() => { const a = document.querySelector('#drawer input[name="accent"]'); a.value = "#22aaff"; a.dispatchEvent(new Event("change")); });
      await phone.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue("--accent").trim() === "#22aaff", null, { timeout: 6000 });
      assert.equal(await phone.evaluate(() => window.LAST.host_label), "FOH Rack");
      await host.evaluate(() => toggleDrawer(false));
    });
  }

  await step("help documents render from /doc", async () => {
    await host.evaluate(() => openDoc("guide"));
    await host.waitForSelector("#docdlg .doc h2, #docdlg .doc h3, #docdlg .doc p", { timeout: 5000 });
    await host.keyboard.press("Escape");
    await host.waitForFunction(() => !document.querySelector("dialog[open]"));
    await host.keyboard.press("?");
    await host.waitForSelector("#keysdlg[open] kbd", { timeout: 3000 }).catch(async (e) => {
      throw new Error(`${e.message}: ${await host.evaluate(() => [document.activeElement.outerHTML.slice(0, 80), [...document.querySelectorAll("dialog")].map((d) => d.id + d.open)].join(" "))}`);
    });
    await host.keyboard.press("Escape");
  });

  await step("commands from /events are performed", async () => {
    if (!hasStatus) return skip("needs cards");
    const r = await fetch(`${srv.base}/ui/command?action=timeline&card=10.10.21.10:1`, { method: "POST" });
    if (r.status === 404) return skip("/ui/command not in this build");
    assert.ok((await r.json()).delivered >= 1);
    await host.waitForSelector("#timelinedlg[open]", { timeout: 5000 });
    await host.keyboard.press("Escape");
  });

  await step("screenshots (desktop 1400x900, phone 390x844)", async () => {
    await host.waitForTimeout(500);
    await host.screenshot({ path: path.join(artifacts, "desktop-1400x900.png") });
    await phone.evaluate(() => { document.querySelectorAll("dialog[open]").forEach((d) => d.close()); window.scrollTo(0, 0); });
    await phone.waitForTimeout(300);
    await phone.screenshot({ path: path.join(artifacts, "phone-390x844.png") });
    await host.evaluate(() => openPrefs());
    await host.waitForTimeout(300);
    await host.screenshot({ path: path.join(artifacts, "desktop-settings.png") });
    await host.evaluate(() => toggleDrawer(false));
  });

  await step("no console errors and no request to another origin", async () => checkProblems(problems));
} finally {
  await browser.close().catch(() => {});
  await srv.stop();
}

finish(path.join(artifacts, "browser-results.json"));
