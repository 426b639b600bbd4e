// The printable channel sheet.
import { $, el } from "./util.js";
import { S } from "./state.js";
import { channelList, sortCards } from "./cards.js";
import { labelOf } from "./channels.js";
import { showName } from "./showfile.js";

// The printable channel sheet, 48 to a page, so one A4 or Letter page holds 48 channels. A
// sheet is for the paper list at the rack: in frequency order (channels without one last, by
// rack) or by rack and channel, never in the live sort, which moves.
export const SHEET_ROWS = 48;
const SHEET_ORDER = { freq: "by frequency", rack: "by rack and channel" };
function mhzOf(c) {
  const m = /^\s*(\d+(?:\.\d+)?)/.exec(String(c.ch.frequency || ""));
  return m && c.kind !== "charger" ? Number(m[1]) : Infinity;
}
export function buildSheet(order = "freq") {
  let sheet = $("#sheet");
  if (!sheet) { sheet = el("div.sheet#sheet"); document.body.append(sheet); }
  const st = S.st;
  const L = S.last || {};
  if (!SHEET_ORDER[order]) order = "freq";
  const byRack = sortCards(channelList(L.devices || {}), "device", S.view, labelOf);
  const all = order === "rack" ? byRack : byRack.map((c, i) => [mhzOf(c), i, c]).sort((a, b) => a[0] - b[0] || a[1] - b[1]).map((x) => x[2]);
  const when = new Date().toLocaleString();
  const pages = [];
  for (let i = 0; i === 0 || i < all.length; i += SHEET_ROWS) pages.push(all.slice(i, i + SHEET_ROWS));
  const title = `${showName(L)} · ${L.host_label || "Tessarine"}`;
  sheet.replaceChildren(...pages.map((rows, p) => el("section.page",
    el("div.sheethead", el("b", { text: title }), el("span", { text: `${SHEET_ORDER[order]} · ${when} · page ${p + 1} of ${pages.length}` })),
    el("table",
      el("thead", el("tr", ["Card", "Name", "Frequency", "Group", "Tape", "Console ch"].map((h) => el("th", { text: h })))),
      el("tbody", rows.map((c) => {
        const tape = (st.colors || {})[c.key] || "";
        return el("tr",
          el("td", { text: `${c.dev.model || c.kind} ${c.ip} · ${c.chn}` }),
          el("td.nm", { text: labelOf(c) }),
          el("td.mono", { text: c.ch.frequency && !/^-/.test(c.ch.frequency) ? c.ch.frequency : "" }),
          el("td", { text: (st.groups || {})[c.key] || "" }),
          el("td", tape ? [el("span.sw", { style: { background: tape } }), ` ${tape}`] : ""),
          el("td", { text: String((st.consolech || {})[c.key] || "") }));
      }))))));
  return sheet;
}
export function printSheet(order = "freq") {
  buildSheet(order);
  window.print();
}
