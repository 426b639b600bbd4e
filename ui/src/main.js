// The dashboard: polls /status once a second, keeps the static keys, draws the cards, and
// offers the functions the desktop window calls by name.
import { api, el, $, $$, getJson, post, toast, postError, MISSING, onMissing, SHELL, TOKEN, isNum, HttpError } from "./util.js";
import { S, STATIC_KEYS, patchView, withScreen, provide, pollNow } from "./state.js";
import { Board, identify, channelList, SORTS, SIZES, SORT_NAMES, SIZE_NAMES, FLAG_TEXT, alarmOf, ALARM_RANK, downFor, unacked, intSource } from "./cards.js";
import { openEdit, openHidden } from "./edit.js";
import { openTimeline, exportCsv } from "./timeline.js";
import { openEventLog, exportEventsCsv } from "./eventlog.js";
import { openLineCheck, renderLineCheck, lineCheckMarks } from "./linecheck.js";
import { renderPairing, renderApps } from "./pairing.js";
import { openDoc, openKeys, openAbout } from "./documents.js";
import { startupPrompt, setStartupPrompt, fileNew, fileOp, showName } from "./showfile.js";
import { printSheet } from "./sheet.js";
import { settingsPane, setSort, setSize, toggleDemo } from "./settings.js";
import { openSenn } from "./senn.js";
import { rfPane, rfStop, rfUpdate, rfAvailable, openSuggest } from "./rf.js";
import { ScenePanel, sceneTitle } from "./scenes.js";
import { ChatPanel } from "./chat.js";
import { phonesPane, netPrompt } from "./phonenet.js";
import { initHelp } from "./help.js";
import { openWalk, refreshWalk, walkAvailable } from "./walk.js";
import { phoneSetup, phoneDraw } from "./phone.js";
import { drawMonitorLock } from "./monitorlock.js";
import { consolePane, consoleStop } from "./console.js";
import { drawWall } from "./wall.js";
import "./firewall.js"; // the host's firewall note, on a timer of its own
import "./site.js"; // the festival site strip, on a timer of its own

if (SHELL) document.body.classList.add("native");

const cardsRoot = $("#cards");
const board = new Board(cardsRoot, [
  ["Edit", openEdit, ""],
  ["Timeline", (k) => openTimeline(k), "/history"],
  ["Identify", identify, "/identify"],
  ["Freqs", openSuggest, "/rf/suggest"],
]);
phoneSetup({ board, alarmList, alarmChipText, openDrawer: (tab) => toggleDrawer(true, tab), rfOn: () => rfAvailable() });
const conn = $("#conn");
const lcStrip = $("#lcstrip");
const alertStrip = $("#alerts");
// A recall changes names, photos and layout: the next poll carries them, so it is asked at once.
const scenePanel = new ScenePanel(el("div"), { onChange: () => { S.wantFull = true; pollNow(); }, pageLink: api("/scenes"),
  liveShow: () => Object.values((S.last && S.last.devices) || {}).some((d) => Object.values(d.channels || {}).some((ch) => ch.online)) });
const chat = new ChatPanel({ onUnread: (n) => drawChatCount(n) });

// ---------------------------------------------------------------- applying one status

// A card drag is under way: the view a status carries waits for the drag to end.
let viewPending = false;

// Applies one /status answer: keeps or replaces the static keys, then redraws what changed.
export function applyStatus(status, askedAt) {
  if (!status.static_same) {
    const st = {};
    for (const k of STATIC_KEYS) if (k in status) st[k] = status[k];
    S.st = st;
    S.rev = status.static_rev;
    for (const k of STATIC_KEYS) if (k in status) S.has[k] = true;
  }
  for (const k of Object.keys(status)) S.has[k] = true;
  // LAST: the whole object as if the static keys had come along.
  const last = Object.assign({}, status, S.st);
  delete last.static_same;
  S.last = last;
  window.LAST = last;
  S.host = status.host === true;
  chat.host = S.host;
  S.st.frames = status.frames || {};
  S.st.thresholds = status.thresholds;
  S.st.lcMarks = lineCheckMarks(status.linecheck);
  const viewFresh = !viewPending && S.viewInFlight === 0 && (askedAt === undefined || askedAt > S.viewSettledAt);
  if (status.view && typeof status.view === "object" && viewFresh) S.view = withScreen(status.view);
  drawAll();
}
window._applyStatus = applyStatus;

function drawAll() {
  const L = S.last;
  if (!L) return;
  drawWall();
  board.render(L, S.st, S.view);
  drawBar(L);
  const all = board.all || [];
  if (L.linecheck) { S.lcShowDone = S.lcShowDone || (L.linecheck.active === true); renderLineCheck(lcStrip, L.linecheck, all); }
  drawAlerts(all);
  drawMonitorLock(L);
  phoneDraw(all);
  if (S.host && "pair_pending" in L) renderPairing(L.pair_pending);
  renderApps(S.host ? L.paired_apps : null);
  if (_drawerOpen && _drawerTab === "rf") rfUpdate();
  if (L.chat && !MISSING.has("/chat")) chat.follow(L.chat.last);
  if (_drawerOpen && _drawerTab === "scenes") scenePanel.follow(L.static_rev, L.current_scene);
}
provide("rerender", drawAll);

let shownAccent;  // the accent last set on the page; undefined sets the default once
function drawBar(L) {
  const hostName = $("#hostname");
  const label = L.host_label || "Tessarine";
  if (hostName.textContent !== label) hostName.textContent = label;
  // Like a document application: the file's name, "*" in front while there are unsaved changes.
  const doc = `${L.dirty ? "*" : ""}${showName(L)}`;
  setIf(document, "title", `${doc} — ${label} · Tessarine`);
  // The host's file button carries the name; other screens show it as a plain chip.
  const docBtn = $("#docname"), fileBtn = $("#filebtn");
  const docTip = `${L.current_file || "Not saved yet"}${L.dirty ? " (unsaved changes)" : ""}`;
  setIf(docBtn, "hidden", !("current_file" in L) || S.host);
  setIf(docBtn, "textContent", doc);
  setIf(docBtn, "title", docTip);
  docBtn.classList.toggle("dirty", !!L.dirty);
  setIf(fileBtn, "hidden", !S.host);
  setIf(fileBtn.querySelector(".txt"), "textContent", doc);
  setIf(fileBtn, "title", `${docTip}. File: new, open, save (Ctrl+N, Ctrl+O, Ctrl+S)`);
  fileBtn.classList.toggle("dirty", !!L.dirty);
  const accent = L.accent || "";
  if (shownAccent !== accent) { shownAccent = accent; document.documentElement.style.setProperty("--accent", accent || "#f5b301"); }
  const mode = L.demo ? "DEMO" : "LIVE";
  if (conn.textContent !== mode) { conn.textContent = mode; conn.className = `pill ${L.demo ? "warn" : "ok"}`; }
  const sortBtn = $("#sortbtn"), sizeBtn = $("#sizebtn");
  const st = SORT_NAMES[S.view.sortMode] || S.view.sortMode, sz = SIZE_NAMES[S.view.size] || S.view.size;
  if (sortBtn.lastChild.textContent !== st) sortBtn.lastChild.textContent = st;
  if (sizeBtn.lastChild.textContent !== sz) sizeBtn.lastChild.textContent = sz;
  setIf(sortBtn, "title", `Sort: ${st} (S)`);
  setIf(sizeBtn, "title", `Card size: ${sz} (Z)`);
  const lcb = $("#lcbtn"), hb = $("#hiddenbtn");
  setIf(lcb, "hidden", !("linecheck" in L) || MISSING.has("/linecheck/start"));
  setIf(lcb.lastChild, "textContent", L.linecheck && L.linecheck.active ? "Stop check" : "Line check");
  setIf($("#logbtn"), "hidden", MISSING.has("/eventlog"));
  const rfOn = rfAvailable();
  setIf($("#rfbtn"), "hidden", !rfOn);
  setIf($("#drawer .tabs [data-tab=rf]"), "hidden", !rfOn);
  document.body.classList.toggle("rfon", L.rf_present === true);
  const scenesOn = "current_scene" in L && !MISSING.has("/snapshots");
  const sb = $("#scenebtn");
  setIf(sb, "hidden", !scenesOn);
  setIf($("#drawer .tabs [data-tab=scenes]"), "hidden", !scenesOn);
  const sceneOn = !!(L.current_scene && L.current_scene.name);
  setIf(sb.querySelector(".txt"), "textContent", sceneOn ? sceneTitle(L.current_scene) : "Scenes");
  setIf(sb.querySelector(".short"), "textContent", sceneOn && Number.isInteger(L.current_scene.n) ? String(L.current_scene.n) : "");
  setIf(sb, "title", sceneOn ? `Active scene: ${sceneTitle(L.current_scene)}` : "Scenes");
  sb.classList.toggle("on", sceneOn);
  const chatOn = "chat" in L && !MISSING.has("/chat");
  setIf($("#chatbtn"), "hidden", !chatOn);
  setIf($("#drawer .tabs [data-tab=chat]"), "hidden", !chatOn);
  setIf($("#drawer .tabs [data-tab=console]"), "hidden", !S.host || MISSING.has("/console/config"));
  const nh = (S.view.hidden || []).length;
  setIf(hb, "hidden", !nh);
  setIf(hb.lastChild, "textContent", `Hidden (${nh})`);
}

// Writes only real changes: any write into the bar would send the whole page back to layout.
function setIf(node, prop, value) { if (node[prop] !== value) node[prop] = value; }

// Every channel in an alarm state, worst first: offline channels count, an in-ear pack with its
// RF muted too.
export function alarmList(all) {
  return all.map((c) => ({ c, a: alarmOf(c) })).filter((x) => x.a).sort((p, q) => ALARM_RANK[p.a] - ALARM_RANK[q.a]).map((x) => x.c);
}
// The receiver's own alarms name the receiver: the tech knows which box to walk to.
function rxName(c) { return [c.dev.model, c.dev.device_id].filter(Boolean).join(" ") || c.ip; }
export function alarmChipText(c, now) {
  const labels = S.st.labels || {};
  const name = labels[c.key] || c.ch.name || c.key;
  const a = alarmOf(c);
  if (a === "off") return `${name}: OFFLINE${isNum(c.ch.last_seen) ? ` (${downFor(now - c.ch.last_seen)})` : ""}`;
  const words = (c.ch.flags || []).filter((f) => f !== "tv").map((f) => {
    if (f === "rfint" && intSource(c) === "receiver") return `RF INT (receiver ${rxName(c)})`;
    if (f === "warn") return `${Array.isArray(c.ch.warnings) && c.ch.warnings.length ? `RX: ${c.ch.warnings.join(", ").replace(/_/g, " ").toUpperCase()}` : "RX WARN"} (receiver ${rxName(c)})`;
    return FLAG_TEXT[f] || f;
  });
  if (a === "muted") words.unshift("RF MUTED");
  return `${name}: ${words.join(" · ")}`;
}
async function ackAlarm(key, alarm) {
  try {
    await post("/alarms/ack", key ? { key, alarm: alarm || "" } : {});
    pollNow();
  } catch (e) { toast(postError(e)); }
}
provide("ackAlarm", ackAlarm);
function drawAlerts(all) {
  const bad = alarmList(all);
  const now = isNum(S.last && S.last.now) ? S.last.now : Date.now() / 1000;
  const texts = bad.map((c) => alarmChipText(c, now));
  const fresh = bad.filter((c) => unacked(c, alarmOf(c))).length;
  const waiting = board.unsorted();
  const key = `${texts.join("|")}#${fresh}#${waiting}#${bad.map((c) => (unacked(c, alarmOf(c)) ? 1 : 0)).join("")}`;
  if (alertStrip.dataset.k === key) return;
  alertStrip.dataset.k = key;
  alertStrip.hidden = !bad.length && !waiting;
  const off = bad.filter((c) => !c.ch.online).length;
  alertStrip.classList.toggle("calm", !off && !bad.some((c) => ["rf", "muted", "rfint", "clip"].includes(alarmOf(c))));
  // One line: the worst first by name, then how many more.
  const first = bad.slice(0, 10);
  const chipClass = (c) => alarmOf(c);
  alertStrip.replaceChildren(...[el("b", { text: `${bad.length} alert${bad.length === 1 ? "" : "s"}${off ? ` · ${off} offline` : ""}` }),
    el("div.chips", first.map((c, i) => el("button.chip", { class: `chip ${chipClass(c)}${unacked(c, alarmOf(c)) ? " unack" : ""}`, "data-key": c.key, text: texts[i], title: "Show this card", onclick: () => flashCard(c.key) })),
      bad.length > first.length ? el("span.chip", { text: `+${bad.length - first.length} more` }) : null),
    waiting ? el("button.btn.sortnow", { text: `Sort now (${waiting})`, title: "Problems first waits a little before it moves cards; sort them now",
      onclick: () => { board.sortNow(); drawAll(); } }) : null,
    fresh ? el("button.btn.ackall.lockable", { title: "Stop the flashing on every screen; the alarms stay shown", onclick: () => ackAlarm("") },
      el("span.long", { text: "Acknowledge all" }), el("span.short", { text: "Ack all" }), ` (${fresh})`) : null].filter(Boolean));
}
// The top bar's height, for the alert bar that sticks under it.
new ResizeObserver(() => document.documentElement.style.setProperty("--barh", `${$(".bar").offsetHeight}px`)).observe($(".bar"));

export function flashCard(key) {
  const card = board.cards.get(key);
  if (!card) return;
  card.root.scrollIntoView({ behavior: "smooth", block: "center" });
  card.root.classList.remove("flash");
  void card.root.offsetWidth;
  card.root.classList.add("flash");
  setTimeout(() => card.root.classList.remove("flash"), 3200);
}

// ---------------------------------------------------------------- polling

let pollTimer = 0, polling = false, failures = 0, stopped = false, probed = false;
async function poll() {
  clearTimeout(pollTimer);
  if (polling) return;
  polling = true;
  const startedAt = performance.now();
  try {
    // wantFull asks for the static keys again (the backups' levels ride with them).
    const rev = S.rev === null || S.rev === undefined || S.wantFull ? "" : `?rev=${S.rev}`;
    S.wantFull = false;
    const askedAt = performance.now();
    const r = await fetch(api(`/status${rev}`), { cache: "no-store" });
    if (r.status === 403) throw new HttpError(403);
    if (!r.ok) throw new HttpError(r.status);
    const status = await r.json();
    failures = 0;
    // Stopped while this answer was on its way: whoever stopped the poll feeds the page now.
    if (stopped) return;
    applyStatus(status, askedAt);
    $("#pairnote").hidden = true;
    if (!probed) { probed = true; probe(); }
  } catch (e) {
    failures++;
    if (e && e.code === 403) {
      conn.textContent = "not paired"; conn.className = "pill bad"; $("#pairnote").hidden = false;
      if (!S.last) board.notPaired();
    }
    else if (failures > 1) { conn.textContent = e && e.code === 404 ? "no status yet" : "reconnecting…"; conn.className = "pill bad"; }
  } finally {
    polling = false;
    // Once a second from start to start, so a change elsewhere shows here within about a second.
    if (!stopped) pollTimer = setTimeout(poll, Math.max(250, 1000 - (performance.now() - startedAt)));
  }
}
provide("poll", () => poll());

// Finds which server sides exist, by the GET routes (which change nothing).
async function probe() {
  const tries = [["/history?mins=1", "/history"], ["/eventlog?mins=1", "/eventlog"], ["/snapshots", "/snapshots"], ["/chat?since=0", "/chat"]];
  if (S.host) tries.push(["/sennheiser/config", "/sennheiser/config"], ["/diag/report", "/diag/report"]);
  await Promise.all(tries.map(([p]) => getJson(p).catch(() => {})));
  board.refreshMissing();
  drawAll();
  if (S.host) { listenEvents(); startupPrompt(); netPrompt(); }
  fastMeters();
}
onMissing(() => { board.refreshMissing(); drawAll(); });

// Between status polls the meters follow /meters at a few frames a second.
let metersOn = false;
async function fastMeters() {
  if (metersOn || MISSING.has("/meters") || stopped) return;
  metersOn = true;
  const tick = async () => {
    if (stopped || MISSING.has("/meters")) { metersOn = false; return; }
    if (!document.hidden && S.last) {
      try {
        const m = await getJson("/meters");
        const now = Date.now() / 1000;
        for (const [key, [af, rf]] of Object.entries(m)) {
          const card = board.cards.get(key);
          if (!card || card.kind === "charger") continue;
          card.setAudio(isNum(af) ? af : 0, now);
          const v = `scaleX(${(isNum(rf) ? rf : 0) / 100})`;
          if (card.kind === "mic" && card.c.rf !== v) { card.c.rf = v; card.rf.fill.style.transform = v; }
        }
      } catch (e) { if (e && e.code === 404) { metersOn = false; return; } }
    }
    setTimeout(tick, 250);
  };
  tick();
}

// ---------------------------------------------------------------- commands from /events

export function performCommand(cmd) {
  const { action, card } = cmd || {};
  switch (action) {
    case "highlight": case "flash": case "locate": flashCard(card); break;
    case "edit": openEdit(card); break;
    case "timeline": openTimeline(card); break;
    case "eventlog": openEventLog(); break;
    case "hidden": openHidden(); break;
    case "keys": openKeys(); break;
    case "sort": setSort(card); break;
    case "size": setSize(card); break;
    case "linecheck": openLineCheck(); break;
    case "scenes": toggleDrawer(true, "scenes"); break;
    case "chat": toggleDrawer(true, "chat"); break;
    case "doc": openDoc(card || "guide"); break;
    case "reload": location.reload(); break;
    case "close": $$("dialog[open]").forEach((d) => d.close()); break;
    default: if (action) toast(`Command: ${action}${card ? ` ${card}` : ""}`);
  }
}
window._performCommand = performCommand;

let events = null;
function listenEvents() {
  if (events || !S.host || typeof EventSource === "undefined") return;
  events = new EventSource(api("/events"));
  events.onmessage = (e) => { try { performCommand(JSON.parse(e.data)); } catch { /* not ours */ } };
  events.onerror = () => {
    // A 404 or 403 closes the stream for good; a restart of the server reconnects by itself.
    if (events.readyState === EventSource.CLOSED) { events = null; }
  };
}

// ---------------------------------------------------------------- drag: custom order and free layout

let drag = null;
cardsRoot.addEventListener("pointerdown", (e) => {
  const grip = e.target.closest(".grip");
  if (!grip) return;
  const node = grip.closest(".card");
  const mode = S.view.sortMode;
  if (!node || (mode !== "custom" && mode !== "free")) return;
  e.preventDefault();
  grip.setPointerCapture(e.pointerId);
  const r = node.getBoundingClientRect(), pr = cardsRoot.getBoundingClientRect();
  drag = { key: node.dataset.key, node, grip, mode, dx: e.clientX - r.left, dy: e.clientY - r.top, pr, target: null };
  node.classList.add("dragging");
  viewPending = true;
});
cardsRoot.addEventListener("pointermove", (e) => {
  if (!drag) return;
  if (drag.mode === "free") {
    const pr = cardsRoot.getBoundingClientRect();
    drag.x = Math.max(0, Math.round(e.clientX - pr.left - drag.dx));
    drag.y = Math.max(0, Math.round(e.clientY - pr.top - drag.dy));
    drag.node.style.left = `${drag.x}px`;
    drag.node.style.top = `${drag.y}px`;
    return;
  }
  drag.node.style.pointerEvents = "none";
  const under = document.elementFromPoint(e.clientX, e.clientY);
  drag.node.style.pointerEvents = "";
  const t = under && under.closest(".card");
  if (drag.target && drag.target !== t) drag.target.classList.remove("drop-before");
  drag.target = t && t !== drag.node ? t : null;
  if (drag.target) drag.target.classList.add("drop-before");
});
function endDrag() {
  if (!drag) return;
  const d = drag;
  drag = null;
  d.node.classList.remove("dragging");
  if (d.target) d.target.classList.remove("drop-before");
  viewPending = false;
  if (d.mode === "free") {
    if (d.x === undefined) return;
    patchView({ free: Object.assign({}, S.view.free || {}, { [d.key]: [d.x, d.y] }) });
    return;
  }
  if (!d.target) return;
  // The new order covers every card, hidden and filtered ones included, so nothing is lost.
  const keys = board.shown.map((c) => c.key).filter((k) => k !== d.key);
  keys.splice(keys.indexOf(d.target.dataset.key), 0, d.key);
  const rest = (board.all || []).map((c) => c.key).filter((k) => !keys.includes(k));
  patchView({ order: [...keys, ...rest].slice(0, 512) });
}
cardsRoot.addEventListener("pointerup", endDrag);
cardsRoot.addEventListener("pointercancel", endDrag);

// ---------------------------------------------------------------- drawer

let _drawerOpen = false, _drawerTab = "settings";
export function toggleDrawer(open, tab) {
  _drawerOpen = open === undefined ? !_drawerOpen : !!open;
  if (tab) _drawerTab = tab;
  const dr = $("#drawer");
  dr.classList.toggle("open", _drawerOpen);
  dr.setAttribute("aria-hidden", String(!_drawerOpen));
  if (_drawerOpen) drawDrawer();
  else { rfStop(); consoleStop(); }
  chat.count();
}
function drawDrawer() {
  $$("#drawer .tabs button").forEach((b) => b.classList.toggle("sel", b.dataset.tab === _drawerTab));
  const pane = $("#drawer .pane");
  $("#drawer").classList.toggle("wide", _drawerTab === "rf");
  $("#drawer").classList.toggle("scenes", _drawerTab === "scenes");
  if (_drawerTab !== "rf") rfStop();
  if (_drawerTab !== "console") consoleStop();
  if (_drawerTab === "rf") rfPane(pane);
  else if (_drawerTab === "console") consolePane(pane);
  else if (_drawerTab === "scenes") {
    pane.replaceChildren(scenePanel.root);
    scenePanel.followKey = "";
    scenePanel.follow(S.last && S.last.static_rev, S.last && S.last.current_scene);
  } else if (_drawerTab === "chat") chat.mount(pane);
  else if (_drawerTab === "phones") {
    phonesPane(pane, (p) => {
      if (S.host && Array.isArray(S.last && S.last.paired_apps)) p.append(el("h3", { text: "Integrations" }), el("button.btn", { text: "Paired apps…", onclick: () => $("#appsdlg").showModal() }));
    });
  } else settingsPane(pane);
}
$$("#drawer .tabs button").forEach((b) => b.addEventListener("click", () => { _drawerTab = b.dataset.tab; drawDrawer(); chat.count(); }));
$("#drawer .x").addEventListener("click", () => toggleDrawer(false));
export function openPrefs() { toggleDrawer(true, "settings"); }
function openRf() { toggleDrawer(true, "rf"); }
provide("openDrawer", (tab) => toggleDrawer(true, tab));
provide("redrawDrawer", () => { if (_drawerOpen) drawDrawer(); });

// ---------------------------------------------------------------- top bar

$("#sortbtn").addEventListener("click", () => cycleSort());
$("#sizebtn").addEventListener("click", () => cycleSize());
$("#lcbtn").addEventListener("click", () => openLineCheck());
$("#walkbtn").addEventListener("click", () => openWalk());
// Shown only where the walk test answers (paired screens of a build that has it).
refreshWalk().then(() => {
  if (!walkAvailable()) return;
  $("#walkbtn").hidden = false;
});
$("#logbtn").addEventListener("click", () => openEventLog());
$("#hiddenbtn").addEventListener("click", () => openHidden());
// Settings always opens on its first tab; the other tabs have buttons of their own.
$("#menubtn").addEventListener("click", () => (_drawerOpen && _drawerTab === "settings" ? toggleDrawer(false) : toggleDrawer(true, "settings")));
$("#rfbtn").addEventListener("click", () => (_drawerOpen && _drawerTab === "rf" ? toggleDrawer(false) : openRf()));
$("#scenebtn").addEventListener("click", () => (_drawerOpen && _drawerTab === "scenes" ? toggleDrawer(false) : toggleDrawer(true, "scenes")));
$("#chatbtn").addEventListener("click", () => (_drawerOpen && _drawerTab === "chat" ? toggleDrawer(false) : toggleDrawer(true, "chat")));
function drawChatCount(n) {
  const c = $("#chatbtn .count");
  setIf(c, "hidden", !n);
  setIf(c, "textContent", n > 99 ? "99+" : String(n));
  setIf($("#chatbtn"), "title", n ? `Crew chat: ${n} unread` : "Crew chat");
}
chat.shown = () => _drawerOpen && _drawerTab === "chat";
// A new message may arrive while the chat is open but the window is in the background.
document.addEventListener("visibilitychange", () => chat.count());

// ---------------------------------------------------------------- the file menu (host)

const fileMenu = $("#filemenu");
const FILE_OPS = { new: () => fileNew(), open: () => fileOp("/show/open"), save: () => fileOp("/show/save"), saveas: () => fileOp("/show/saveas"),
  csv: () => exportCsv(), eventcsv: () => exportEventsCsv(), print: () => printSheet(),
  printrack: () => printSheet("rack") };
function openFileMenu(open) {
  const btn = $("#filebtn");
  fileMenu.hidden = !open;
  btn.setAttribute("aria-expanded", String(open));
  if (!open) return;
  const r = btn.getBoundingClientRect();
  fileMenu.style.top = `${Math.round(r.bottom + 4)}px`;
  fileMenu.style.left = `${Math.round(Math.max(8, Math.min(r.left, window.innerWidth - fileMenu.offsetWidth - 8)))}px`;
  fileMenu.querySelector("button").focus();
}
$("#filebtn").addEventListener("click", (e) => { e.stopPropagation(); openFileMenu(fileMenu.hidden); });
$("#docname").addEventListener("click", (e) => { if (!S.host) return; e.stopPropagation(); openFileMenu(fileMenu.hidden); });
fileMenu.addEventListener("click", (e) => {
  const b = e.target.closest("button[data-op]");
  if (!b) return;
  openFileMenu(false);
  FILE_OPS[b.dataset.op]();
});
document.addEventListener("click", (e) => { if (!fileMenu.hidden && !fileMenu.contains(e.target)) openFileMenu(false); });
fileMenu.addEventListener("keydown", (e) => {
  const items = $$("button", fileMenu);
  const i = items.indexOf(document.activeElement);
  if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); openFileMenu(false); $("#filebtn").focus(); }
  else if (e.key === "ArrowDown") { e.preventDefault(); items[(i + 1) % items.length].focus(); }
  else if (e.key === "ArrowUp") { e.preventDefault(); items[(i - 1 + items.length) % items.length].focus(); }
});
function cycleSort() { setSort(SORTS[(SORTS.indexOf(S.view.sortMode) + 1) % SORTS.length]); }
function cycleSize() { setSize(SIZES[(SIZES.indexOf(S.view.size) + 1) % SIZES.length]); }

// ---------------------------------------------------------------- keyboard

document.addEventListener("keydown", (e) => {
  const typing = e.target.closest && e.target.closest("input, textarea, select, [contenteditable]");
  const k = e.key;
  if (e.ctrlKey || e.metaKey) {
    if (!S.host) return;
    const lk = k.toLowerCase();
    if (lk === "n") { e.preventDefault(); fileNew(); }
    else if (lk === "o") { e.preventDefault(); fileOp("/show/open"); }
    else if (lk === "s") { e.preventDefault(); fileOp(e.shiftKey ? "/show/saveas" : "/show/save"); }
    else if (lk === "p") { e.preventDefault(); printSheet(); }
    return;
  }
  if (typing || e.altKey) return;
  if (document.querySelector("dialog[open]") && k !== "?") return;
  if (k === "s" || k === "S") cycleSort();
  else if (k === "z" || k === "Z") cycleSize();
  else if ((k === "d" || k === "D") && S.host && S.last) toggleDemo(!S.last.demo);
  else if (k === "?") openKeys();
  else if (k === "e" || k === "E") openEventLog();
  else if (k === "h" || k === "H") openHidden();
  else if ((k === "r" || k === "R") && rfAvailable()) openRf();
});
window.addEventListener("resize", () => { if (S.view.size === "a" || S.view.wall) drawAll(); });

// ---------------------------------------------------------------- what the desktop window calls

function menuState() {
  const L = S.last || {};
  return JSON.stringify({ sort: S.view.sortMode, size: S.view.size, demo: !!L.demo, startupprompt: !!L.startup_prompt,
    file: L.current_file || "", dirty: !!L.dirty });
}
Object.assign(window, { menuState, fileNew, fileOp, exportCsv, printSheet, setSort, setSize, openHidden, openEventLog,
  toggleDemo, setStartupPrompt, openSenn, openDoc, openKeys, openAbout, openPrefs, toggleDrawer, openTimeline, openEdit, openRf, openSuggest });
Object.defineProperty(window, "cardSize", { get: () => S.view.size, configurable: true });
Object.defineProperty(window, "_drawerOpen", { get: () => _drawerOpen, configurable: true });
Object.defineProperty(window, "_drawerTab", { get: () => _drawerTab, configurable: true });
window._missing = MISSING;
// Benchmarks and tests stop the poll to feed status objects themselves.
window._stopPolling = () => { stopped = true; clearTimeout(pollTimer); };

initHelp();

if (!TOKEN && !["localhost", "127.0.0.1", "[::1]"].includes(location.hostname)) $("#pairnote").dataset.hint = "1";
poll();
