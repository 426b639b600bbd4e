// A channel's timeline graph and the timeline CSV.
import { api, clockText, dlgBody, dlgFoot, download, el, getJson, isNum, MISSING, modal, post, postError, show, toast } from "./util.js";
import { S } from "./state.js";
import { channel, labelOf } from "./channels.js";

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

export function exportCsv() {
  if (S.host && !MISSING.has("/export/csv")) {
    post("/export/csv", { mins: 1440 }).then((r) => {
      if (r && r.ok) toast(`Saved ${r.path}`); else if (!(r && r.cancelled)) toast((r && r.error) || "Not saved");
    }).catch((e) => { if (e.code === 404) download(api("/history.csv?mins=1440")); else toast(postError(e)); });
  } else download(api("/history.csv?mins=1440"));
}
