// G3 meter calibration: the receivers report raw RF and audio values, so the card's 0–100
// meters are scaled by two points the user sets from the peaks seen or by hand.
import { el, post, toast, postError } from "./util.js";
import { pollNow } from "./state.js";

function g3Entry(L) {
  return (Array.isArray(L.backends) ? L.backends : []).find((b) => b && b.name === "SennheiserG3" && b.cal) || null;
}

const g3Num = (v) => (typeof v === "number" && isFinite(v) ? String(Math.round(v * 10) / 10) : "—");

// The settings section, or null when no G3 backend runs.
export function g3CalSection(L) {
  const g = g3Entry(L);
  if (!g) return null;
  const peaks = g.peaks || {}, cal = g.cal || {};
  const rf = el("input", { type: "number", name: "g3_rf_max", min: 1, step: "any", placeholder: g3Num(cal.rf_max) });
  const af = el("input", { type: "number", name: "g3_af_max", min: 1, step: "any", placeholder: g3Num(cal.af_max) });
  const now = el("p.sub.wrap.g3cal-now", { text: `Full scale now: RF ${g3Num(cal.rf_max)}, audio ${g3Num(cal.af_max)}. Highest seen: RF ${g3Num(peaks.rf)}, audio ${g3Num(peaks.af)}.` });
  const send = async (args) => {
    try {
      const r = await post("/g3/calibrate", args);
      if (!r || r.ok !== 1) { toast(r && r.error ? `Not calibrated: ${r.error}` : "Not calibrated"); return; }
      now.textContent = `Full scale now: RF ${g3Num(r.cal.rf_max)}, audio ${g3Num(r.cal.af_max)}. Highest seen: RF ${g3Num(r.peaks.rf)}, audio ${g3Num(r.peaks.af)}.`;
      rf.value = ""; af.value = "";
      rf.placeholder = g3Num(r.cal.rf_max); af.placeholder = g3Num(r.cal.af_max);
      toast("G3 meters calibrated");
      await pollNow();
    } catch (e) { toast(postError(e)); }
  };
  const havePeaks = (peaks.rf || 0) > 0 || (peaks.af || 0) > 0;
  return [
    el("h3", { text: "G3 meter calibration" }),
    el("p.sub.wrap", { text: "G3 receivers send raw meter values. Speak into each mic near the receiver, then take the highest values seen as full scale, or type the points." }),
    now,
    el("div.row.g3cal",
      el("label.field", el("span", { text: "RF full scale" }), rf),
      el("label.field", el("span", { text: "Audio full scale" }), af)),
    el("div.row",
      el("button.btn", { text: "Use highest seen", name: "g3_use_peaks", disabled: !havePeaks, title: havePeaks ? "" : "No G3 transmitter seen yet", onclick: () => send({ use_peaks: "1" }) }),
      el("button.btn", { text: "Save points", name: "g3_save", onclick: () => send({ rf_max: rf.value, af_max: af.value }) })),
  ];
}
