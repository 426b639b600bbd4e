// Dashboard v3: the receiver's own alarms, latched alarms with Acknowledge, per-screen layout,
// problems first without jumps, the wall view, alarm families and the TV note, in headless
// Chromium against the real binary in demo mode: the host on 127.0.0.1 and a paired phone on
// 127.0.0.2 (390x844, touch).
// Usage: node dashv3.test.mjs <tessarine> [artifacts dir]
import assert from "node:assert/strict";
import path from "node:path";
import { startServer, launchBrowser, openPage, stepRunner, checkProblems, testArgs } from "./harness.mjs";
import { applyEdited, calmRig, resume, closingSteps, hostAndPhone, DEMO_KEYS } from "./forced.mjs";

const { binary, artifacts } = testArgs("dashv3");
const { step, finish } = stepRunner();
const srv = await startServer(binary);
const browser = await launchBrowser();
const problems = [];
const origins = [srv.base, srv.lanBase];
const shot = (page, name) => page.screenshot({ path: path.join(artifacts, name) });
const { GUITAR, KEYS, LEAD, HOSTMIC, MIXR } = DEMO_KEYS;

const hostPost = (p) => fetch(`${srv.base}${p}`, { method: "POST" }).then(async (r) => ({ status: r.status, body: await r.json().catch(() => null) }));

// A rig of n mic channels in the status shape, for sizes the demo does not have.
function rigStatus(n, now) {
  const devices = {};
  for (let d = 0; d < n / 4; d++) {
    const ip = `10.30.0.${10 + d}`, channels = {};
    for (let c = 1; c <= 4; c++) {
      const i = d * 4 + c;
      const bad = i % 5 === 0;
      channels[c] = { name: `Vocal ${i}`, frequency: `${(500 + i * 0.4).toFixed(3)} MHz`, online: i % 11 !== 0, rf_level: bad ? 12 : 80,
        rf_dbm: bad ? -88 : -55, audio_level: 40, battery: 4, battery_runtime: 300, kind: "mic", flags: bad ? ["rf"] : [], last_seen: now - 3 };
    }
    devices[ip] = { ip, model: "ULXD4Q", device_id: `Rack ${d}`, online: true, channels };
  }
  return { devices, host: true, now, static_rev: 99, labels: {}, colors: {}, groups: {}, consolech: {}, iemlinks: {}, photos: {},
    view: { hidden: [], order: [], size: "m", sortMode: "custom", type: [], free: {} }, thresholds: { rf: 25, clip: 95, batt: 2, backup_dbm: -80 } };
}

let host, phone;
try {
  ({ host, phone } = await hostAndPhone(browser, srv, openPage, origins, problems));

  await step("the receiver's own alarms: card flags and alert bar, the receiver named as the source", async () => {
    const calm = await calmRig(host);
    await applyEdited(host, { ...calm,
      [GUITAR]: { flags: ["rfint"], flag_src: { rfint: "receiver" } },
      [LEAD]: { flags: ["rfint"], flag_src: { rfint: "scan" } },
      [KEYS]: { flags: ["warn"], warnings: ["rf_low"] } });
    const r = await host.evaluate(([g, l, k]) => {
      const card = (key) => document.querySelector(`#cards .card[data-key="${key}"]`);
      return { g: [...card(g).querySelectorAll(".flags .chip")].map((c) => c.textContent), l: [...card(l).querySelectorAll(".flags .chip")].map((c) => c.textContent),
        k: [...card(k).querySelectorAll(".flags .chip")].map((c) => c.textContent), kState: card(k).querySelector(".state").textContent,
        gClass: card(g).className, bar: document.querySelector("#alerts > b").textContent,
        chips: Object.fromEntries([...document.querySelectorAll("#alerts .chips button")].map((b) => [b.dataset.key, b.textContent])) };
    }, [GUITAR, LEAD, KEYS]);
    assert.deepEqual(r.g, ["RF INT \u00b7 RX"]);
    assert.deepEqual(r.l, ["RF INT"], "the scan's verdict is not the receiver's");
    assert.deepEqual(r.k, ["RX: RF LOW"]);
    assert.equal(r.kState, "RECEIVER WARNING");
    assert.match(r.gClass, /\bst-rfint\b/);
    assert.equal(r.bar, "3 alerts");
    assert.match(r.chips[GUITAR], /: RF INT \(receiver ULXD4Q .+\)$/);
    assert.match(r.chips[KEYS], /: RX: RF LOW \(receiver ULXD4Q .+\)$/);
    assert.match(r.chips[LEAD], /: RF INT$/);
    await resume(host);
  });

  await step("latched alarms: the card flashes until acknowledged, on every screen; cleared and back flashes again", async () => {
    // Every mic's RF below 100 is low: a real alarm the server sees on its own. Two pages
    // flashing for ever keep a two-core machine busy, hence the long waits.
    assert.equal((await hostPost("/thresholds?rf=100")).status, 200);
    const flashing = (page, key) => page.waitForFunction((k) => document.querySelector(`#cards .card[data-key="${k}"]`)?.classList.contains("unack"), key, { timeout: 20000 });
    const calmCard = (page, key) => page.waitForFunction((k) => { const c = document.querySelector(`#cards .card[data-key="${k}"]`); return c && /\bst-rf\b/.test(c.className) && !c.classList.contains("unack"); }, key, { timeout: 20000 });
    await flashing(host, KEYS);
    await flashing(phone, KEYS);
    const veil = await host.evaluate((k) => getComputedStyle(document.querySelector(`#cards .card[data-key="${k}"]`), "::after").animationIterationCount, KEYS);
    assert.equal(veil, "infinite", "the flash lasts until acknowledged");
    await host.click(`#cards .card[data-key="${KEYS}"] .ackbtn`);
    await calmCard(host, KEYS);
    await calmCard(phone, KEYS);  // shared: the phone stops too
    // The rest still flash; Acknowledge all in the phone's alert bar takes them all.
    await host.waitForSelector("#alerts .ackall");
    await phone.evaluate(() => document.querySelector("#alerts .ackall").click());
    await host.waitForFunction(() => !document.querySelector("#cards .card.unack") && !document.querySelector("#alerts .ackall"), null, { timeout: 20000 });
    // Cleared, then back: new again.
    assert.equal((await hostPost("/thresholds?rf=0")).status, 200);
    await host.waitForFunction((k) => !/\bst-rf\b/.test(document.querySelector(`#cards .card[data-key="${k}"]`).className), KEYS, { timeout: 20000 });
    assert.equal((await hostPost("/thresholds?rf=100")).status, 200);
    await flashing(host, KEYS);
    // The log says who acknowledged what.
    const log = await (await fetch(`${srv.base}/eventlog?mins=10`)).json();
    const acks = log.events.filter((e) => /^Alarm acknowledged: /.test(e.msg)).map((e) => `${e.key} ${e.msg}`);
    assert.ok(acks.includes(`${KEYS} Alarm acknowledged: LOW RF (host)`), acks.join(" | "));
    assert.ok(acks.some((a) => a.startsWith(`${LEAD} `) && a.endsWith("(phone)")), acks.join(" | "));
    // Monitor-only: a phone may look but not acknowledge.
    assert.equal((await hostPost("/monitor/lock?on=1")).status, 200);
    await phone.waitForFunction(() => document.body.classList.contains("locked"), null, { timeout: 20000 });
    // The refusal below prints a console line; it is the expected answer.
    const firstLine = problems.length;
    const locked = await phone.evaluate(async () => {
      const k = new URLSearchParams(location.search).get("k");
      const r = await fetch(`/alarms/ack?k=${encodeURIComponent(k)}`, { method: "POST" });
      const btn = document.querySelector("#alerts .ackall");
      return [r.status, !!(btn && btn.offsetParent)];
    });
    assert.deepEqual(locked, [403, false]);
    problems.splice(firstLine, problems.length - firstLine, ...problems.slice(firstLine).filter((p) => !/status of 403/.test(p)));
    assert.equal((await hostPost("/monitor/lock?on=0")).status, 200);
    await shot(host, "dashv3-desktop-latched.png");
    assert.equal((await hostPost("/thresholds?rf=25")).status, 200);
  });

  await step("sort and size are each screen's own; hidden cards stay shared", async () => {
    await phone.waitForFunction(() => !document.body.classList.contains("locked"), null, { timeout: 6000 });
    const before = await host.evaluate(() => [...document.querySelectorAll("#cards .card")].map((c) => c.dataset.key).join());
    await phone.evaluate(() => { setSort("name"); setSize("l"); });
    await host.waitForTimeout(2500);
    const after = await host.evaluate(() => ({ order: [...document.querySelectorAll("#cards .card")].map((c) => c.dataset.key).join(), sort: window.LAST.view.sortMode,
      cls: document.querySelector("#cards").className }));
    assert.equal(after.order, before, "the phone's sort does not reshuffle the host");
    assert.notEqual(after.sort, "name");
    assert.doesNotMatch(after.cls, /size-l/);
    await phone.reload();
    await phone.waitForFunction(() => document.querySelectorAll("#cards .card").length === 8, null, { timeout: 10000 });
    assert.deepEqual(await phone.evaluate(() => [JSON.parse(menuState()).sort, JSON.parse(menuState()).size]), ["name", "l"], "kept in that browser");
    // The shared arrangement is still shared.
    await host.evaluate(async (k) => { await fetch("/view", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ hidden: [k] }) }); }, MIXR);
    await phone.waitForFunction((k) => !document.querySelector(`#cards .card[data-key="${k}"]`)?.isConnected || document.querySelectorAll("#cards .card").length === 7, MIXR, { timeout: 6000 });
    await host.evaluate(async () => { await fetch("/view", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ hidden: [] }) }); });
    await phone.evaluate(() => { setSort("custom"); setSize("m"); });
  });

  await step("problems first keeps positions: a new alarm moves its card only after a while, or on Sort now", async () => {
    const now = await host.evaluate(() => window.LAST.now);
    const calm = await calmRig(host);
    await host.evaluate(() => setSort("problems"));
    await applyEdited(host, calm, { now });
    // Whatever the demo showed before: sorted now, from a calm rig.
    if (await host.$("#alerts .sortnow")) { await host.click("#alerts .sortnow"); await applyEdited(host, calm, { now }); }
    const order = () => host.evaluate(() => [...document.querySelectorAll("#cards .card")].map((c) => c.dataset.key));
    const start = await order();
    const last = start[start.length - 1];
    await applyEdited(host, { ...calm, [last]: { online: false } }, { now: now + 1 });
    assert.deepEqual(await order(), start, "no jump under the eye");
    assert.match(await host.textContent("#alerts .sortnow"), /^Sort now \(1\)$/);
    await applyEdited(host, { ...calm, [last]: { online: false } }, { now: now + 12 });
    assert.equal((await order())[0], last, "moved once the alarm has lasted");
    // Back to calm: it stays up until calm for a while, or until asked.
    await applyEdited(host, calm, { now: now + 14 });
    assert.equal((await order())[0], last);
    await host.click("#alerts .sortnow");
    await applyEdited(host, calm, { now: now + 15 });
    assert.deepEqual(await order(), start);
    await host.evaluate(() => setSort("custom"));
    await resume(host);
  });

  await step("alarm families: performer hears nothing (red) and act at the break (blue, dotted), told apart by pattern", async () => {
    const calm = await calmRig(host);
    await applyEdited(host, { ...calm, [HOSTMIC]: { online: false }, [GUITAR]: { flags: ["rf"] }, [MIXR]: { on_air: false }, [KEYS]: { flags: ["batt"] },
      [LEAD]: { flags: ["clip"] } });
    const look = await host.evaluate((keys) => Object.fromEntries(keys.map((k) => {
      const h = getComputedStyle(document.querySelector(`#cards .card[data-key="${k}"] .head`));
      return [k, { color: h.backgroundColor, image: h.backgroundImage }];
    })), [HOSTMIC, GUITAR, MIXR, KEYS, LEAD]);
    const muted = look[MIXR], batt = look[KEYS];
    assert.notEqual(muted.color, batt.color, "RF MUTED is not the battery colour");
    assert.notEqual(muted.image, batt.image, "and not its pattern");
    assert.match(muted.image, /repeating-linear-gradient/);
    assert.match(batt.image, /radial-gradient/);
    assert.match(look[HOSTMIC].image, /repeating-linear-gradient/);
    assert.equal(look[GUITAR].image, "none", "low RF is solid");
    assert.notEqual(look[LEAD].color, batt.color, "clipping is not the battery colour");
    await shot(host, "dashv3-desktop-families.png");
    await resume(host);
  });

  await step("inside a TV channel: a badge on the card, not an alarm in the alert bar", async () => {
    const calm = await calmRig(host);
    await applyEdited(host, { ...calm, [GUITAR]: { flags: ["tv"], tv_occupied: true, tv_channel: 20 }, [LEAD]: { flags: ["tv"], tv_occupied: true, tv_channel: 20 } });
    const r = await host.evaluate((k) => {
      const c = document.querySelector(`#cards .card[data-key="${k}"]`);
      const b = c.querySelector(".badge.tvnote");
      return { alerts: document.querySelector("#alerts").hidden, badge: b.hidden ? "" : b.textContent, title: b.title, state: c.querySelector(".state").textContent,
        cls: c.className, chips: c.querySelectorAll(".flags .chip").length };
    }, GUITAR);
    assert.equal(r.alerts, true, "no live alarm");
    assert.equal(r.badge, "TV 20");
    assert.match(r.title, /TV 20 near the venue/);
    assert.equal(r.state, "");
    assert.doesNotMatch(r.cls, /\bst-|unack/);
    assert.equal(r.chips, 0);
    await resume(host);
  });

  await step("wall view at 1920x1080: no buttons, status text 28 px or more for 32 channels; measured for 64", async () => {
    const ctx = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
    const wall = await ctx.newPage();
    wall.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    await wall.goto(`${srv.base}/?wall=1`);
    await wall.waitForFunction(() => document.querySelectorAll("#cards .card").length === 8, null, { timeout: 10000 });
    const measure = (n) => wall.evaluate(([st]) => {
      window._stopPolling();
      window._applyStatus(st);
      const cards = [...document.querySelectorAll("#cards .card")];
      const px = (n, sel) => parseFloat(getComputedStyle(n.querySelector(sel)).fontSize);
      const bad = cards.find((c) => c.querySelector(".state").textContent);
      const rects = cards.map((c) => c.getBoundingClientRect());
      const buttons = [...document.querySelectorAll("button")].filter((b) => b.offsetParent && b.getBoundingClientRect().width > 0).map((b) => b.id || b.className || b.textContent);
      const cut = cards.filter((c) => { const s = c.querySelector(".state"); return s.scrollHeight > s.clientHeight + 1; }).length;
      return { cards: cards.length, state: px(bad, ".state"), label: Math.min(...cards.map((c) => px(c, ".label"))), buttons, cut,
        bottom: Math.max(...rects.map((r) => r.bottom)), w: rects[0].width, h: rects[0].height };
    }, [rigStatus(n, Date.now() / 1000)]);
    const m32 = await measure(32);
    await shot(wall, "dashv3-wall-32.png");
    const m64 = await measure(64);
    await shot(wall, "dashv3-wall-64.png");
    const note = `32: state ${m32.state.toFixed(1)} px, name ${m32.label.toFixed(1)} px, card ${m32.w.toFixed(0)}x${m32.h.toFixed(0)}; 64: state ${m64.state.toFixed(1)} px, name ${m64.label.toFixed(1)} px, card ${m64.w.toFixed(0)}x${m64.h.toFixed(0)}`;
    for (const m of [m32, m64]) {
      assert.deepEqual(m.buttons, [], `no buttons: ${note}`);
      assert.ok(m.bottom <= 1080, `fits the screen: ${m.bottom}`);
      assert.equal(m.cut, 0, `status text whole: ${note}`);
    }
    assert.equal(m32.cards, 32);
    assert.equal(m64.cards, 64);
    assert.ok(m32.state >= 28, note);
    assert.ok(m64.state >= 18, note);
    // W leaves it; the choice is this screen's own.
    await wall.keyboard.press("w");
    assert.equal(await wall.evaluate(() => document.body.classList.contains("wall")), false);
    assert.equal(await host.evaluate(() => document.body.classList.contains("wall")), false);
    await ctx.close();
    return note;
  });

  await step("beside the meters: the last 60 s, battery time in colour; chargers without frequency; offline rows whole", async () => {
    const r = await host.evaluate(async ([base]) => {
      window._stopPolling();
      const t0 = Date.now() / 1000;
      for (let i = 0; i <= 40; i++) {
        const st = JSON.parse(JSON.stringify(base));
        st.now = t0 + i * 2;
        const chs = st.devices["10.30.0.10"].channels;
        chs[1].rf_level = 20 + (i % 10) * 7;
        chs[1].rf_dbm = -95 + (i % 10) * 5;
        chs[1].audio_level = 30 + (i % 5) * 10;
        // Down for 10 s in the middle: the lines break there.
        chs[1].online = i < 20 || i > 24;
        chs[2].battery_runtime = 25;
        chs[3].battery_runtime = 50;
        chs[4].online = false;
        chs[4].last_seen = t0 + i * 2 - 30;
        st.devices["10.30.0.11"] = { ip: "10.30.0.11", model: "SBC220", device_id: "Charger", online: true,
          channels: { 1: { name: "Bay 1", frequency: "500.000 MHz", online: true, charge_percent: 60, charge_status: "Charging", kind: "charger", flags: [] } } };
        window._applyStatus(st);
      }
      const card = (k) => document.querySelector(`#cards .card[data-key="${k}"]`);
      const d = (k, cls) => card(k).querySelector(`svg.spark.${cls} path`).getAttribute("d") || "";
      const pts = (k, cls) => [...d(k, cls).matchAll(/[ML](-?\d+),(-?\d+)/g)].map((m) => [Number(m[1]), Number(m[2])]);
      const rf = pts("10.30.0.10:1", "rf"), af = pts("10.30.0.10:1", "af");
      const runs = ["rf", "af"].map((cls) => (d("10.30.0.10:1", cls).match(/M/g) || []).length);
      // On the dBm scale: -95 dBm is 8% of the bar (y 92), -50 dBm is 83% (y 17).
      const rfYs = [Math.max(...rf.map((p) => p[1])), Math.min(...rf.map((p) => p[1]))];
      const charger = card("10.30.0.11:1");
      const off = card("10.30.0.10:4"), offBtns = off.querySelector(".cardbtns").getBoundingClientRect(), offBox = off.getBoundingClientRect();
      return { rf: rf.length, af: af.length, runs, rfYs, xs: [Math.min(...rf.map((p) => p[0])), Math.max(...rf.map((p) => p[0]))],
        ys: new Set(rf.map((p) => p[1])).size, sparkShown: card("10.30.0.10:1").querySelector("svg.spark").getBoundingClientRect().width > 0,
        rt: ["10.30.0.10:2", "10.30.0.10:3", "10.30.0.10:1"].map((k) => [card(k).querySelector(".rt").className, getComputedStyle(card(k).querySelector(".rt")).color]),
        chargerFreq: !charger.querySelector(".badge.freq").hidden, chargerRf: [...charger.querySelectorAll(".cardbtns button")].map((b) => b.textContent),
        offRow: offBtns.bottom <= offBox.bottom + 0.5 && offBtns.height > 0 };
    }, [rigStatus(8, 0)]);
    assert.ok(r.rf >= 20 && r.rf <= 27 && r.af === r.rf, JSON.stringify(r));
    assert.deepEqual(r.runs, [2, 2], "an offline stretch leaves a gap, not a joining line");
    assert.deepEqual(r.rfYs, [92, 17], "the RF line is drawn on the dBm scale");
    assert.ok(r.xs[0] >= 0 && r.xs[1] <= 60 && r.xs[1] - r.xs[0] >= 50, `60 s wide: ${r.xs}`);
    assert.ok(r.ys >= 5, "the line follows the level");
    assert.ok(r.sparkShown);
    assert.deepEqual(r.rt.map((x) => x[0]), ["rt crit", "rt low", "rt"]);
    assert.equal(new Set(r.rt.map((x) => x[1])).size, 3, "three colours");
    assert.equal(r.chargerFreq, false);
    assert.ok(!r.chargerRf.includes("Freqs"), r.chargerRf.join());
    assert.equal(r.offRow, true, "the offline card's buttons fit");
    await shot(host, "dashv3-desktop-sparks.png");
    await resume(host);
  });

  await step("RF on one dBm scale: the same dBm is the same bar on every maker, the meter-only receiver says so, the threshold in dBm", async () => {
    const st = rigStatus(8, Date.now() / 1000);
    const shure = st.devices["10.30.0.10"].channels, ssc = st.devices["10.30.0.11"];
    Object.assign(shure[1], { rf_dbm: -58, rf_level: 100 });
    Object.assign(shure[2], { rf_dbm: -61, rf_level: 100 });  // both a full meter
    Object.assign(ssc, { model: "EM 6000", vendor: "Sennheiser" });
    Object.assign(ssc.channels[1], { rf_dbm: -58, rf_level: 84, online: true, flags: [] });
    st.devices["10.30.0.12"] = { ip: "10.30.0.12", model: "EM 300-500 G3", vendor: "Sennheiser", device_id: "G3", online: true,
      channels: { 1: { name: "G3 mic", frequency: "520.000 MHz", online: true, rf_level: 57, audio_level: 40, battery: 3, flags: [] } } };
    await host.setViewportSize({ width: 1400, height: 900 });
    const measure = () => host.evaluate(() => {
      const card = (k) => document.querySelector(`#cards .card[data-key="${k}"]`);
      const bar = (k) => {
        // Inside the border: the fill and the ticks are placed on the inner box.
        const m = card(k).querySelector(".meter.rf"), o = m.getBoundingClientRect(), box = { left: o.left + m.clientLeft, width: m.clientWidth };
        return { cls: m.className, fill: Math.round((m.querySelector(".fill").getBoundingClientRect().width / box.width) * 1000) / 10,
          thr: m.querySelector(".thr").style.left, val: card(k).querySelector(".meter.rf + .val").textContent,
          ticks: [...m.querySelectorAll(".tick")].filter((t) => t.getBoundingClientRect().width > 0)
            .map((t) => ((t.getBoundingClientRect().left - box.left) / box.width) * 100) };
      };
      return Object.fromEntries(["10.30.0.10:1", "10.30.0.10:2", "10.30.0.11:1", "10.30.0.12:1"].map((k) => [k, bar(k)]));
    });
    // A failure here must not leave the made-up rig and the sort to the steps that follow.
    try {
      await host.evaluate((s) => { window._stopPolling(); window._applyStatus(s); }, st);
      const r = await measure();
      const [s58, s61, e58, g3] = ["10.30.0.10:1", "10.30.0.10:2", "10.30.0.11:1", "10.30.0.12:1"].map((k) => r[k]);
      assert.deepEqual([s58.val, s61.val, e58.val, g3.val], ["-58 dBm", "-61 dBm", "-58 dBm", "57/100"]);
      assert.ok(Math.abs(s58.fill - 70) <= 1 && Math.abs(e58.fill - 70) <= 1, `-58 dBm is 70% of -100..-40 on both makers: ${JSON.stringify(r)}`);
      assert.ok(s58.fill - s61.fill >= 4, `-58 and -61 dBm are told apart: ${s58.fill} vs ${s61.fill}`);
      const every10 = [-90, -80, -70, -60, -50].map((d) => ((d + 100) / 60) * 100);
      assert.ok(s58.ticks.length === 5 && s58.ticks.every((t, i) => Math.abs(t - every10[i]) <= 1.5), `a tick every 10 dB: ${s58.ticks}`);
      // Meter 25 is -88.75 dBm on the one maker's meter and -87.5 dBm on the other's.
      assert.deepEqual([s58.thr, e58.thr, g3.thr], ["18.75%", "20.83%", "25%"]);
      assert.match(s58.cls, /\bdbm\b/);
      assert.match(g3.cls, /\bmu\b/);
      assert.deepEqual(g3.ticks, [], "the meter-only bar has no dBm ticks");
      assert.ok(Math.abs(g3.fill - 57) <= 1, `the meter-only bar is its meter: ${g3.fill}`);
      // RF low to high sorts by the level the bars show: -61 dBm before -58 dBm, whatever the meters say.
      await host.evaluate(() => setSort("rf"));
      const order = await host.evaluate(() => [...document.querySelectorAll("#cards .card")].map((c) => c.dataset.key));
      await host.evaluate(() => setSort("custom"));
      // (By the meter the other maker's card would lead; in rack order -58 would come first.)
      assert.deepEqual(order.filter((k) => ["10.30.0.10:1", "10.30.0.10:2", "10.30.0.11:1"].includes(k)), ["10.30.0.10:2", "10.30.0.10:1", "10.30.0.11:1"]);
      // The wall shows the same number.
      await host.keyboard.press("w");
      await host.waitForFunction(() => document.body.classList.contains("wall"), null, { timeout: 5000 });
      const wall = await host.evaluate(() => [...document.querySelectorAll('#cards .card[data-key="10.30.0.10:2"] .meters .val')].filter((v) => v.getBoundingClientRect().width > 0).map((v) => v.textContent));
      assert.ok(wall.includes("-61 dBm"), `wall: ${wall}`);
      await host.keyboard.press("w");
      await shot(host, "dashv3-desktop-dbm.png");
    } finally {
      await host.evaluate(() => setSort("custom")).catch(() => {});
      await resume(host);
    }
    // The alert levels say what the meter threshold is in dBm per maker, as it is typed.
    await host.click("#menubtn");
    await host.waitForSelector("#drawer .rfmeans", { timeout: 5000 });
    assert.match(await host.textContent("#drawer .rfmeans"), /^25 on the meter is -88\.[78] dBm on Shure network receivers, -87\.5 dBm on Sennheiser SSC receivers; G3 and EM 3732 receivers show the meter only\.$/);
    await host.fill('#drawer input[name="thr_rf"]', "40");
    assert.match(await host.textContent("#drawer .rfmeans"), /^40 on the meter is -85 dBm on Shure network receivers, -80 dBm on Sennheiser SSC receivers/);
    await host.evaluate(() => toggleDrawer(false));
  });

  await step("line-check marks and alarm chips are both readable on an alarmed card", async () => {
    const calm = await calmRig(host);
    await applyEdited(host, { ...calm, [GUITAR]: { flags: ["rf", "clip", "batt"] } },
      { groups: { [GUITAR]: "Band A" }, consolech: { [GUITAR]: 12 }, linecheck: { active: true, started: 1, min_audio: 20, ended: null, passed: [GUITAR], pending: [] } });
    const r = await host.evaluate((k) => {
      const c = document.querySelector(`#cards .card[data-key="${k}"]`);
      const box = (n) => n.getBoundingClientRect();
      const mark = c.querySelector(".lcmark"), chips = [...c.querySelectorAll(".flags .chip")];
      const m = box(mark), card = box(c);
      const overlap = chips.some((ch) => { const b = box(ch); return !(b.right <= m.left || b.left >= m.right || b.bottom <= m.top || b.top >= m.bottom); });
      return { text: mark.textContent, whole: mark.scrollWidth <= mark.clientWidth + 1 && m.right <= card.right, overlap, chips: chips.map((ch) => ch.textContent) };
    }, GUITAR);
    assert.match(r.text, /HEARD/);
    assert.equal(r.overlap, false, "the mark and the chips do not cover each other");
    assert.equal(r.whole, true, "the mark is not cut");
    assert.deepEqual(r.chips.slice(0, 3), ["LOW RF", "CLIP", "LOW BATT"]);
    await resume(host);
  });

  await step("phone alert bar: every alert chip is reachable by a sideways swipe", async () => {
    const calm = await calmRig(phone);
    await applyEdited(phone, { ...calm, [GUITAR]: { flags: ["rf"] }, [KEYS]: { flags: ["clip"] }, [LEAD]: { flags: ["batt"] }, [HOSTMIC]: { online: false } });
    const r = await phone.evaluate(() => {
      const box = document.querySelector("#alerts .chips");
      const chips = [...box.querySelectorAll("button.chip")];
      box.scrollLeft = box.scrollWidth;
      const last = chips[chips.length - 1].getBoundingClientRect(), b = box.getBoundingClientRect();
      return { box: [b.left, b.right], last: [last.left, last.right], n: chips.length, overflow: getComputedStyle(box).overflowX, more: box.scrollWidth > box.clientWidth, lastIn: last.right <= Math.min(b.right, innerWidth) + 1 && last.left >= b.left - 1 };
    });
    assert.equal(r.n, 4);
    assert.equal(r.overflow, "auto");
    assert.ok(r.more && r.lastIn, JSON.stringify(r));
    await resume(phone);
  });

  await step("phone strips fold to one line on a tap of their title, so the list gets its rows back; kept after a reload", async () => {
    const calm = await calmRig(phone);
    const edits = { ...calm, [GUITAR]: { flags: ["rf"] }, [KEYS]: { flags: ["clip"] }, [HOSTMIC]: { online: false } };
    const lc = { linecheck: { active: true, passed: [LEAD], pending: [GUITAR, KEYS, HOSTMIC, MIXR], min_audio: 20 } };
    await applyEdited(phone, edits, lc);
    const measure = () => phone.evaluate(() => {
      const barTop = document.querySelector("#phonebar").getBoundingClientRect().top;
      const rows = [...document.querySelectorAll("#cards .card")].filter((c) => c.getBoundingClientRect().bottom <= barTop).length;
      const strips = ["alerts", "lcstrip"].map((id) => Math.round(document.getElementById(id).getBoundingClientRect().height));
      return { rows, strips };
    });
    const open = await measure();
    for (const id of ["alerts", "lcstrip"]) await phone.click(`#${id} > b`);
    const folded = await measure();
    assert.ok(folded.strips.every((h) => h > 0 && h <= 34), JSON.stringify(folded));
    assert.ok(folded.rows > open.rows, `${JSON.stringify(open)} -> ${JSON.stringify(folded)}`);
    // The folded alert strip still says how many alerts there are.
    assert.match(await phone.textContent("#alerts > b"), /3 alerts/);
    await resume(phone);
    assert.deepEqual(await phone.evaluate(() => ["alerts", "lcstrip"].map((id) => document.getElementById(id).classList.contains("folded"))), [true, true]);
    await applyEdited(phone, edits, lc);
    await phone.click("#alerts > b");
    assert.equal(await phone.evaluate(() => document.getElementById("alerts").classList.contains("folded")), false);
    await phone.evaluate(() => localStorage.removeItem("tess.folded"));
    await resume(phone);
  });

  await step("a photo chosen in Edit keeps the name just typed", async () => {
    await host.click(`#cards .card[data-key="${HOSTMIC}"] .cardbtns button:has-text("Edit")`);
    await host.fill('#editdlg input[name="label"]', "Pastor Ann");
    // A 1x1 PNG.
    const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
    await host.setInputFiles('#editdlg input[name="photo"]', { name: "face.png", mimeType: "image/png", buffer: png });
    await host.waitForSelector("#framedlg[open]", { timeout: 5000 });
    const labels = (await (await fetch(`${srv.base}/status`)).json()).labels;
    assert.equal(labels[HOSTMIC], "Pastor Ann");
    await host.keyboard.press("Escape");
  });

  await step("timeline and event log: an outage inside a bucket is shaded, a cleared problem says how long it lasted", async () => {
    const now = Date.now() / 1000;
    // Buckets as the server thins them: the one with an offline sample has on 0, the dip its lowest RF.
    const pts = Array.from({ length: 80 }, (_, i) => ({ t: now - 3600 + i * 45, rf: i === 40 ? 5 : 70, af: 30, batt: "4", flags: i === 40 ? "rf" : "", name: "Guitar", on: i === 60 ? 0 : 1 }));
    await host.route(/\/history\?/, (route) => route.fulfill({ json: { [GUITAR]: pts } }));
    await host.evaluate((k) => window.openTimeline(k, 60), GUITAR);
    await host.waitForFunction(() => document.querySelector("#timelinedlg canvas.timeline")?.dataset.points === "80", null, { timeout: 5000 });
    assert.deepEqual(await host.$eval("#timelinedlg canvas.timeline", (c) => [c.dataset.flagged, c.dataset.offline]), ["1", "1"]);
    await host.keyboard.press("Escape");
    const events = [
      { t: now - 5, key: GUITAR, name: "Guitar", kind: "ok", msg: "Low RF cleared", dur: 12 },
      { t: now - 17, key: GUITAR, name: "Guitar", kind: "bad", msg: "Low RF" },
      { t: now - 60, key: KEYS, name: "Keys", kind: "ok", msg: "Back online", dur: 125 },
      { t: now - 185, key: KEYS, name: "Keys", kind: "bad", msg: "Went offline" },
      { t: now - 200, key: LEAD, name: "Lead", kind: "ok", msg: "Audio clipping cleared" }];
    await host.route(/\/eventlog\?/, (route) => route.fulfill({ json: { events, mins: 240 } }));
    await host.evaluate(() => window.openEventLog());
    await host.waitForSelector("#eventdlg .list.events .item", { timeout: 5000 });
    const texts = await host.$$eval("#eventdlg .list.events .item span.ok, #eventdlg .list.events .item span.bad", (s) => s.map((x) => x.textContent));
    assert.deepEqual(texts, ["Low RF for 12 s, cleared", "Low RF", "Back online after 2 min 5 s offline", "Went offline", "Audio clipping cleared"]);
    await host.keyboard.press("Escape");
    await host.unroute(/\/history\?/);
    await host.unroute(/\/eventlog\?/);
  });

  await step("a phone without a camera pairs by approval on the host, the same code on both", async () => {
    await resume(host);
    // Its own problems list: an unpaired page's 403 polls are expected.
    const p = await openPage(browser, `${srv.lanBase}/`, { phone: true, origins, problems: [] });
    await p.waitForSelector("#pairnow", { state: "visible", timeout: 8000 });
    await p.click("#pairnow");
    await p.waitForSelector("#pairmsg .paircode", { timeout: 5000 });
    const code = await p.textContent("#pairmsg .paircode");
    assert.match(code, /^\d{4}$/);
    await host.waitForSelector("#pairdlg[open] .code", { timeout: 5000 });
    assert.match(await host.textContent("#pairdlg"), /A phone asks to pair.*as if it had scanned the QR code/s);
    assert.equal(await host.textContent("#pairdlg .code"), code);
    await host.click('#pairdlg button[name="approve"]');
    await p.waitForFunction(() => document.querySelectorAll("#cards .card").length === 8, null, { timeout: 15000 });
    assert.equal(await p.evaluate(() => new URL(location.href).searchParams.has("k")), false);  // the token stays out of the address
    await p.context().close();
  });

  await closingSteps({ step, host, phone, shot, name: "dashv3", problems, checkProblems });
} finally {
  await browser.close().catch(() => {});
  await srv.stop();
}
finish(path.join(artifacts, "dashv3-results.json"));
