// The Help menu: shortcuts, the user guide, the diagnostics summary and the problem report.
// Nothing leaves this computer until the operator presses Send; the server scrubs every text.
import { el, $, getJson, post, toast, postError, show, MISSING } from "./util.js";
import { S } from "./state.js";
import { openKeys, openDoc, openAbout } from "./documents.js";

const REPORT_WORDS = {
  sent: "Report sent. Thank you.",
  busy: "The report service is busy. Try again in a few minutes.",
  unavailable: "The report service is down for maintenance. Try again later.",
  "too big": "The report is too large. Leave out the diagnostics or shorten the text.",
  rejected: "The report service did not accept this report.",
  failed: "The report could not be sent.",
  offline: "No connection to the report service. Is this computer on the internet?",
};

function reportsAvailable() { return S.host && !MISSING.has("/report/send") && !MISSING.has("/diag/report"); }

async function diagText() { return (await getJson("/diag/report")).text || ""; }

async function copyDiagnostics() {
  try {
    const text = await diagText();
    try { await navigator.clipboard.writeText(text); toast("Diagnostics copied"); }
    catch { openReport(text); }
  } catch (e) { toast(postError(e)); }
}

export function openReport(preview) {
  const body = $("#probbody");
  if (!reportsAvailable()) {
    body.replaceChildren(el("p", { text: S.host ? "Problem reports are not available in this build. Note what happened and the time, and save the show file." : "Problem reports are sent from the Tessarine computer." }));
    show($("#probdlg"));
    return;
  }
  const kind = el("select", { name: "kind" }, [["problem", "Something went wrong"], ["idea", "An idea"], ["works", "Something works well"]]
    .map(([v, t]) => el("option", { value: v, text: t })));
  const text = el("textarea", { rows: 6, name: "text", maxlength: 20000, placeholder: "What happened, and what did you expect?" });
  const gear = el("input", { name: "gear", maxlength: 200, placeholder: "Gear (optional), e.g. 2 × 4-channel receivers" });
  const contact = el("input", { type: "email", name: "contact", maxlength: 254, placeholder: "E-mail for a reply (optional)" });
  const attach = el("input", { type: "checkbox", name: "diag", checked: true });
  const pre = el("pre.diagtext", { hidden: true });
  const result = el("p.reportresult", { role: "status" });
  const peek = el("button.btn", { text: "Show diagnostics", name: "peek", onclick: async () => {
    if (!pre.hidden) { pre.hidden = true; peek.textContent = "Show diagnostics"; return; }
    try { pre.textContent = await diagText(); pre.hidden = false; peek.textContent = "Hide diagnostics"; } catch (e) { toast(postError(e)); }
  } });
  if (preview) { pre.textContent = preview; pre.hidden = false; }
  const send = el("button.btn.primary", { text: "Send", name: "send", onclick: async () => {
    if (!text.value.trim()) { result.textContent = "Write a few words first."; text.focus(); return; }
    send.disabled = true;
    result.textContent = "Sending…";
    try {
      const r = await post("/report/send", {}, { kind: kind.value, text: text.value, gear: gear.value, contact: contact.value, diag: attach.checked });
      result.textContent = REPORT_WORDS[r && r.reason] || REPORT_WORDS.failed;
      result.classList.toggle("ok", !!(r && r.ok));
      if (r && r.ok) text.value = "";
    } catch (e) {
      result.textContent = e && e.body && e.body.reason === "empty" ? "Write a few words first." : postError(e);
    } finally { send.disabled = false; }
  } });
  body.replaceChildren(
    el("p.sub", { text: "Nothing is sent until you press Send. Pairing keys, tokens and passwords are removed first; channel names and photos are never included." }),
    el("label.field", el("span", { text: "Kind" }), kind), text, gear, contact,
    el("label.row", attach, "Attach diagnostics (versions, gear models, recent log lines)"), peek, pre, result,
    el("div.dlg-foot", send));
  show($("#probdlg"));
}

const HELP_ITEMS = [
  ["keys", "Keyboard shortcuts", () => openKeys(), () => true],
  ["guide", "User guide", () => openDoc("guide"), () => true],
  ["diag", "Copy diagnostics", () => copyDiagnostics(), reportsAvailable],
  ["report", "Report a problem or an idea…", () => openReport(), reportsAvailable],
  ["about", "About Tessarine", () => openAbout(), () => true],
];

export function initHelp() {
  const btn = $("#helpbtn");
  if (!btn) return;
  const menu = el("div.menu#helpmenu", { role: "menu", hidden: true });
  document.body.append(menu);
  const close = () => { menu.hidden = true; btn.setAttribute("aria-expanded", "false"); };
  btn.addEventListener("click", (e) => {
    e.stopPropagation();
    if (!menu.hidden) { close(); return; }
    menu.replaceChildren(...HELP_ITEMS.filter(([, , , on]) => on()).map(([op, label, fn]) =>
      el("button", { role: "menuitem", "data-op": op, text: label, onclick: () => { close(); fn(); } })));
    menu.hidden = false;
    btn.setAttribute("aria-expanded", "true");
    const r = btn.getBoundingClientRect();
    menu.style.top = `${Math.round(r.bottom + 4)}px`;
    menu.style.left = `${Math.round(Math.max(8, Math.min(r.left, window.innerWidth - menu.offsetWidth - 8)))}px`;
    menu.querySelector("button").focus();
  });
  document.addEventListener("click", (e) => { if (!menu.hidden && !menu.contains(e.target)) close(); });
  menu.addEventListener("keydown", (e) => { if (e.key === "Escape") { close(); btn.focus(); } });
}
