// The channel cards: built once per channel, then only changed values are written.
import { api, el, isNum, safeKey, ago, runtimeText, MISSING, post, toast, postError } from "./util.js";
import { audioAttach, audioUpdate } from "./audio.js";
import { ackAlarm } from "./state.js";

export const FLAG_TEXT = { rf: "LOW RF", clip: "CLIP", batt: "LOW BATT", rfint: "RF INT", tv: "TV", warn: "RX WARN" };
export const SORTS = ["custom", "free", "problems", "alert", "name", "device", "rf", "batt"];
export const SORT_NAMES = { custom: "Custom (drag)", free: "Free space", problems: "Problems first", alert: "Alerts first", name: "Name",
  device: "Device", rf: "RF low\u2192high", batt: "Battery low\u2192high" };

// A card's alarm state, worst first: what colours its header and what "problems first" sorts by.
// "The performer hears nothing" (offline, low RF, RF muted) leads; an in-ear pack whose RF is
// muted is abnormal, ON AIR is its normal state. Inside a TV channel is a planning note (the
// card's badge and the RF plan), not a live alarm.
export const ALARM_RANK = { off: 0, rf: 1, muted: 2, rfint: 3, clip: 4, warn: 5, batt: 6 };
export const ALARM_TEXT = { off: "OFFLINE", rf: "LOW RF", muted: "RF MUTED", rfint: "RF INTERFERENCE", clip: "CLIPPING", warn: "RECEIVER WARNING", batt: "LOW BATTERY" };
export function alarmOf(c) {
  const ch = c.ch;
  if (!ch.online) return "off";
  const flags = ch.flags || [];
  if (flags.includes("rf")) return "rf";
  if (c.kind === "iem" && ch.on_air === false) return "muted";
  for (const f of ["rfint", "clip", "warn", "batt"]) if (flags.includes(f)) return f;
  return "";
}
// Latched: an alarm flashes its card until somebody acknowledges it (the server keeps that for
// every screen and forgets it when the alarm clears).
export function unacked(c, alarm) { return !!alarm && !(Array.isArray(c.ch.acked) && c.ch.acked.includes(alarm)); }
// Who raised the interference alarm: the receiver's own detector, or the spectrum scan.
export function intSource(c) { return (c.ch.flag_src && c.ch.flag_src.rfint) || ""; }
// A flag chip's words: the receiver's own alarms say it was the receiver.
export function flagChipText(c, f) {
  const ch = c.ch;
  if (f === "rfint" && intSource(c) === "receiver") return "RF INT \u00b7 RX";
  if (f === "warn" && Array.isArray(ch.warnings) && ch.warnings.length) return `RX: ${ch.warnings.map((w) => String(w).replace(/_/g, " ")).join(", ").toUpperCase()}`;
  return FLAG_TEXT[f] || f;
}
function alarmScore(c) { const a = alarmOf(c); return a ? ALARM_RANK[a] : 99; }

// "down for 40 s", "down for 2 min", "down for 1 h 5 min"; empty when the time is unknown.
export function downFor(seconds) {
  if (!isNum(seconds) || seconds < 0) return "";
  if (seconds < 60) return `down for ${Math.round(seconds)} s`;
  if (seconds < 3600) return `down for ${Math.floor(seconds / 60)} min`;
  return `down for ${Math.floor(seconds / 3600)} h ${Math.floor((seconds % 3600) / 60)} min`;
}

// RF on one dBm scale for every receiver that reports dBm, so a bar means the same level
// whatever the maker; the meter's full scale differs per maker (full at -70 dBm on one, -50 on
// another). Receivers with no dBm keep their 0-100 meter, drawn and labelled as such.
export const RF_DBM = { lo: -100, hi: -40, ticks: [-90, -80, -70, -60, -50] };
// Where each maker's 0-100 meter sits in dBm: the low-RF threshold is a meter level.
export const RF_METER_SCALES = { shure: { name: "Shure network", lo: -95, hi: -70 }, ssc: { name: "Sennheiser SSC", lo: -100, hi: -50 } };
export const meterScaleOf = (dev) => RF_METER_SCALES[dev && dev.vendor === "Sennheiser" ? "ssc" : "shure"];
const levelDbm = (level, scale) => scale.lo + (level / 100) * (scale.hi - scale.lo);
export const meterDbm = (level, scale) => Math.round(levelDbm(level, scale) * 10) / 10;
export const dbmPct = (dbm) => Math.max(0, Math.min(100, ((dbm - RF_DBM.lo) / (RF_DBM.hi - RF_DBM.lo)) * 100));
const hasDbm = (ch) => ch.online && isNum(ch.rf_dbm);
const rfBar = (ch) => (hasDbm(ch) ? dbmPct(ch.rf_dbm) : ch.online && isNum(ch.rf_level) ? ch.rf_level : null);

// The number beside the RF bar: dBm with its unit when the receiver reports dBm, else the
// meter out of 100.
export function rfText(ch) {
  if (!ch.online || !isNum(ch.rf_level)) return "\u2014";
  return isNum(ch.rf_dbm) ? `${ch.rf_dbm} dBm` : `${ch.rf_level}/100`;
}

// Line-check marks on a card: not heard yet, heard, heard while an alarm showed, not heard by
// the end of the check.
export const LC_MARKS = { pend: "\u25cb NOT HEARD YET", pass: "\u2713 HEARD", warn: "\u2713 HEARD \u26a0 ALERT", fail: "\u2717 NOT HEARD" };
export const SIZES = ["s", "m", "l", "a"];
export const SIZE_NAMES = { s: "Small", m: "Medium", l: "Large", a: "Auto-fit" };

// Every channel of the status map, in map order; its card kind is the one the server names
// ("mic", "iem" or "charger"; the view's type filter calls chargers "batt").
export function channelList(devices) {
  const out = [];
  let i = 0;
  for (const [ip, dev] of Object.entries(devices || {})) {
    for (const [chn, ch] of Object.entries(dev.channels || {})) {
      out.push({ key: `${ip}:${chn}`, ip, chn, dev, ch, kind: ch.kind || "mic", idx: i++, dk: deviceKey(ip, chn) });
    }
  }
  return out;
}

// Addresses and channel numbers compare by their numbers: 10.0.0.9 before 10.0.0.10.
const DK_CACHE = new Map();
function deviceKey(ip, chn) {
  const k = `${ip}:${chn}`;
  let v = DK_CACHE.get(k);
  if (v === undefined) {
    v = `${ip}.${chn}`.split(/[.:]/).map((p) => (/^\d+$/.test(p) ? p.padStart(6, "0") : p)).join("\u0001");
    DK_CACHE.set(k, v);
  }
  return v;
}
function byDevice(a, b) { return a.dk < b.dk ? -1 : a.dk > b.dk ? 1 : 0; }
function numOrInf(v) { return isNum(v) ? v : Infinity; }

export function sortCards(list, mode, view, labelOf, scoreOf = alarmScore) {
  const l = list.slice();
  switch (mode) {
    case "name": return l.sort((a, b) => labelOf(a).localeCompare(labelOf(b), undefined, { numeric: true }) || byDevice(a, b));
    case "device": return l.sort(byDevice);
    // By the bar: dBm where the receiver reports it, so makers compare by level, not by meter.
    case "rf": return l.sort((a, b) => numOrInf(rfBar(a.ch)) - numOrInf(rfBar(b.ch)) || byDevice(a, b));
    case "batt": return l.sort((a, b) => numOrInf(a.ch.online ? a.ch.battery : null) - numOrInf(b.ch.online ? b.ch.battery : null) || byDevice(a, b));
    case "problems": return l.sort((a, b) => scoreOf(a) - scoreOf(b) || byDevice(a, b));
    case "alert": {
      const score = (c) => ((c.ch.flags || []).length ? 0 : c.ch.online ? 2 : 1);
      return l.sort((a, b) => score(a) - score(b) || byDevice(a, b));
    }
    case "custom": {
      const pos = new Map((view.order || []).map((k, i) => [k, i]));
      return l.sort((a, b) => (pos.has(a.key) ? pos.get(a.key) : 1e6 + a.idx) - (pos.has(b.key) ? pos.get(b.key) : 1e6 + b.idx));
    }
    default: return l;
  }
}

export function visibleCards(list, view) {
  const hidden = new Set(view.hidden || []);
  const types = view.type && view.type.length ? new Set(view.type) : null;
  return list.filter((c) => !hidden.has(c.key) && (!types || types.has(c.kind === "charger" ? "batt" : c.kind)));
}

// ---------------------------------------------------------------- one card

const PEAK_HOLD_MS = 1500, PEAK_FALL_PER_S = 40;
const RT_LOW_MIN = 60, RT_CRIT_MIN = 30;

// A card's line-check mark for the check's marks (lineCheckMarks): "pend", "pass", "warn", "fail" or "".
function lcMarkOf(marks, c, alarm) {
  if (!marks || c.kind !== "mic") return "";
  if (marks.passed.has(c.key)) return alarm ? "warn" : "pass";
  if (marks.active) return marks.pending.has(c.key) ? "pend" : "";
  return c.ch.online ? "fail" : "";
}

function setText(node, cache, k, v) {
  if (cache[k] === v) return;
  cache[k] = v;
  if (node.firstChild && node.firstChild.nodeType === 3 && !node.firstChild.nextSibling) node.firstChild.data = v;
  else node.textContent = v;
}
function setStyle(node, cache, k, prop, v) { if (cache[k] !== v) { cache[k] = v; node.style[prop] = v; } }
function setClass(node, cache, k, v) { if (cache[k] !== v) { cache[k] = v; node.className = v; } }
function setHidden(node, cache, k, v) { if (cache[k] !== v) { cache[k] = v; node.hidden = v; } }

// The card's spectrum sketch: the monitor's reading of its window, values 0 to 100.
const SVG_NS = "http://www.w3.org/2000/svg";
function svgEl(tag, attrs) {
  const n = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs || {})) n.setAttribute(k, v);
  return n;
}
function sketchRow() {
  const area = svgEl("polygon", { class: "area" }), line = svgEl("polyline", { class: "line" });
  const svg = svgEl("svg", { class: "sketch", viewBox: "0 0 47 100", preserveAspectRatio: "none", "aria-hidden": "true" });
  svg.append(area, line);
  const verdict = el("span.verdict");
  return { label: el("span.sweeplabel", { text: "SCAN", hidden: true }), box: el("div.sweep", { hidden: true }, svg, verdict), svg, area, line, verdict };
}
export const RISK_WORDS = { clear: "clear", interference: "interference", intermod: "intermod" };

// The last 60 s beside each meter, from the status polls; redrawn every few polls (staggered
// by card) so a 256-card rig pays for a few dozen lines a second, not 512.
// Small cards and the wall have no room for them (as they have none for buttons).
const SPARK_S = 60, SPARK_EVERY = 3;
let SPARK_SEQ = 0, SPARKS_ON = true;
function meterRow(cls, name) {
  const fill = el("div.fill"), peak = el("div.peak"), thr = el("div.thr");
  const m = el(`div.meter.${cls}`, fill, peak, thr);
  const val = el("span.val");
  const line = svgEl("path", { class: "line" });
  const spark = svgEl("svg", { class: `spark ${cls}`, viewBox: `0 0 ${SPARK_S} 100`, preserveAspectRatio: "none", "aria-hidden": "true" });
  spark.append(line);
  return { label: el("span", { text: name }), m, fill, peak, thr, val, spark, line };
}
// An offline stretch breaks the line: each run of samples is its own subpath.
function sparkPath(hist, i, now) {
  let out = "", pen = "M";
  for (const p of hist) {
    const v = p[i];
    if (v === null) { pen = "M"; continue; }
    out += `${pen}${Math.round(SPARK_S - (now - p[0]))},${Math.round(100 - Math.max(0, Math.min(100, v)))} `;
    pen = "L";
  }
  return out;
}

export class Card {
  constructor(key, kind, actions) {
    this.key = key;
    this.kind = kind;
    this.c = {};
    this.peak = 0;
    this.peakAt = 0;
    const tape = el("div.tape");
    const face = el("div.face");
    const label = el("div.label");
    const sub = el("div.sub");
    const grip = el("button.grip", { title: "Drag to move", "aria-label": "Drag to move", text: "\u283f" });
    const group = el("span.badge"), cc = el("span.badge.cc"), freq = el("span.badge.freq"), lc = el("span.chip.lcmark");
    const tvb = el("span.badge.tvnote", { hidden: true });
    const ackBtn = el("button.ackbtn.lockable", { text: "ACK", hidden: true, "aria-label": "Acknowledge", title: "Stop the flashing on every screen (the alarm stays shown)",
      onclick: (e) => { e.stopPropagation(); ackAlarm(this.key, this.c.alarm); } });
    const flags = el("div.flags", ackBtn);
    const rf = meterRow("rf", "RF"), af = meterRow("af", "AF");
    if (kind === "mic") rf.m.append(...RF_DBM.ticks.map((d) => el("i.tick", { style: { left: `${dbmPct(d)}%` } })));
    const charge = meterRow("charge", "CHG");
    const sweep = sketchRow();
    const meters = el("div.meters");
    if (kind === "charger") meters.append(charge.label, charge.m, charge.val);
    else if (kind === "iem") meters.append(af.label, af.m, af.val, af.spark);
    else meters.append(rf.label, rf.m, rf.val, rf.spark, af.label, af.m, af.val, af.spark);
    this.hist = [];
    this.sparkAt = SPARK_SEQ++ % SPARK_EVERY;
    if (kind !== "charger") meters.append(sweep.label, sweep.box);
    const batt = el("span.batt", [0, 1, 2, 3, 4].map(() => el("i")));
    const rt = el("span.rt");
    const qual = el("span.qual", [0, 1, 2, 3, 4].map((i) => el("i", { style: { height: `${5 + i * 2}px` } })));
    const antA = el("b", { text: "A" }), antB = el("b", { text: "B" });
    const ant = el("span.ant", { title: "Antenna" }, antA, antB);
    const onair = el("span.onair");
    const off = el("span.offnote");
    const state = el("div.state");
    const status = el("span.sub");
    const left = el("span.row", batt, rt), right = el("span.row", qual, ant, onair);
    const foot = el("div.foot", left, right, off, status);
    const btns = el("div.cardbtns");
    let suggestBtn = null;
    for (const [name, fn, route] of actions) {
      // A charger bay has no radio: no frequency work on its card.
      if (kind === "charger" && route === "/rf/suggest") continue;
      const b = el("button", { text: name, onclick: () => fn(this.key), "data-route": route || "" });
      btns.append(b);
      if (route === "/rf/suggest") {
        suggestBtn = b;
        b.title = "Clear frequencies for this channel";
        // Small cards have no buttons; the frequency itself opens the suggestions.
        freq.classList.add("link");
        freq.title = "Clear frequencies for this channel";
        freq.addEventListener("click", () => { if (!MISSING.has(route)) fn(this.key); });
      }
    }
    // The inner box is absolutely placed and size-contained, so changes inside it never reach
    // the grid's layout.
    const head = el("div.head", face, el("div.titles", label, sub, state), grip);
    this.root = el("div.card", { "data-key": key, "data-kind": kind }, tape,
      el("div.cin", head, el("div.badges", group, cc, freq, tvb, lc), flags, meters, foot, btns));
    Object.assign(this, { tape, face, label, sub, grip, group, cc, freq, tvb, lc, ackBtn, flags, rf, af, charge, sweep, batt, rt, qual, ant, antA, antB, onair, off, status, btns, suggestBtn, head, state });
    audioAttach(this);
  }

  update(c, st, now) {
    const name = (st.labels || {})[c.key] || c.ch.name || c.key;
    this.drawTitles(c, st, name);
    if (this.kind !== "charger") this.sketch(c.ch.rf);
    audioUpdate(this);
    this.drawFace(c, st, name);
    const down = this.drawAlarm(c, st, now);
    this.drawMeters(c.ch, st, now, c.dev);
    this.drawBattery(c.ch, st);
    this.drawLink(c.ch);
    this.drawFoot(c.ch, now, down);
  }

  // Name, the line under it, tape, and the group, console-channel and frequency badges.
  drawTitles(c, st, name) {
    const ch = c.ch, k = this.c;
    const labels = st.labels || {}, colors = st.colors || {}, groups = st.groups || {}, consolech = st.consolech || {};
    if (k.label !== name) {
      setText(this.label, k, "label", name);
      // Long names shrink (down to a floor) before they are cut.
      this.label.style.setProperty("--n", String(Math.max(8, [...name].length)));
      this.label.title = name;
    }
    // "ch N" leads, so it is the last thing a narrow card cuts.
    const subText = labels[c.key] && ch.name && ch.name !== labels[c.key] ? `ch ${c.chn} · ${ch.name} · ${c.dev.model || ""} ${c.ip}` : `ch ${c.chn} · ${c.dev.model || ""} · ${c.ip}`;
    setText(this.sub, k, "sub", c.dev.refused ? `${subText} · ${c.dev.refused}` : subText);
    setStyle(this.tape, k, "tape", "background", colors[c.key] || "transparent");
    const g = groups[c.key] || "";
    setText(this.group, k, "group", g);
    setHidden(this.group, k, "groupH", !g);
    const cn = consolech[c.key];
    setText(this.cc, k, "cc", cn ? `CH ${cn}` : "");
    setHidden(this.cc, k, "ccH", !cn);
    const freqText = this.kind === "charger" ? "" : ch.frequency || "";
    setText(this.freq, k, "freq", freqText);
    setHidden(this.freq, k, "freqH", !freqText);
    if (this.suggestBtn) setHidden(this.suggestBtn, k, "sugH", !ch.frequency || MISSING.has("/rf/suggest"));
  }

  // Face photo, zoomed onto the face box when the photo carries one; initials without one.
  drawFace(c, st, name) {
    const k = this.c;
    const sk = safeKey(c.key);
    const stamp = st.photos ? st.photos[sk] : undefined;
    const frame = st.frames ? st.frames[sk] : undefined;
    const faceKey = stamp !== undefined ? `${stamp}|${frame ? frame.join(",") : ""}` : `none|${name}`;
    if (k.face === faceKey) return;
    k.face = faceKey;
    if (stamp !== undefined) {
      this.face.textContent = "";
      this.face.style.backgroundImage = `url("${api(`/photo?key=${encodeURIComponent(c.key)}&v=${encodeURIComponent(stamp)}`)}")`;
      applyFrame(this.face, frame);
    } else {
      this.face.style.backgroundImage = "";
      this.face.style.backgroundSize = "";
      this.face.style.backgroundPosition = "";
      this.face.textContent = initials(name);
    }
  }

  // Alert chips, the TV badge, the card's alarm class, line-check mark, ACK and the state
  // line. Returns how long the channel has been down ("" when it is not).
  drawAlarm(c, st, now) {
    const ch = c.ch, k = this.c;
    const flags = ch.online ? (ch.flags || []).filter((f) => f !== "tv") : [];
    const fk = flags.join(",") + (ch.online ? "" : "|off") + intSource(c) + (flags.includes("warn") ? String(ch.warnings) : "");
    if (k.flags !== fk) {
      k.flags = fk;
      this.flags.replaceChildren(...flags.map((f) => el(`span.chip.${f}`, { text: flagChipText(c, f) })),
        ...(ch.online ? [] : [el("span.chip.off", { text: "OFFLINE" })]), this.ackBtn);
    }
    const tv = ch.online && (ch.flags || []).includes("tv");
    setText(this.tvb, k, "tvb", tv ? (ch.tv_channel ? `TV ${ch.tv_channel}` : "TV") : "");
    setHidden(this.tvb, k, "tvbH", !tv);
    if (tv && k.tvT !== ch.tv_channel) { k.tvT = ch.tv_channel; this.tvb.title = `Inside ${ch.tv_channel ? `TV ${ch.tv_channel}` : "a TV channel"} near the venue: see the RF plan`; }
    const alarm = alarmOf(c);
    const flash = unacked(c, alarm);
    const lcMark = lcMarkOf(st.lcMarks, c, alarm);
    setClass(this.root, k, "cls", `card${alarm ? ` st-${alarm}` : ""}${flash ? " unack" : ""}${ch.online ? "" : " offline"}${lcMark ? ` lc-${lcMark}` : ""}`);
    if (k.lcm !== lcMark) { k.lcm = lcMark; this.lc.textContent = LC_MARKS[lcMark] || ""; }
    setHidden(this.ackBtn, k, "ackH", !flash);
    k.alarm = alarm;
    const down = alarm === "off" ? downFor(isNum(ch.last_seen) ? now - ch.last_seen : null) : "";
    const stateText = alarm === "off" ? ["OFFLINE", down].filter(Boolean).join(" \u00b7 ") : alarm ? ALARM_TEXT[alarm] : "";
    // The line keeps its height when empty, so an alarm that starts moves nothing on the card.
    // The outage time is its own node: the wall view sets it smaller under the alarm word.
    if (k.state !== stateText) {
      k.state = stateText;
      if (down) this.state.replaceChildren("OFFLINE", el("span.down", { text: ` \u00b7 ${down}` }));
      else this.state.textContent = stateText;
    }
    return down;
  }

  // The charge bar of a charger bay, or the RF and audio meters with their alert marks.
  drawMeters(ch, st, now, dev) {
    const k = this.c;
    if (this.kind === "charger") {
      const p = isNum(ch.charge_percent) ? Math.max(0, Math.min(100, ch.charge_percent)) : 0;
      setStyle(this.charge.fill, k, "chg", "transform", `scaleX(${p / 100})`);
      setText(this.charge.val, k, "chgv", isNum(ch.charge_percent) ? `${ch.charge_percent}%` : "—");
      setText(this.status, k, "status", [ch.charge_status, isNum(ch.time_to_full) && ch.time_to_full > 0 ? `${ch.time_to_full} min to full` : ""].filter(Boolean).join(" · "));
      return;
    }
    if (this.kind === "mic") {
      // An offline channel keeps the scale it had, so its card does not change units.
      if (isNum(ch.rf_dbm)) this.dbm = true;
      else if (ch.online) this.dbm = false;
      const dbm = this.dbm === true;
      const rfv = !ch.online ? 0 : dbm ? dbmPct(ch.rf_dbm) : isNum(ch.rf_level) ? ch.rf_level : 0;
      setStyle(this.rf.fill, k, "rf", "transform", `scaleX(${rfv / 100})`);
      const rft = rfText(ch);
      if (k.rfv !== rft) {
        setText(this.rf.val, k, "rfv", rft);
        this.rf.val.title = isNum(ch.rf_dbm) && ch.online ? `RF ${ch.rf_dbm} dBm (meter ${ch.rf_level} of 100)` : "RF meter, 0 to 100 (this receiver reports no dBm)";
      }
      setClass(this.rf.m, k, "rfm", dbm ? "meter rf dbm" : "meter rf mu");
      const thr = st.thresholds && isNum(st.thresholds.rf) ? st.thresholds.rf : 25;
      // The alarm is raised on the meter; on the dBm bar its line sits where this maker's meter puts it.
      const scale = meterScaleOf(dev);
      const thrAt = dbm ? Math.round(dbmPct(levelDbm(thr, scale)) * 100) / 100 : thr;
      setStyle(this.rf.thr, k, "rfthr", "left", `${thrAt}%`);
      const tk = `${dbm ? scale.name : "m"}${thr}`;
      if (k.rftip !== tk) {
        k.rftip = tk;
        this.rf.m.title = dbm ? `RF on one dBm scale, ${RF_DBM.lo} to ${RF_DBM.hi} dBm (ticks every 10 dB); low RF below ${meterDbm(thr, scale)} dBm (${scale.name} meter ${thr})`
          : `RF meter 0\u2013100 (no dBm from this receiver); low RF below ${thr}`;
      }
      setHidden(this.rf.peak, k, "rfpk", true);
    }
    const afv = ch.online && isNum(ch.audio_level) ? ch.audio_level : 0;
    this.setAudio(afv, now);
    this.sparks(ch, now);
    setText(this.af.val, k, "afv", ch.online && isNum(ch.audio_level) ? `${ch.audio_level}` : "—");
    const clip = this.kind === "iem" ? 99 : st.thresholds && isNum(st.thresholds.clip) ? st.thresholds.clip : 95;
    setStyle(this.af.thr, k, "afthr", "left", `${clip}%`);
  }

  // Battery bars and run time, on an online mic only.
  drawBattery(ch, st) {
    const k = this.c;
    const bars = isNum(ch.battery) ? ch.battery : null;
    const showBatt = this.kind === "mic" && ch.online;
    setHidden(this.batt, k, "battH", !showBatt || bars === null);
    if (showBatt && bars !== null) {
      const lowAt = st.thresholds && isNum(st.thresholds.batt) ? st.thresholds.batt : 2;
      setClass(this.batt, k, "battc", `batt${bars <= 1 ? " crit" : bars <= lowAt ? " low" : ""}`);
      const bk = String(bars);
      if (k.bars !== bk) {
        k.bars = bk;
        [...this.batt.children].forEach((i, n) => { i.className = n < bars ? "on" : ""; });
      }
    }
    setText(this.rt, k, "rt", showBatt ? runtimeText(ch.battery_runtime) : "");
    // Time left turns amber within the hour and red within half an hour.
    const left = showBatt && isNum(ch.battery_runtime) && ch.battery_runtime >= 0 ? ch.battery_runtime : null;
    setClass(this.rt, k, "rtc", `rt${left === null ? "" : left <= RT_CRIT_MIN ? " crit" : left <= RT_LOW_MIN ? " low" : ""}`);
  }

  // Link quality (bars 1–5, or 0–100 on some receivers) and the antenna pair.
  drawLink(ch) {
    const k = this.c;
    const q = ch.online && isNum(ch.q_level) ? (ch.q_level > 5 ? Math.round(ch.q_level / 20) : ch.q_level) : null;
    setHidden(this.qual, k, "qH", q === null || this.kind !== "mic");
    if (q !== null && k.q !== q) {
      k.q = q;
      [...this.qual.children].forEach((i, n) => { i.className = n < q ? "on" : ""; });
      this.qual.title = `Link quality ${ch.q_level}`;
    }
    const antText = typeof ch.antenna === "string" && ch.online ? ch.antenna : "";
    setHidden(this.ant, k, "antH", !antText);
    if (antText && k.ant !== antText) {
      k.ant = antText;
      this.antA.className = antText[0] === "A" ? "on" : "";
      this.antB.className = antText[1] === "B" ? "on" : "";
      this.ant.className = antText === "XX" ? "ant none" : "ant";
    }
  }

  // An in-ear pack's on-air state and power, and the last-seen note of a channel gone away.
  drawFoot(ch, now, down) {
    const k = this.c;
    const isIem = this.kind === "iem";
    setHidden(this.onair, k, "onairH", !isIem || !ch.online);
    if (isIem) {
      const on = ch.on_air !== false;
      setText(this.onair, k, "onair", on ? "ON AIR" : "RF MUTED");
      setClass(this.onair, k, "onairc", on ? "onair" : "onair muted");
      setText(this.status, k, "status", ch.tx_power || "");
    }
    const offText = ch.online ? "" : isNum(ch.last_seen) ? `last seen ${ago(now - ch.last_seen)}` : "";
    setText(this.off, k, "off", offText);
    // The state line already says how long it has been down; the card's rows keep their room.
    setHidden(this.off, k, "offH", !offText || !!down);
  }

  // One sample a poll; an offline channel leaves a gap.
  sparks(ch, now) {
    const h = this.hist;
    if (!h.length || now > h[h.length - 1][0]) {
      const on = ch.online;
      h.push([now, rfBar(ch), on && isNum(ch.audio_level) ? ch.audio_level : null]);
    }
    while (h.length && now - h[0][0] > SPARK_S) h.shift();
    if (++this.sparkAt % SPARK_EVERY || !SPARKS_ON) return;
    if (this.kind === "mic") this.rf.line.setAttribute("d", sparkPath(h, 1, now));
    this.af.line.setAttribute("d", sparkPath(h, 2, now));
  }

  // The monitor's reading: sketch and verdict; hidden while there is none.
  sketch(r) {
    const k = this.c, s = this.sweep;
    const pts = r && Array.isArray(r.spectrum) ? r.spectrum : null;
    const has = !!(pts && pts.length > 1);
    setHidden(s.label, k, "specH", !has);
    setHidden(s.box, k, "specBH", !has);
    if (!has) return;
    const pk = pts.join(",");
    if (k.sweep !== pk) {
      k.sweep = pk;
      const n = pts.length - 1;
      const line = pts.map((v, i) => `${((i * 47) / n).toFixed(2)},${(100 - Math.max(0, Math.min(100, Number(v) || 0))).toFixed(1)}`).join(" ");
      s.line.setAttribute("points", line);
      s.area.setAttribute("points", `0,100 ${line} 47,100`);
    }
    const risk = RISK_WORDS[r.risk] ? r.risk : "clear";
    setText(s.verdict, k, "verdict", RISK_WORDS[risk]);
    setClass(s.box, k, "sweepC", `sweep ${risk}`);
    const title = `Spectrum: ${risk}${isNum(r.peak_db) ? ` · peak ${r.peak_db} dBm` : ""}${isNum(r.floor_db) ? ` · floor ${r.floor_db} dBm` : ""}${isNum(r.margin_db) ? ` · margin ${r.margin_db} dB` : ""}` +
      `${Array.isArray(r.interferers) && r.interferers.length ? ` · ${r.interferers.length} interferer(s)` : ""}${Array.isArray(r.intermod) && r.intermod.length ? ` · ${r.intermod.length} intermod product(s)` : ""}`;
    if (k.specT !== title) { k.specT = title; s.box.title = title; }
  }

  setAudio(level, now) {
    const t = now * 1000;
    if (level >= this.peak || t - this.peakAt > PEAK_HOLD_MS) {
      const fallen = this.peak - ((t - this.peakAt - PEAK_HOLD_MS) / 1000) * PEAK_FALL_PER_S;
      if (level >= this.peak || level >= fallen) { this.peak = level; this.peakAt = t; } else this.peak = Math.max(level, fallen);
    }
    setStyle(this.af.fill, this.c, "af", "transform", `scaleX(${level / 100})`);
    setStyle(this.af.peak, this.c, "afpk", "transform", `translateX(${Math.min(100, Math.round(this.peak))}%)`);
  }
}

function initials(name) {
  const w = String(name).trim().split(/\s+/).filter(Boolean);
  return ((w[0] || "?")[0] + (w[1] ? w[1][0] : "")).toUpperCase();
}

// frame: [w, h] or [w, h, x, y, fw, fh] with the box in fractions of the picture.
export function applyFrame(node, frame) {
  if (!frame || frame.length < 6) {
    node.style.backgroundSize = "cover";
    node.style.backgroundPosition = "center";
    return;
  }
  const [W, H, x, y, fw, fh] = frame;
  const bw = fw * W, bh = fh * H;
  const size = Math.max(bw, bh) * 1.25;  // a little room around the face
  const scale = 100 / size;               // percent of the avatar per picture pixel
  const cx = (x + fw / 2) * W, cy = (y + fh / 2) * H;
  node.style.backgroundSize = `${W * scale}% ${H * scale}%`;
  // background-position in percent: offset / (container - image)
  const px = (50 - cx * scale) / (100 - W * scale) * 100;
  const py = (50 - cy * scale) / (100 - H * scale) * 100;
  node.style.backgroundPosition = `${Number.isFinite(px) ? px : 50}% ${Number.isFinite(py) ? py : 50}%`;
}

// ---------------------------------------------------------------- the board

const FAMILY_WAYS = {
  Shure: "Shure (sweep and SLP)", Sennheiser: "Sennheiser SSC (mDNS and the configured addresses)",
  SennheiserG3: "Sennheiser G3 (sweep)", Sennheiser3000: "EM 3732-II (multicast)",
};

// Live mode with no channel yet: where and how the receivers are being looked for.
export function emptyBoardText(status) {
  const where = Array.isArray(status.searching) ? status.searching : null;
  if (!where) return "No channels yet.";
  const on = where.length ? where.map((a) => `${a.name} (${a.ip})`).join(", ") : "no network adapter";
  const ways = (status.backends || []).map((b) => FAMILY_WAYS[b.name] || b.name).filter(Boolean);
  return `Looking for receivers on ${on}…${ways.length ? " Trying: " + ways.join(", ") + "." : ""}`;
}

const RISE_S = 10, FALL_S = 30;

export class Board {
  constructor(root, actions) {
    this.root = root;
    this.actions = actions;
    this.cards = new Map();
    this.orderKey = "";
    this.hyst = new Map();
    this.empty = el("div.empty", { text: "Waiting for the first status…" });
    root.append(this.empty);
    // Cards out of sight keep their newest data and draw it when they scroll into view.
    this.seenNow = { st: null, now: 0 };
    this.io = typeof IntersectionObserver === "function" ? new IntersectionObserver((entries) => {
      for (const e of entries) {
        const card = e.target._card;
        if (!card) continue;
        card.visible = e.isIntersecting;
        if (card.visible && card.pending) { const p = card.pending; card.pending = null; card.update(p, this.seenNow.st, this.seenNow.now); }
      }
    }, { rootMargin: "200px" }) : null;
  }

  // An unpaired phone gets 403 on every poll: it says so and how to pair, instead of waiting.
  notPaired() {
    this.empty.textContent = "This screen is not paired, so it cannot show the channels. On the Tessarine computer open Settings \u2192 Phones and scan the QR code with this phone (or open the link printed under it).";
    this.empty.classList.add("unpaired");
  }

  labelOf(st) { return (c) => (st.labels && st.labels[c.key]) || c.ch.name || c.key; }

  render(status, st, view) {
    const now = isNum(status.now) ? status.now : Date.now() / 1000;
    const all = channelList(status.devices);
    this.all = all;
    const seen = new Set();
    for (const c of all) {
      let card = this.cards.get(c.key);
      if (!card || card.kind !== c.kind) {
        // A card rebuilt for a new kind is placed again even when the order stays.
        if (card) { card.root.remove(); this.orderKey = ""; }
        card = new Card(c.key, c.kind, this.actions);
        card.visible = true;
        card.root._card = card;
        if (this.io) this.io.observe(card.root);
        this.cards.set(c.key, card);
        this.hideMissing(card);
      }
      seen.add(c.key);
      if (card.visible) { card.pending = null; card.update(c, st, now); } else card.pending = c;
    }
    this.seenNow = { st, now };
    for (const [key, card] of this.cards) {
      if (seen.has(key)) continue;
      if (this.io) this.io.unobserve(card.root);
      card.root.remove();
      this.cards.delete(key);
    }

    const mode = SORTS.includes(view.sortMode) ? view.sortMode : "custom";
    if (mode !== this.mode) { this.mode = mode; this.hyst.clear(); }
    const shown = sortCards(visibleCards(all, view), mode, view, this.labelOf(st), mode === "problems" ? (c) => this.settledScore(c, now) : undefined);
    this.shown = shown;
    // The wall view always fits the window.
    const size = view.wall === true ? "a" : SIZES.includes(view.size) ? view.size : "m";
    const cls = `cards size-${size}${mode === "free" ? " free" : ""}${mode === "custom" ? " custom" : ""}${view.wall === true ? " wall" : ""}`;
    if (this.root.className !== cls) this.root.className = cls;
    SPARKS_ON = size !== "s" && view.wall !== true;
    if (size === "a") this.autoFit(shown.length, view.wall === true);
    else if (this.fitKey) { this.fitKey = ""; this.root.style.removeProperty("--cols"); this.root.style.removeProperty("--ch"); }
    const okey = shown.map((c) => c.key).join("|");
    if (!shown.length) {
      const text = all.length ? "Every card is hidden or filtered out." : emptyBoardText(status);
      if (this.empty.textContent !== text) this.empty.textContent = text;
    }
    if (okey !== this.orderKey || (!shown.length && !this.empty.parentNode)) {
      this.orderKey = okey;
      if (!shown.length) this.root.replaceChildren(this.empty);
      else {
        if (this.empty.parentNode) this.empty.remove();
        reorder(this.root, shown.map((c) => this.cards.get(c.key).root));
      }
    }
    if (mode === "free") this.placeFree(shown, view.free || {});
    else if (this.freePlaced) {
      for (const card of this.cards.values()) { card.root.style.left = ""; card.root.style.top = ""; }
      this.root.style.height = "";
      this.freePlaced = false;
    }
  }

  // Problems first keeps positions: a card rises once its alarm has lasted RISE_S and sinks once
  // calm for FALL_S, so cards do not jump under the eye or the finger; sortNow() applies at once.
  settledScore(c, now) {
    const want = alarmScore(c);
    const h = this.hyst.get(c.key);
    if (!h) { this.hyst.set(c.key, { score: want, cand: want, since: now }); return want; }
    if (want === h.score) { h.cand = want; return want; }
    if (want !== h.cand) { h.cand = want; h.since = now; }
    if (now - h.since >= (want < h.score ? RISE_S : FALL_S)) h.score = want;
    return h.score;
  }
  // Cards whose place in "problems first" waits for the hysteresis.
  unsorted() {
    if (this.mode !== "problems") return 0;
    let n = 0;
    for (const h of this.hyst.values()) if (h.cand !== h.score) n++;
    return n;
  }
  sortNow() { this.hyst.clear(); }

  hideMissing(card) {
    for (const b of card.btns.children) if (b.dataset.route && MISSING.has(b.dataset.route)) b.hidden = true;
  }
  refreshMissing() { for (const card of this.cards.values()) this.hideMissing(card); }

  // Auto-fit: the grid whose cards are largest (their text scales with the smaller side) while
  // every visible card fits the window's width and height; scrolls only below 150 px cards.
  autoFit(n, wall = false) {
    if (!n) return;
    const top = this.root.getBoundingClientRect().top + window.scrollY;
    const key = `${n}|${this.root.clientWidth}|${window.innerHeight}|${Math.round(top)}|${wall}`;
    if (this.fitKey === key) return;
    this.fitKey = key;
    // The wall's cards carry name and state only: they may be smaller and sit closer.
    const gap = wall ? 8 : 12, pad = wall ? 16 : 28, minW = wall ? 110 : 170, minH = wall ? 90 : 150;
    const w = this.root.clientWidth - pad;
    const h = window.innerHeight - top - pad - (parseFloat(getComputedStyle(document.body).paddingBottom) || 0);
    let best = null;
    for (let cols = 1; cols <= Math.min(n, 16); cols++) {
      const rows = Math.ceil(n / cols);
      const cw = (w - (cols - 1) * gap) / cols;
      const chh = wall ? (h - (rows - 1) * gap) / rows : Math.min((h - (rows - 1) * gap) / rows, cw * 1.35);
      if (cw < minW) break;
      // The wall's text is min(10cqw, 13cqh) of its card (app.css): the largest text wins.
      const score = wall ? Math.min(cw * 0.10, chh * 0.13) : Math.min(cw, chh * 1.05);
      if (!best || score > best.score) best = { cols, ch: Math.max(minH, Math.floor(chh)), score };
    }
    if (!best) best = { cols: Math.max(1, Math.floor((w + gap) / (minW + gap))), ch: wall ? minH : 190 };
    this.root.style.setProperty("--cols", String(best.cols));
    this.root.style.setProperty("--ch", `${best.ch}px`);
  }

  placeFree(shown, free) {
    this.freePlaced = true;
    let auto = 0;
    const cols = Math.max(1, Math.floor((this.root.clientWidth - 20) / 262));
    let maxY = 0;
    for (const c of shown) {
      const node = this.cards.get(c.key).root;
      if (node.classList.contains("dragging")) continue;
      let pos = free[c.key];
      if (!Array.isArray(pos)) { pos = [14 + (auto % cols) * 262, 14 + Math.floor(auto / cols) * 300]; auto++; }
      const l = `${pos[0]}px`, t = `${pos[1]}px`;
      if (node.style.left !== l) node.style.left = l;
      if (node.style.top !== t) node.style.top = t;
      maxY = Math.max(maxY, pos[1] + 320);
    }
    const mh = `${maxY}px`;
    if (this.root.style.height !== mh) this.root.style.height = mh;
  }
}

// Puts parent's children in the order of nodes with the fewest moves: the nodes on a longest
// increasing run of their present positions stay, the others are inserted around them.
export function reorder(parent, nodes) {
  const want = new Set(nodes);
  for (const child of [...parent.children]) if (!want.has(child)) child.remove();
  const pos = new Map([...parent.children].map((n, i) => [n, i]));
  const idx = nodes.map((n) => (pos.has(n) ? pos.get(n) : -1));
  // Longest increasing subsequence of idx (ignoring -1), O(n log n).
  const tails = [], prev = new Array(idx.length).fill(-1), tailAt = [];
  for (let i = 0; i < idx.length; i++) {
    if (idx[i] < 0) continue;
    let lo = 0, hi = tails.length;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (tails[mid] < idx[i]) lo = mid + 1; else hi = mid; }
    tails[lo] = idx[i];
    tailAt[lo] = i;
    prev[i] = lo > 0 ? tailAt[lo - 1] : -1;
  }
  const keep = new Set();
  for (let i = tails.length ? tailAt[tails.length - 1] : -1; i >= 0; i = prev[i]) keep.add(i);
  let next = null;
  for (let i = nodes.length - 1; i >= 0; i--) {
    if (!keep.has(i)) parent.insertBefore(nodes[i], next);
    next = nodes[i];
  }
}

export async function identify(key) {
  try {
    const r = await post("/identify", { key });
    toast(r && r.ok ? "Identify sent" : "The receiver did not answer");
  } catch (e) { toast(postError(e)); }
}
