// The served documents, the keyboard list and About.
import { $, api, dlgBody, el, modal, show } from "./util.js";
import { S } from "./state.js";

// Small Markdown subset, built as DOM nodes (never as HTML text).
export function renderMarkdown(text) {
  const root = el("div.doc");
  const inline = (s) => {
    const out = [];
    const re = /(\*\*[^*]+\*\*|`[^`]+`|\*[^*]+\*|\[[^\]]+\]\([^)]+\))/g;
    let last = 0, m;
    while ((m = re.exec(s))) {
      if (m.index > last) out.push(s.slice(last, m.index));
      const t = m[0];
      if (t.startsWith("**")) out.push(el("b", { text: t.slice(2, -2) }));
      else if (t.startsWith("`")) out.push(el("code", { text: t.slice(1, -1) }));
      else if (t.startsWith("[")) { const mm = /^\[([^\]]+)\]\(([^)]+)\)$/.exec(t); out.push(/^(\/|#)/.test(mm[2]) ? el("a", { href: mm[2], text: mm[1] }) : el("span", { text: mm[1] })); }
      else out.push(el("i", { text: t.slice(1, -1) }));
      last = m.index + t.length;
    }
    if (last < s.length) out.push(s.slice(last));
    return out;
  };
  const lines = text.replace(/\r/g, "").split("\n");
  let list = null, para = [], code = null;
  const flush = () => { if (para.length) { root.append(el("p", inline(para.join(" ")))); para = []; } };
  for (const line of lines) {
    if (code) { if (/^```/.test(line)) { root.append(el("pre", el("code", { text: code.join("\n") }))); code = null; } else code.push(line); continue; }
    if (/^```/.test(line)) { flush(); list = null; code = []; continue; }
    const h = /^(#{1,4})\s+(.*)$/.exec(line);
    const li = /^\s*(?:[-*]|\d+\.)\s+(.*)$/.exec(line);
    if (h) { flush(); list = null; root.append(el(`h${Math.min(4, h[1].length + 1)}`, inline(h[2]))); }
    else if (li) { flush(); if (!list) { list = el("ul"); root.append(list); } list.append(el("li", inline(li[1]))); }
    else if (!line.trim()) { flush(); list = null; }
    else { if (list) list = null; para.push(line.trim()); }
  }
  flush();
  return root;
}

const DOC_TITLES = { guide: "User Guide", privacy: "Privacy Policy", eula: "License (EULA)" };
export async function openDoc(name) {
  const d = modal("docdlg", DOC_TITLES[name] || "Document", { wide: true });
  show(d);
  try {
    const r = await fetch(api(`/doc?name=${encodeURIComponent(name)}`));
    if (!r.ok) throw new Error(r.status === 404 ? "This document is not available." : `HTTP ${r.status}`);
    dlgBody(d).append(renderMarkdown(await r.text()));
  } catch (e) { dlgBody(d).append(el("p.sub", { text: e.message })); }
}

export const KEYS = [["S", "Next sort mode"], ["Z", "Next card size"], ["D", "Demo mode on/off (host)"], ["?", "This list"],
  ["E", "Event log"], ["H", "Hidden cards"], ["R", "RF coordination and spectrum"], ["Esc", "Close a dialog"], ["Ctrl+N", "New show"], ["Ctrl+O", "Open a show"],
  ["Ctrl+S", "Save the show"], ["Ctrl+Shift+S", "Save the show as…"], ["Ctrl+P", "Print the channel sheet"]];
export function openKeys() {
  const d = modal("keysdlg", "Keyboard shortcuts");
  dlgBody(d).append(el("table.keys", KEYS.map(([k, t]) => el("tr", el("td", k.split("+").map((p, i) => [i ? "+" : "", el("kbd", { text: p })])), el("td", { text: t })))));
  show(d);
}

export function openAbout() {
  const body = $("#aboutbody");
  const L = S.last || {};
  body.replaceChildren(
    el("p", el("b", { text: "Tessarine" }), ` ${L.version || ""}${L.codename ? ` “${L.codename}”` : ""}`),
    el("p", { text: "Monitoring for the wireless microphones and in-ear monitors of a live show." }),
    el("p.sub", { text: `Host: ${L.host_label || location.host}` }),
    el("div.row", ["guide", "privacy", "eula"].map((n) => el("button.btn", { text: DOC_TITLES[n], onclick: () => { $("#aboutdlg").close(); openDoc(n); } }))));
  show($("#aboutdlg"));
}
