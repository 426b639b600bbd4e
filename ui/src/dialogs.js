// Dialogs and panels: card editing and photo framing, timeline, event log, line check,
// settings, pairing, documents.
import { api, el, $, $$, post, getJson, toast, postError, modal, dlgBody, dlgFoot, show, ask, isNum, safeKey, clockText, download, MISSING } from "./util.js";
import { S, patchView } from "./state.js";
import { channelList, sortCards, SORTS, SORT_NAMES, SIZES, SIZE_NAMES } from "./cards.js";
import { g3CalSection } from "./sennheiser_g3.js";
import { openSenn } from "./senn.js";

const TAPES = ["red", "orange", "yellow", "green", "cyan", "blue", "purple", "pink", "white", "#8b5a2b"];

function field(label, input) { return el("label.field", el("span", { text: label }), input); }
function channel(key) { return channelList(S.last ? S.last.devices : {}).find((c) => c.key === key); }
function labelOf(c) { return (S.st.labels && S.st.labels[c.key]) || c.ch.name || c.key; }
async function refresh() { await S.pollNow(); }

// ---------------------------------------------------------------- card editing

export function openEdit(key) {
  const c = channel(key);
  if (!c) return;
  const st = S.st;
  const d = modal("editdlg", `Edit ${labelOf(c)}`);
  const body = dlgBody(d);
  const label = el("input", { value: (st.labels || {})[key] || "", maxlength: 60, placeholder: c.ch.name || "", name: "label" });
  const group = el("input", { value: (st.groups || {})[key] || "", maxlength: 24, name: "group", list: "grouplist" });
  const groupList = el("datalist#grouplist", [...new Set(Object.values(st.groups || {}))].map((g) => el("option", { value: g })));
  const cc = el("input", { type: "number", min: 1, max: 999, value: (st.consolech || {})[key] || "", name: "consolech" });
  let color = (st.colors || {})[key] || "";
  const colorText = el("input", { value: color, maxlength: 16, name: "color", placeholder: "#ff8800 or red" });
  const swatches = el("div.swatches", el("button.swatch", { title: "No tape", text: "∅", onclick: () => pick("") }),
    TAPES.map((t) => el("button.swatch", { title: t, style: { background: t }, "data-c": t, onclick: () => pick(t) })));
  function pick(t) { color = t; colorText.value = t; $$(".swatch", swatches).forEach((s) => s.classList.toggle("sel", s.dataset.c === t)); }
  colorText.addEventListener("input", () => { color = colorText.value.trim(); });
  pick(color);

  if (st.labels) body.append(field("Label", label));
  if (st.colors) body.append(field("Tape colour", el("div", swatches, colorText)));
  if (st.groups) body.append(field("Group", group), groupList);
  if (st.consolech) body.append(field("Console channel", cc));
  const mics = channelList(S.last.devices).filter((m) => m.kind === "mic");
  let iemSel = null;
  if (st.iemlinks && c.kind === "iem") {
    iemSel = el("select", { name: "iemlink" }, el("option", { value: "", text: "— not linked —" }),
      mics.map((m) => el("option", { value: m.key, text: `${labelOf(m)} (${m.key})`, selected: st.iemlinks[key] === m.key })));
    body.append(field("Worn with mic (name and photo follow it)", iemSel));
  }
  if (st.photos && !MISSING.has("/photo")) {
    const file = el("input", { type: "file", accept: "image/*", name: "photo", onchange: async () => {
      const f = file.files[0];
      if (!f) return;
      // The framer takes this dialog's place: the name just typed is saved first.
      const typed = label.value.trim();
      if (st.labels && typed !== ((st.labels || {})[key] || "")) {
        try { await post("/label", { key, name: typed }); } catch (e) { toast(postError(e)); }
      }
      openFramer(key, f);
    } });
    const clear = el("button.btn", { text: "Remove photo", onclick: async () => {
      try { await post("/photo", { key, clear: "1" }); toast("Photo removed"); refresh(); } catch (e) { toast(postError(e)); }
    } });
    body.append(field("Face photo", el("div.row", file, st.photos[safeKey(key)] !== undefined ? clear : null)));
  }
  if (st.labels && !MISSING.has("/swap")) {
    const others = channelList(S.last.devices).filter((o) => o.key !== key && o.kind === c.kind);
    const sel = el("select", { name: "swap" }, el("option", { value: "", text: "— choose a card —" }), others.map((o) => el("option", { value: o.key, text: labelOf(o) })));
    const go = el("button.btn", { text: "Swap", onclick: async () => {
      if (!sel.value) return;
      try { const r = await post("/swap", { a: key, b: sel.value }); toast(r && r.ok ? "Swapped" : "Nothing swapped"); d.close(); refresh(); } catch (e) { toast(postError(e)); }
    } });
    body.append(field("Person swap (name and face move, tape and group stay)", el("div.row", sel, go)));
  }
  const hide = el("button.btn", { text: "Hide card", onclick: () => { patchView({ hidden: [...(S.view.hidden || []), key] }); d.close(); } });
  const save = el("button.btn.primary", { text: "Save", name: "save", onclick: async () => {
    const jobs = [];
    if (st.labels && label.value.trim() !== ((st.labels || {})[key] || "")) jobs.push(post("/label", { key, name: label.value.trim() }));
    if (st.colors && color !== ((st.colors || {})[key] || "")) jobs.push(post("/color", { key, c: color || "none" }));
    if (st.groups && group.value.trim() !== ((st.groups || {})[key] || "")) jobs.push(post("/group", { key, g: group.value }));
    if (st.consolech && String(cc.value) !== String((st.consolech || {})[key] || "")) jobs.push(post("/consolech", { key, n: cc.value }));
    if (iemSel && iemSel.value !== ((st.iemlinks || {})[key] || "")) jobs.push(post("/iemlink", { iem: key, mic: iemSel.value }));
    try { await Promise.all(jobs); d.close(); if (jobs.length) toast("Saved"); refresh(); } catch (e) { toast(postError(e)); }
  } });
  const walk = S.openWalk ? el("button.btn", { text: "Walk test", name: "walk", onclick: () => { d.close(); S.openWalk([key]); } }) : "";
  dlgFoot(d, hide, walk, el("span.grow"), el("button.btn", { text: "Cancel", onclick: () => d.close() }), save);
  show(d);
  label.focus();
}

// ---------------------------------------------------------------- photo framing

// Inserts a COM segment holding the face box right after the JPEG's SOI marker.
export function jpegWithFrame(bytes, box) {
  const text = `tsq-frame:${box.map((v) => (Math.round(v * 10000) / 10000).toString()).join(",")}`;
  const payload = new TextEncoder().encode(text);
  const seg = new Uint8Array(4 + payload.length);
  seg[0] = 0xff; seg[1] = 0xfe; seg[2] = (payload.length + 2) >> 8; seg[3] = (payload.length + 2) & 255;
  seg.set(payload, 4);
  const out = new Uint8Array(bytes.length + seg.length);
  out.set(bytes.subarray(0, 2), 0);
  out.set(seg, 2);
  out.set(bytes.subarray(2), 2 + seg.length);
  return out;
}

export function openFramer(key, file) {
  const d = modal("framedlg", "Frame the face");
  const body = dlgBody(d);
  const img = el("img", { alt: "" });
  const boxEl = el("div.box");
  const wrap = el("div.framer", img, boxEl);
  const size = el("input", { type: "range", min: 10, max: 100, value: 50, name: "facesize" });
  body.append(el("p.sub", { text: "Drag the circle over the face; the slider sets its size." }), wrap, field("Size", size));
  let box = { x: 0.25, y: 0.15, s: 0.5 };  // square box in fractions of the shorter side
  let W = 0, H = 0, canvas = null;
  const url = URL.createObjectURL(file);
  const raw = new Image();
  raw.onload = () => {
    const scale = Math.min(1, 1024 / Math.max(raw.width, raw.height));
    W = Math.round(raw.width * scale); H = Math.round(raw.height * scale);
    canvas = el("canvas", { width: W, height: H });
    canvas.getContext("2d").drawImage(raw, 0, 0, W, H);
    img.src = canvas.toDataURL("image/jpeg", 0.8);
    URL.revokeObjectURL(url);
    const m = Math.min(W, H);
    box = { x: (W - m * 0.5) / 2 / W, y: (H - m * 0.5) / 3 / H, s: 0.5 };
    place();
  };
  raw.onerror = () => { toast("That file is not a picture"); d.close(); };
  raw.src = url;
  function place() {
    const m = Math.min(W, H);
    const bw = (box.s * m) / W, bh = (box.s * m) / H;
    Object.assign(boxEl.style, { left: `${box.x * 100}%`, top: `${box.y * 100}%`, width: `${bw * 100}%`, height: `${bh * 100}%` });
  }
  size.addEventListener("input", () => { box.s = size.value / 100; place(); });
  let drag = null;
  boxEl.addEventListener("pointerdown", (e) => { drag = { x: e.clientX, y: e.clientY, bx: box.x, by: box.y }; boxEl.setPointerCapture(e.pointerId); });
  boxEl.addEventListener("pointermove", (e) => {
    if (!drag) return;
    const r = img.getBoundingClientRect();
    box.x = Math.max(-0.5, Math.min(1, drag.bx + (e.clientX - drag.x) / r.width));
    box.y = Math.max(-0.5, Math.min(1, drag.by + (e.clientY - drag.y) / r.height));
    place();
  });
  boxEl.addEventListener("pointerup", () => { drag = null; });
  const save = el("button.btn.primary", { text: "Save photo", name: "savephoto", onclick: async () => {
    if (!canvas) return;
    const m = Math.min(W, H);
    const frame = [box.x, box.y, (box.s * m) / W, (box.s * m) / H];
    const blob = await new Promise((res) => canvas.toBlob(res, "image/jpeg", 0.88));
    const bytes = jpegWithFrame(new Uint8Array(await blob.arrayBuffer()), frame);
    try {
      await post("/photo", { key }, new Blob([bytes], { type: "image/jpeg" }), "image/jpeg");
      toast("Photo saved");
      d.close();
      const e = $("#editdlg"); if (e && e.open) e.close();
      refresh();
    } catch (e) { toast(postError(e)); }
  } });
  dlgFoot(d, el("button.btn", { text: "Cancel", onclick: () => d.close() }), save);
  show(d);
}

// ---------------------------------------------------------------- hidden cards

export function openHidden() {
  const d = modal("hiddendlg", "Hidden cards");
  const body = dlgBody(d);
  const all = channelList(S.last ? S.last.devices : {});
  const hidden = S.view.hidden || [];
  if (!hidden.length) body.append(el("p.sub", { text: "No card is hidden. Hide a card from its Edit dialog." }));
  const list = el("div.list");
  for (const k of hidden) {
    const c = all.find((x) => x.key === k);
    list.append(el("div.item", el("span", { text: c ? `${labelOf(c)} (${k})` : k }),
      el("button.btn", { text: "Show", onclick: () => { patchView({ hidden: (S.view.hidden || []).filter((h) => h !== k) }); openHidden(); } })));
  }
  body.append(list);
  if (hidden.length) dlgFoot(d, el("button.btn", { text: "Show all", onclick: () => { patchView({ hidden: [] }); d.close(); } }));
  show(d);
}

// ---------------------------------------------------------------- timeline graph

export async function openTimeline(key, mins = 10) {
  const c = channel(key);
  const d = modal("timelinedlg", `Timeline · ${c ? labelOf(c) : key}`, { wide: true });
  const body = dlgBody(d);
  const range = el("select.btn", { name: "mins", onchange: () => openTimeline(key, Number(range.value)) },
    [[10, "10 min"], [60, "1 hour"], [240, "4 hours"], [1440, "24 hours"]].map(([v, t]) => el("option", { value: v, text: t, selected: v === mins })));
  const canvas = el("canvas.timeline", { width: 1000, height: 300 });
  body.append(el("div.row", range, el("span.grow"),
    el("div.legend", el("span", el("i", { style: { background: "var(--rf)" } }), "RF meter 0\u2013100"), el("span", el("i", { style: { background: "var(--af)" } }), "Audio 0\u2013100"),
      el("span", el("i", { style: { background: "var(--warn)" } }), "Battery (5 bars = 100)"), el("span", el("i.dash", { style: { background: "var(--bad)" } }), "Low RF line"),
      el("span", el("i", { style: { background: "rgba(255,77,79,.5)" } }), "Alerts"), el("span", el("i", { style: { background: "rgba(142,154,168,.6)" } }), "Offline"))), canvas,
    el("p.sub.wrap", { text: c && isNum(c.ch.rf_dbm) ? `The graph draws the RF meter (0\u2013100), the scale of the alert level; the card shows this receiver's RF in dBm (now ${c.ch.rf_dbm} dBm, meter ${c.ch.rf_level}).`
      : "The graph draws the RF meter (0\u2013100), the same scale as the card's RF number and the alert level." }));
  dlgFoot(d, el("button.btn", { text: "Timeline CSV", onclick: () => exportCsv() }), el("button.btn", { text: "Close", onclick: () => d.close() }));
  show(d);
  try {
    const h = await getJson(`/history?mins=${mins}`);
    const pts = h[key] || [];
    drawTimeline(canvas, pts, mins);
    canvas.dataset.points = String(pts.length);
    canvas.dataset.flagged = String(pts.filter((p) => p.flags).length);
    canvas.dataset.offline = String(pts.filter((p) => p.on === 0).length);
  } catch (e) { body.append(el("p.sub", { text: postError(e) })); }
}

export function drawTimeline(canvas, pts, mins) {
  const dpr = window.devicePixelRatio || 1;
  const W = canvas.clientWidth || 1000, H = canvas.clientHeight || 300;
  canvas.width = W * dpr; canvas.height = H * dpr;
  const g = canvas.getContext("2d");
  g.scale(dpr, dpr);
  g.fillStyle = "#0a0e12"; g.fillRect(0, 0, W, H);
  const L = 36, R = 10, T = 22, B = 24;
  const now = Date.now() / 1000;
  // A session younger than the window fills the width instead of hugging its right edge.
  const first = pts.length && isNum(pts[0].t) ? pts[0].t : null;
  const t0 = first !== null && first > now - mins * 60 ? Math.max(now - mins * 60, Math.min(first, now - 30)) : now - mins * 60;
  const narrow = W < 560;
  const x = (t) => L + ((t - t0) / (now - t0)) * (W - L - R);
  const y = (v) => T + (1 - v / 100) * (H - T - B);
  g.strokeStyle = "#1e2731"; g.fillStyle = "#8e9aa8"; g.font = "11px sans-serif"; g.lineWidth = 1;
  for (const v of [0, 25, 50, 75, 100]) { g.beginPath(); g.moveTo(L, y(v)); g.lineTo(W - R, y(v)); g.stroke(); g.fillText(String(v), 6, y(v) + 4); }
  // Fewer and shorter time labels on a phone, so they never overlap.
  const ticks = narrow ? 2 : 4;
  const hm = (t) => new Date(t * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  for (let i = 0; i <= ticks; i++) {
    const t = t0 + ((now - t0) * i) / ticks;
    g.textAlign = i === 0 ? "left" : i === ticks ? "right" : "center";
    g.fillText(now - t0 >= 600 ? hm(t) : clockText(t), x(t), H - 6);
  }
  g.textAlign = "left";
  // The low-RF alert level on the RF meter's scale.
  const thr = S.st.thresholds && isNum(S.st.thresholds.rf) ? S.st.thresholds.rf : null;
  if (thr !== null) {
    g.save();
    g.strokeStyle = "#ff4d4f"; g.setLineDash([6, 4]); g.lineWidth = 1.5;
    g.beginPath(); g.moveTo(L, y(thr)); g.lineTo(W - R, y(thr)); g.stroke();
    g.restore();
    g.fillStyle = "#ff8a8c"; g.fillText(`Low RF ${thr}`, L + 4, y(thr) - 4);
    canvas.dataset.rfline = String(thr);
  }
  if (!pts.length) { g.fillStyle = "#8e9aa8"; g.font = "15px sans-serif"; g.fillText("No history for this channel in this window yet.", L + 20, H / 2); return; }
  // Outages, then alert bands, under the lines: a point is its whole bucket, so one offline
  // sample shades the bucket.
  for (let i = 0; i < pts.length; i++) {
    if (pts[i].on !== 0) continue;
    const a = x(pts[i].t), b = i + 1 < pts.length ? x(pts[i + 1].t) : a + 3;
    g.fillStyle = "rgba(142,154,168,.35)";
    g.fillRect(a, T, Math.max(2, b - a), H - T - B);
  }
  for (let i = 0; i < pts.length; i++) {
    if (!pts[i].flags) continue;
    const a = x(pts[i].t), b = i + 1 < pts.length ? x(pts[i + 1].t) : a + 3;
    g.fillStyle = pts[i].flags.includes("rf") || pts[i].flags.includes("clip") ? "rgba(255,77,79,.28)" : "rgba(245,179,1,.25)";
    g.fillRect(a, T, Math.max(2, b - a), H - T - B);
  }
  const line = (get, color, step) => {
    g.strokeStyle = color; g.lineWidth = 2; g.beginPath();
    let started = false, prev = null;
    for (const p of pts) {
      const v = get(p);
      if (!isNum(v)) { started = false; continue; }
      if (!started) { g.moveTo(x(p.t), y(v)); started = true; } else { if (step && prev !== null) g.lineTo(x(p.t), y(prev)); g.lineTo(x(p.t), y(v)); }
      prev = v;
    }
    g.stroke();
  };
  const num = (v) => (typeof v === "number" ? v : typeof v === "string" && /^-?\d+(\.\d+)?$/.test(v) ? Number(v) : null);
  line((p) => num(p.rf), "#35b7ff");
  line((p) => num(p.af), "#2fd07a");
  line((p) => { const b = num(p.batt); return b === null ? null : b * 20; }, "#f5b301", true);
}

// ---------------------------------------------------------------- event log

// "12 s", "2 min 5 s", "1 h 5 min".
function lasted(s) {
  s = Math.round(s);
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min${s % 60 ? ` ${s % 60} s` : ""}`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}
// A clearing event says how long it lasted when the server knows its start.
export function eventText(e) {
  if (!isNum(e.dur)) return e.msg;
  if (e.msg === "Back online") return `Back online after ${lasted(e.dur)} offline`;
  if (e.msg.endsWith(" cleared")) return `${e.msg.slice(0, -8)} for ${lasted(e.dur)}, cleared`;
  return e.msg;
}

export async function openEventLog() {
  const d = modal("eventdlg", "Event log", { wide: true });
  const body = dlgBody(d);
  const filter = el("input", { placeholder: "Filter by name or event", name: "filter", style: { flex: 1, minHeight: "40px", background: "#0c1117", border: "1px solid var(--line)", borderRadius: "8px", padding: "8px" } });
  const list = el("div.list.events");
  body.append(el("div.row", filter), el("p"), list);
  const foot = dlgFoot(d, el("button.btn", { text: "Download CSV", name: "csv", onclick: () => download(api("/eventlog?csv=1&mins=240")) }));
  if (S.host && !MISSING.has("/export/events")) {
    foot.append(el("button.btn", { text: "Save CSV…", onclick: () => exportEventsCsv() }));
  }
  foot.append(el("button.btn", { text: "Close", onclick: () => d.close() }));
  show(d);
  let events = [];
  const draw = () => {
    const f = filter.value.trim().toLowerCase();
    const labels = S.st.labels || {};
    const rows = events.filter((e) => !f || `${labels[e.key] || ""} ${e.name} ${e.key} ${e.msg}`.toLowerCase().includes(f)).slice(0, 500);
    list.replaceChildren(...(rows.length ? rows.map((e) => el("div.item", { "data-kind": e.kind },
      el("span.t", { text: clockText(e.t) }), el("b", { text: labels[e.key] || e.name || e.key }), el(`span.${e.kind}`, { text: eventText(e) }))) : [el("p.sub", { text: "No events in the last 4 hours." })]));
  };
  filter.addEventListener("input", draw);
  try { events = (await getJson("/eventlog?mins=240")).events || []; draw(); } catch (e) { list.replaceChildren(el("p.sub", { text: postError(e) })); }
}

export function exportCsv() {
  if (S.host && !MISSING.has("/export/csv")) {
    post("/export/csv", { mins: 1440 }).then((r) => {
      if (r && r.ok) toast(`Saved ${r.path}`); else if (!(r && r.cancelled)) toast((r && r.error) || "Not saved");
    }).catch((e) => { if (e.code === 404) download(api("/history.csv?mins=1440")); else toast(postError(e)); });
  } else download(api("/history.csv?mins=1440"));
}

// ---------------------------------------------------------------- line check

export async function openLineCheck() {
  const lc = (S.last && S.last.linecheck) || {};
  if (lc.active) {
    // One stray tap must not end the check: stopping is asked first.
    const left = (lc.pending || []).length;
    const v = await ask("Stop the line check?", [left ? `${left} mic${left === 1 ? " has" : "s have"} not been heard yet.` : "Every online mic has been heard.",
      "The summary stays on screen after the stop."], [["Keep checking", "no"], ["Stop the check", "yes", "danger"]], "lcstopdlg");
    if (v !== "yes") return;
    S.lcNotHeard = left ? lc.pending.slice() : [];
    try { await post("/linecheck/stop"); toast("Line check stopped"); S.lcShowDone = true; refresh(); } catch (e) { toast(postError(e)); }
    return;
  }
  const d = modal("lcdlg", "Line check");
  const level = el("input", { type: "number", min: 1, max: 100, value: lc.min_audio || 20, name: "min_audio" });
  dlgBody(d).append(el("p", { text: "Each mic passes the first time it is heard with healthy RF and audio at or above this level. The check ends by itself when every online mic has passed." }),
    field("Audio level to pass (1–100)", level));
  dlgFoot(d, el("button.btn", { text: "Cancel", onclick: () => d.close() }), el("button.btn.primary", { text: "Start line check", name: "start", onclick: async () => {
    try { await post("/linecheck/start", { min_audio: level.value }); d.close(); refresh(); } catch (e) { toast(postError(e)); if (e.code === 404) d.close(); }
  } }));
  show(d);
}

// The summary of an ended check stays until dismissed (remembered per check on this screen).
function lcSummaryShown(lc) {
  if (!lc || lc.active || !lc.ended || !isNum(lc.ended.ts)) return false;
  let gone = "";
  try { gone = localStorage.getItem("tess.lcdismissed") || ""; } catch { /* private mode */ }
  return gone !== String(lc.ended.ts) && (S.lcShowDone || Date.now() / 1000 - lc.ended.ts < 12 * 3600);
}
// Mics not heard: while a check runs the server's pending list; after it the online mics that
// did not pass.
function lcNotHeard(lc, all) {
  if (lc.active) return lc.pending || [];
  const passed = new Set(lc.passed || []);
  return all.filter((c) => c.kind === "mic" && c.ch.online && !passed.has(c.key)).map((c) => c.key);
}
// The card's line-check mark for the status's check: "pend", "pass", "warn", "fail" or "".
export function lineCheckMarker(lc) {
  if (!lc || !(lc.active || lcSummaryShown(lc))) return null;
  const passed = new Set(lc.passed || []);
  const pending = new Set(lc.active ? lc.pending || [] : []);
  return (c, alarm) => {
    if (c.kind !== "mic") return "";
    if (passed.has(c.key)) return alarm ? "warn" : "pass";
    if (lc.active) return pending.has(c.key) ? "pend" : "";
    return c.ch.online ? "fail" : "";
  };
}

export function renderLineCheck(strip, lc, all) {
  if (!lc || !(lc.active || lcSummaryShown(lc))) { strip.hidden = true; return; }
  strip.hidden = false;
  const byKey = new Map(all.map((c) => [c.key, c]));
  const name = (k) => { const c = byKey.get(k); return c ? labelOf(c) : k; };
  const notHeard = lcNotHeard(lc, all);
  const passed = lc.passed || [];
  const warned = passed.filter((k) => { const c = byKey.get(k); return c && c.ch.online && (c.ch.flags || []).length; });
  const key = JSON.stringify([lc.active, notHeard, passed, warned, lc.ended]);
  if (strip.dataset.k === key) return;
  strip.dataset.k = key;
  const head = lc.active ? `Line check · ${passed.length} heard · ${notHeard.length} to go (level ${lc.min_audio})`
    : `Line check ${lc.ended && lc.ended.how === "auto" ? "complete: every mic heard" : "stopped"} · ${passed.length} heard · ${notHeard.length} not heard`;
  strip.classList.toggle("done", !lc.active);
  strip.replaceChildren(el("b", { text: head }),
    el("div.chips", notHeard.map((k) => el(lc.active ? "span.chip.pend" : "span.chip.fail", { text: `${lc.active ? "\u25cb" : "\u2717"} ${name(k)}` })),
      passed.map((k) => (warned.includes(k) ? el("span.chip.warnpass", { text: `\u2713 ${name(k)} \u26a0`, title: "Heard, but the card shows an alert" })
        : el("span.chip.pass", { text: `\u2713 ${name(k)}` })))),
    el("span.grow"),
    lc.active ? el("button.btn.lockable", { text: "Stop", name: "lcstop", onclick: () => openLineCheck() })
      : el("button.btn", { text: "Dismiss", name: "lcdismiss", onclick: () => {
        S.lcShowDone = false; strip.hidden = true;
        try { localStorage.setItem("tess.lcdismissed", String(lc.ended.ts)); } catch { /* private mode */ }
        S.rerender();
      } }));
}

// ---------------------------------------------------------------- pairing

export function renderPairing(pending) {
  let d = $("#pairdlg");
  if (!pending) { if (d && d.open) d.close(); S.pairShown = null; return; }
  if (S.pairShown === pending.id && d && d.open) return;
  S.pairShown = pending.id;
  d = modal("pairdlg", "An app asks to pair");
  // The request lives 60 s on the server; the count starts when this screen first saw it.
  const until = Date.now() + 60000;
  const left = el("p.countdown", { "aria-live": "polite" });
  const tick = () => {
    const s = Math.max(0, Math.ceil((until - Date.now()) / 1000));
    left.textContent = s ? `The request expires in ${s} s.` : "The request has expired.";
    left.classList.toggle("late", s <= 10);
    if (s && d.open) setTimeout(tick, 500);
  };
  const scopes = (pending.scopes || []).filter((x) => SCOPE_WORDS[x]);
  dlgBody(d).append(el("div.pairbox",
    el("p", el("b", { text: pending.name }), ` from ${pending.from || pending.ip}`),
    el("p", { text: "Check that the app shows this code:" }), el("div.code", { text: pending.code }),
    el("p", { text: "It may read the status (names, levels, alerts)." }),
    scopes.length ? el("ul.scopes", scopes.map((x) => el("li", { text: SCOPE_WORDS[x] }))) : el("p.sub", { text: "It may change nothing." }),
    left));
  const decide = (ok) => post("/pair/decide", { id: pending.id, ok: ok ? "1" : "0" }).then(() => { d.close(); toast(ok ? "Approved" : "Denied"); refresh(); }).catch((e) => toast(postError(e)));
  dlgFoot(d, el("button.btn.danger", { text: "Deny", name: "deny", onclick: () => decide(false) }), el("button.btn.primary", { text: "Approve", name: "approve", onclick: () => decide(true) }));
  show(d);
  tick();
}
const SCOPE_WORDS = { identify: "It may make a receiver flash its display (identify).", linecheck: "It may start and stop the line check.",
  labels: "It may rename cards." };

export function renderApps(apps) {
  const body = $("#appsbody");
  if (!body) return;
  const key = JSON.stringify(apps || null);
  if (body.dataset.k === key) return;
  body.dataset.k = key;
  if (!Array.isArray(apps)) { body.replaceChildren(el("p.sub", { text: "Paired apps are listed on the Tessarine computer." })); return; }
  body.replaceChildren(apps.length ? el("div.list", apps.map((a) => el("div.item", { "data-app": a.id },
    el("span", el("b", { text: a.name }), el("span.sub", { text: ` ${a.ip} · ${a.scopes && a.scopes.length ? a.scopes.map((x) => ({ identify: "identify", linecheck: "line check", labels: "rename cards" })[x] || x).join(", ") : "read only"}` })),
    el("button.btn.danger", { text: "Revoke", onclick: () => post("/pair/revoke", { id: a.id }).then(() => { toast("Revoked"); refresh(); }).catch((e) => toast(postError(e))) }))))
    : el("p.sub", { text: "No app is paired. Control surfaces pair from their own settings; you approve them here." }));
}

// ---------------------------------------------------------------- documents, keys, about

// Small Markdown subset, built as DOM nodes (never as HTML text).
export function renderMarkdown(text) {
  const root = el("div.doc");
  const inline = (s) => {
    const out = [];
    const re = /(\*\*[^*]+\*\*|`[^`]+`|\*[^*]+\*|\[[^\]]+\]\([^)]+\))/g;
    let last = 0, m;
    while ((m = re.exec(s))) {
      if (m.index > last) out.push(s.slice(last, m.index));
      const t = m[0];
      if (t.startsWith("**")) out.push(el("b", { text: t.slice(2, -2) }));
      else if (t.startsWith("`")) out.push(el("code", { text: t.slice(1, -1) }));
      else if (t.startsWith("[")) { const mm = /^\[([^\]]+)\]\(([^)]+)\)$/.exec(t); out.push(/^(\/|#)/.test(mm[2]) ? el("a", { href: mm[2], text: mm[1] }) : el("span", { text: mm[1] })); }
      else out.push(el("i", { text: t.slice(1, -1) }));
      last = m.index + t.length;
    }
    if (last < s.length) out.push(s.slice(last));
    return out;
  };
  const lines = text.replace(/\r/g, "").split("\n");
  let list = null, para = [], code = null;
  const flush = () => { if (para.length) { root.append(el("p", inline(para.join(" ")))); para = []; } };
  for (const line of lines) {
    if (code) { if (/^```/.test(line)) { root.append(el("pre", el("code", { text: code.join("\n") }))); code = null; } else code.push(line); continue; }
    if (/^```/.test(line)) { flush(); list = null; code = []; continue; }
    const h = /^(#{1,4})\s+(.*)$/.exec(line);
    const li = /^\s*(?:[-*]|\d+\.)\s+(.*)$/.exec(line);
    if (h) { flush(); list = null; root.append(el(`h${Math.min(4, h[1].length + 1)}`, inline(h[2]))); }
    else if (li) { flush(); if (!list) { list = el("ul"); root.append(list); } list.append(el("li", inline(li[1]))); }
    else if (!line.trim()) { flush(); list = null; }
    else { if (list) list = null; para.push(line.trim()); }
  }
  flush();
  return root;
}

const DOC_TITLES = { guide: "User Guide", privacy: "Privacy Policy", eula: "License (EULA)" };
export async function openDoc(name) {
  const d = modal("docdlg", DOC_TITLES[name] || "Document", { wide: true });
  show(d);
  try {
    const r = await fetch(api(`/doc?name=${encodeURIComponent(name)}`));
    if (!r.ok) throw new Error(r.status === 404 ? "This document is not available." : `HTTP ${r.status}`);
    dlgBody(d).append(renderMarkdown(await r.text()));
  } catch (e) { dlgBody(d).append(el("p.sub", { text: e.message })); }
}

export const KEYS = [["S", "Next sort mode"], ["Z", "Next card size"], ["D", "Demo mode on/off (host)"], ["?", "This list"],
  ["E", "Event log"], ["H", "Hidden cards"], ["R", "RF coordination and spectrum"], ["Esc", "Close a dialog"], ["Ctrl+N", "New show"], ["Ctrl+O", "Open a show"],
  ["Ctrl+S", "Save the show"], ["Ctrl+Shift+S", "Save the show as…"], ["Ctrl+P", "Print the channel sheet"]];
export function openKeys() {
  const d = modal("keysdlg", "Keyboard shortcuts");
  dlgBody(d).append(el("table.keys", KEYS.map(([k, t]) => el("tr", el("td", k.split("+").map((p, i) => [i ? "+" : "", el("kbd", { text: p })])), el("td", { text: t })))));
  show(d);
}

export function openAbout() {
  const body = $("#aboutbody");
  const L = S.last || {};
  body.replaceChildren(
    el("p", el("b", { text: "Tessarine" }), ` ${L.version || ""}${L.codename ? ` “${L.codename}”` : ""}`),
    el("p", { text: "Monitoring for the wireless microphones and in-ear monitors of a live show." }),
    el("p.sub", { text: `Host: ${L.host_label || location.host}` }),
    el("div.row", ["guide", "privacy", "eula"].map((n) => el("button.btn", { text: DOC_TITLES[n], onclick: () => { $("#aboutdlg").close(); openDoc(n); } }))));
  show($("#aboutdlg"));
}

// ---------------------------------------------------------------- start-up prompt

export async function startupPrompt() {
  if (!S.host || S.startupAsked) return;
  S.startupAsked = true;
  let p;
  try { p = await getJson("/startup?consume=1"); } catch { return; }
  if (!p || !p.pending) return;
  // Unsaved changes at start mean the last run ended without a save (a crash, a power cut, or
  // a close that skipped the question): the autosave is offered back.
  const crashed = !!(p.dirty && p.when);
  const d = modal("startupdlg", crashed ? "Recover the last show?" : "Reload last show?");
  const count = (n, one) => `${n} ${one}${n === 1 ? "" : "s"}`;
  const facts = [count(p.labels, "label"), count(p.scenes, "scene"), p.dirty ? "unsaved changes" : "", p.when ? `autosaved ${p.when}` : ""].filter(Boolean).join(" · ");
  const never = el("input", { type: "checkbox", name: "never" });
  const body = dlgBody(d);
  body.append(el("p", el("b", { text: p.name })), el("p.sub", { text: facts }));
  if (crashed) {
    body.append(el("div.prompt", el("b", { text: "Tessarine stopped with unsaved changes." }),
      el("p", { text: `The cards still hold them. A safety copy, Autosave.tsq in the shows folder, was written at ${p.when}; open it to go back to that moment, or keep the cards and save the show from the File menu.` })));
  } else {
    body.append(el("p", { text: "The cards keep last show's names, colours, photos and scenes. Start a new show to clear them." }));
  }
  body.append(el("label.row", never, "Don't ask again"));
  const done = async () => { if (never.checked) await setStartupPrompt(false); d.close(); };
  const foot = dlgFoot(d);
  if (!MISSING.has("/show/new")) foot.append(el("button.btn", { text: "Start a new show", name: "newshow", onclick: async () => { await done(); fileNew(true); } }));
  if (p.when && !MISSING.has("/show/open")) foot.append(el("button.btn", { text: "Open the autosave", name: "openautosave", onclick: async () => { await done(); fileOp("/show/open", { autosave: "1" }); } }));
  foot.append(el("button.btn.primary", { text: "Keep last show", name: "keep", autofocus: true, onclick: done }));
  show(d);
}

export async function setStartupPrompt(on) {
  try {
    const r = await post("/startup/prompt", { on: on ? "1" : "0" });
    if (S.last) S.last.startup_prompt = !!(r && r.enabled);
    S.rerender();
  } catch (e) { toast(postError(e)); }
}

// ---------------------------------------------------------------- show files

// The open show's file name, as every screen shows it ("Untitled" before the first save).
export function showName(L) {
  const f = L && L.current_file;
  return f ? String(f).split(/[\\/]/).pop() : "Untitled";
}

const FILE_ROUTES = { open: "/show/open", save: "/show/save", saveas: "/show/saveas" };
let fileBusy = false;

// Unsaved changes are offered for saving first, as a document application does. Resolves
// false when the user cancelled (or the save did not happen).
async function saveChangesFirst(what) {
  const L = S.last || {};
  if (!L.dirty) return true;
  const v = await ask("Save changes?", `“${showName(L)}” has unsaved changes. Save them before ${what}?`,
    [["Cancel", "cancel"], ["Don't save", "discard", "danger"], ["Save", "save", "primary"]], "savefirstdlg");
  if (v === "discard") return true;
  if (v !== "save") return false;
  const r = await fileRequest("/show/save");
  return !!(r && r.ok);
}

// One show-file request; the native file dialog runs while it waits.
async function fileRequest(path, args = {}) {
  const dialog = path !== "/show/new" && !args.autosave && !(path === "/show/save" && S.last && S.last.current_file);
  if (dialog) toast("Choose the file in the dialog on the Tessarine computer…");
  try {
    const r = await post(path, args);
    if (r && r.cancelled) { toast("Cancelled"); return r; }
    if (!r || !r.ok) fileFailed(path, r ? [r.error, r.why].filter(Boolean).join(": ") : "");
    return r;
  } catch (e) {
    fileFailed(path, postError(e));
    return null;
  } finally {
    S.wantFull = true;
    refresh();
  }
}

function fileFailed(path, why) {
  const verb = path === "/show/open" ? "open the show" : path === "/show/new" ? "start a new show" : "save the show";
  const d = modal("filefaildlg", `Could not ${verb}`);
  dlgBody(d).append(el("p.err", { text: why || "Unknown failure" }),
    el("p.sub.wrap", { text: path === "/show/open" ? "The show on the cards is unchanged." : "Nothing was written; the show on the cards is unchanged." }));
  dlgFoot(d, el("button.btn.primary", { text: "OK", onclick: () => d.close() }));
  show(d);
}

export async function fileNew(skipAsk) {
  if (fileBusy) return;
  fileBusy = true;
  try {
    if (!skipAsk) {
      if (!(await saveChangesFirst("starting a new show"))) return;
      const v = await ask("Start a new show?", ["Names, tapes, groups, console channels, in-ear links, photos, scenes, chat and backup frequencies are cleared.",
        "The show as it is now stays in Autosave.tsq. Alert levels, the venue and the receivers stay."],
      [["Cancel", "no"], ["Start new show", "yes", "danger"]], "newshowdlg");
      if (v !== "yes") return;
    }
    const r = await fileRequest("/show/new");
    if (r && r.ok) toast("New show");
  } finally { fileBusy = false; }
}

// path: "/show/open", "/show/save" or "/show/saveas" (the names "open", "save", "saveas" too).
// args.autosave: open the safety copy without a dialog; it comes back unsaved, with no file.
export async function fileOp(path, args = {}) {
  const route = FILE_ROUTES[path] || path;
  if (!Object.values(FILE_ROUTES).includes(route) || fileBusy) return;
  fileBusy = true;
  try {
    if (route === "/show/open" && !(await saveChangesFirst("opening another show"))) return;
    const r = await fileRequest(route, args);
    if (r && r.ok) {
      const name = String(r.path || "").split(/[\\/]/).pop();
      const notes = [].concat(r.note || r.notes || r.warning || r.warnings || []).filter((x) => typeof x === "string" && x);
      toast(`${route === "/show/open" ? "Opened" : "Saved"} ${name}${notes.length ? ` · ${notes.join(" · ")}` : ""}`);
    }
  } finally { fileBusy = false; }
}

export function exportEventsCsv() {
  post("/export/events", { mins: 240 }).then((r) => {
    if (r && r.ok) toast(`Saved ${r.path}`); else if (!(r && r.cancelled)) toast((r && r.error) || "Not saved");
  }).catch((e) => toast(postError(e)));
}

// The printable channel sheet: every channel in the dashboard's order, 48 to a page, so one
// A4 or Letter page holds 48 channels.
export const SHEET_ROWS = 48;
export function buildSheet() {
  let sheet = $("#sheet");
  if (!sheet) { sheet = el("div.sheet#sheet"); document.body.append(sheet); }
  const st = S.st;
  const L = S.last || {};
  const mode = S.view.sortMode === "free" ? "custom" : S.view.sortMode;
  const all = sortCards(channelList(L.devices || {}), mode, S.view, labelOf);
  const when = new Date().toLocaleString();
  const pages = [];
  for (let i = 0; i === 0 || i < all.length; i += SHEET_ROWS) pages.push(all.slice(i, i + SHEET_ROWS));
  const title = `${showName(L)} · ${L.host_label || "Tessarine"}`;
  sheet.replaceChildren(...pages.map((rows, p) => el("section.page",
    el("div.sheethead", el("b", { text: title }), el("span", { text: `${when} · page ${p + 1} of ${pages.length}` })),
    el("table",
      el("thead", el("tr", ["Card", "Name", "Frequency", "Group", "Tape", "Console ch"].map((h) => el("th", { text: h })))),
      el("tbody", rows.map((c) => {
        const tape = (st.colors || {})[c.key] || "";
        return el("tr",
          el("td", { text: `${c.dev.model || c.kind} ${c.ip} · ${c.chn}` }),
          el("td.nm", { text: labelOf(c) }),
          el("td.mono", { text: c.ch.frequency && !/^-/.test(c.ch.frequency) ? c.ch.frequency : "" }),
          el("td", { text: (st.groups || {})[c.key] || "" }),
          el("td", tape ? [el("span.sw", { style: { background: tape } }), ` ${tape}`] : ""),
          el("td", { text: String((st.consolech || {})[c.key] || "") }));
      }))))));
  return sheet;
}
export function printSheet() {
  buildSheet();
  window.print();
}

// ---------------------------------------------------------------- settings drawer

export function settingsPane(pane) {
  const L = S.last || {};
  pane.replaceChildren();
  // Under the monitor-only lock the shared layout is the host's to change.
  if (!S.host && L.monitor_lock && L.monitor_lock.on) pane.append(el("h3", { text: "View" }), el("p.sub.wrap", { text: "Monitor-only: the card layout is changed on the Tessarine computer." }));
  else pane.append(el("h3", { text: "View" }),
    field("Sort", el("select", { name: "sort", onchange: (e) => setSort(e.target.value) }, SORTS.map((m) => el("option", { value: m, text: SORT_NAMES[m], selected: S.view.sortMode === m })))),
    field("Card size", el("select", { name: "size", onchange: (e) => setSize(e.target.value) }, SIZES.map((m) => el("option", { value: m, text: SIZE_NAMES[m], selected: S.view.size === m })))),
    field("Show", el("select", { name: "type", onchange: (e) => patchView({ type: e.target.value === "all" ? [] : [e.target.value] }) },
      [["all", "All cards"], ["mic", "Mics"], ["iem", "In-ear packs"], ["batt", "Charger bays"]].map(([v, t]) => el("option", { value: v, text: t, selected: (S.view.type || []).length ? S.view.type[0] === v && S.view.type.length === 1 : v === "all" })))),
    el("button.btn", { text: `Hidden cards (${(S.view.hidden || []).length})`, onclick: () => openHidden() }));
  // Sections of other features (the monitor-only lock, alerts on this phone).
  for (const add of S.settingsExtras || []) add(pane);
  if (!S.host) {
    if ("thresholds" in L && L.thresholds) {
      const t = L.thresholds;
      pane.append(el("h3", { text: "Alert levels" }), el("div.list.levels",
        [[`Low RF below ${t.rf}`, "RF meter 0\u2013100 (not dBm)"], [`Clipping at ${t.clip}`, "audio meter 0\u2013100"],
          [`Low battery at ${t.batt} bar${t.batt === 1 ? "" : "s"} or fewer`, "batteries show 0\u20135 bars"], [`Backup frequency hot above ${t.backup_dbm} dBm`, "spectrum level"]]
          .map(([a, b]) => el("div.item", el("b", { text: a }), el("span.sub", { text: b })))));
    }
    pane.append(el("p.sub", { text: "Host settings are changed on the Tessarine computer." }));
    return;
  }

  pane.append(el("h3", { text: "This computer" }));
  const name = el("input", { name: "hostlabel", maxlength: 40, placeholder: "Name shown on every screen" });
  getJson("/host/label").then((r) => { name.value = r.name || ""; name.placeholder = r.default || name.placeholder; }).catch(() => {});
  const accent = el("input", { type: "color", name: "accent", value: L.accent || "#f5b301", hidden: true, onchange: async () => {
    try { await post("/host/accent", { c: accent.value }); toast("Accent set"); refresh(); } catch (e) { toast(postError(e)); }
  } });
  pane.append(field("Host name", el("div.row", name, el("button.btn", { text: "Save", name: "savehost", onclick: async () => {
    try {
      const r = await post("/host/label", { name: name.value });
      if (r && r.q) { accent.hidden = !r.pick; toast(r.pick ? "Pick an accent colour" : "Accent cleared"); name.value = ""; }
      else toast("Saved");
      refresh();
    } catch (e) { toast(postError(e)); }
  } }), accent)));
  if (L.accent) accent.hidden = false;

  if ("thresholds" in L) {
    const t = L.thresholds || {};
    const inp = (k, min, max) => el("input", { type: "number", name: `thr_${k}`, min, max, value: t[k] });
    const rf = inp("rf", 0, 100), clip = inp("clip", 0, 100), batt = inp("batt", 0, 5), bd = inp("backup_dbm", -120, -10);
    pane.append(el("h3", { text: "Alerts" }), field("Low RF below (RF meter 0–100, not dBm; the red line on the RF bar)", rf), field("Clipping at (audio meter 0–100)", clip),
      field("Low battery at or below (bars, 0–5)", batt),
      field("Backup frequency hot above (dBm)", bd),
      el("button.btn", { text: "Save alert levels", onclick: async () => {
        try { await post("/thresholds", { rf: rf.value, clip: clip.value, batt: batt.value, backup_dbm: bd.value }); toast("Saved"); refresh(); } catch (e) { toast(postError(e)); }
      } }));
  }
  const g3 = g3CalSection(L);
  if (g3) pane.append(...g3);
  if ("native_alerts" in L) {
    pane.append(el("label.row", { style: { marginTop: "10px" } }, el("input", { type: "checkbox", name: "notify", checked: !!L.native_alerts, onchange: async (e) => {
      try { await post("/notify/allow", { on: e.target.checked ? "1" : "0" }); refresh(); } catch (err) { toast(postError(err)); }
    } }), "Desktop notifications for new problems"));
  }
  pane.append(el("h3", { text: "Start-up" }),
    el("label.row", el("input", { type: "checkbox", name: "startupprompt", checked: !!L.startup_prompt, onchange: (e) => setStartupPrompt(e.target.checked) }), "Ask to reload the last show"));
  const upd = el("label.row", { hidden: true }, el("input", { type: "checkbox", name: "updatepref", onchange: async (e) => {
    try { await post("/update/pref", { on: e.target.checked ? "1" : "0" }); } catch (err) { toast(postError(err)); }
  } }), el("span", { text: "Look for program updates" }));
  getJson("/update/check").then((r) => { upd.hidden = false; upd.querySelector("input").checked = !!r.pref; upd.querySelector("span").textContent = `Look for program updates (this is ${r.current})`; }).catch(() => {});
  pane.append(upd);
  if ("demo" in L && !MISSING.has("/toggle")) {
    pane.append(el("label.row", el("input", { type: "checkbox", name: "demo", checked: !!L.demo, onchange: (e) => toggleDemo(e.target.checked) }), "Demo mode (made-up channels)"));
  }
  if (Array.isArray(L.paired_apps)) pane.append(el("h3", { text: "Integrations" }), el("button.btn", { text: "Paired apps…", onclick: () => $("#appsdlg").showModal() }));
  if (S.host && !MISSING.has("/sennheiser/config")) pane.append(el("h3", { text: "Receivers" }), el("button.btn", { name: "sennbtn", text: "Sennheiser receivers…", onclick: () => openSenn() }));
}

// ---------------------------------------------------------------- menu functions shared with main

export function setSort(mode) { if (SORTS.includes(mode)) patchView({ sortMode: mode }); }
export function setSize(size) { if (SIZES.includes(size)) patchView({ size }); }
export async function toggleDemo(on) {
  try { const r = await post("/toggle", { demo: on ? "1" : "0" }); if (S.last && r) S.last.demo = !!r.demo; refresh(); } catch (e) { toast(postError(e)); }
}
