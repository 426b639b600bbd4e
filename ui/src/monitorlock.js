// The monitor-only lock: the host switches it (optionally with a PIN asked to switch it back);
// while it is on, other screens look, identify and listen, and their changing controls hide.
import { el, $, post, toast, postError } from "./util.js";
import { S, pollNow, redrawDrawer } from "./state.js";
import { addSettingsSection } from "./settings.js";

const lockStrip = el("div.strip.lockstrip#lockstrip", { hidden: true },
  el("b", { text: "Monitor-only" }), el("span", { text: "Changes are locked on the Tessarine computer: this screen can look, identify and listen." }));
$("#lcstrip").before(lockStrip);

// Called with every status: the body class hides the controls that would only be refused.
export function drawMonitorLock(L) {
  const lock = (L && L.monitor_lock) || {};
  const on = lock.on === true;
  const locked = on && !S.host;
  if (document.body.classList.contains("locked") !== locked) document.body.classList.toggle("locked", locked);
  if (lockStrip.hidden === locked) lockStrip.hidden = !locked;
  let pill = $("#lockpill");
  if (!pill) { pill = el("span.pill.warn#lockpill", { text: "MONITOR-ONLY", hidden: true }); $("#conn").after(pill); }
  if (pill.hidden === on) pill.hidden = !on;
  pill.title = on ? (S.host ? "Phones and integrations can look, identify and listen only (Settings \u2192 Monitor-only lock)" : "Changes are locked on the Tessarine computer") : "";
}

// The host's settings section; other screens see the state only.
function lockSettings(pane) {
  const L = S.last || {};
  if (!("monitor_lock" in L)) return;
  const lock = L.monitor_lock || {};
  pane.append(el("h3", { text: "Monitor-only lock" }));
  if (!S.host) {
    pane.append(el("p.sub.wrap", { text: lock.on ? "On: changes are locked on the Tessarine computer." : "Off: paired phones may change names, layout and the line check." }));
    return;
  }
  const pin = el("input", { type: "password", inputmode: "numeric", pattern: "[0-9]*", maxlength: 8, autocomplete: "off", name: "lockpin",
    placeholder: lock.on ? (lock.pin ? "PIN to unlock" : "no PIN set") : "PIN, 4\u20138 digits (optional)" });
  const go = async (on) => {
    const value = pin.value.trim();
    if (value && !/^\d{4,8}$/.test(value)) { toast("The PIN must be 4 to 8 digits"); return; }
    try {
      await post("/monitor/lock", { on: on ? "1" : "0", pin: value });
      toast(on ? "Phones and integrations are now monitor-only" : "Monitor-only lock is off");
      pin.value = "";
      await pollNow();
      redrawDrawer();
    } catch (e) { toast(postError(e)); }
  };
  pane.append(el("p.sub.wrap", { text: lock.on ? `On${lock.pin ? ", with a PIN" : ""}: phones and integrations can look, identify and listen, nothing else.`
    : "Phones and integrations can look, identify and listen, but not rename, swap, hide, reorder, change the layout, run the line check or change settings." }),
  el("div.row", lock.on && !lock.pin ? null : pin,
    lock.on ? el("button.btn", { text: "Unlock", name: "unlock", onclick: () => go(false) })
      : el("button.btn.primary", { text: "Lock to monitor-only", name: "lock", onclick: () => go(true) })));
}
addSettingsSection(lockSettings);
