// The mixing-console pane: the remote-recall safety switch, the console picker (discovery
// of the four families) and the follower's settings and link state. Host screen only: the
// switch and the configuration are host routes.
import { el, $, post, toast, postError } from "./util.js";

const CON_FAMILIES = [["x32", "X32 / M32"], ["wing", "WING"], ["yamaha", "Yamaha"], ["ah", "Allen & Heath"]];
const CON_MODES = [["poll", "Ask the console (X32, M32, WING)"], ["listen", "Console sends scene events (OSC)"]];
let _conTimer = 0, _conPane = null, _conFound = null, _conBusy = false, _conStrips = {};

export function consoleStop() { clearInterval(_conTimer); _conTimer = 0; _conPane = null; }

export async function consolePane(pane) {
  consoleStop();
  _conPane = pane;
  pane.replaceChildren(el("div.consolepane", el("p.sub", { text: "Loading…" })));
  await conRefresh();
  _conTimer = setInterval(conRefresh, 2000);
}

async function conRefresh() {
  if (!_conPane || _conBusy) return;
  try {
    const c = await post("/console/config");
    _conStrips = await post("/console/strips");
    conDraw(c);
  } catch (e) {
    _conPane.replaceChildren(el("div.consolepane", el("p.sub.wrap", { text: postError(e) })));
    consoleStop();
  }
}

async function conConfigure(args) {
  try {
    conDraw(await post("/console/config", args));
  } catch (e) { toast(postError(e)); }
}

function conLinkText(c) {
  const last = c.last || {};
  if (!c.osc) return "Not following a console.";
  if (last.unresolved) return `No console named “${c.name}” answers.`;
  const age = typeof c.heard_age === "number" ? (c.heard_age < 10 ? "live" : `last heard ${Math.round(c.heard_age)} s ago`) : "not heard yet";
  return `${last.target || c.addr || "?"} · ${age}`;
}

function conResultText(last) {
  if (!last || last.result === null || last.result === undefined) return "";
  const scene = Number.isInteger(last.n) ? `scene ${last.n}` : "";
  const r = typeof last.result === "number" ? `recall failed (${last.result})` : last.result;
  return [Number.isInteger(last.idx) ? `console ${last.idx}` : "", scene, r].filter(Boolean).join(" → ");
}

// The desk's own "show control" setting decides what its scene keys step through; it is
// only read, never changed from here.
function conShowControlNote(last) {
  const mode = last && last.show_control;
  if (!mode || mode === "scenes") return "";
  return el("p.netwarn", { "data-test": "show-control",
    text: `The console steps through ${mode}, not scenes: set its Show Control to Scenes on the desk to follow scene changes.` });
}

// The card's console channel (Edit) names the strip; the desk gets its own colour back.
function conStripsText(st) {
  if (!st.on) return "Off: nothing is sent to the console.";
  if (!st.desk) return `Waiting: ${st.why || "no console"}.`;
  const n = Array.isArray(st.flashing) ? st.flashing : [];
  return n.length ? `Flashing on ${st.desk}: channel${n.length > 1 ? "s" : ""} ${n.join(", ")}.` : `Watching; strips on ${st.desk} show their own colours.`;
}

function conSelect(options, value, onchange) {
  return el("select.btn", { onchange: (e) => onchange(e.target.value) },
    options.map(([v, t]) => el("option", { value: v, text: t, selected: v === value })));
}

function conDraw(c) {
  if (!_conPane) return;
  const root = el("div.consolepane");
  const owner = !c.allow_remote ? "Manual: nothing outside changes scenes." :
    c.osc && c.store ? "The console creates and recalls scenes (lockstep)." : "The console and remote surfaces recall scenes.";
  root.append(
    el("h3", { text: "Scene control" }),
    el("label.row", el("input", { type: "checkbox", checked: !!c.allow_remote, "data-test": "allow",
      onchange: async (e) => {
        try { await post("/remote/allow", { on: e.target.checked ? "1" : "0" }); conRefresh(); } catch (err) { toast(postError(err)); }
      } }), el("span", { text: "Allow the console and remote surfaces to change the live scene" })),
    el("p.sub.wrap", { text: owner }),
    el("h3", { text: "Follow a console" }),
    el("div.row",
      el("label.row", el("input", { type: "checkbox", checked: !!c.osc, "data-test": "follow",
        onchange: (e) => conConfigure({ osc: e.target.checked ? "1" : "0" }) }), el("span", { text: "Follow scene changes" })),
      el("label.row", el("input", { type: "checkbox", checked: !!c.store, "data-test": "lockstep",
        onchange: (e) => conConfigure({ store: e.target.checked ? "1" : "0" }) }), el("span", { text: "Lockstep (the console creates scenes)" }))),
    el("div.row",
      conSelect(CON_FAMILIES.concat([["digico", "DiGiCo (OSC)"], ["s6l", "S6L (OSC)"]]), c.family, (v) => conConfigure({ family: v })),
      conSelect(CON_MODES, c.mode, (v) => conConfigure({ mode: v }))),
    el("div.row",
      el("label", { text: "Address " }, el("input.btn", { value: c.addr || "", size: 18, placeholder: "10.0.0.20:10023", "data-test": "addr",
        onchange: (e) => conConfigure({ addr: e.target.value }) })),
      el("label", { text: "Scene offset " }, el("input.btn", { type: "number", value: c.offset, min: -999, max: 999, style: { width: "6em" },
        onchange: (e) => conConfigure({ offset: e.target.value }) }))),
    el("p.consolelink", { "data-test": "link", text: conLinkText(c) }),
    conShowControlNote(c.last),
    el("p.sub.wrap", { "data-test": "result", text: conResultText(c.last) }),
    el("h3", { text: "Channel strips" }),
    el("label.row", el("input", { type: "checkbox", checked: !!_conStrips.on, "data-test": "strips",
      onchange: async (e) => {
        try { _conStrips = await post("/console/strips", { on: e.target.checked ? "1" : "0" }); conRefresh(); } catch (err) { toast(postError(err)); }
      } }), el("span", { text: "Flash the console channel strip of a wireless channel in alarm (X32, M32, WING)" })),
    el("p.sub.wrap", { "data-test": "strips-state", text: conStripsText(_conStrips) }),
    el("h3", { text: "Find consoles on the show network" }),
    el("div.row", CON_FAMILIES.map(([fam, label]) => el("button.btn", { text: label, "data-family": fam, onclick: () => conDiscover(fam) }))),
    conFoundList(c));
  if (Array.isArray(c.seen) && c.seen.length) {
    root.append(el("details", el("summary", { text: "Console traffic" }),
      el("ul.consoleseen", c.seen.slice().reverse().map((m) => el("li", { text: `${m.addr}${m.val === null ? "" : " " + m.val}` })))));
  }
  _conPane.replaceChildren(root);
}

function conFoundList(c) {
  if (_conFound === null) return el("p.sub.wrap", { text: "Pick a family to search (the search only asks consoles who they are)." });
  if (_conFound === "busy") return el("p.sub", { text: "Searching…" });
  if (!_conFound.list.length) return el("p.sub", { text: "No console of that family answered." });
  return el("ul.consolelist", _conFound.list.map((d) => el("li.row",
    el("b", { text: d.name || d.ip }), el("span.sub", { text: `${d.model}${d.fw ? " · " + d.fw : ""} · ${d.ip}` }),
    d.unsupported ? el("span.sub", { text: "cannot be followed yet" }) :
      el("button.btn", { text: c.osc && c.addr && c.addr.split(":")[0] === d.ip ? "Following" : "Follow",
        onclick: () => conConfigure({ osc: "1", family: _conFound.family, addr: _conFound.family === "wing" ? `${d.ip}:2223` : d.ip,
          name: _conFound.family === "x32" || _conFound.family === "wing" ? d.name : "" }) }))));
}

async function conDiscover(family) {
  _conFound = "busy";
  _conBusy = true;
  conRefreshFound();
  try {
    const r = await post("/console/discover", { family });
    _conFound = { family, list: Array.isArray(r.consoles) ? r.consoles : [] };
  } catch (e) {
    _conFound = null;
    toast(postError(e));
  } finally {
    _conBusy = false;
  }
  conRefresh();
}

function conRefreshFound() {
  const list = _conPane && _conPane.querySelector(".consolelist, .consolepane > p.sub:last-of-type");
  if (list) list.replaceWith(el("p.sub", { text: "Searching…" }));
}
