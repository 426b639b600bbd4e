// The RF side of the dashboard in headless Chromium against the real binary in demo mode:
// venue and TV channels, suggestions, backups, the spectrum overview and sketches, and the TV
// data refresh. The refresh is never started for real (it would reach the FCC): its two routes
// are answered inside the browser. Usage: node rf.test.mjs <tessarine> <artifacts dir>
import fs from "node:fs";
import path from "node:path";
import assert from "node:assert/strict";
import { startServer, launchBrowser, watchPage, stepRunner, checkProblems } from "./harness.mjs";

const [binary, artifacts = "artifacts"] = process.argv.slice(2);
if (!binary) { console.error("usage: rf.test.mjs <tessarine binary> [artifacts dir]"); process.exit(2); }
fs.mkdirSync(artifacts, { recursive: true });

const { step, finish } = stepRunner();

const srv = await startServer(binary);
const browser = await launchBrowser();
const problems = [];
const origins = [srv.base, srv.lanBase];
const getJson = async (p) => (await fetch(`${srv.base}${p}`)).json();
const GUITAR = "10.10.19.78:1";   // ULXD4Q channel 1 of the demo
const inChannel = (mhz, ch) => mhz >= 470 + (ch - 14) * 6 && mhz < 476 + (ch - 14) * 6;

let host, phone;
try {
  const hostCtx = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  host = await hostCtx.newPage();
  watchPage(host, origins, problems);
  await host.goto(`${srv.base}/`);
  await host.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 15000 });

  await step("without a venue the suggestions ask for it and lead to the RF tab", async () => {
    await host.click(`.card[data-key="${GUITAR}"] .cardbtns button:has-text("Freqs")`);
    await host.waitForSelector('#suggestdlg .prompt button[name="torf"]', { timeout: 8000 });
    assert.match(await host.textContent("#suggestdlg .prompt"), /Set the venue first/);
    assert.equal(await host.locator("#suggestdlg ol.suggest li").count(), 0);
    await host.click('#suggestdlg .prompt button[name="torf"]');
    await host.waitForFunction(() => _drawerOpen && _drawerTab === "rf" && !document.querySelector("#suggestdlg").open);
    assert.match(await host.textContent("#rf-tv"), /Set the venue/);
  });

  let occupied = [];
  await step("ZIP 10001 shows the occupied TV channels as a list and on the band chart", async () => {
    await host.fill('#drawer input[name="rf_zip"]', "10001");
    await host.click('#drawer button[name="rf_setloc"]');
    await host.waitForFunction(() => document.querySelectorAll("#drawer .tvlist .item").length > 0, null, { timeout: 8000 });
    const loc = await getJson("/location");
    occupied = loc.occupied;
    assert.equal(loc.location.zip, "10001");
    assert.ok(occupied.length > 0, "ZIP 10001 has TV stations nearby");
    const list = await host.evaluate(() => [...document.querySelectorAll("#drawer .tvlist .item")].map((i) => Number(i.dataset.ch)));
    const chart = await host.evaluate(() => [...document.querySelectorAll("#drawer .uhf .ch.occ")].map((i) => Number(i.dataset.ch)));
    const cells = await host.evaluate(() => [...document.querySelectorAll("#drawer .uhf .ch")].map((i) => Number(i.dataset.ch)));
    assert.deepEqual(list, occupied);
    assert.deepEqual(chart, occupied);
    assert.deepEqual(cells, Array.from({ length: 23 }, (_, i) => 14 + i));
    assert.match(await host.textContent("#drawer #rf-venue"), /ZIP 10001 · 40\.75/);
    // The list names each channel's band edges.
    const ch = occupied[0];
    assert.match(await host.textContent(`#drawer .tvlist .item[data-ch="${ch}"]`), new RegExp(`Ch ${ch}\\s+${470 + (ch - 14) * 6}–${476 + (ch - 14) * 6} MHz`));
    return `channels ${occupied.join(", ")}`;
  });

  await step("a demo card's suggestions: up to six frequencies clear of TV, and the disclaimer", async () => {
    await host.evaluate(() => toggleDrawer(false));
    await host.click(`.card[data-key="${GUITAR}"] .cardbtns button:has-text("Freqs")`);
    await host.waitForSelector("#suggestdlg ol.suggest li", { timeout: 8000 });
    const shown = await host.evaluate(() => [...document.querySelectorAll("#suggestdlg ol.suggest li")].map((li) => [Number(li.dataset.hz), li.querySelector(".f").textContent]));
    assert.ok(shown.length >= 1 && shown.length <= 6, `${shown.length} suggestions`);
    for (const [hz, text] of shown) {
      assert.equal(text, `${(hz / 1e6).toFixed(3)} MHz`);
      assert.ok(!occupied.some((ch) => inChannel(hz / 1e6, ch)), `${text} lies in an occupied TV channel`);
    }
    const r = await getJson(`/rf/suggest?key=${GUITAR}`);
    assert.equal(await host.textContent("#suggestdlg .disclaimer"), r.disclaimer);
    assert.equal(r.disclaimer, "Based on this system's Standard profile (US).");
    assert.match(await host.textContent("#suggestdlg"), /Now on 509\.150 MHz/);
    await host.screenshot({ path: path.join(artifacts, "rf-suggest-1400x900.png") });
    await host.keyboard.press("Escape");
    return shown.map(([, t]) => t).join(", ");
  });

  await step("country switch and High Density go to the server; a licensed country shows its note", async () => {
    await host.evaluate(() => openRf());
    await host.selectOption('#drawer select[name="rf_country"]', "GB");
    await host.waitForFunction(() => window.LAST.country.country === "GB", null, { timeout: 6000 });
    assert.match(await host.textContent("#rf-rules"), /United Kingdom: licensed/);
    await host.evaluate(() => toggleDrawer(false));
    await host.click(`.card[data-key="${GUITAR}"] .cardbtns button:has-text("Freqs")`);
    await host.waitForSelector('#suggestdlg [data-part="licensed"]', { timeout: 8000 });
    const r = await getJson(`/rf/suggest?key=${GUITAR}`);
    assert.equal((await host.textContent('#suggestdlg [data-part="licensed"]')).trim(), r.licensed_note);
    assert.equal(await host.locator("#suggestdlg ol.suggest li").count(), 0);
    await host.keyboard.press("Escape");
    await host.evaluate(() => openRf());
    await host.selectOption('#drawer select[name="rf_country"]', "US");
    await host.waitForFunction(() => window.LAST.country.country === "US", null, { timeout: 6000 });
    await host.check('#drawer input[name="rf_hd"]');
    await host.waitForFunction(async () => (await (await fetch("/location")).json()).location.hd === true, null, { timeout: 6000, polling: 300 });
    assert.match((await getJson(`/rf/suggest?key=${GUITAR}`)).disclaimer, /High Density: relaxed spacing/);
    await host.uncheck('#drawer input[name="rf_hd"]');
    await host.waitForFunction(async () => (await (await fetch("/location")).json()).location.hd === false, null, { timeout: 6000, polling: 300 });
  });

  await step("search radius in miles or km and the low-power switch", async () => {
    await host.selectOption('#drawer select[name="rf_unit"]', "km");
    await host.fill('#drawer input[name="rf_radius"]', "120");
    await host.check('#drawer input[name="rf_lowpower"]');
    await host.click('#drawer button[name="rf_saveprefs"]');
    await host.waitForFunction(async () => { const l = (await (await fetch("/location")).json()).location; return l.unit === "km" && l.radius_km === 120 && l.low_power === true; }, null, { timeout: 6000, polling: 300 });
    await host.selectOption('#drawer select[name="rf_unit"]', "mi");
    await host.fill('#drawer input[name="rf_radius"]', "50");
    await host.uncheck('#drawer input[name="rf_lowpower"]');
    await host.click('#drawer button[name="rf_saveprefs"]');
    await host.waitForFunction(async () => { const l = (await (await fetch("/location")).json()).location; return l.unit === "mi" && Math.abs(l.radius_km - 80.467) < 0.01 && !l.low_power; }, null, { timeout: 6000, polling: 300 });
    occupied = (await getJson("/location")).occupied;
  });

  await step("pasted backups get their risk badges", async () => {
    const ch = occupied[0];
    const inTv = 470 + (ch - 14) * 6 + 1;   // 1 MHz into the first occupied channel
    await host.fill('#drawer textarea[name="rf_backups"]', `Group,Channel,Frequency\n1,1,${inTv.toFixed(3)}\n1,2,476.125\n2,7,606.500\n`);
    await host.click('#drawer button[name="rf_savebk"]');
    await host.waitForFunction(() => document.querySelectorAll("#drawer .bklist .item").length === 3, null, { timeout: 8000 });
    const saved = await getJson("/backups");
    assert.deepEqual(saved.backups.map((b) => b.mhz), [inTv, 476.125, 606.5]);
    const tvItem = `#drawer .bklist .item[data-mhz="${inTv}"]`;
    assert.ok(await host.locator(`${tvItem}.risk`).count() === 1, "the backup in a TV channel is not marked at risk");
    assert.equal(await host.textContent(`${tvItem} .chip.tv`), `TV ${ch}`);
    // Every row shows what the status says about it.
    const rows = await host.evaluate(() => window.LAST.backups.map((b) => {
      const item = document.querySelector(`#drawer .bklist .item[data-mhz="${b.mhz}"]`);
      return { b, risk: item.classList.contains("risk"), chips: [...item.querySelectorAll(".chip")].map((c) => c.textContent) };
    }));
    for (const { b, risk, chips } of rows) {
      assert.equal(risk, b.risk);
      const want = [];
      if (b.why) want.push({ interference: "INTERFERENCE", intermod: "INTERMOD", rf_hot: "HOT" }[b.why]);
      if (b.tv_channel) want.push(`TV ${b.tv_channel}`);
      if (!b.risk) want.push("CLEAR");
      assert.deepEqual(chips, want, `backup ${b.mhz}`);
    }
    return rows.map(({ b, chips }) => `${b.mhz}: ${chips.join("+")}`).join(", ");
  });

  await step("the overview plot draws the sweep with TV channels, carriers and backups marked", async () => {
    // The US band again once the monitor has swept it after the switch back from GB.
    // The TV marks follow the radius set above on a later redraw: a slow machine shows the wider set first.
    await host.waitForFunction((tv) => { const d = document.querySelector("#drawer canvas.overview").dataset; return Number(d.points) > 100 && d.band === "470-608" && d.tv === tv; },
      occupied.join(","), { timeout: 15000 });
    const d = await host.evaluate(() => ({ ...document.querySelector("#drawer canvas.overview").dataset }));
    assert.deepEqual(d.tv.split(",").map(Number), occupied);
    assert.equal(Number(d.carriers), 8);
    assert.equal(Number(d.backups), 3);
    assert.equal(d.band, "470-608");
    // Pixels: the sweep colour inside the plot, and the TV colour in the strip of channel marks.
    const px = await host.evaluate(() => {
      const c = document.querySelector("#drawer canvas.overview");
      const g = c.getContext("2d");
      const img = g.getImageData(0, 0, c.width, c.height).data;
      const near = (i, [r, gg, b]) => Math.abs(img[i] - r) < 12 && Math.abs(img[i + 1] - gg) < 12 && Math.abs(img[i + 2] - b) < 12;
      let trace = 0, tvStrip = 0;
      const dpr = c.width / c.clientWidth;
      for (let y = 0; y < c.height; y++) for (let x = 0; x < c.width; x++) {
        const i = (y * c.width + x) * 4;
        if (near(i, [53, 183, 255])) trace++;
        if (y < 15 * dpr && near(i, [127, 140, 255])) tvStrip++;
      }
      return { trace, tvStrip };
    });
    assert.ok(px.trace > 200, `sweep pixels ${px.trace}`);
    assert.ok(px.tvStrip > 100, `TV mark pixels ${px.tvStrip}`);
    assert.match(await host.textContent("#rf-spectrum"), /simulated/);
    return `${d.points} points`;
  });

  await step("each card shows its spectrum sketch and verdict", async () => {
    await host.evaluate(() => toggleDrawer(false));
    await host.waitForFunction(() => document.querySelectorAll(".card .sweep:not([hidden]) polyline[points]").length >= 6, null, { timeout: 20000 });
    const cards = await host.evaluate(() => [...document.querySelectorAll(".card")].map((c) => {
      const key = c.dataset.key;
      const [ip, chn] = [key.slice(0, key.lastIndexOf(":")), key.slice(key.lastIndexOf(":") + 1)];
      const rf = window.LAST.devices[ip].channels[chn].rf;
      const sweep = c.querySelector(".sweep");
      return { key, rf: rf ? { n: rf.spectrum.length, risk: rf.risk } : null, hidden: sweep.hidden,
        pts: (sweep.querySelector("polyline").getAttribute("points") || "").trim().split(/\s+/).filter(Boolean).length,
        verdict: sweep.querySelector(".verdict").textContent };
    }));
    for (const c of cards) {
      if (!c.rf) { assert.ok(c.hidden, `${c.key} shows a sketch without a reading`); continue; }
      assert.ok(!c.hidden && c.rf.n <= 48 && c.pts === c.rf.n, `${c.key}: ${c.pts} points for ${c.rf.n}`);
      assert.equal(c.verdict, c.rf.risk);
    }
    await host.waitForTimeout(400);   // the drawer slides away
    await host.screenshot({ path: path.join(artifacts, "rf-cards-1400x900.png") });
    return cards.filter((c) => c.rf).map((c) => `${c.key}=${c.verdict}`).join(" ");
  });

  await step("TV data refresh: progress and result, with both routes answered in the browser", async () => {
    const before = await getJson("/tv/status");
    let calls = 0, started = 0;
    const steps = [
      { running: true, done: 0, total: 56, state: "starting", error: null, finished: null },
      { running: true, done: 11, total: 56, state: "HI", error: null, finished: null },
      { running: true, done: 11, total: 56, state: "HI", error: null, finished: null },
      { running: false, done: 11, total: 56, state: "error", error: "FCC fetch failed for HI: Could not resolve host", finished: null },
    ];
    const stub = (update) => JSON.stringify({ available: true, meta: before.meta, update });
    await host.route("**/tv/update*", (route) => { started++; return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ running: true }) }); });
    await host.route("**/tv/status*", (route) => {
      const u = started === 0 ? before.update : steps[Math.min(calls++, steps.length - 1)];
      return route.fulfill({ status: 200, contentType: "application/json", body: stub(u) });
    });
    await host.evaluate(() => openRf());
    await host.click('#drawer button[name="rf_tvupdate"]');
    await host.waitForFunction(() => /Jurisdiction 12 of 56 \(HI\)/.test(document.querySelector('#drawer [data-part="tvprog"]').textContent), null, { timeout: 8000 });
    assert.ok(await host.evaluate(() => !document.querySelector("#drawer .progress").hidden && document.querySelector('#drawer button[name="rf_tvupdate"]').disabled));
    await host.locator("#rf-data").scrollIntoViewIfNeeded();
    await host.screenshot({ path: path.join(artifacts, "rf-tvupdate-progress-1400x900.png") });
    await host.waitForFunction(() => /Update failed: FCC fetch failed for HI/.test(document.querySelector('#drawer [data-part="tvprog"]').textContent), null, { timeout: 8000 });
    assert.ok(await host.evaluate(() => document.querySelector("#drawer .progress").hidden && !document.querySelector('#drawer button[name="rf_tvupdate"]').disabled));
    // A second run that finishes.
    steps.splice(0, steps.length, { running: true, done: 55, total: 56, state: "MP", error: null, finished: null },
      { running: false, done: 55, total: 56, state: "done", error: null, finished: { build_date: "2026-12-20", source: "FCC TV Query (in-app update)", rows: 2101 } });
    calls = 0;
    await host.click('#drawer button[name="rf_tvupdate"]');
    await host.waitForFunction(() => /Update finished: 2101 stations \(2026-12-20\)/.test(document.querySelector('#drawer [data-part="tvprog"]').textContent), null, { timeout: 8000 });
    await host.unroute("**/tv/update*");
    await host.unroute("**/tv/status*");
    assert.equal(started, 2);
    // The server never saw a refresh.
    assert.deepEqual((await getJson("/tv/status")).update, before.update);
  });

  await step("screenshots of the RF tab (desktop 1400x900, phone 390x844)", async () => {
    await host.evaluate(() => { toggleDrawer(false); openRf(); });
    await host.waitForFunction(() => Number(document.querySelector("#drawer canvas.overview").dataset.points) > 100, null, { timeout: 8000 });
    await host.evaluate(() => { document.querySelector("#drawer .pane").scrollTop = 0; });
    await host.waitForTimeout(400);   // the drawer slides in
    await host.screenshot({ path: path.join(artifacts, "rf-desktop-1400x900.png") });
    await host.locator("#rf-tv").scrollIntoViewIfNeeded();
    await host.screenshot({ path: path.join(artifacts, "rf-desktop-tv-1400x900.png") });
    await host.locator("#rf-backups").scrollIntoViewIfNeeded();
    await host.screenshot({ path: path.join(artifacts, "rf-desktop-backups-1400x900.png") });

    const phoneCtx = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
    phone = await phoneCtx.newPage();
    watchPage(phone, origins, problems);
    await phone.goto(`${srv.lanBase}/?k=${encodeURIComponent(srv.token())}`);
    await phone.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 15000 });
    assert.equal(await phone.evaluate(() => window.LAST.host), false);
    await phone.tap('#phonebar button[data-go="rf"]');  // the phone's bottom bar
    await phone.waitForFunction(() => Number(document.querySelector("#drawer canvas.overview")?.dataset.points) > 100, null, { timeout: 10000 });
    // A phone sees the venue and channels; country and High Density stay with the host.
    await phone.waitForFunction((n) => document.querySelectorAll("#drawer .tvlist .item").length === n, occupied.length, { timeout: 6000 });
    assert.ok(await phone.evaluate(() => document.querySelector('#drawer select[name="rf_country"]').disabled && !document.querySelector('#drawer input[name="rf_radius"]')));
    assert.match(await phone.textContent("#rf-venue"), /ZIP 10001/);
    assert.equal(await phone.inputValue('#drawer input[name="rf_zip"]'), "10001");
    const overflow = await phone.evaluate(() => document.querySelector("#drawer .pane").scrollWidth - document.querySelector("#drawer .pane").clientWidth);
    assert.ok(overflow <= 0, `the RF tab is ${overflow}px wider than the phone`);
    await phone.waitForTimeout(400);
    await phone.screenshot({ path: path.join(artifacts, "rf-phone-390x844.png") });
    await phone.locator("#rf-tv").scrollIntoViewIfNeeded();
    await phone.screenshot({ path: path.join(artifacts, "rf-phone-tv-390x844.png") });
    await phone.locator("#rf-backups").scrollIntoViewIfNeeded();
    await phone.screenshot({ path: path.join(artifacts, "rf-phone-backups-390x844.png") });
    await phone.evaluate(() => toggleDrawer(false));
    // On the phone a row opens the full card, which carries the card's buttons.
    await phone.tap(`.card[data-key="${GUITAR}"]`);
    await phone.tap(`#cardpanel .cardbtns button:has-text("Freqs")`);
    await phone.waitForSelector("#suggestdlg ol.suggest li", { timeout: 8000 });
    await phone.screenshot({ path: path.join(artifacts, "rf-phone-suggest-390x844.png") });
  });

  await step("no console errors and no request to another origin", async () => checkProblems(problems));
} finally {
  await browser.close().catch(() => {});
  await srv.stop();
}

finish(path.join(artifacts, "browser-rf-results.json"));
