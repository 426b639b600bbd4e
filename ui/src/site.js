// The festival site: one siteChip per station of the site (state, alarm count), the cards of a
// stage in a read-only sitePanel on demand, and other stages' alarms when the setting shows them.
// Only drawn when this station has a site link; it reads /status's "site" key and /site.
import { el, $, getJson, isNum } from "./util.js";

const SITE_POLL_MS = 2000;
const SITE_FLAG_WORDS = { rf: "low RF", clip: "clipping", batt: "battery", rfint: "interference", tv: "TV channel", warn: "warning" };
let siteStrip = null;
let sitePanel = null;
let siteShown = "";

function siteChip(s) {
  const alarms = s.alarms ? ` · ${s.alarms} alarm${s.alarms === 1 ? "" : "s"}` : "";
  return el(`button.btn.sitechip.${s.state}`, { title: `Cards of ${s.station}`, onclick: () => siteOpenStage(s.station) },
    el("b", { text: s.station }), ` ${s.state}${alarms}`);
}

function siteFlags(flags) {
  return (Array.isArray(flags) ? flags : []).map((f) => SITE_FLAG_WORDS[f] || f).join(", ");
}

function siteDrawStage(stage) {
  const rows = (stage.cards || []).map((c) => el("tr", { class: c.flags && c.flags.length ? "bad" : "" },
    el("td", { text: c.name || c.key }),
    el("td", { text: isNum(c.frequency_mhz) ? c.frequency_mhz.toFixed(3) : "—" }),
    el("td", { text: isNum(c.rf_dbm) ? `${c.rf_dbm} dBm` : "—" }),
    el("td", { text: isNum(c.audio_dbfs) ? `${c.audio_dbfs} dBFS` : "—" }),
    el("td", { text: isNum(c.battery) ? `${c.battery}/5` : "—" }),
    el("td", { text: c.online ? siteFlags(c.flags) : "offline" })));
  sitePanel.replaceChildren(
    el("div.sitehead", el("b", { text: `${stage.station} — ${stage.state}` }), el("span", { text: " read-only" }),
      el("button.x", { "aria-label": "Close", text: "×", onclick: siteCloseStage })),
    el("table.sitecards", el("tr", ["Channel", "MHz", "RF", "Audio", "Battery", "Alarms"].map((h) => el("th", { text: h }))), rows));
}

async function siteOpenStage(station) {
  siteShown = station;
  if (!sitePanel) { sitePanel = el("div.sitepanel#sitepanel", { role: "dialog" }); siteStrip.after(sitePanel); }
  sitePanel.hidden = false;
  await siteRefreshStage();
}

function siteCloseStage() {
  siteShown = "";
  if (sitePanel) sitePanel.hidden = true;
}

async function siteRefreshStage() {
  if (!siteShown || !sitePanel) return;
  try { siteDrawStage(await getJson(`/site/stage?station=${encodeURIComponent(siteShown)}`)); } catch { /* gone: the next sitePoll says */ }
}

function siteDrawOthers(alarms) {
  if (!Array.isArray(alarms) || !alarms.length) return null;
  return el("span.siteothers", { text: `Other stages: ${alarms.slice(0, 8).map((a) => `${a.station} ${a.name || a.key} (${siteFlags(a.flags)})`).join(" · ")}${alarms.length > 8 ? " …" : ""}` });
}

async function sitePoll() {
  const key = window.LAST && window.LAST.site;
  if (!key || !key.enabled) { if (siteStrip) siteStrip.hidden = true; return; }
  let site;
  try { site = await getJson("/site"); } catch { return; }
  if (!siteStrip) { siteStrip = el("div.strip.site#sitestrip", { role: "status" }); $("#alerts").after(siteStrip); }
  siteStrip.hidden = false;
  const link = site.link || {};
  const state = link.connected ? `Site ${site.site}` : `Site ${site.site}: broker not reached${link.error ? ` (${link.error})` : ""}`;
  siteStrip.replaceChildren(el("b", { text: state }), el("span.chips", (site.strips || []).map(siteChip)), siteDrawOthers(key.other_alarms));
  await siteRefreshStage();
}

setInterval(sitePoll, SITE_POLL_MS);
setTimeout(sitePoll, 1500);
