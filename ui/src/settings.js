// The settings drawer pane and the view and demo switches the menus share.
import { $, el, field, getJson, MISSING, post, postError, toast } from "./util.js";
import { patchView, S } from "./state.js";
import { meterDbm, RF_METER_SCALES, SIZE_NAMES, SIZES, SORT_NAMES, SORTS } from "./cards.js";
import { g3CalSection } from "./sennheiser_g3.js";
import { openSenn } from "./senn.js";
import { refresh } from "./channels.js";
import { openHidden } from "./edit.js";
import { setStartupPrompt } from "./showfile.js";

// Sections other features add to the pane (the monitor-only lock, alerts on this phone).
const SECTIONS = [];
export function addSettingsSection(add) { SECTIONS.push(add); }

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
  for (const add of SECTIONS) add(pane);
  if (!S.host) {
    if ("thresholds" in L && L.thresholds) {
      const t = L.thresholds;
      pane.append(el("h3", { text: "Alert levels" }), el("div.list.levels",
        [[`Low RF below ${t.rf}`, `RF meter 0\u2013100 (not dBm): ${rfMeaning(t.rf)}`], [`Clipping at ${t.clip}`, "audio meter 0\u2013100"],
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
    const means = el("p.sub.wrap.rfmeans", { text: rfMeaning(t.rf) });
    rf.addEventListener("input", () => { means.textContent = rfMeaning(Number(rf.value)); });
    pane.append(el("h3", { text: "Alerts" }), field("Low RF below (RF meter 0–100, not dBm; the red line on the RF bar)", rf), means, field("Clipping at (audio meter 0–100)", clip),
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

// What a meter threshold is in dBm on each maker's scale (the cards draw dBm).
function rfMeaning(level) {
  if (!Number.isFinite(level) || level < 0 || level > 100) return "";
  const at = Object.values(RF_METER_SCALES).map((sc) => `${meterDbm(level, sc)} dBm on ${sc.name} receivers`).join(", ");
  return `${level} on the meter is ${at}; G3 and EM 3732 receivers show the meter only.`;
}

export function setSort(mode) { if (SORTS.includes(mode)) patchView({ sortMode: mode }); }
export function setSize(size) { if (SIZES.includes(size)) patchView({ size }); }
export async function toggleDemo(on) {
  try { const r = await post("/toggle", { demo: on ? "1" : "0" }); if (S.last && r) S.last.demo = !!r.demo; refresh(); } catch (e) { toast(postError(e)); }
}
