// The festival site: one chip per station of the site (state, alarm count), the cards of a
// stage in a read-only panel on demand, and other stages' alarms when the setting shows them.
// Only drawn when this station has a site link; it reads /status's "site" key and /site.
import { el, $, getJson, isNum } from "./util.js";

const POLL_MS = 2000;
const FLAG_WORDS = { rf: "low RF", clip: "clipping", batt: "battery", rfint: "interference", tv: "TV channel", warn: "warning" };
let strip = null;
let panel = null;
let openStation = "";

function chip(s) {
  const alarms = s.alarms ? ` · ${s.alarms} alarm${s.alarms === 1 ? "" : "s"}` : "";
  const stale = s.heard_s > 10 ? ` · heard ${Math.round(s.heard_s)} s ago` : "";
  return el(`button.btn.sitechip.${s.state}`, { title: `Cards of ${s.station}`, onclick: () => openStage(s.station) },
    el("b", { text: s.station }), ` ${s.state}${alarms}${stale}`);
}

function flagText(flags) {
  return (Array.isArray(flags) ? flags : []).map((f) => FLAG_WORDS[f] || f).join(", ");
}

function drawStage(stage) {
  const rows = (stage.cards || []).map((c) => el("tr", { class: c.flags && c.flags.length ? "bad" : "" },
    el("td", { text: c.name || c.key }),
    el("td", { text: isNum(c.frequency_mhz) ? c.frequency_mhz.toFixed(3) : "—" }),
    el("td", { text: isNum(c.rf_dbm) ? `${c.rf_dbm} dBm` : "—" }),
    el("td", { text: isNum(c.audio_dbfs) ? `${c.audio_dbfs} dBFS` : "—" }),
    el("td", { text: isNum(c.battery) ? `${c.battery}/5` : "—" }),
    el("td", { text: c.online ? flagText(c.flags) : "offline" })));
  panel.replaceChildren(
    el("div.sitehead", el("b", { text: `${stage.station} — ${stage.state}` }), el("span", { text: " read-only" }),
      el("button.x", { "aria-label": "Close", text: "×", onclick: closeStage })),
    el("table.sitecards", el("tr", ["Channel", "MHz", "RF", "Audio", "Battery", "Alarms"].map((h) => el("th", { text: h }))), rows));
}

async function openStage(station) {
  openStation = station;
  if (!panel) { panel = el("div.sitepanel#sitepanel", { role: "dialog" }); strip.after(panel); }
  panel.hidden = false;
  await refreshStage();
}

function closeStage() {
  openStation = "";
  if (panel) panel.hidden = true;
}

async function refreshStage() {
  if (!openStation || !panel) return;
  try { drawStage(await getJson(`/site/stage?station=${encodeURIComponent(openStation)}`)); } catch { /* gone: the next poll says */ }
}

function drawOthers(alarms) {
  if (!Array.isArray(alarms) || !alarms.length) return null;
  return el("span.siteothers", { text: `Other stages: ${alarms.slice(0, 8).map((a) => `${a.station} ${a.name || a.key} (${flagText(a.flags)})`).join(" · ")}${alarms.length > 8 ? " …" : ""}` });
}

async function poll() {
  const key = window.LAST && window.LAST.site;
  if (!key || !key.enabled) { if (strip) strip.hidden = true; return; }
  let site;
  try { site = await getJson("/site"); } catch { return; }
  if (!strip) { strip = el("div.strip.site#sitestrip", { role: "status" }); $("#alerts").after(strip); }
  strip.hidden = false;
  const link = site.link || {};
  const state = link.connected ? `Site ${site.site}` : `Site ${site.site}: broker not reached${link.error ? ` (${link.error})` : ""}`;
  strip.replaceChildren(el("b", { text: state }), el("span.chips", (site.strips || []).map(chip)), drawOthers(key.other_alarms));
  await refreshStage();
}

setInterval(poll, POLL_MS);
setTimeout(poll, 1500);
