// RF coordination on the page: the RF tab of the drawer (spectrum overview, venue and local TV
// channels, country and High Density, backups, TV data refresh) and a card's suggestion dialog.
import { el, $, getJson, post, toast, postError, modal, dlgBody, dlgFoot, show, isNum, MISSING } from "./util.js";
import { S, openDrawer, pollNow } from "./state.js";
import { channelList } from "./cards.js";
import { planSection, planScanOverview, drawPlanOnOverview } from "./plan.js";

// The six rows of the country table the server knows; the server answers with the stored one.
const RF_COUNTRIES = [["US", "United States"], ["CA", "Canada"], ["AU", "Australia"], ["GB", "United Kingdom"],
  ["EU", "Europe (general)"], ["JP", "Japan"]];
const MI_PER_KM = 0.621371;
const UHF_FIRST = 14, UHF_LAST = 36;
const RISK_TEXT = { interference: "INTERFERENCE", intermod: "INTERMOD", rf_hot: "HOT" };
const PLOT = { bg: "#0a0e12", grid: "#1e2731", text: "#8e9aa8", trace: "#35b7ff", tv: "#7f8cff", carrier: "#f5b301",
  bad: "#ff4d4f", int: "#d65cff", backup: "#2fd07a" };

const RF = {
  loc: null,            // the location record from GET/POST /location
  tv: null,             // the last /tv/status answer
  scan: null,           // the last /rf/scan answer
  scanTimer: 0, tvTimer: 0, fullTimer: 0,
  shown: false,         // the RF tab is on screen
  mode: "zip",          // venue entry: "zip" or "coords"
  drawn: {},            // keys of what each part last drew
  hover: null,          // pointer position over the overview, in CSS pixels
};

export function uhfEdgesMhz(ch) { const lo = 470 + (ch - UHF_FIRST) * 6; return [lo, lo + 6]; }
export function uhfChannelOf(mhz) {
  if (!isNum(mhz) || mhz < 470 || mhz >= 608) return null;
  return UHF_FIRST + Math.floor((mhz - 470) / 6);
}
export function mhzOf(text) {
  const v = parseFloat(String(text || "").trim().split(/\s+/)[0]);
  return Number.isFinite(v) && v > 0 ? v : null;
}
const fmtMhz = (v) => `${v.toFixed(3)} MHz`;
const fmtDbm = (v) => (isNum(v) ? `${v < 0 ? "\u2212" : ""}${Math.abs(v).toFixed(1)} dBm` : "");

function rfLabelOf(c) { return (S.st.labels && S.st.labels[c.key]) || c.ch.name || c.key; }
function rfStatus() { return S.last || {}; }
function rfOccupied() { const L = rfStatus(); return Array.isArray(L.tv_occupied) ? L.tv_occupied : []; }
function rfCountry() { const c = rfStatus().country; return c && typeof c === "object" ? c : { country: "US", name: "United States", model: "open", coordinate: true, tv: "us" }; }
function isTvCountry() { return rfCountry().tv === "us"; }
// The host's status carries the whole record; other screens ask GET /location.
function rfLocation() {
  const l = rfStatus().location;
  return l && typeof l === "object" && "zip" in l ? l : RF.loc || {};
}
function rfLocationSet(l) { return isNum(l.lat) || (typeof l.zip === "string" && l.zip !== ""); }

// Every carrier on the show: the channels' frequencies with their cards.
function rfCarriers() {
  return channelList(rfStatus().devices).map((c) => ({ c, mhz: mhzOf(c.ch.frequency), name: rfLabelOf(c) })).filter((x) => x.mhz !== null);
}

export function rfAvailable() { return "country" in rfStatus() && !MISSING.has("/location"); }

// ---------------------------------------------------------------- the tab

// Builds the RF tab into the drawer's pane; the live parts are then kept up by rfUpdate().
export function rfPane(pane) {
  RF.shown = true;
  RF.drawn = {};
  const L = rfStatus();
  const host = S.host;
  const parts = {};
  RF.parts = parts;

  // Spectrum overview.
  parts.scanSec = el("section.rfsec#rf-spectrum",
    el("h3", { text: "Spectrum" }),
    parts.scanState = el("div.rfline.sub", { text: "Waiting for the analyser…" }),
    el("div.plotwrap", parts.canvas = el("canvas.overview", { width: 700, height: 220, "aria-label": "Spectrum overview" })),
    parts.readout = el("div.rfline.readout", { text: "\u00a0" }),
    el("div.legend", el("span", el("i", { style: { background: PLOT.trace } }), "Sweep"),
      el("span", el("i", { style: { background: PLOT.carrier } }), "Carriers"),
      el("span", el("i", { style: { background: PLOT.backup } }), "Backups"),
      el("span", el("i", { style: { background: PLOT.tv } }), "Occupied TV")));
  parts.canvas.addEventListener("pointermove", (e) => { const r = parts.canvas.getBoundingClientRect(); RF.hover = { x: e.clientX - r.left, y: e.clientY - r.top }; drawOverview(); });
  parts.canvas.addEventListener("pointerleave", () => { RF.hover = null; drawOverview(); });

  // Venue.
  const l = rfLocation();
  RF.mode = l.zip || !isNum(l.lat) ? "zip" : "coords";
  parts.zip = el("input", { name: "rf_zip", inputmode: "numeric", maxlength: 10, placeholder: "US ZIP code", value: l.zip || "", autocomplete: "postal-code" });
  parts.lat = el("input", { name: "rf_lat", inputmode: "decimal", placeholder: "Latitude (40.7506)", value: !l.zip && isNum(l.lat) ? String(l.lat) : "" });
  parts.lon = el("input", { name: "rf_lon", inputmode: "decimal", placeholder: "Longitude (−73.9973)", value: !l.zip && isNum(l.lon) ? String(l.lon) : "" });
  const zipRow = el("div.row.rfin", parts.zip);
  const coordRow = el("div.row.rfin", parts.lat, parts.lon);
  const modeBtns = el("div.seg", ["zip", "coords"].map((m) => el("button", { type: "button", "data-mode": m, text: m === "zip" ? "ZIP code" : "Coordinates",
    onclick: () => { RF.mode = m; setMode(); } })));
  function setMode() {
    zipRow.hidden = RF.mode !== "zip";
    coordRow.hidden = RF.mode !== "coords";
    for (const b of modeBtns.children) b.classList.toggle("sel", b.dataset.mode === RF.mode);
  }
  setMode();
  const setBtn = el("button.btn.primary", { name: "rf_setloc", text: "Set venue", onclick: () => setVenue() });
  const clearBtn = el("button.btn", { name: "rf_clearloc", text: "Clear", onclick: () => setVenue(true) });
  for (const inp of [parts.zip, parts.lat, parts.lon]) inp.addEventListener("keydown", (e) => { if (e.key === "Enter") setVenue(); });
  parts.locText = el("div.rfline", { "data-part": "loc" });
  const venue = el("section.rfsec#rf-venue", el("h3", { text: "Venue" }), modeBtns, zipRow, coordRow, el("div.row", setBtn, clearBtn), parts.locText);

  // Search radius and low power (host).
  if (host) {
    const km = isNum(l.radius_km) ? l.radius_km : 50 / MI_PER_KM;
    const unit = l.unit === "km" ? "km" : "mi";
    parts.dist = el("input", { name: "rf_radius", type: "number", min: 1, max: unit === "km" ? 500 : 310, step: "any", value: (unit === "km" ? km : km * MI_PER_KM).toFixed(1), style: { width: "7em" } });
    parts.unit = el("select", { name: "rf_unit" }, [["mi", "miles"], ["km", "km"]].map(([v, t]) => el("option", { value: v, text: t, selected: v === unit })));
    parts.unit.addEventListener("change", () => {
      // Keep the same distance when only the unit changes.
      const v = parseFloat(parts.dist.value);
      if (Number.isFinite(v)) parts.dist.value = (parts.unit.value === "km" ? v / MI_PER_KM : v * MI_PER_KM).toFixed(1);
    });
    parts.lowpower = el("input", { type: "checkbox", name: "rf_lowpower", checked: !!l.low_power });
    venue.append(el("div.row.rfin", el("span.sub", { text: "Search radius" }), parts.dist, parts.unit),
      el("label.row", parts.lowpower, "Count low-power and translator stations"),
      el("button.btn", { name: "rf_saveprefs", text: "Apply radius", onclick: () => savePrefs() }));
  }

  // Country and High Density.
  const cinfo = rfCountry();
  parts.country = el("select", { name: "rf_country", disabled: !host, onchange: (e) => setCountry(e.target.value) },
    RF_COUNTRIES.map(([code, name]) => el("option", { value: code, text: `${name} (${code})`, selected: cinfo.country === code })));
  parts.hd = el("input", { type: "checkbox", name: "rf_hd", checked: !!l.hd, disabled: !host, onchange: (e) => setHd(e.target.checked) });
  parts.countryNote = el("div.rfline.sub");
  const rules = el("section.rfsec#rf-rules", el("h3", { text: "Country and density" }),
    el("label.field", el("span", { text: "Country rules" }), parts.country), parts.countryNote,
    el("label.row", parts.hd, el("span", el("b", { text: "High Density" }), " — relaxed spacing, intermod guards off")),
    host ? null : el("p.rfline.sub", { text: "Country and High Density are changed on the Tessarine computer." }));

  // TV channels near the venue.
  parts.tvNote = el("div.rfline.sub");
  parts.uhf = el("div.uhf", { role: "img", "aria-label": "UHF TV channels 14 to 36" });
  parts.tvList = el("div.list.tvlist");
  const tvSec = el("section.rfsec#rf-tv", el("h3", { text: "TV channels near the venue" }), parts.tvNote, parts.uhf,
    // Labels at the channel edges 14, 20, 26, 32 and the top of 36.
    el("div.uhfscale", [[14, "470"], [20, "506"], [26, "542"], [32, "578"], [37, "608 MHz"]].map(([ch, t]) =>
      el("span", { text: t, style: { left: `${((ch - UHF_FIRST) / (UHF_LAST - UHF_FIRST + 1)) * 100}%` } }))), parts.tvList);

  // Backups.
  parts.bkText = el("textarea", { name: "rf_backups", rows: 4, placeholder: "Paste backup frequencies: a list or a coordination program's CSV export (e.g. 518.400, 531.225 …)" });
  parts.bkList = el("div.list.bklist");
  const bkSec = el("section.rfsec#rf-backups", el("h3", { text: "Backup frequencies" }), parts.bkText,
    el("div.row", el("button.btn.primary", { name: "rf_savebk", text: "Replace list", onclick: () => saveBackups(false) }),
      el("button.btn", { name: "rf_clearbk", text: "Clear", onclick: () => saveBackups(true) })), parts.bkList);

  // TV data.
  parts.tvMeta = el("div.rfline.sub");
  parts.tvBtn = el("button.btn", { name: "rf_tvupdate", text: "Update TV data from the FCC", onclick: () => startTvUpdate() });
  parts.tvBar = el("div.progress", { hidden: true }, el("div.fill"));
  parts.tvProg = el("div.rfline", { "data-part": "tvprog" });
  const dataSec = el("section.rfsec#rf-data", el("h3", { text: "TV station data" }), parts.tvMeta,
    el("p.rfline.sub", { text: "The update reads all 56 US jurisdictions from the FCC and needs internet access; a short or failed pull never replaces the data in use." }),
    parts.tvBtn, parts.tvBar, parts.tvProg);

  pane.replaceChildren(el("div.rfpane", parts.scanSec, venue, rules, tvSec, bkSec, MISSING.has("/rf/plan") ? null : planSection(), dataSec));
  getJson("/location").then((r) => { RF.loc = r.location || null; rfUpdate(); }).catch(() => {});
  pollTv(true);
  pollScan();
  clearInterval(RF.fullTimer);
  // Backup levels come with the static keys; while the tab shows, ask for them now and then.
  RF.fullTimer = setInterval(() => { S.wantFull = true; }, 5000);
  rfUpdate();
}

export function rfStop() {
  RF.shown = false;
  clearTimeout(RF.scanTimer);
  clearInterval(RF.fullTimer);
  // A running refresh keeps being followed only while the tab shows.
  clearTimeout(RF.tvTimer);
}

// Redraws what changed since the last status, without touching the inputs being typed in.
export function rfUpdate() {
  if (!RF.shown || !RF.parts) return;
  const p = RF.parts, d = RF.drawn, L = rfStatus();
  const l = rfLocation(), occ = rfOccupied(), cinfo = rfCountry(), tvc = isTvCountry();

  // Venue text.
  const lk = JSON.stringify([l.zip, l.lat, l.lon, L.tv_available]);
  if (d.loc !== lk) {
    d.loc = lk;
    let text, cls = "rfline";
    if (isNum(l.lat) && isNum(l.lon)) text = `${l.zip ? `ZIP ${l.zip} · ` : ""}${l.lat.toFixed(4)}, ${l.lon.toFixed(4)}`;
    else if (l.zip) { text = `ZIP ${l.zip} is not in the ZIP table — enter the venue's coordinates instead.`; cls += " warn"; }
    else { text = "No venue set. Clear-frequency suggestions need it in the United States."; cls += " warn"; }
    p.locText.textContent = text;
    p.locText.className = cls;
    // Other screens learn the record from GET /location after the tab is built.
    if (![p.zip, p.lat, p.lon].includes(document.activeElement)) {
      if (l.zip) { p.zip.value = l.zip; p.lat.value = ""; p.lon.value = ""; }
      else if (isNum(l.lat) && isNum(l.lon)) { p.lat.value = String(l.lat); p.lon.value = String(l.lon); p.zip.value = ""; }
    }
  }
  if (p.dist && d.radius !== `${l.radius_km}|${l.unit}|${l.low_power}` && document.activeElement !== p.dist) {
    d.radius = `${l.radius_km}|${l.unit}|${l.low_power}`;
    if (isNum(l.radius_km)) {
      const unit = l.unit === "km" ? "km" : "mi";
      p.unit.value = unit;
      p.dist.value = (unit === "km" ? l.radius_km : l.radius_km * MI_PER_KM).toFixed(1);
    }
    p.lowpower.checked = !!l.low_power;
  }

  // Country and High Density.
  const ck = `${cinfo.country}|${cinfo.model}|${l.hd}`;
  if (d.country !== ck) {
    d.country = ck;
    p.country.value = cinfo.country;
    if (typeof l.hd === "boolean") p.hd.checked = l.hd;
    p.countryNote.textContent = cinfo.model === "licensed"
      ? `${cinfo.name}: licensed. Frequencies are assigned by the regulator per event; Tessarine monitors and cross-checks them.`
      : `${cinfo.name}: open. Tessarine suggests clear frequencies${tvc ? " around the local TV channels" : " among your own systems (no local-TV data)"}.`;
  }

  // TV channels: chart and list.
  const cs = rfCarriers();
  const tk = JSON.stringify([occ, L.tv_available, tvc, rfLocationSet(l), cs.map((x) => [x.mhz, x.name])]);
  if (d.tv !== tk) {
    d.tv = tk;
    const occSet = new Set(occ);
    const onCh = new Map();
    for (const x of cs) { const ch = uhfChannelOf(x.mhz); if (ch) (onCh.get(ch) || onCh.set(ch, []).get(ch)).push(x); }
    const cells = [];
    for (let ch = UHF_FIRST; ch <= UHF_LAST; ch++) {
      const mine = onCh.get(ch) || [];
      const [lo, hi] = uhfEdgesMhz(ch);
      const cls = `ch${occSet.has(ch) ? " occ" : ""}${mine.length ? " mine" : ""}${mine.length && occSet.has(ch) ? " clash" : ""}`;
      cells.push(el("div", { class: cls, "data-ch": ch, title: `Channel ${ch} · ${lo}–${hi} MHz${occSet.has(ch) ? " · TV on air" : ""}${mine.length ? ` · ${mine.map((x) => x.name).join(", ")}` : ""}` },
        el("span.n", { text: String(ch) }), el("span.dots", { text: mine.length ? "•".repeat(Math.min(mine.length, 4)) : "" })));
    }
    p.uhf.replaceChildren(...cells);
    let note = "";
    if (!tvc) note = `Local TV data covers the United States only; ${cinfo.name} is coordinated among your own systems.`;
    else if (L.tv_available === false) note = "No TV station data on this computer: the channels near the venue are unknown (never taken as clear).";
    else if (!rfLocationSet(l)) note = "Set the venue to see the TV channels on air near it.";
    else note = occ.length ? `${occ.length} channel${occ.length === 1 ? "" : "s"} on air within the search radius. Dots are your carriers.` : "No TV channel on air within the search radius.";
    p.tvNote.textContent = note;
    p.tvList.replaceChildren(...occ.map((ch) => {
      const [lo, hi] = uhfEdgesMhz(ch);
      const mine = onCh.get(ch) || [];
      return el("div.item", { "data-ch": ch }, el("span", el("b", { text: `Ch ${ch}` }), el("span.sub", { text: `  ${lo}–${hi} MHz` })),
        mine.length ? el("span.chip.tv", { text: `in use by ${mine.map((x) => x.name).join(", ")}` }) : el("span.sub", { text: "TV on air" }));
    }));
  }

  // Backups with their risk.
  const bks = Array.isArray(L.backups) ? L.backups : [];
  const bk = JSON.stringify(bks);
  if (d.bk !== bk) {
    d.bk = bk;
    p.bkList.replaceChildren(...(bks.length ? bks.map((b) => backupRow(b)) : [el("div.sub", { text: "No backup frequencies. Paste the spares of your coordination here." })]));
  }

  // Spectrum state line.
  const sk = `${L.rf_present}|${L.rf_backend}|${L.rf_status}`;
  if (d.scanState !== sk) {
    d.scanState = sk;
    p.scanState.textContent = `${L.rf_present ? "●" : "○"} ${L.rf_backend ? `${L.rf_backend}: ` : ""}${L.rf_status || "no analyser"}`;
    p.scanState.className = `rfline sub ${L.rf_present ? "ok" : "warn"}`;
  }
  drawOverview();
  drawTvState();
}

function backupRow(b) {
  const badges = [];
  if (b.why) badges.push(el(`span.chip.${b.why === "intermod" ? "rfint" : "rf"}`, { text: RISK_TEXT[b.why] || String(b.why).toUpperCase() }));
  if (isNum(b.tv_channel)) badges.push(el("span.chip.tv", { text: `TV ${b.tv_channel}` }));
  if (!b.risk) badges.push(el("span.chip.pass", { text: "CLEAR" }));
  return el(`div.item${b.risk ? ".risk" : ""}`, { "data-mhz": b.mhz },
    el("span.mono", { text: fmtMhz(Number(b.mhz)) }),
    el("span.row", badges, el("span.sub.mono", { text: fmtDbm(b.dbm) })));
}

// ---------------------------------------------------------------- actions

// Shows a route's reply at once; the next status (the change bumps its revision) confirms it.
function rfPatch(k, v) {
  if (S.last) S.last[k] = v;
  if (k in S.st) S.st[k] = v;
}

async function setVenue(clear) {
  const p = RF.parts;
  let args;
  if (clear) args = { clear: "1" };
  else if (RF.mode === "zip") {
    const z = p.zip.value.trim();
    if (!/^\d{3,5}$/.test(z)) { toast("A US ZIP code is 3 to 5 digits"); return; }
    args = { zip: z };
  } else {
    const lat = Number(p.lat.value.replace("\u2212", "-")), lon = Number(p.lon.value.replace("\u2212", "-"));
    if (!p.lat.value.trim() || !p.lon.value.trim() || !Number.isFinite(lat) || !Number.isFinite(lon) || Math.abs(lat) > 90 || Math.abs(lon) > 180) {
      toast("Latitude −90…90 and longitude −180…180, in decimal degrees"); return;
    }
    args = { lat, lon };
  }
  try {
    const r = await post("/location", args);
    RF.loc = r.location || RF.loc;
    // The reply carries the new occupancy; the next status confirms it.
    if (Array.isArray(r.occupied)) rfPatch("tv_occupied", r.occupied);
    if (S.host && r.location) rfPatch("location", r.location);
    if (clear) { p.zip.value = ""; p.lat.value = ""; p.lon.value = ""; }
    toast(clear ? "Venue cleared" : r.resolved ? `Venue set · ${(r.occupied || []).length} TV channels on air nearby` : "That ZIP code is not in the table");
    rfUpdate();
    pollNow();
  } catch (e) { toast(postError(e)); }
}

async function savePrefs() {
  const p = RF.parts;
  try {
    const r = await post("/tv/prefs", { unit: p.unit.value, distance: p.dist.value.trim(), low_power: p.lowpower.checked ? "1" : "0" });
    if (Array.isArray(r.occupied)) rfPatch("tv_occupied", r.occupied);
    RF.drawn.radius = null;
    if (S.host) rfPatch("location", Object.assign({}, rfLocation(), { radius_km: r.radius_km, unit: r.unit, low_power: r.low_power }));
    toast(`Radius ${(r.unit === "km" ? r.radius_km : r.radius_km * MI_PER_KM).toFixed(1)} ${r.unit}`);
    rfUpdate();
    pollNow();
  } catch (e) { toast(postError(e)); }
}

async function setCountry(code) {
  try {
    const r = await post("/country", { country: code });
    if (r.country) rfPatch("country", r.country);
    toast(`Country rules: ${r.country ? r.country.name : code}`);
    rfUpdate();
    pollNow();
  } catch (e) { toast(postError(e)); RF.drawn.country = null; rfUpdate(); }
}

async function setHd(on) {
  try {
    const r = await post("/hd", { on: on ? "1" : "0" });
    if (RF.loc) RF.loc.hd = !!r.hd;
    if (S.host) rfPatch("location", Object.assign({}, rfLocation(), { hd: !!r.hd }));
    toast(r.hd ? "High Density on" : "High Density off");
    pollNow();
  } catch (e) { toast(postError(e)); RF.drawn.country = null; rfUpdate(); }
}

async function saveBackups(clear) {
  const p = RF.parts;
  const text = p.bkText.value;
  if (!clear && !text.trim()) { toast("Paste the backup list first"); return; }
  try {
    const r = clear ? await post("/backups", { clear: "1" }) : await post("/backups", {}, text, "text/plain; charset=utf-8");
    const n = (r && r.backups ? r.backups.length : 0);
    toast(clear ? "Backups cleared" : n ? `${n} backup${n === 1 ? "" : "s"} kept` : "No frequency found (they look like 518.400)");
    if (!clear) p.bkText.value = "";
    S.wantFull = true;
    await pollNow();
  } catch (e) { toast(postError(e)); }
}

// ---------------------------------------------------------------- TV data refresh

async function startTvUpdate() {
  try {
    const r = await post("/tv/update");
    if (r && r.running) { RF.tvStarted = true; RF.tv = Object.assign({}, RF.tv, { update: Object.assign({}, RF.tv && RF.tv.update, { running: true, state: "starting", done: 0 }) }); drawTvState(); pollTv(false); }
  } catch (e) { toast(postError(e)); }
}

async function pollTv(once) {
  clearTimeout(RF.tvTimer);
  try {
    RF.tv = await getJson("/tv/status");
  } catch (e) { if (e && e.code === 404) { RF.parts.tvBtn.hidden = true; return; } }
  drawTvState();
  const u = RF.tv && RF.tv.update;
  // A refresh started elsewhere (another screen) is followed to its end as well.
  if (u && u.running) RF.tvStarted = true;
  if (u && u.running && RF.shown) RF.tvTimer = setTimeout(() => pollTv(false), 700);
  else if (!once && u && !u.running && RF.tvStarted) {
    RF.tvStarted = false;
    // New station data changes the occupancy of the saved venue.
    S.wantFull = true;
    pollNow();
  }
}

function drawTvState() {
  if (!RF.parts || !RF.tv) return;
  const p = RF.parts, t = RF.tv, u = t.update || {};
  const key = JSON.stringify(t);
  if (RF.drawn.tvs === key) return;
  RF.drawn.tvs = key;
  const m = t.meta || {};
  p.tvMeta.textContent = t.available
    ? `In use: ${isNum(m.rows) ? `${m.rows} stations` : "station table"}${m.build_date ? ` · built ${m.build_date}` : ""}${m.source ? ` · ${m.source}` : ""}`
    : "No usable TV station data on this computer.";
  const total = isNum(u.total) && u.total > 0 ? u.total : 56;
  p.tvBtn.disabled = !!u.running;
  p.tvBar.hidden = !u.running;
  p.tvProg.className = "rfline";
  if (u.running) {
    const n = Math.min(total, (isNum(u.done) ? u.done : 0) + 1);
    p.tvBar.firstChild.style.transform = `scaleX(${(n - 1) / total})`;
    p.tvProg.textContent = u.state && u.state !== "starting" ? `Jurisdiction ${n} of ${total} (${u.state})…` : "Starting the update…";
  } else if (u.state === "done") {
    const f = u.finished || {};
    p.tvProg.textContent = `Update finished: ${isNum(f.rows) ? `${f.rows} stations` : "new station table"}${f.build_date ? ` (${f.build_date})` : ""}.`;
    p.tvProg.className = "rfline ok";
  } else if (u.state === "error") {
    p.tvProg.textContent = `Update failed: ${u.error || "unknown error"}. The station data in use is unchanged.`;
    p.tvProg.className = "rfline bad";
  } else p.tvProg.textContent = "";
}

// ---------------------------------------------------------------- spectrum overview

async function pollScan() {
  clearTimeout(RF.scanTimer);
  if (!RF.shown) return;
  if (!document.hidden) {
    try { RF.scan = await getJson("/rf/scan"); drawOverview(); }
    catch (e) { if (e && e.code === 404) { if (RF.parts) RF.parts.scanSec.hidden = true; return; } }
  }
  RF.scanTimer = setTimeout(pollScan, 1200);
}

// The overview of the country band: the sweep, the occupied TV channels, every card's carrier
// and the backups.
function drawOverview() {
  const p = RF.parts;
  if (!p || !p.canvas.isConnected) return;
  const cv = p.canvas;
  const cssW = Math.max(240, Math.round(cv.clientWidth || cv.parentNode.clientWidth || 600)), cssH = 220;
  const dpr = window.devicePixelRatio || 1;
  if (cv.width !== Math.round(cssW * dpr) || cv.height !== Math.round(cssH * dpr)) { cv.width = Math.round(cssW * dpr); cv.height = Math.round(cssH * dpr); }
  const g = cv.getContext("2d");
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.fillStyle = PLOT.bg;
  g.fillRect(0, 0, cssW, cssH);

  const scan = RF.scan || {};
  // Without an analyser sweep, an imported scan file is drawn the same way.
  const imported = planScanOverview();
  const live = scan.overview && Array.isArray(scan.overview.pts) ? scan.overview : null;
  const ov = live || (imported && Array.isArray(imported.pts) ? imported : null);
  const band = live && Array.isArray(live.band) ? live.band : Array.isArray(scan.band) ? scan.band : ov && Array.isArray(ov.band) ? ov.band : [470e6, 608e6];
  const lo = band[0] / 1e6, hi = band[1] / 1e6;
  const padL = 38, padR = 8, top = 20, bottom = cssH - 20;
  const dbLo = -120, dbHi = -20;
  const X = (mhz) => padL + ((mhz - lo) / (hi - lo)) * (cssW - padL - padR);
  const Y = (db) => top + (1 - (Math.max(dbLo, Math.min(dbHi, db)) - dbLo) / (dbHi - dbLo)) * (bottom - top);

  // Grid and scale.
  g.font = "11px system-ui, sans-serif";
  g.strokeStyle = PLOT.grid; g.fillStyle = PLOT.text; g.lineWidth = 1;
  g.textAlign = "right"; g.textBaseline = "middle";
  for (let db = dbLo; db <= dbHi; db += 20) { g.beginPath(); g.moveTo(padL, Y(db) + 0.5); g.lineTo(cssW - padR, Y(db) + 0.5); g.stroke(); g.fillText(String(db), padL - 4, Y(db)); }
  const stepMhz = (hi - lo) / (cssW / 70) > 10 ? 20 : 10;
  g.textAlign = "center"; g.textBaseline = "top";
  for (let f = Math.ceil(lo / stepMhz) * stepMhz; f <= hi; f += stepMhz) { g.beginPath(); g.moveTo(X(f) + 0.5, top); g.lineTo(X(f) + 0.5, bottom); g.stroke(); g.fillText(String(f), X(f), bottom + 4); }

  // Occupied TV channels: a shaded column and a labelled box in the top strip.
  const tv = Array.isArray(scan.tv) && scan.tv.length ? scan.tv.map((t) => [t.ch, t.lo / 1e6, t.hi / 1e6])
    : rfOccupied().map((ch) => [ch, ...uhfEdgesMhz(ch)]);
  const tvShown = [];
  g.textBaseline = "middle";
  for (const [ch, a, b] of tv) {
    if (b <= lo || a >= hi) continue;
    const x0 = X(Math.max(a, lo)), x1 = X(Math.min(b, hi));
    g.fillStyle = "rgba(127,140,255,0.16)"; g.fillRect(x0, top, x1 - x0, bottom - top);
    g.fillStyle = PLOT.tv; g.fillRect(x0 + 0.5, 2, Math.max(1, x1 - x0 - 1), 14);
    if (x1 - x0 > 17) { g.fillStyle = "#0b0f14"; g.fillText(String(ch), (x0 + x1) / 2, 9.5); }
    tvShown.push(ch);
  }

  // The sweep.
  let nPts = 0;
  if (ov) {
    const pts = ov.pts.filter((q) => Array.isArray(q) && isNum(q[0]) && isNum(q[1]));
    nPts = pts.length;
    if (pts.length > 1) {
      g.beginPath();
      pts.forEach(([hz, db], i) => { const x = X(hz / 1e6), y = Y(db); if (i) g.lineTo(x, y); else g.moveTo(x, y); });
      g.lineTo(X(pts[pts.length - 1][0] / 1e6), bottom); g.lineTo(X(pts[0][0] / 1e6), bottom); g.closePath();
      g.fillStyle = "rgba(53,183,255,0.14)"; g.fill();
      g.beginPath();
      pts.forEach(([hz, db], i) => { const x = X(hz / 1e6), y = Y(db); if (i) g.lineTo(x, y); else g.moveTo(x, y); });
      g.strokeStyle = PLOT.trace; g.lineWidth = 1.4; g.stroke();
    }
  } else {
    g.fillStyle = PLOT.text; g.textAlign = "center";
    g.fillText(scan.present === false ? "No analyser: no sweep to show" : "Waiting for a sweep…", (padL + cssW) / 2, (top + bottom) / 2);
  }

  // Carriers of the cards (coloured by their verdict) and the backups (dashed).
  const cs = rfCarriers();
  for (const x of cs) {
    if (x.mhz < lo || x.mhz > hi) continue;
    const risk = x.c.ch.rf && x.c.ch.rf.risk;
    g.strokeStyle = risk === "interference" ? PLOT.bad : risk === "intermod" ? PLOT.int : PLOT.carrier;
    g.lineWidth = 1.5; g.setLineDash([]);
    g.beginPath(); g.moveTo(X(x.mhz), top + 18); g.lineTo(X(x.mhz), bottom); g.stroke();
    g.fillStyle = g.strokeStyle;
    g.beginPath(); g.moveTo(X(x.mhz) - 4, top + 12); g.lineTo(X(x.mhz) + 4, top + 12); g.lineTo(X(x.mhz), top + 18); g.closePath(); g.fill();
  }
  const bks = Array.isArray(rfStatus().backups) ? rfStatus().backups : [];
  g.setLineDash([4, 3]);
  for (const b of bks) {
    const mhz = Number(b.mhz);
    if (!(mhz >= lo && mhz <= hi)) continue;
    g.strokeStyle = b.risk ? PLOT.bad : PLOT.backup; g.lineWidth = 1.3;
    g.beginPath(); g.moveTo(X(mhz), top + 18); g.lineTo(X(mhz), bottom); g.stroke();
  }
  g.setLineDash([]);
  const planned = drawPlanOnOverview(g, X, lo, hi, bottom);

  // Readout under the pointer.
  let read = "\u00a0";
  if (RF.hover && RF.hover.x >= padL && RF.hover.x <= cssW - padR) {
    const mhz = lo + ((RF.hover.x - padL) / (cssW - padL - padR)) * (hi - lo);
    g.strokeStyle = "rgba(255,255,255,.35)"; g.lineWidth = 1;
    g.beginPath(); g.moveTo(RF.hover.x + 0.5, top); g.lineTo(RF.hover.x + 0.5, bottom); g.stroke();
    const near = ov ? nearestLevel(ov.pts, mhz * 1e6) : null;
    const ch = uhfChannelOf(mhz);
    const closest = cs.reduce((best, x) => (Math.abs(x.mhz - mhz) < (best ? Math.abs(best.mhz - mhz) : 0.3) ? x : best), null);
    read = `${fmtMhz(mhz)}${near !== null ? ` · ${near.toFixed(1)} dBm` : ""}${ch ? ` · TV ch ${ch}${tvShown.includes(ch) ? " (on air)" : ""}` : ""}${closest ? ` · ${closest.name} ${fmtMhz(closest.mhz)}` : ""}`;
  }
  if (p.readout.textContent !== read) p.readout.textContent = read;
  Object.assign(cv.dataset, { points: String(nPts), tv: tvShown.join(","), carriers: String(cs.filter((x) => x.mhz >= lo && x.mhz <= hi).length),
    backups: String(bks.filter((b) => Number(b.mhz) >= lo && Number(b.mhz) <= hi).length), band: `${lo}-${hi}`,
    planned: String(planned), source: live ? "analyser" : ov ? "file" : "none" });
}

function nearestLevel(pts, hz) {
  let best = null, bd = Infinity;
  for (const q of pts) { if (!Array.isArray(q) || !isNum(q[1])) continue; const dd = Math.abs(q[0] - hz); if (dd < bd) { bd = dd; best = q[1]; } }
  return best;
}

// ---------------------------------------------------------------- suggestions for one card

export async function openSuggest(key) {
  const c = channelList(rfStatus().devices).find((x) => x.key === key);
  const name = c ? rfLabelOf(c) : key;
  const d = modal("suggestdlg", `Clear frequencies · ${name}`);
  const body = dlgBody(d);
  body.append(el("p.rfline.sub", { text: "Asking the coordination engine…" }));
  dlgFoot(d, el("button.btn", { text: "Close", onclick: () => d.close() }), el("button.btn.primary", { name: "again", text: "Ask again", onclick: () => openSuggest(key) }));
  show(d);
  let r, scan = null;
  try {
    [r, scan] = await Promise.all([getJson(`/rf/suggest?key=${encodeURIComponent(key)}`),
      MISSING.has("/rf/scan") ? null : getJson("/rf/scan").catch(() => null)]);
  } catch (e) {
    body.replaceChildren(el("p.rfline.bad", { text: e && e.code === 404 ? "Suggestions are not available in this build." : postError(e) }));
    return;
  }
  const ov = scan && scan.overview && Array.isArray(scan.overview.pts) ? scan.overview : null;
  const parts = [];
  const toRf = () => { d.close(); openDrawer("rf"); };
  if (r.ok === false) {
    if (r.no_tvdata) {
      parts.push(el("div.prompt", el("b", { text: "No TV station data on this computer." }),
        el("p", { text: "Without it the channels on air near the venue are unknown, and no frequency is suggested in a TV country. Update the TV data from the RF settings, or reinstall the program's data files." }),
        el("button.btn.primary", { name: "torf", text: "Open RF settings", onclick: toRf })));
    } else if (r.need_location) {
      parts.push(el("div.prompt", el("b", { text: "Set the venue first." }),
        el("p", { text: "No frequency is suggested without knowing which TV channels are on air near the venue. Enter its US ZIP code or coordinates." }),
        el("button.btn.primary", { name: "torf", text: "Set the venue", onclick: toRf })));
    } else parts.push(el("p.rfline.warn", { text: r.reason || "No suggestion for this channel." }));
    body.replaceChildren(...parts);
    return;
  }
  const cur = isNum(r.current_mhz) ? r.current_mhz : null;
  parts.push(el("div.sughead",
    el("div", el("span.sub", { text: "Now on " }), el("b.mono", { text: cur !== null ? fmtMhz(cur) : "—" })),
    el("div.sub", { text: [r.model, r.family || (r.licensed_note ? "" : "no profile: generic plan"), r.country].filter(Boolean).join(" · ") })));
  if (r.licensed_note) {
    parts.push(el("div.prompt.note", { "data-part": "licensed" }, el("p", { text: r.licensed_note })));
    body.replaceChildren(...parts);
    return;
  }
  const sug = Array.isArray(r.suggestions) ? r.suggestions : [];
  if (!sug.length) parts.push(el("p.rfline.warn", { text: "No clear frequency left in this unit's legal range." }));
  else {
    parts.push(el("ol.suggest", sug.map((s, i) => {
      const mhz = isNum(s.mhz) ? s.mhz : s.hz / 1e6;
      const lvl = ov ? nearestLevel(ov.pts, s.hz) : null;
      const ch = uhfChannelOf(mhz);
      return el("li", { "data-hz": s.hz },
        el("span.rank", { text: String(i + 1) }),
        el("b.mono.f", { text: fmtMhz(mhz) }),
        el("span.sub.mono", { text: cur !== null ? `${mhz - cur >= 0 ? "+" : "−"}${Math.abs(mhz - cur).toFixed(3)}` : "" }),
        el("span.sub.mono", { text: [lvl !== null ? fmtDbm(lvl) : "", ch ? `UHF ch ${ch}` : ""].filter(Boolean).join(" · ") }));
    })));
  }
  if (Array.isArray(r.tv_channels) && r.tv_channels.length) parts.push(el("p.rfline.sub", { text: `Kept clear of TV channels ${r.tv_channels.join(", ")}, of every carrier and backup${/High Density/.test(r.disclaimer || "") ? "" : ", and of their intermodulation"}.` }));
  parts.push(el("p.disclaimer", { text: r.disclaimer || "" }));
  parts.push(el("p.rfline.sub", { text: "Best first. Check a new frequency with a scan at the venue before the show." }));
  body.replaceChildren(...parts);
}

Object.assign(window, { openSuggest });
