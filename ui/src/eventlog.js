// The event log and its CSV.
import { api, clockText, dlgBody, dlgFoot, download, el, getJson, isNum, MISSING, modal, post, postError, show, toast } from "./util.js";
import { S } from "./state.js";

// "12 s", "2 min 5 s", "1 h 5 min".
function lasted(s) {
  s = Math.round(s);
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min${s % 60 ? ` ${s % 60} s` : ""}`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
}
// A clearing event says how long it lasted when the server knows its start.
export function eventText(e) {
  if (!isNum(e.dur)) return e.msg;
  if (e.msg === "Back online") return `Back online after ${lasted(e.dur)} offline`;
  if (e.msg.endsWith(" cleared")) return `${e.msg.slice(0, -8)} for ${lasted(e.dur)}, cleared`;
  return e.msg;
}

export async function openEventLog() {
  const d = modal("eventdlg", "Event log", { wide: true });
  const body = dlgBody(d);
  const filter = el("input", { placeholder: "Filter by name or event", name: "filter", style: { flex: 1, minHeight: "40px", background: "#0c1117", border: "1px solid var(--line)", borderRadius: "8px", padding: "8px" } });
  const list = el("div.list.events");
  body.append(el("div.row", filter), el("p"), list);
  const foot = dlgFoot(d, el("button.btn", { text: "Download CSV", name: "csv", onclick: () => download(api("/eventlog?csv=1&mins=240")) }));
  if (S.host && !MISSING.has("/export/events")) {
    foot.append(el("button.btn", { text: "Save CSV…", onclick: () => exportEventsCsv() }));
  }
  foot.append(el("button.btn", { text: "Close", onclick: () => d.close() }));
  show(d);
  let events = [];
  const draw = () => {
    const f = filter.value.trim().toLowerCase();
    const labels = S.st.labels || {};
    const rows = events.filter((e) => !f || `${labels[e.key] || ""} ${e.name} ${e.key} ${e.msg}`.toLowerCase().includes(f)).slice(0, 500);
    list.replaceChildren(...(rows.length ? rows.map((e) => el("div.item", { "data-kind": e.kind },
      el("span.t", { text: clockText(e.t) }), el("b", { text: labels[e.key] || e.name || e.key }), el(`span.${e.kind}`, { text: eventText(e) }))) : [el("p.sub", { text: "No events in the last 4 hours." })]));
  };
  filter.addEventListener("input", draw);
  try { events = (await getJson("/eventlog?mins=240")).events || []; draw(); } catch (e) { list.replaceChildren(el("p.sub", { text: postError(e) })); }
}

export function exportEventsCsv() {
  post("/export/events", { mins: 240 }).then((r) => {
    if (r && r.ok) toast(`Saved ${r.path}`); else if (!(r && r.cancelled)) toast((r && r.error) || "Not saved");
  }).catch((e) => toast(postError(e)));
}
