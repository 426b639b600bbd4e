// Shared helpers: the token, requests, element building, small formatters.

const params = new URLSearchParams(location.search);
// The pairing token comes in the phone link; it is kept per origin so a reload keeps it.
const tokenFromLink = params.get("k") || "";
if (tokenFromLink) {
  try { localStorage.setItem("tess.k", tokenFromLink); } catch { /* private mode */ }
}
export const TOKEN = tokenFromLink || (() => { try { return localStorage.getItem("tess.k") || ""; } catch { return ""; } })();
export const SHELL = params.get("shell") === "1";

// Every request carries k from our own address; no cookie or header does.
export function api(path) {
  if (!TOKEN) return path;
  const sep = path.includes("?") ? "&" : "?";
  return `${path}${sep}k=${encodeURIComponent(TOKEN)}`;
}

export function qs(obj) {
  const u = new URLSearchParams();
  for (const [k, v] of Object.entries(obj)) if (v !== undefined && v !== null) u.set(k, String(v));
  const s = u.toString();
  return s ? `?${s}` : "";
}

// Routes whose server side answered 404: their controls hide for the rest of the session.
export const MISSING = new Set();
const missingListeners = [];
export function onMissing(fn) { missingListeners.push(fn); }
function markMissing(path) {
  if (MISSING.has(path)) return;
  MISSING.add(path);
  for (const fn of missingListeners) fn(path);
}

export async function getJson(path) {
  const r = await fetch(api(path), { cache: "no-store" });
  if (r.status === 404) { markMissing(path.split("?")[0]); throw new HttpError(404); }
  if (!r.ok) throw new HttpError(r.status);
  return r.json();
}

export class HttpError extends Error {
  constructor(code, body) { super(`HTTP ${code}`); this.code = code; this.body = body; }
}

// POST with the arguments in the query; body only for the few routes that read one.
export async function post(path, args = {}, body, ctype = "application/json") {
  const init = { method: "POST", cache: "no-store" };
  if (body !== undefined) {
    init.body = typeof body === "string" || body instanceof Blob || body instanceof ArrayBuffer ? body : JSON.stringify(body);
    init.headers = { "Content-Type": ctype };
  }
  const r = await fetch(api(path + qs(args)), init);
  let data = null;
  const text = await r.text();
  try { data = text ? JSON.parse(text) : null; } catch { data = text; }
  if (r.status === 404) { markMissing(path); throw new HttpError(404, data); }
  if (!r.ok) throw new HttpError(r.status, data);
  return data;
}

export function postError(e) {
  // The console's scene owner refuses some scene changes; say who is in charge, not just "no".
  if (e && e.body && e.body.owner === "console") return `The mixing console is in charge of scenes: ${e.body.error || "not allowed here"}`;
  if (e && e.code === 404) return "Not available in this build";
  if (e && e.body && e.body.error) return e.body.error;
  if (e && e.code === 403) return "Not allowed from this screen";
  return (e && e.message) || "Request failed";
}

// el("div.card.big", {title: "x", onclick}, child, "text", …)
export function el(sel, attrs, ...kids) {
  const m = /^([a-z0-9]+)?((?:\.[\w-]+)*)(?:#([\w-]+))?$/i.exec(sel) || [];
  const node = document.createElement(m[1] || "div");
  if (m[2]) node.className = m[2].slice(1).replace(/\./g, " ");
  if (m[3]) node.id = m[3];
  if (attrs && (typeof attrs !== "object" || attrs instanceof Node || Array.isArray(attrs))) { kids.unshift(attrs); attrs = null; }
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
      else if (k === "text") node.textContent = v;
      else if (k === "style" && typeof v === "object") Object.assign(node.style, v);
      else if (k in node && typeof v !== "string") node[k] = v;
      else node.setAttribute(k, v === true ? "" : v);
    }
  }
  for (const kid of kids.flat(Infinity)) {
    if (kid === null || kid === undefined || kid === false) continue;
    node.append(kid instanceof Node ? kid : document.createTextNode(String(kid)));
  }
  return node;
}

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];

let toastTimer = 0;
export function toast(text) {
  let t = $("#toast");
  if (!t) { t = el("div.toast#toast", { role: "status" }); document.body.append(t); }
  t.textContent = text;
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, 3200);
}

export function isNum(v) { return typeof v === "number" && Number.isFinite(v); }

export function safeKey(key) { return String(key).replace(/[^\p{L}\p{N}]/gu, "_"); }

export function ago(seconds) {
  if (!isNum(seconds) || seconds < 0) return "";
  if (seconds < 60) return `${Math.round(seconds)}s ago`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  return `${Math.floor(seconds / 3600)}h ${Math.floor((seconds % 3600) / 60)}m ago`;
}

export function runtimeText(mins) {
  if (!isNum(mins) || mins < 0 || mins > 65532) return "";
  return `${Math.floor(mins / 60)}h ${String(Math.floor(mins % 60)).padStart(2, "0")}m`;
}

export function clockText(t) {
  const d = new Date(t * 1000);
  return d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

export function download(url) {
  const a = el("a", { href: url, download: "" });
  document.body.append(a);
  a.click();
  a.remove();
}

// A modal dialog with a title, a body and buttons; returns the <dialog>.
export function modal(id, title, { wide = false } = {}) {
  let d = document.getElementById(id);
  if (!d) {
    d = el(`dialog#${id}`, { class: wide ? "wide" : "" });
    document.body.append(d);
    d.addEventListener("click", (e) => { if (e.target === d) d.close(); });
  }
  d.replaceChildren(
    el("div.dlg-head", el("h2", { text: title }), el("button.x", { "aria-label": "Close", onclick: () => d.close(), text: "×" })),
    el("div.dlg-body"),
  );
  return d;
}
// A labelled form control.
export function field(label, input) { return el("label.field", el("span", { text: label }), input); }
export function dlgBody(d) { return d.querySelector(".dlg-body"); }
export function dlgFoot(d, ...buttons) {
  const f = el("div.dlg-foot", ...buttons);
  d.append(f);
  return f;
}
export function show(d) { if (!d.open) d.showModal(); return d; }

// A question with buttons in our own dialog (the desktop window's web view may not show
// confirm()). Resolves to the chosen button's value, or null when closed.
export function ask(title, text, buttons, id = "askdlg") {
  const d = modal(id, title);
  dlgBody(d).append(...[].concat(text).map((t) => (t instanceof Node ? t : el("p", { text: t }))));
  return new Promise((resolve) => {
    let value = null;
    // The first button (the harmless one) has the focus, so Enter never deletes by accident.
    dlgFoot(d, buttons.map(([label, v, cls], i) => el(`button.btn${cls ? `.${cls}` : ""}`, { text: label, name: `ask_${v}`, autofocus: i === 0,
      onclick: () => { value = v; d.close(); } })));
    d.addEventListener("close", () => resolve(value), { once: true });
    show(d);
  });
}
