// Walk test: pick channels, record at meter rate while someone walks the room, drop
// markers from the phone, then replay the recording as a plot (zoom, pan, compare, export).
import { api, el, $, getJson, post, toast, postError, ask, isNum, download, modal, dlgBody, show } from "./util.js";
import { S } from "./state.js";
import { channelList } from "./cards.js";

const WALK_MARKS = ["Stage left", "Stage right", "Downstage", "Upstage", "House", "Balcony", "FOH", "Dead spot"];
const WALK_COLORS = { rf: "#4fc3f7", q: "#ffd54f", af: "#81c784", drop: "rgba(244,67,54,0.28)", thr: "#ef5350", mark: "#ce93d8" };
const WALK_ROW_H = 150, WALK_AXIS_H = 22, WALK_LEFT = 44;

let walkState = null;       // the last GET /walk
let walkDlg = null;
let walkTick = 0, walkMeterTick = 0;
let walkMeters = {};        // key -> [audio, rf, dbm] from /meters while recording

function walkClock(t) {
  if (!isNum(t) || t < 0) t = 0;
  const s = Math.floor(t);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

function walkName(key, ch) {
  const labels = (S.st && S.st.labels) || {};
  return labels[key] || (ch && ch.name) || key;
}

export async function refreshWalk() {
  try {
    walkState = await getJson("/walk");
  } catch (e) {
    walkState = null;
  }
  return walkState;
}

export function walkAvailable() { return walkState !== null; }

let walkPreselect = [];

export async function openWalk(keys = []) {
  walkPreselect = keys;
  walkDlg = modal("walkdlg", "Walk test", { wide: true });
  walkDlg.classList.add("walk");
  walkDlg.addEventListener("close", walkStopTimers, { once: true });
  show(walkDlg);
  await refreshWalk();
  walkRender();
  walkStartTimers();
}

function walkStopTimers() {
  clearInterval(walkTick);
  clearInterval(walkMeterTick);
  walkTick = walkMeterTick = 0;
}

function walkStartTimers() {
  walkStopTimers();
  walkTick = setInterval(async () => {
    const was = walkState && walkState.state && walkState.state.recording;
    await refreshWalk();
    const now = walkState && walkState.state && walkState.state.recording;
    if (was !== now) walkRender();
    else if (now) walkDrawLive();
  }, 1000);
  // The walker watches the meters: faster than the status poll.
  walkMeterTick = setInterval(async () => {
    if (!(walkState && walkState.state && walkState.state.recording)) return;
    try { walkMeters = await getJson("/meters"); walkDrawLive(); } catch { /* next tick */ }
  }, 250);
}

function walkBody() { return dlgBody(walkDlg); }

function walkRender() {
  if (!walkDlg) return;
  const st = walkState && walkState.state;
  if (!walkState) { walkBody().replaceChildren(el("p.sub", { text: "The walk test is not available." })); return; }
  if (st && st.recording) walkRenderRecording(st);
  else walkRenderIdle(st);
}

function walkRenderIdle(st) {
  const chans = channelList((S.last && S.last.devices) || {}).filter((c) => c.kind !== "charger");
  const picked = new Set(walkPreselect.filter((k) => chans.some((c) => c.key === k)));
  const startBtn = el("button.btn.primary", { name: "walkstart", text: "Start walk test", disabled: picked.size === 0, onclick: async () => {
    try {
      await post("/walk/start", { keys: [...picked].join(",") });
      await refreshWalk();
      walkRender();
    } catch (e) { toast(postError(e)); }
  } });
  const list = el("div.walkpick", chans.map((c) => el("label.walkch", el("input", { type: "checkbox", value: c.key, checked: picked.has(c.key), onchange: (e) => {
    if (e.target.checked) picked.add(c.key); else picked.delete(c.key);
    if (picked.size > 16) { e.target.checked = false; picked.delete(c.key); toast("At most 16 channels"); }
    startBtn.disabled = picked.size === 0;
  } }), el("span", { text: walkName(c.key, c.ch) }), el("span.sub", { text: c.key }))));
  const last = st && st.last;
  walkBody().replaceChildren(
    last && last.error ? el("p.walkerr", { role: "alert", text: last.error }) : "",
    el("p.sub", { text: "Choose the channels to walk, start, and carry the transmitters around the room. Up to 16 channels, 30 minutes." }),
    list, el("div.row", startBtn),
    el("h3", { text: "Recordings" }), walkRecordings());
}

function walkRecordings() {
  const recs = (walkState && walkState.recordings) || [];
  if (!recs.length) return el("p.sub", { text: "No walk tests yet." });
  return el("ul.walklist", recs.map((r) => el("li", { "data-id": r.id },
    el("span.when", { text: new Date(r.started * 1000).toLocaleString() }),
    el("span.chs", { text: (r.channels || []).join(", ") }),
    el("span.len", { text: walkClock(r.length) + (r.end === null ? " (cut)" : r.end === "time limit" ? " (time limit)" : "") }),
    el("button.btn", { name: "walkopen", text: "Open", onclick: () => openWalkPlot(r.id) }),
    el("button.btn", { name: "walkcsv", text: "CSV", onclick: () => download(api(`/walk/csv?id=${encodeURIComponent(r.id)}`)) }),
    S.host ? el("label.walkattach", { title: "Save this walk test inside the show file" }, el("input", { type: "checkbox", name: "walkattach", checked: r.attached === true,
      onchange: async (e) => {
        try { await post("/walk/attach", { id: r.id, on: e.target.checked ? 1 : 0 }); r.attached = e.target.checked; } catch (err) { e.target.checked = !e.target.checked; toast(postError(err)); }
      } }), " In show") : "",
    S.host ? el("button.btn.danger", { name: "walkdel", text: "Delete", onclick: async () => {
      if (await ask("Delete walk test", `Delete the walk test of ${new Date(r.started * 1000).toLocaleString()}?`, [["Keep", null], ["Delete", "del", "danger"]]) !== "del") return;
      try { await post("/walk/delete", { id: r.id }); await refreshWalk(); walkRender(); } catch (e) { toast(postError(e)); }
    } }) : "")));
}

function walkRenderRecording(st) {
  const marks = el("div.walkmarks", WALK_MARKS.map((m) => el("button.btn", { text: m, onclick: () => walkMark(m) })));
  const free = el("input", { type: "text", name: "walkmark", maxLength: 120, placeholder: "Marker…", enterKeyHint: "send",
    onkeydown: (e) => { if (e.key === "Enter" && free.value.trim()) { walkMark(free.value); free.value = ""; } } });
  walkBody().replaceChildren(
    el("div.walkclock", { id: "walkclock", text: walkClock(st.elapsed) }),
    el("div.walklive", st.channels.map((c) => el("div.walkmeter", { "data-key": c.key },
      el("span.name", { text: c.name || c.key }),
      el("div.wbar.rf", el("i")), el("span.rfv"),
      el("div.wbar.af", el("i")), el("span.afv")))),
    marks,
    el("div.row", free, el("button.btn", { text: "Add", onclick: () => { if (free.value.trim()) { walkMark(free.value); free.value = ""; } } })),
    el("div.row", el("button.btn.danger.big", { name: "walkstop", text: "Stop", onclick: async () => {
      try { await post("/walk/stop"); await refreshWalk(); walkRender(); } catch (e) { toast(postError(e)); }
    } })));
  walkDrawLive();
}

async function walkMark(text) {
  try {
    const r = await post("/walk/marker", { text });
    toast(`Marker at ${walkClock(r.t)}: ${r.text}`);
  } catch (e) { toast(postError(e)); }
}

function walkDrawLive() {
  const st = walkState && walkState.state;
  if (!walkDlg || !st || !st.recording) return;
  const clock = $("#walkclock", walkDlg);
  if (clock) clock.textContent = walkClock(st.elapsed);
  const thr = st.rf_threshold;
  for (const node of walkDlg.querySelectorAll(".walkmeter")) {
    const m = walkMeters[node.dataset.key];
    const rf = m ? m[1] : null, af = m ? m[0] : null;
    node.classList.toggle("down", !m || (isNum(rf) && rf < thr));
    node.querySelector(".rf i").style.width = `${isNum(rf) ? rf : 0}%`;
    node.querySelector(".af i").style.width = `${isNum(af) ? af : 0}%`;
    node.querySelector(".rfv").textContent = !m ? "offline" : isNum(m[2]) ? `${m[2]} dBm` : `${rf}`;
    node.querySelector(".afv").textContent = isNum(af) ? `${af}` : "";
  }
}

// ---------------------------------------------------------------- the plot

export class WalkPlot {
  constructor(rec, compare = null) {
    this.rec = rec;
    this.compare = compare;  // {rec, ch}: the same channel in another recording, below its own
    this.t0 = 0;
    this.t1 = Math.max(rec.length, compare ? compare.rec.length : 0, 1);
    this.canvas = el("canvas.walkplot");
    this.hookInput();
  }

  rows() {
    const out = this.rec.channels.map((c, i) => ({ rec: this.rec, i, title: c.name || c.key }));
    if (this.compare) {
      const r = this.compare.rec;
      out.push({ rec: r, i: this.compare.ch, title: `${r.channels[this.compare.ch].name || r.channels[this.compare.ch].key} · ${new Date(r.started * 1000).toLocaleString()}` });
    }
    return out;
  }

  x(t, w) { return WALK_LEFT + ((t - this.t0) / (this.t1 - this.t0)) * (w - WALK_LEFT - 8); }
  tAt(px, w) { return this.t0 + ((px - WALK_LEFT) / (w - WALK_LEFT - 8)) * (this.t1 - this.t0); }

  draw(width) {
    const rows = this.rows();
    const w = Math.max(320, Math.floor(width || this.canvas.parentElement?.clientWidth || 800));
    const h = rows.length * WALK_ROW_H + WALK_AXIS_H;
    const dpr = window.devicePixelRatio || 1;
    const c = this.canvas;
    if (c.width !== w * dpr || c.height !== h * dpr) {
      c.width = w * dpr; c.height = h * dpr; c.style.width = `${w}px`; c.style.height = `${h}px`;
    }
    const g = c.getContext("2d");
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.fillStyle = "#0b0f14";
    g.fillRect(0, 0, w, h);
    rows.forEach((row, r) => this.drawRow(g, row, r * WALK_ROW_H, w));
    this.drawAxis(g, rows.length * WALK_ROW_H, w);
  }

  drawRow(g, { rec, i, title }, top, w) {
    const s = rec.series[i], t = rec.t;
    const plotTop = top + 18, plotH = WALK_ROW_H - 26;
    const y = (v) => plotTop + plotH - (v / 100) * plotH;
    g.fillStyle = "#141b24";
    g.fillRect(WALK_LEFT, plotTop, w - WALK_LEFT - 8, plotH);
    // Dropouts first, so the lines stay readable on top of them.
    g.fillStyle = WALK_COLORS.drop;
    for (const [a, b] of rec.dropouts[i] || []) {
      if (b < this.t0 || a > this.t1) continue;
      const xa = Math.max(WALK_LEFT, this.x(a, w)), xb = Math.min(w - 8, this.x(b, w));
      g.fillRect(xa, plotTop, Math.max(1, xb - xa), plotH);
    }
    g.strokeStyle = WALK_COLORS.thr;
    g.setLineDash([4, 4]);
    g.beginPath(); g.moveTo(WALK_LEFT, y(rec.rf_threshold)); g.lineTo(w - 8, y(rec.rf_threshold)); g.stroke();
    g.setLineDash([]);
    // An outage is a gap in the lines, not a dive to zero.
    const live = (vals) => (Array.isArray(s.on) ? vals.map((v, k) => (s.on[k] === 0 ? null : v)) : vals);
    this.line(g, t, live(s.af), y, w, WALK_COLORS.af, 1);
    this.line(g, t, live(s.q.map((v) => (isNum(v) ? v * 20 : null))), y, w, WALK_COLORS.q, 1);
    this.line(g, t, live(s.rf), y, w, WALK_COLORS.rf, 2);
    g.fillStyle = WALK_COLORS.mark;
    g.strokeStyle = WALK_COLORS.mark;
    g.font = "11px system-ui, sans-serif";
    for (const m of rec.markers) {
      if (m.t < this.t0 || m.t > this.t1) continue;
      const xm = this.x(m.t, w);
      g.beginPath(); g.moveTo(xm, plotTop); g.lineTo(xm, plotTop + plotH); g.stroke();
      g.fillText(m.text, xm + 3, plotTop + 11);
    }
    g.fillStyle = "#cfd8dc";
    g.font = "bold 12px system-ui, sans-serif";
    g.fillText(title, WALK_LEFT, top + 13);
    g.font = "10px system-ui, sans-serif";
    g.fillStyle = "#90a4ae";
    for (const v of [0, 50, 100]) g.fillText(String(v), 8, y(v) + 3);
  }

  // Min and max per pixel column: a 30-minute walk has far more samples than pixels.
  line(g, t, vals, y, w, color, width) {
    g.strokeStyle = color;
    g.lineWidth = width;
    g.beginPath();
    let col = -1, lo = 0, hi = 0, pen = false;
    const flush = () => {
      if (col < 0) return;
      if (!pen) { g.moveTo(col, y(lo)); pen = true; } else g.lineTo(col, y(lo));
      if (hi !== lo) g.lineTo(col, y(hi));
    };
    const first = Math.max(0, walkLowerBound(t, this.t0) - 1), last = Math.min(t.length, walkLowerBound(t, this.t1) + 1);
    for (let k = first; k < last; k++) {
      const v = vals[k];
      if (!isNum(v)) { flush(); col = -1; pen = false; continue; }
      const px = Math.round(this.x(t[k], w));
      if (px !== col) { flush(); col = px; lo = hi = v; } else { lo = Math.min(lo, v); hi = Math.max(hi, v); }
    }
    flush();
    g.stroke();
    g.lineWidth = 1;
  }

  drawAxis(g, top, w) {
    g.fillStyle = "#90a4ae";
    g.font = "10px system-ui, sans-serif";
    const span = this.t1 - this.t0;
    const step = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600].find((s) => span / s <= 10) || 900;
    for (let t = Math.ceil(this.t0 / step) * step; t <= this.t1; t += step) {
      const xt = this.x(t, w);
      g.fillRect(xt, top, 1, 4);
      g.fillText(walkClock(t), xt - 10, top + 15);
    }
  }

  zoom(factor, at) {
    const span = Math.max(2, Math.min(this.maxT(), (this.t1 - this.t0) * factor));
    const center = at === undefined ? (this.t0 + this.t1) / 2 : at;
    const f = (center - this.t0) / (this.t1 - this.t0);
    this.t0 = center - f * span;
    this.t1 = this.t0 + span;
    this.clamp();
    this.draw();
  }

  pan(dt) { this.t0 += dt; this.t1 += dt; this.clamp(); this.draw(); }
  maxT() { return Math.max(this.rec.length, this.compare ? this.compare.rec.length : 0, 1); }
  clamp() {
    const span = this.t1 - this.t0, max = this.maxT();
    if (this.t0 < 0) { this.t0 = 0; this.t1 = span; }
    if (this.t1 > max) { this.t1 = max; this.t0 = Math.max(0, max - span); }
  }

  hookInput() {
    const c = this.canvas;
    c.addEventListener("wheel", (e) => {
      e.preventDefault();
      const r = c.getBoundingClientRect();
      this.zoom(e.deltaY > 0 ? 1.25 : 0.8, this.tAt(e.clientX - r.left, r.width));
    }, { passive: false });
    // Drag pans with a mouse or one finger; the page does not scroll under the plot.
    let dragX = null;
    c.style.touchAction = "pan-y";
    c.addEventListener("pointerdown", (e) => { dragX = e.clientX; c.setPointerCapture(e.pointerId); });
    c.addEventListener("pointermove", (e) => {
      if (dragX === null) return;
      const r = c.getBoundingClientRect();
      const dt = ((dragX - e.clientX) / (r.width - WALK_LEFT - 8)) * (this.t1 - this.t0);
      dragX = e.clientX;
      this.pan(dt);
    });
    c.addEventListener("pointerup", () => { dragX = null; });
    c.addEventListener("pointercancel", () => { dragX = null; });
  }
}

function walkLowerBound(arr, v) {
  let lo = 0, hi = arr.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (arr[mid] < v) lo = mid + 1; else hi = mid; }
  return lo;
}

async function openWalkPlot(id) {
  const started = performance.now();
  let rec;
  try { rec = await getJson(`/walk/data?id=${encodeURIComponent(id)}`); } catch (e) { toast(postError(e)); return; }
  const plot = new WalkPlot(rec);
  const others = ((walkState && walkState.recordings) || []).filter((r) => r.id !== id);
  const compareSel = el("select", { name: "walkcompare", onchange: async (e) => {
    const [oid, key] = (e.target.value || "").split("|");
    if (!oid) { plot.compare = null; plot.draw(); return; }
    try {
      const other = await getJson(`/walk/data?id=${encodeURIComponent(oid)}`);
      const ch = other.channels.findIndex((c) => c.key === key);
      plot.compare = ch >= 0 ? { rec: other, ch } : null;
      plot.t0 = 0; plot.t1 = plot.maxT();
      plot.draw();
    } catch (err) { toast(postError(err)); }
  } }, el("option", { value: "", text: "Compare with…" }));
  for (const o of others)
    for (const c of rec.channels)
      if ((o.channels || []).length) compareSel.append(el("option", { value: `${o.id}|${c.key}`, text: `${c.name || c.key}: ${new Date(o.started * 1000).toLocaleString()}` }));
  const head = el("div.row.walktools",
    el("button.btn", { text: "‹ Recordings", onclick: () => walkRender() }),
    el("span.sub", { text: `${new Date(rec.started * 1000).toLocaleString()} · ${walkClock(rec.length)}${rec.cut ? " · cut short" : ""}` }),
    el("span.grow"),
    el("button.btn", { text: "−", title: "Zoom out", onclick: () => plot.zoom(1.5) }),
    el("button.btn", { text: "+", title: "Zoom in", onclick: () => plot.zoom(1 / 1.5) }),
    compareSel,
    el("button.btn", { name: "walkpng", text: "PNG", onclick: () => plot.canvas.toBlob((b) => { if (b) { const u = URL.createObjectURL(b); const a = el("a", { href: u, download: `Tessarine-${id}.png` }); document.body.append(a); a.click(); a.remove(); setTimeout(() => URL.revokeObjectURL(u), 5000); } }, "image/png") }),
    el("button.btn", { text: "CSV", onclick: () => download(api(`/walk/csv?id=${encodeURIComponent(id)}`)) }));
  const legend = el("div.walklegend", el("span.rf", { text: "RF" }), el("span.q", { text: "Quality ×20" }), el("span.af", { text: "Audio" }),
    el("span.drop", { text: "Dropout" }), el("span.thr", { text: `Low RF (${rec.rf_threshold})` }));
  const wrap = el("div.walkwrap", plot.canvas);
  walkBody().replaceChildren(head, legend, wrap);
  plot.draw(wrap.clientWidth);
  window._walkPlot = plot;
  window._walkDrawMs = performance.now() - started;
}

window._openWalk = openWalk;
window._openWalkPlot = openWalkPlot;
