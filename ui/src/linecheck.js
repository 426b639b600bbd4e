// The line check: starting and stopping it, the strip above the cards, the cards' marks.
import { ask, dlgBody, dlgFoot, el, field, isNum, modal, post, postError, show, toast } from "./util.js";
import { S, rerender } from "./state.js";
import { labelOf, refresh } from "./channels.js";

export async function openLineCheck() {
  const lc = (S.last && S.last.linecheck) || {};
  if (lc.active) {
    // One stray tap must not end the check: stopping is asked first.
    const left = (lc.pending || []).length;
    const v = await ask("Stop the line check?", [left ? `${left} mic${left === 1 ? " has" : "s have"} not been heard yet.` : "Every online mic has been heard.",
      "The summary stays on screen after the stop."], [["Keep checking", "no"], ["Stop the check", "yes", "danger"]], "lcstopdlg");
    if (v !== "yes") return;
    try { await post("/linecheck/stop"); toast("Line check stopped"); S.lcShowDone = true; refresh(); } catch (e) { toast(postError(e)); }
    return;
  }
  const d = modal("lcdlg", "Line check");
  const level = el("input", { type: "number", min: 1, max: 100, value: lc.min_audio || 20, name: "min_audio" });
  dlgBody(d).append(el("p", { text: "Each mic passes the first time it is heard with healthy RF and audio at or above this level. The check ends by itself when every online mic has passed." }),
    field("Audio level to pass (1–100)", level));
  dlgFoot(d, el("button.btn", { text: "Cancel", onclick: () => d.close() }), el("button.btn.primary", { text: "Start line check", name: "start", onclick: async () => {
    try { await post("/linecheck/start", { min_audio: level.value }); d.close(); refresh(); } catch (e) { toast(postError(e)); if (e.code === 404) d.close(); }
  } }));
  show(d);
}

// The summary of an ended check stays until dismissed (remembered per check on this screen).
function lcSummaryShown(lc) {
  if (!lc || lc.active || !lc.ended || !isNum(lc.ended.ts)) return false;
  let gone = "";
  try { gone = localStorage.getItem("tess.lcdismissed") || ""; } catch { /* private mode */ }
  return gone !== String(lc.ended.ts) && (S.lcShowDone || Date.now() / 1000 - lc.ended.ts < 12 * 3600);
}
// Mics not heard: while a check runs the server's pending list; after it the online mics that
// did not pass.
function lcNotHeard(lc, all) {
  if (lc.active) return lc.pending || [];
  const passed = new Set(lc.passed || []);
  return all.filter((c) => c.kind === "mic" && c.ch.online && !passed.has(c.key)).map((c) => c.key);
}
// The marks the cards show for the status's check (read by the cards), or null for none.
export function lineCheckMarks(lc) {
  if (!lc || !(lc.active || lcSummaryShown(lc))) return null;
  return { active: !!lc.active, passed: new Set(lc.passed || []), pending: new Set(lc.active ? lc.pending || [] : []) };
}

export function renderLineCheck(strip, lc, all) {
  if (!lc || !(lc.active || lcSummaryShown(lc))) { strip.hidden = true; return; }
  strip.hidden = false;
  const byKey = new Map(all.map((c) => [c.key, c]));
  const name = (k) => { const c = byKey.get(k); return c ? labelOf(c) : k; };
  const notHeard = lcNotHeard(lc, all);
  const passed = lc.passed || [];
  const warned = passed.filter((k) => { const c = byKey.get(k); return c && c.ch.online && (c.ch.flags || []).length; });
  const key = JSON.stringify([lc.active, notHeard, passed, warned, lc.ended]);
  if (strip.dataset.k === key) return;
  strip.dataset.k = key;
  const head = lc.active ? `Line check · ${passed.length} heard · ${notHeard.length} to go (level ${lc.min_audio})`
    : `Line check ${lc.ended && lc.ended.how === "auto" ? "complete: every mic heard" : "stopped"} · ${passed.length} heard · ${notHeard.length} not heard`;
  strip.classList.toggle("done", !lc.active);
  strip.replaceChildren(el("b", { text: head }),
    el("div.chips", notHeard.map((k) => el(lc.active ? "span.chip.pend" : "span.chip.fail", { text: `${lc.active ? "\u25cb" : "\u2717"} ${name(k)}` })),
      passed.map((k) => (warned.includes(k) ? el("span.chip.warnpass", { text: `\u2713 ${name(k)} \u26a0`, title: "Heard, but the card shows an alert" })
        : el("span.chip.pass", { text: `\u2713 ${name(k)}` })))),
    el("span.grow"),
    lc.active ? el("button.btn.lockable", { text: "Stop", name: "lcstop", onclick: () => openLineCheck() })
      : el("button.btn", { text: "Dismiss", name: "lcdismiss", onclick: () => {
        S.lcShowDone = false; strip.hidden = true;
        try { localStorage.setItem("tess.lcdismissed", String(lc.ended.ts)); } catch { /* private mode */ }
        rerender();
      } }));
}
