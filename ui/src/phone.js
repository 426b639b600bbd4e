// The phone layout (narrow screens): cards become one row per channel, a tap opens the full
// card in a panel, and a labelled bottom bar leads to cards, alerts, line check, RF and the
// rest. Also the phone's own alarm: a short sound and a vibration, switched on by a tap.
import { el, $, $$, toast, modal, dlgBody, show } from "./util.js";
import { S } from "./state.js";
import { addSettingsSection } from "./settings.js";
import { Card, alarmOf, ALARM_RANK } from "./cards.js";
import { openLineCheck } from "./linecheck.js";

const NARROW = window.matchMedia("(max-width: 600px)");
let PH = null;  // what phoneSetup was given: board, alarmList, alarmChipText, openDrawer, rfOn

// Stacked strips cost the list its rows on a phone: a tap on a strip's title folds it to that
// one line (kept in this browser); the Alerts sheet still lists every alert.
const FOLDED = "tess.folded";
function foldedIds() { try { return new Set(JSON.parse(localStorage.getItem(FOLDED) || "[]")); } catch { return new Set(); } }
function setupFolding() {
  const ids = foldedIds();
  for (const id of ids) { const s = document.getElementById(id); if (s) s.classList.add("folded"); }
  document.addEventListener("click", (e) => {
    const b = NARROW.matches && e.target.closest(".strip > b:first-child");
    if (!b || !b.parentElement.id) return;
    const strip = b.parentElement, now = foldedIds();
    if (strip.classList.toggle("folded")) now.add(strip.id); else now.delete(strip.id);
    try { localStorage.setItem(FOLDED, JSON.stringify([...now])); } catch { /* private mode */ }
  });
}

export function phoneSetup(opts) {
  PH = opts;
  setupFolding();
  const bar = $("#phonebar");
  bar.addEventListener("click", (e) => {
    const b = e.target.closest("button[data-go]");
    if (b) phoneGo(b.dataset.go);
  });
  // A tap on a row opens its card; its own buttons and the drag grip keep their jobs.
  opts.board.root.addEventListener("click", (e) => {
    if (!NARROW.matches || e.target.closest("button, a, input, select")) return;
    const node = e.target.closest(".card");
    if (node) openCardPanel(node.dataset.key);
  });
}

function phoneGo(where) {
  if (where === "cards") { $$("dialog[open]").forEach((d) => d.close()); window.scrollTo({ top: 0, behavior: "smooth" }); }
  else if (where === "alerts") openAlertsSheet();
  else if (where === "linecheck") {
    if (!(S.last && "linecheck" in S.last)) toast("Line check is not available in this build");
    else if (document.body.classList.contains("locked")) toast("Monitor-only: the line check is run on the Tessarine computer");
    else openLineCheck();
  } else if (where === "rf") {
    if (PH.rfOn()) PH.openDrawer("rf"); else toast("RF coordination is not available in this build");
  } else if (where === "more") openMoreSheet();
}

// ---------------------------------------------------------------- the full card in a panel

let panel = null;  // { key, card, dialog }
function openCardPanel(key) {
  const c = (PH.board.all || []).find((x) => x.key === key);
  if (!c) return;
  const d = modal("cardpanel", "");
  d.classList.add("sheetpanel");
  const card = new Card(key, c.kind, PH.board.actions);
  PH.board.hideMissing(card);
  dlgBody(d).append(card.root);
  d.querySelector(".dlg-head h2").textContent = "Channel";
  panel = { key, card, dialog: d };
  d.addEventListener("close", () => { if (panel && panel.dialog === d) panel = null; }, { once: true });
  show(d);
  drawPanel();
}
function drawPanel() {
  if (!panel || !panel.dialog.open) return;
  const c = (PH.board.all || []).find((x) => x.key === panel.key);
  if (!c) { panel.dialog.close(); return; }
  const now = S.last && typeof S.last.now === "number" ? S.last.now : Date.now() / 1000;
  panel.card.update(c, S.st, now);
  panel.dialog.querySelector(".dlg-head h2").textContent = panel.card.label.textContent;
}

// ---------------------------------------------------------------- alerts and more

function openAlertsSheet() {
  const d = modal("alertsheet", "Alerts");
  d.classList.add("sheetpanel");
  const bad = PH.alarmList(PH.board.all || []);
  const now = S.last && typeof S.last.now === "number" ? S.last.now : Date.now() / 1000;
  dlgBody(d).append(bad.length ? el("div.list.alertlist", bad.map((c) => el("button.item", { class: `item st-${alarmOf(c)}`, "data-key": c.key,
    text: PH.alarmChipText(c, now), onclick: () => { d.close(); openCardPanel(c.key); } })))
    : el("p.sub", { text: "No channel is in an alarm state." }));
  show(d);
}

// Every button of the top bar that this screen shows, with its words: the phone's top bar
// hides them to keep one row.
function openMoreSheet() {
  const d = modal("moresheet", "More");
  d.classList.add("sheetpanel");
  const tools = $$(".bar .tools .btn").filter((b) => !b.hidden && b.id !== "menubtn");
  const label = (b) => (b.querySelector(".txt") && b.querySelector(".txt").textContent) || b.title || b.getAttribute("aria-label") || "";
  dlgBody(d).append(el("div.list.morelist",
    el("button.item", { text: "Settings", name: "more_settings", onclick: () => { d.close(); PH.openDrawer("settings"); } }),
    tools.map((b) => el("button.item", { text: label(b), "data-for": b.id, onclick: () => { d.close(); b.click(); } }))));
  show(d);
}

// ---------------------------------------------------------------- sound and vibration

const ALERT_PREF = "tess.phonealerts";
function alertPref() {
  try { const p = JSON.parse(localStorage.getItem(ALERT_PREF) || "{}"); return { on: p.on === true, keys: Array.isArray(p.keys) ? p.keys : [] }; } catch { return { on: false, keys: [] }; }
}
function saveAlertPref(p) { try { localStorage.setItem(ALERT_PREF, JSON.stringify(p)); } catch { /* private mode */ } }
let audioCtx = null, lastAlarms = null, lastBeep = 0;
let phoneAlertCount = 0;
// How many alarms this phone has sounded (read by the browser test).
Object.defineProperty(window, "_phoneAlerts", { get: () => phoneAlertCount, configurable: true });

// Mobile browsers start sound only from a tap: the switch's own tap opens the audio context.
function unlockAudio() {
  const AC = window.AudioContext || window.webkitAudioContext;
  if (!AC) return;
  if (!audioCtx) audioCtx = new AC();
  if (audioCtx.state === "suspended") audioCtx.resume();
}
function beep() {
  phoneAlertCount++;
  if (navigator.vibrate) navigator.vibrate([220, 120, 220]);
  if (!audioCtx) return;
  const t = audioCtx.currentTime;
  for (const [at, f] of [[0, 880], [0.22, 660]]) {
    const o = audioCtx.createOscillator(), g = audioCtx.createGain();
    o.frequency.value = f;
    g.gain.setValueAtTime(0.0001, t + at);
    g.gain.exponentialRampToValueAtTime(0.35, t + at + 0.02);
    g.gain.exponentialRampToValueAtTime(0.0001, t + at + 0.18);
    o.connect(g).connect(audioCtx.destination);
    o.start(t + at);
    o.stop(t + at + 0.2);
  }
}
// A chosen channel that enters a worse alarm state sounds once (at most every 4 s).
function checkAlarms(all) {
  const p = alertPref();
  const now = {};
  for (const c of all) now[c.key] = alarmOf(c);
  if (p.on && lastAlarms) {
    const chosen = p.keys.length ? new Set(p.keys) : null;
    const worse = all.some((c) => (!chosen || chosen.has(c.key)) && now[c.key] && now[c.key] !== "tv" &&
      (!lastAlarms[c.key] || ALARM_RANK[now[c.key]] < ALARM_RANK[lastAlarms[c.key]]));
    if (worse && performance.now() - lastBeep > 4000) { lastBeep = performance.now(); beep(); }
  }
  lastAlarms = now;
}

function alertSettings(pane) {
  if (S.host) return;
  const p = alertPref();
  const all = (PH && PH.board.all) || [];
  const name = (c) => (S.st.labels && S.st.labels[c.key]) || c.ch.name || c.key;
  const pick = el("div.list.alertpick", { hidden: !p.on }, all.filter((c) => c.kind !== "charger").map((c) => el("label.row.item",
    el("input", { type: "checkbox", "data-key": c.key, checked: !p.keys.length || p.keys.includes(c.key), onchange: () => {
      const keys = $$("input[data-key]", pick).filter((i) => i.checked).map((i) => i.dataset.key);
      saveAlertPref({ on: true, keys: keys.length === $$("input[data-key]", pick).length ? [] : keys });
    } }), name(c))));
  pane.append(el("h3", { text: "Alerts on this phone" }),
    el("label.row", el("input", { type: "checkbox", name: "phonealerts", checked: p.on, onchange: (e) => {
      if (e.target.checked) { unlockAudio(); beep(); phoneAlertCount--; }
      saveAlertPref({ on: e.target.checked, keys: alertPref().keys });
      pick.hidden = !e.target.checked;
    } }), "Sound and vibration when a chosen channel goes into alarm"),
    el("p.sub.wrap", { text: "Keep this page open; the phone must not be muted for the sound." }), pick);
}
addSettingsSection(alertSettings);
// A page reloaded with the alarm on needs one tap before it may sound (vibration works at once).
document.addEventListener("pointerdown", () => { if (alertPref().on) unlockAudio(); }, { once: true, capture: true });

// Called with every status after the board is drawn.
export function phoneDraw(all) {
  if (panel) drawPanel();
  checkAlarms(all);
  const n = PH ? PH.alarmList(all).length : 0;
  const count = $("#phonebar .count");
  const text = n > 99 ? "99+" : String(n);
  if (count.textContent !== text) count.textContent = text;
  if (count.hidden !== !n) count.hidden = !n;
}
