// App pairing: the approval dialog and the paired-apps list.
import { $, dlgBody, dlgFoot, el, getJson, modal, post, postError, show, toast } from "./util.js";
import { S } from "./state.js";
import { refresh } from "./channels.js";

let pairShown = null;  // the request the dialog shows
export function renderPairing(pending) {
  let d = $("#pairdlg");
  if (!pending) { if (d && d.open) d.close(); pairShown = null; return; }
  if (pairShown === pending.id && d && d.open) return;
  pairShown = pending.id;
  d = modal("pairdlg", pending.phone ? "A phone asks to pair" : "An app asks to pair");
  // The request lives 60 s on the server; the count starts when this screen first saw it.
  const until = Date.now() + 60000;
  const left = el("p.countdown", { "aria-live": "polite" });
  const tick = () => {
    const s = Math.max(0, Math.ceil((until - Date.now()) / 1000));
    left.textContent = s ? `The request expires in ${s} s.` : "The request has expired.";
    left.classList.toggle("late", s <= 10);
    if (s && d.open) setTimeout(tick, 500);
  };
  const scopes = (pending.scopes || []).filter((x) => SCOPE_WORDS[x]);
  dlgBody(d).append(el("div.pairbox",
    el("p", el("b", { text: pending.name }), ` from ${pending.from || pending.ip}`),
    el("p", { text: pending.phone ? "Check that the phone shows this code:" : "Check that the app shows this code:" }), el("div.code", { text: pending.code }),
    ...(pending.phone ? [el("p", { text: "Approved, it becomes a paired phone, as if it had scanned the QR code: it sees every card and may change the show (unless monitor-only is on)." })]
      : [el("p", { text: "It may read the status (names, levels, alerts)." }),
        scopes.length ? el("ul.scopes", scopes.map((x) => el("li", { text: SCOPE_WORDS[x] }))) : el("p.sub", { text: "It may change nothing." })]),
    left));
  const decide = (ok) => post("/pair/decide", { id: pending.id, ok: ok ? "1" : "0" }).then(() => { d.close(); toast(ok ? "Approved" : "Denied"); refresh(); }).catch((e) => toast(postError(e)));
  dlgFoot(d, el("button.btn.danger", { text: "Deny", name: "deny", onclick: () => decide(false) }), el("button.btn.primary", { text: "Approve", name: "approve", onclick: () => decide(true) }));
  show(d);
  tick();
}
const SCOPE_WORDS = { identify: "It may make a receiver flash its display (identify).", linecheck: "It may start and stop the line check.",
  labels: "It may rename cards." };

export function renderApps(apps) {
  const body = $("#appsbody");
  if (!body) return;
  const key = JSON.stringify(apps || null);
  if (body.dataset.k === key) return;
  body.dataset.k = key;
  if (!Array.isArray(apps)) { body.replaceChildren(el("p.sub", { text: "Paired apps are listed on the Tessarine computer." })); return; }
  body.replaceChildren(apps.length ? el("div.list", apps.map((a) => el("div.item", { "data-app": a.id },
    el("span", el("b", { text: a.name }), el("span.sub", { text: ` ${a.ip} · ${a.scopes && a.scopes.length ? a.scopes.map((x) => ({ identify: "identify", linecheck: "line check", labels: "rename cards" })[x] || x).join(", ") : "read only"}` })),
    el("button.btn.danger", { text: "Revoke", onclick: () => post("/pair/revoke", { id: a.id }).then(() => { toast("Revoked"); refresh(); }).catch((e) => toast(postError(e))) }))))
    : el("p.sub", { text: "No app is paired. Control surfaces pair from their own settings; you approve them here." }));
}

// A phone without a camera asks the host instead of scanning: both screens show the same
// four digits, the host approves, and the phone collects the token with its own nonce.
async function pairWithoutCamera(btn, note) {
  const rnd = (n) => crypto.getRandomValues(new Uint8Array(n));
  const code = String(1000 + (((rnd(2)[0] << 8) | rnd(1)[0]) % 9000));
  const nonce = Array.from(rnd(18), (b) => b.toString(16).padStart(2, "0")).join("");
  btn.disabled = true;
  let id;
  try { ({ id } = await post("/pair/request", { name: "Phone", code, nonce, scopes: "phone" })); } catch (e) { note.textContent = postError(e); btn.disabled = false; return; }
  note.replaceChildren("Approve this phone on the Tessarine computer. It shows the code ", el("b.paircode", { text: code }), ".");
  const until = Date.now() + 65000;
  const again = (text) => { note.textContent = text; btn.disabled = false; };
  while (Date.now() < until) {
    await new Promise((r) => setTimeout(r, 1500));
    let got;
    try { got = await getJson(`/pair/poll?id=${encodeURIComponent(id)}&nonce=${nonce}`); } catch { continue; }
    if (got.state === "approved" && got.token) {
      try { localStorage.setItem("tess.k", got.token); } catch { /* private mode: the link below still works */ }
      location.reload();
      return;
    }
    if (got.state === "denied") return again("The request was denied on the Tessarine computer.");
    if (got.state !== "pending") break;
  }
  again("The request expired. Ask again, or scan the QR code.");
}

{
  const btn = $("#pairnow"), note = $("#pairmsg");
  if (btn && note) btn.addEventListener("click", () => pairWithoutCamera(btn, note));
}
