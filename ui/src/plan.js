// The whole-show frequency plan in the RF tab: plan the rig, the table of what moves and why,
// channels that cannot be placed, spares per band, a band chart, exports, importing a
// frequency list as the plan and a spectrum scan file for the plot.
import { el, api, getJson, post, toast, postError, download, isNum, MISSING, ask } from "./util.js";
import { S } from "./state.js";

const PLAN = {
  plan: null,       // the last plan (GET/POST /rf/plan)
  scanFile: null,   // the imported scan's overview, or null
  parts: null,
};
const PLAN_COLORS = { keep: "#2fd07a", retune: "#f5b301", locked: "#8e9aa8", backup: "#d65cff" };
const ACTION_TEXT = { keep: "keep", retune: "retune", locked: "locked", unplaced: "not placed" };

const fmt3 = (v) => (isNum(v) ? v.toFixed(3) : "\u2014");
function planLabel(c) { return (S.st.labels && S.st.labels[c.key]) || c.name || c.key; }

export function planSection() {
  const host = S.host;
  const p = {};
  PLAN.parts = p;
  p.keep = el("input", { type: "checkbox", name: "plan_keep", checked: true });
  p.hd = el("input", { type: "checkbox", name: "plan_hd", checked: !!(S.last && S.last.hd) });
  p.backups = el("input", { type: "number", name: "plan_backups", min: 0, max: 8, value: 2, style: { width: "4em" } });
  p.search = el("input", { type: "number", name: "plan_search", min: 0, max: 30, step: 0.5, value: 1, style: { width: "4em" } });
  p.state = el("div.rfline.sub", { "data-part": "planstate" });
  p.table = el("div.plantable", { "data-part": "plantable" });
  p.unplaced = el("div.list", { "data-part": "planunplaced" });
  p.spares = el("div.list", { "data-part": "planspares" });
  p.chart = el("canvas.planchart", { width: 700, height: 90, "aria-label": "Planned frequencies per band" });
  p.listFile = el("input", { type: "file", name: "plan_listfile", accept: ".csv,.txt,text/csv,text/plain", hidden: true,
    onchange: (e) => importList(e.target.files[0]) });
  p.scanFile = el("input", { type: "file", name: "plan_scanfile", accept: ".csv,.txt,text/csv,text/plain", hidden: true,
    onchange: (e) => importScan(e.target.files[0]) });
  const controls = host ? el("div",
    el("div.row.rfin", el("label.row", p.keep, "Keep current frequencies where possible"),
      el("label.row", p.hd, "High Density"),
      el("label.row", el("span.sub", { text: "Backups per band" }), p.backups),
      el("label.row", el("span.sub", { text: "Search (s)" }), p.search)),
    el("div.row",
      el("button.btn.primary", { name: "plan_run", text: "Plan the whole show", onclick: () => runPlan() }),
      el("button.btn", { name: "plan_import", text: "Import frequency list…", onclick: () => p.listFile.click() }),
      el("button.btn", { name: "plan_scan", text: "Import scan file…", onclick: () => p.scanFile.click() }),
      el("button.btn", { name: "plan_clear", text: "Clear plan", onclick: () => clearPlan() })),
    p.listFile, p.scanFile)
    : el("p.rfline.sub", { text: "The plan is made on the Tessarine computer; it shows here once made." });
  const exports = el("div.row",
    el("button.btn", { name: "plan_csv", text: "Plan CSV", onclick: () => download(api("/rf/plan.csv")) }),
    el("button.btn", { name: "plan_list", text: "Frequency list", onclick: () => download(api("/rf/plan/list")) }),
    host ? el("button.btn", { name: "plan_usebk", text: "Use as backup list", onclick: () => useBackups() }) : null,
    host ? el("button.btn", { name: "plan_send", text: "Send to receivers\u2026", onclick: () => sendPlan() }) : null,
    host ? el("button.btn", { name: "plan_undo", text: "Undo send", onclick: () => undoSend() }) : null);
  p.send = el("div.list", { "data-part": "plansend" });
  const sec = el("section.rfsec#rf-plan", el("h3", { text: "Frequency plan" }), controls, p.state, p.chart, p.table,
    el("h4", { text: "Channels that cannot be placed" }), p.unplaced, el("h4", { text: "Backups per band" }), p.spares, exports, p.send);
  loadPlan();
  return sec;
}

async function loadPlan() {
  if (MISSING.has("/rf/plan")) return;
  try { PLAN.plan = (await getJson("/rf/plan")).plan || null; } catch { PLAN.plan = null; }
  try { PLAN.scanFile = (await getJson("/rf/scan/import")).overview || null; } catch { PLAN.scanFile = null; }
  drawPlan();
}

function lockedKeys() {
  const p = PLAN.parts;
  return p ? [...p.table.querySelectorAll("input[name=plan_lock]:checked")].map((x) => x.dataset.key) : [];
}

async function runPlan() {
  const p = PLAN.parts;
  p.state.textContent = "Planning…";
  try {
    const r = await post("/rf/plan", { keep: p.keep.checked ? 1 : 0, hd: p.hd.checked ? 1 : 0,
      backups: p.backups.value || 0, lock: lockedKeys().join(","), search: p.search.value || 0 });
    if (!r.ok) {
      p.state.textContent = r.need_location ? "Set the venue first: the plan must keep clear of local TV." : "Could not plan.";
      return;
    }
    PLAN.plan = r.plan;
    drawPlan();
    followSearch();
  } catch (e) { p.state.textContent = postError(e); }
}

// While the server searches on, its best plan so far replaces the table.
async function followSearch() {
  for (let n = 0; n < 200 && PLAN.plan && PLAN.plan.options && PLAN.plan.options.searching; n++) {
    await new Promise((ok) => setTimeout(ok, 300));
    try { PLAN.plan = (await getJson("/rf/plan")).plan || null; } catch { break; }
    drawPlan();
  }
}

const SEND_STATE = { verified: "done", sent: "sent\u2026", pending: "waiting", failed: "failed", timeout: "no answer", "by hand": "by hand" };
const changeLine = (c) => `${c.name || c.key}: ${fmt3(c.from_mhz)} \u2192 ${fmt3(c.to_mhz)} MHz${c.on_air ? " (ON AIR)" : ""}`;

// Every change is listed first; channels on air need a second yes. The transmitters still
// have to be synced to their receivers afterwards.
async function sendPlan() {
  let r;
  try { r = await post("/rf/plan/send"); } catch (e) { toast(postError(e)); return; }
  if (!r.ok) { toast(r.error || "Cannot send"); return; }
  if (!r.changes.length) { toast("Nothing to send: every channel already has its planned frequency"); return; }
  const lines = r.changes.map((c) => el(c.on_air ? "div.warn" : "div", { text: changeLine(c) }));
  if (await ask("Send the plan to the receivers", [`${r.changes.length} channels will be retuned:`, ...lines,
    "Transmitters must be synced to their receivers afterwards."], [["Cancel", null], ["Send", "send", "primary"]]) !== "send") return;
  let onAir = 0;
  if (r.on_air) {
    const live = r.changes.filter((c) => c.on_air).map((c) => el("div", { text: changeLine(c) }));
    if (await ask("Channels on air", ["These channels are on air now; retuning them cuts them off until their transmitters follow:", ...live],
      [["Cancel", null], ["Retune them too", "yes", "danger"]]) !== "yes") return;
    onAir = 1;
  }
  try {
    const s = await post("/rf/plan/send", { confirm: 1, on_air: onAir });
    if (!s.ok) { toast(s.error || "Not sent"); return; }
  } catch (e) { toast(postError(e)); return; }
  followSend();
}

async function undoSend() {
  try {
    const r = await post("/rf/plan/undo");
    if (!r.ok) { toast(r.error || "Nothing to undo"); return; }
  } catch (e) { toast(postError(e)); return; }
  followSend();
}

// The send job's per-channel results until it is over.
async function followSend() {
  const p = PLAN.parts;
  for (let n = 0; n < 120 && p && p.send.isConnected; n++) {
    let job = null;
    try { job = (await getJson("/rf/plan/send")).job; } catch { break; }
    if (!job) break;
    p.send.replaceChildren(el("h4", { text: job.kind === "undo" ? "Undo" : "Sent to the receivers" }),
      ...job.items.map((it) => el(`div.row.send-${(it.state || "").replace(" ", "-")}`,
        el("span", { text: changeLine(it) }), el("span.tag", { text: SEND_STATE[it.state] || it.state }), el("span.sub", { text: it.why || "" }))));
    if (!job.running) break;
    await new Promise((ok) => setTimeout(ok, 400));
  }
}

async function useBackups() {
  try {
    const r = await post("/rf/plan/backups");
    toast(r.ok ? `${r.taken} backups now watched` : r.error || "No backups in the plan");
  } catch (e) { toast(postError(e)); }
}

async function clearPlan() {
  try { await post("/rf/plan/clear"); PLAN.plan = null; drawPlan(); } catch (e) { toast(postError(e)); }
}

async function importList(file) {
  if (!file) return;
  try {
    const r = await post("/rf/plan/import", {}, await file.text(), "text/csv; charset=utf-8");
    if (!r.ok) { toast(r.error || "No frequencies in the list"); return; }
    PLAN.plan = r.plan;
    toast(r.unmatched ? `${r.unmatched} entries matched no channel` : "List imported as the plan");
    drawPlan();
  } catch (e) { toast(postError(e)); }
  PLAN.parts.listFile.value = "";
}

async function importScan(file) {
  if (!file) return;
  try {
    // The file goes as it is; the server reads it in pieces.
    const r = await post("/rf/scan/import", {}, file, "text/csv");
    if (!r.ok) { toast((r.error || "No readings in the file") + (r.seen ? ` (seen: ${r.seen})` : "")); return; }
    PLAN.scanFile = r.overview;
    toast(`Scan imported: ${r.rows} readings, ${r.layout}, frequencies in ${r.unit} (${r.unit_from === "span" ? "from their span" : "from the " + r.unit_from})${r.dbuv ? " (dB\u00b5V shown as dBm)" : ""}`);
  } catch (e) { toast(postError(e)); }
  PLAN.parts.scanFile.value = "";
}

// The imported scan for the spectrum plot when no analyser sweep is there.
export function planScanOverview() { return PLAN.scanFile; }

function drawPlan() {
  const p = PLAN.parts;
  if (!p || !p.table.isConnected) return;
  const plan = PLAN.plan;
  if (!plan) {
    p.state.textContent = "No plan yet.";
    p.table.replaceChildren(); p.unplaced.replaceChildren(); p.spares.replaceChildren();
    drawChart();
    return;
  }
  const chans = Array.isArray(plan.channels) ? plan.channels : [];
  const moves = chans.filter((c) => c.action === "retune").length;
  const o = plan.options || {};
  const searching = o.searching ? ` Searching for a better plan\u2026 ${isNum(o.searched_s) ? o.searched_s + " s of " : "up to "}${o.search_s} s` : "";
  p.state.textContent = `${plan.placed} placed, ${moves} to retune, ${plan.unplaced} not placed${plan.made === "import" ? " (imported list)" : ""}.${searching}`;
  const head = el("div.planrow.head", ["Lock", "Card", "Model / band", "Current", "Planned", "", "Why"].map((t) => el("span", { text: t })));
  const rows = chans.filter((c) => c.action !== "unplaced").map((c) => el(`div.planrow.${c.action}`, { "data-key": c.key },
    el("span", el("input", { type: "checkbox", name: "plan_lock", "data-key": c.key, checked: c.action === "locked", disabled: !S.host })),
    el("span", { text: planLabel(c) }), el("span.sub", { text: `${c.model || "?"} \u00b7 ${c.band || "no band"}` }),
    el("span", { text: fmt3(c.current_mhz) }), el("span", el("b", { text: fmt3(c.planned_mhz) })),
    el("span.tag", { text: ACTION_TEXT[c.action] || c.action }), el("span.sub", { text: c.why })));
  p.table.replaceChildren(head, ...rows);
  const out = chans.filter((c) => c.action === "unplaced");
  p.unplaced.replaceChildren(...(out.length ? out.map((c) => el("div.item", { "data-key": c.key },
    el("span", { text: planLabel(c) }), el("span.sub", { text: `${c.why}${c.rule ? ` [${c.rule}]` : ""}` })))
    : [el("div.sub", { text: "Every channel has a frequency." })]));
  const spares = Array.isArray(plan.backups) ? plan.backups : [];
  p.spares.replaceChildren(...(spares.length ? spares.map((b) => el("div.item", el("span", { text: b.band }),
    el("span", { text: (b.mhz || []).map(fmt3).join(", ") || "none free" })))
    : [el("div.sub", { text: "No backups in this plan." })]));
  drawChart();
}

// One lane per band: planned channels as ticks (green keep, amber retune, grey locked) and
// the spares dashed.
function drawChart() {
  const p = PLAN.parts, cv = p.chart;
  const chans = PLAN.plan && Array.isArray(PLAN.plan.channels) ? PLAN.plan.channels.filter((c) => isNum(c.planned_mhz)) : [];
  const spares = PLAN.plan && Array.isArray(PLAN.plan.backups) ? PLAN.plan.backups : [];
  const bands = [...new Set([...chans.map((c) => c.band), ...spares.map((b) => b.band)])];
  const cssW = Math.max(240, Math.round(cv.clientWidth || 600)), lane = 22, cssH = Math.max(40, bands.length * lane + 20);
  const dpr = window.devicePixelRatio || 1;
  cv.width = Math.round(cssW * dpr); cv.height = Math.round(cssH * dpr); cv.style.height = `${cssH}px`;
  const g = cv.getContext("2d");
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.fillStyle = "#0a0e12"; g.fillRect(0, 0, cssW, cssH);
  const all = [...chans.map((c) => c.planned_mhz), ...spares.flatMap((b) => b.mhz || [])];
  cv.dataset.ticks = String(all.length);
  if (!all.length) return;
  const lo = Math.floor(Math.min(...all)) - 1, hi = Math.ceil(Math.max(...all)) + 1, padL = 120, padR = 8;
  const X = (mhz) => padL + ((mhz - lo) / (hi - lo)) * (cssW - padL - padR);
  g.font = "11px system-ui, sans-serif"; g.textBaseline = "middle";
  bands.forEach((band, i) => {
    const y = 10 + i * lane;
    g.fillStyle = "#8e9aa8"; g.textAlign = "left"; g.fillText(band || "no band", 4, y + lane / 2 - 2, padL - 8);
    g.fillStyle = "#151c24"; g.fillRect(padL, y, cssW - padL - padR, lane - 6);
    for (const c of chans.filter((x) => x.band === band)) {
      g.fillStyle = PLAN_COLORS[c.action] || "#fff";
      g.fillRect(Math.round(X(c.planned_mhz)) - 1, y, 2, lane - 6);
    }
    g.strokeStyle = PLAN_COLORS.backup; g.setLineDash([3, 2]);
    for (const b of spares.filter((x) => x.band === band)) for (const m of b.mhz || []) {
      g.beginPath(); g.moveTo(X(m) + 0.5, y); g.lineTo(X(m) + 0.5, y + lane - 6); g.stroke();
    }
    g.setLineDash([]);
  });
  g.fillStyle = "#8e9aa8"; g.textAlign = "left"; g.fillText(`${lo} MHz`, padL, cssH - 6);
  g.textAlign = "right"; g.fillText(`${hi} MHz`, cssW - padR, cssH - 6);
}

// The plan on the spectrum plot: planned channels as short ticks at the foot of the plot and
// its spares dashed, so they read apart from the live carriers.
export function drawPlanOnOverview(g, X, lo, hi, bottom) {
  const plan = PLAN.plan;
  if (!plan) return 0;
  let n = 0;
  for (const c of plan.channels || []) {
    if (!isNum(c.planned_mhz) || c.planned_mhz < lo || c.planned_mhz > hi) continue;
    g.fillStyle = PLAN_COLORS[c.action] || "#fff";
    g.fillRect(X(c.planned_mhz) - 1, bottom - 14, 2, 14);
    n++;
  }
  g.strokeStyle = PLAN_COLORS.backup; g.setLineDash([2, 2]);
  for (const b of plan.backups || []) for (const m of b.mhz || []) {
    if (m < lo || m > hi) continue;
    g.beginPath(); g.moveTo(X(m) + 0.5, bottom - 14); g.lineTo(X(m) + 0.5, bottom); g.stroke();
    n++;
  }
  g.setLineDash([]);
  return n;
}
