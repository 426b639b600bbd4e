// The dashboard's alarm states, RF units, wall size, phone layout, line-check marks and the
// monitor-only lock, in headless Chromium against the real binary in demo mode: the host on
// 127.0.0.1 and a paired phone on 127.0.0.2 (390x844, touch).
// Usage: node dashv2.test.mjs <tessarine> [artifacts dir]
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { startServer, launchBrowser, openPage, stepRunner, checkProblems, testArgs } from "./harness.mjs";
import { applyEdited, calmRig, resume, closingSteps, hostAndPhone, DEMO_KEYS } from "./forced.mjs";

const { binary, artifacts } = testArgs("dashv2");
const { step, finish } = stepRunner();
const srv = await startServer(binary);
const browser = await launchBrowser();
const problems = [];
const origins = [srv.base, srv.lanBase];
const shot = (page, name) => page.screenshot({ path: path.join(artifacts, name) });
const { GUITAR, KEYS, LEAD, HARMONY, HOSTMIC, MIXR } = DEMO_KEYS;

// A pairing request from an integration on a LAN address.
function lanPost(pathAndQuery, localAddress) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port: srv.port, path: pathAndQuery, method: "POST", localAddress, headers: { Host: `127.0.0.1:${srv.port}` } }, (res) => {
      let body = "";
      res.on("data", (d) => { body += d; });
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("error", reject);
    req.end();
  });
}

let host, phone;
try {
  ({ host, phone } = await hostAndPhone(browser, srv, openPage, origins, problems));

  await step("offline dominates the card and the alert bar counts it", async () => {
    const now = await host.evaluate(() => window.LAST.now);
    // A calm rig first, so the alarms below are new ones whatever the demo was doing.
    const calm = await calmRig(host);
    await applyEdited(host, calm);
    await host.waitForTimeout(1600);
    await applyEdited(host, { ...calm, [HOSTMIC]: { online: false, last_seen: now - 130, flags: [] }, [MIXR]: { online: true, flags: [], on_air: false } }, { view: { sortMode: "problems" } });
    const r = await host.evaluate(([off, muted, lead]) => {
      const card = (k) => document.querySelector(`#cards .card[data-key="${k}"]`);
      const head = (k) => getComputedStyle(card(k).querySelector(".head"));
      return {
        state: card(off).querySelector(".state").textContent,
        flashed: card(off).classList.contains("unack"),
        offBg: head(off).backgroundImage, leadBg: head(lead).backgroundColor, mutedBg: head(muted).backgroundColor,
        order: [...document.querySelectorAll("#cards .card")].map((c) => c.dataset.key),
        bar: document.querySelector("#alerts > b").textContent,
        chips: [...document.querySelectorAll("#alerts .chips button")].map((b) => b.textContent),
        onair: getComputedStyle(document.querySelector(`#cards .card[data-key="10.10.20.40:1"] .onair`)).backgroundColor,
        muted: getComputedStyle(card(muted).querySelector(".onair")).backgroundColor,
      };
    }, [HOSTMIC, MIXR, LEAD]);
    assert.equal(r.state, "OFFLINE \u00b7 down for 2 min");
    assert.ok(r.flashed, "the card flashes when the alarm starts (until acknowledged)");
    assert.match(r.offBg, /repeating-linear-gradient/);
    assert.notEqual(r.mutedBg, r.leadBg, "RF MUTED must colour its header");
    // Problems first: offline, then the clipping/low-battery mic, then RF muted, then the rest.
    assert.equal(r.order[0], HOSTMIC);
    assert.equal(r.order.indexOf(MIXR) < r.order.indexOf(LEAD), true, r.order.join());
    assert.match(r.bar, /^\d+ alerts? · 1 offline$/);
    assert.match(r.chips[0], /^Host Mic: OFFLINE \(down for 2 min\)$/);
    assert.ok(r.chips.some((c) => /^Mix Right: RF MUTED/.test(c)), r.chips.join(" | "));
    // ON AIR is the normal state (green), RF MUTED the abnormal one.
    assert.equal(r.onair, "rgb(47, 208, 122)");
    assert.notEqual(r.muted, r.onair);
    // A chip jumps to its card.
    await host.click(`#alerts .chips button[data-key="${HOSTMIC}"]`);
    await host.waitForSelector(`#cards .card.flash[data-key="${HOSTMIC}"]`, { timeout: 3000 });
    await shot(host, "dashv2-desktop-offline.png");
    await resume(host);
  });

  await step("RF number: dBm with its unit where the receiver reports dBm, else the meter out of 100", async () => {
    await host.waitForFunction((k) => /dBm$/.test(document.querySelector(`#cards .card[data-key="${k}"] .meter.rf + .val`).textContent), KEYS, { timeout: 5000 });
    const vals = await host.evaluate(() => Object.fromEntries([...document.querySelectorAll("#cards .card[data-kind=mic]")].map((c) => [c.dataset.key,
      [c.querySelector(".meter.rf + .val").textContent, c.querySelector(".meter.rf .thr").style.left]])));
    const model = { "10.10.21.10": "AD4D", "10.10.19.78": "ULXD4Q", "10.10.22.30": "SLXD4" };
    for (const [key, [text, thr]] of Object.entries(vals)) {
      const m = model[key.slice(0, key.lastIndexOf(":"))];
      if (m === "AD4D") assert.match(text, /^(\d{1,3}\/100|\u2014)$/, `${key} (${m})`);
      else assert.match(text, /^(-\d+ dBm|\u2014)$/, `${key} (${m})`);
      // Meter 25 on this maker's -95..-70 dBm meter is -88.75 dBm: 18.75% of the -100..-40 dBm bar.
      assert.equal(thr, m === "AD4D" ? "25%" : "18.75%", `${key}: the threshold line`);
    }
    // The timeline says which scale it draws and draws the low-RF line.
    await host.click(`#cards .card[data-key="${KEYS}"] .cardbtns button:has-text("Timeline")`);
    await host.waitForFunction(() => document.querySelector("#timelinedlg canvas")?.dataset.rfline === "25", null, { timeout: 8000 });
    const text = await host.evaluate(() => document.querySelector("#timelinedlg .dlg-body").textContent);
    assert.match(text, /RF meter 0\u2013100/);
    assert.match(text, /in dBm \(now -\d+ dBm, meter \d+\)/);
    await host.keyboard.press("Escape");
    await host.click(`#cards .card[data-key="${LEAD}"] .cardbtns button:has-text("Timeline")`);
    await host.waitForFunction(() => document.querySelector("#timelinedlg canvas")?.dataset.rfline === "25", null, { timeout: 8000 });
    assert.doesNotMatch(await host.evaluate(() => document.querySelector("#timelinedlg .dlg-body").textContent), /dBm/);
    await host.keyboard.press("Escape");
    // The thresholds say the same; Settings opens on its first tab whatever was open last.
    await host.evaluate(() => { toggleDrawer(true, "phones"); toggleDrawer(false); });
    await host.click("#menubtn");
    assert.equal(await host.evaluate(() => window._drawerTab), "settings");
    const labels = await host.evaluate(() => [...document.querySelectorAll("#drawer .field > span")].map((s) => s.textContent).join(" | "));
    assert.match(labels, /Low RF below \(RF meter 0–100, not dBm/);
    assert.match(labels, /bars, 0–5/);
    assert.equal(await host.getAttribute('#drawer input[name="thr_batt"]', "max"), "5");
    await host.evaluate(() => toggleDrawer(false));
  });

  await step("wall size: text grows with the card, Auto-fit fills the window, names shrink before they are cut", async () => {
    const measure = () => host.evaluate(() => {
      const c = document.querySelector('#cards .card[data-kind=mic]');
      const px = (sel) => parseFloat(getComputedStyle(c.querySelector(sel)).fontSize);
      const cards = [...document.querySelectorAll("#cards .card")].map((n) => n.getBoundingClientRect());
      return { val: px(".val"), label: px(".label"), sub: px(".sub"), bottom: Math.max(...cards.map((b) => b.bottom)), right: Math.max(...cards.map((b) => b.right)) };
    });
    const sized = {};
    for (const size of ["m", "l", "a"]) {
      await host.evaluate((s) => setSize(s), size);
      await host.waitForFunction((s) => document.querySelector("#cards").classList.contains(`size-${s}`), size);
      await host.waitForTimeout(150);
      sized[size] = await measure();
    }
    const note = Object.entries(sized).map(([s, m]) => `${s}: value ${m.val.toFixed(1)} px, name ${m.label.toFixed(1)} px`).join("; ");
    assert.ok(sized.m.val >= 13.5, note);
    assert.ok(sized.l.val > sized.m.val * 1.1 && sized.a.val > sized.l.val, note);
    assert.ok(sized.a.sub > sized.m.sub * 1.2, note);
    // Auto-fit: 8 cards use the width and the height of a 1400x900 window without scrolling.
    assert.ok(sized.a.bottom <= 900 && sized.a.bottom >= 900 * 0.85, `bottom ${sized.a.bottom}`);
    assert.ok(sized.a.right >= 1400 - 30, `right ${sized.a.right}`);
    await shot(host, "dashv2-desktop-autofit.png");
    await host.evaluate(() => setSize("m"));
    await host.waitForFunction(() => document.querySelector("#cards").classList.contains("size-m"));
    // "Harmony Vox" fits a Medium card; a long label shrinks; "ch N" leads the line under it.
    const fits = await host.evaluate((k) => { const l = document.querySelector(`#cards .card[data-key="${k}"] .label`); return [l.textContent, l.scrollWidth <= l.clientWidth]; }, HARMONY);
    assert.deepEqual(fits, ["Harmony Vox", true]);
    const st = await host.evaluate(() => window.LAST.labels || null);
    if (st) {
      await applyEdited(host, {}, { labels: { [HARMONY]: "Harmony Vox Backing Two" } });
      const r = await host.evaluate(([long, short]) => {
        const l = (k) => document.querySelector(`#cards .card[data-key="${k}"] .label`);
        return { long: parseFloat(getComputedStyle(l(long)).fontSize), short: parseFloat(getComputedStyle(l(short)).fontSize),
          sub: document.querySelector(`#cards .card[data-key="${long}"] .sub`).textContent };
      }, [HARMONY, "10.10.19.78:3"]);
      assert.ok(r.long < r.short, `long ${r.long} short ${r.short}`);
      assert.match(r.sub, /^ch 2 · Harmony Vox/);
      await resume(host);
    }
    return note;
  });

  await step("phone: one row per channel, full card in a panel, labelled bottom bar, sticky alert bar", async () => {
    const r = await phone.evaluate(() => {
      const rows = [...document.querySelectorAll("#cards .card")].map((c) => c.getBoundingClientRect().height);
      const bar = [...document.querySelectorAll("#phonebar button")];
      const small = [...document.querySelectorAll("button")].filter((b) => b.offsetParent && !b.closest("#cards"))
        .map((b) => [b.textContent.trim() || b.getAttribute("aria-label"), b.getBoundingClientRect()]).filter(([, rc]) => rc.height < 44 || rc.width < 44).map(([t]) => t);
      return { rows, labels: bar.map((b) => b.textContent.replace(/\d+$/, "").replace(/^\W+/, "").trim()), small,
        tops: [...document.querySelectorAll(".bar .tools .btn")].filter((b) => b.offsetParent).map((b) => b.id) };
    });
    assert.equal(r.rows.length, 8);
    assert.ok(Math.max(...r.rows) <= 80, `rows ${r.rows}`);
    assert.deepEqual(r.labels, ["Cards", "Alerts", "Line check", "RF", "More"]);
    assert.deepEqual(r.small, [], "touch targets under 44 px");
    const covered = ["filebtn", "scenebtn", "lcbtn", "rfbtn", "logbtn", "hiddenbtn", "sortbtn", "sizebtn", "menubtn"];
    assert.deepEqual(r.tops.filter((id) => covered.includes(id)), [], "what the bottom bar and More hold leaves the top bar");
    await shot(phone, "dashv2-phone-list.png");
    // The alert bar stays under the top bar when the page scrolls.
    const stuck = await phone.evaluate(async () => {
      document.querySelector("#cards").style.paddingBottom = "2000px";
      window.scrollTo(0, 900);
      await new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
      const a = document.querySelector("#alerts").getBoundingClientRect(), b = document.querySelector(".bar").getBoundingClientRect();
      const out = { alerts: a.top, bar: b.bottom, hidden: document.querySelector("#alerts").hidden };
      document.querySelector("#cards").style.paddingBottom = "";
      window.scrollTo(0, 0);
      return out;
    });
    assert.equal(stuck.hidden, false, "the demo always has an alert (Guitar Vox, 1 bar)");
    assert.ok(Math.abs(stuck.alerts - stuck.bar) <= 2, JSON.stringify(stuck));
    // A row opens its full card; the Alerts tab lists the problems.
    await phone.tap(`#cards .card[data-key="${GUITAR}"]`);
    await phone.waitForSelector("#cardpanel[open] .card .cardbtns button:has-text(\"Timeline\")");
    assert.equal(await phone.textContent("#cardpanel .card .label"), "Guitar Vox");
    await shot(phone, "dashv2-phone-panel.png");
    await phone.tap("#cardpanel .x");
    await phone.tap('#phonebar button[data-go="alerts"]');
    await phone.waitForSelector(`#alertsheet[open] .alertlist button[data-key="${GUITAR}"]`);
    await phone.tap(`#alertsheet .alertlist button[data-key="${GUITAR}"]`);
    await phone.waitForSelector("#cardpanel[open]");
    await phone.tap("#cardpanel .x");
    await phone.tap('#phonebar button[data-go="more"]');
    await phone.tap('#moresheet button[name="more_settings"]');
    await phone.waitForFunction(() => window._drawerOpen && window._drawerTab === "settings");
    // A paired phone reads the alert levels.
    assert.match(await phone.textContent("#drawer .pane"), /Alert levels.*Low RF below 25.*RF meter 0–100.*0–5 bars/s);
    await phone.evaluate(() => toggleDrawer(false));
  });

  await step("line check: three marks, a warning on a pass with an alert, stop asks first, summary stays", async () => {
    if (!(await host.evaluate(() => "linecheck" in window.LAST))) return "skipped: line check not in this build";
    // Marks for a fixed check: Lead Vox heard, Guitar Vox heard while LOW BATT shows, the rest pending.
    const lc = await host.evaluate(() => window.LAST.linecheck);
    await applyEdited(host, {}, { linecheck: { active: true, started: 1, min_audio: 20, ended: null, passed: [GUITAR, LEAD], pending: [HARMONY, KEYS, "10.10.19.78:3", HOSTMIC] } });
    const marks = await host.evaluate(() => Object.fromEntries([...document.querySelectorAll("#cards .card[data-kind=mic]")].map((c) => {
      const m = c.querySelector(".lcmark");
      return [c.dataset.key, [(/lc-(\w+)/.exec(c.className) || [])[1], m.textContent, getComputedStyle(m).backgroundColor, getComputedStyle(m).borderTopColor, getComputedStyle(m).display]];
    })));
    assert.equal(marks[LEAD][0], "pass");
    assert.equal(marks[GUITAR][0], "warn");
    assert.match(marks[GUITAR][1], /\u26a0/);
    assert.equal(marks[KEYS][0], "pend");
    const look = (k) => `${marks[k][2]}/${marks[k][3]}`;
    assert.equal(new Set([look(LEAD), look(GUITAR), look(KEYS)]).size, 3, JSON.stringify(marks));
    assert.ok(Object.values(marks).every((m) => m[4] !== "none"));
    assert.ok(lc, "status carries the line check");
    await resume(host);

    // The real flow: nothing can reach 100, so every online mic stays pending until the stop.
    await host.click("#lcbtn");
    await host.fill('#lcdlg input[name="min_audio"]', "100");
    await host.click('#lcdlg button[name="start"]');
    await host.waitForSelector("#cards .card.lc-pend", { timeout: 6000 });
    await host.click('#lcstrip button[name="lcstop"]');
    await host.waitForSelector("#lcstopdlg[open]");
    await host.click('#lcstopdlg button[name="ask_no"]');
    await host.waitForTimeout(1200);
    assert.equal((await (await fetch(`${srv.base}/status`)).json()).linecheck.active, true, "keep checking must not stop it");
    await host.click('#lcstrip button[name="lcstop"]');
    await host.click('#lcstopdlg button[name="ask_yes"]');
    await host.waitForFunction(() => window.LAST.linecheck.active === false, null, { timeout: 6000 });
    await host.waitForSelector("#cards .card.lc-fail", { timeout: 4000 });
    const strip = await host.textContent("#lcstrip");
    assert.match(strip, /Line check stopped · 0 heard · \d+ not heard/);
    assert.equal(await host.isVisible("#lcstrip"), true);
    await shot(host, "dashv2-desktop-linecheck.png");
    await host.click('#lcstrip button[name="lcdismiss"]');
    await host.waitForFunction(() => document.querySelector("#lcstrip").hidden && !document.querySelector("#cards .card.lc-fail"));
  });

  await step("monitor-only lock: phones look and identify, changes answer 403 with the reason, controls hide", async () => {
    if (!(await host.evaluate(() => "monitor_lock" in window.LAST))) return "skipped: the lock is not in this build";
    // The refusals this step asks for print console lines; they are the expected answers.
    const firstLine = problems.length;
    const expected = () => problems.splice(firstLine, problems.length - firstLine, ...problems.slice(firstLine).filter((p) => !/status of 403/.test(p)));
    await host.evaluate(() => openPrefs());
    await host.fill('#drawer input[name="lockpin"]', "2468");
    await host.click('#drawer button[name="lock"]');
    await phone.waitForFunction(() => document.body.classList.contains("locked"), null, { timeout: 6000 });
    const stored = fs.readFileSync(path.join(srv.dataDir, "monitor_lock.json"), "utf8");
    assert.ok(!stored.includes("2468"), "the PIN is stored hashed");
    const seen = await phone.evaluate(() => ({
      edit: [...document.querySelectorAll('#cards .card .cardbtns button[data-route=""]')].some((b) => b.offsetParent),
      strip: !document.querySelector("#lockstrip").hidden,
    }));
    assert.deepEqual(seen, { edit: false, strip: true });
    const calls = await phone.evaluate(async (key) => {
      const k = new URLSearchParams(location.search).get("k");
      const q = (p) => fetch(`${p}${p.includes("?") ? "&" : "?"}k=${encodeURIComponent(k)}`, { method: "POST", body: p === "/view" ? "{}" : undefined });
      const out = {};
      for (const p of [`/label?key=${encodeURIComponent(key)}&name=Stolen`, "/view", "/linecheck/stop", `/identify?key=${encodeURIComponent(key)}`]) {
        const r = await q(p);
        out[p.split("?")[0]] = [r.status, r.status === 403 ? (await r.json()).error : ""];
      }
      out.status = (await fetch(`/status?k=${encodeURIComponent(k)}`)).status;
      return out;
    }, LEAD);
    const reason = "Monitor-only: changes are locked on the Tessarine computer";
    assert.deepEqual(calls["/label"], [403, reason]);
    assert.deepEqual(calls["/view"], [403, reason]);
    assert.deepEqual(calls["/linecheck/stop"], [403, reason]);
    assert.notEqual(calls["/identify"][0], 403);
    assert.equal(calls.status, 200);
    await shot(phone, "dashv2-phone-locked.png");
    // Switching back asks for the PIN.
    await host.waitForSelector('#drawer button[name="unlock"]');
    await host.fill('#drawer input[name="lockpin"]', "1111");
    await host.click('#drawer button[name="unlock"]');
    await host.waitForSelector('#toast:has-text("Wrong PIN")', { timeout: 4000 });
    assert.equal((await (await fetch(`${srv.base}/status`)).json()).monitor_lock.on, true);
    await host.fill('#drawer input[name="lockpin"]', "2468");
    await host.click('#drawer button[name="unlock"]');
    await phone.waitForFunction(() => !document.body.classList.contains("locked"), null, { timeout: 6000 });
    await host.evaluate(() => toggleDrawer(false));
    expected();
  });

  await step("phone alarm: a tap switches it on, a channel going offline sounds it once", async () => {
    await phone.evaluate(() => toggleDrawer(true, "settings"));
    await phone.tap('#drawer input[name="phonealerts"]');
    assert.equal(await phone.evaluate(() => JSON.parse(localStorage.getItem("tess.phonealerts")).on), true);
    const before = await phone.evaluate(() => window._phoneAlerts);
    await phone.evaluate(() => toggleDrawer(false));
    const now = await phone.evaluate(() => window.LAST.now);
    // A calm rig, then the same rig with Host Mic gone: one sound, not one per update.
    const calm = await calmRig(phone);
    await applyEdited(phone, calm);
    await phone.waitForTimeout(4100);  // the alarm sounds at most every 4 s
    const down = { ...calm, [HOSTMIC]: { online: false, flags: [], last_seen: now - 5 } };
    await applyEdited(phone, down);
    await applyEdited(phone, down);
    assert.equal(await phone.evaluate(() => window._phoneAlerts), before + 1);
    await phone.evaluate(() => localStorage.removeItem("tess.phonealerts"));
    await resume(phone);
  });

  await step("an unpaired phone says it is not paired and how to pair", async () => {
    const p = await openPage(browser, `${srv.lanBase}/`, { phone: true, origins, problems: [] });
    await p.waitForSelector("#cards .empty.unpaired", { timeout: 6000 });
    assert.match(await p.textContent("#cards .empty"), /not paired.*Settings → Phones.*QR code/s);
    await p.context().close();
  });

  await step("pairing prompt: countdown to the expiry and the scopes in words", async () => {
    if (!(await host.evaluate(() => "pair_pending" in window.LAST))) return "skipped: pairing not in this build";
    const r = await lanPost("/pair/request?name=Deck&code=2580&nonce=nonce-for-the-dashv2-test&scopes=identify,labels", "127.0.0.3");
    assert.equal(r.status, 200, r.body);
    await host.waitForSelector("#pairdlg[open] .countdown");
    const t = await host.textContent("#pairdlg .pairbox");
    assert.match(t, /expires in (60|59|58|57|56|55) s/);
    assert.match(t, /flash its display/);
    assert.match(t, /rename cards/);
    await host.click('#pairdlg button[name="deny"]');
  });

  await closingSteps({ step, host, phone, shot, name: "dashv2", problems, checkProblems });
} finally {
  await browser.close().catch(() => {});
  await srv.stop();
}
finish(path.join(artifacts, "dashv2-results.json"));
