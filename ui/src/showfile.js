// Show files: new, open, save, save as, and the start-up reload prompt.
import { ask, dlgBody, dlgFoot, el, getJson, MISSING, modal, post, postError, show, toast } from "./util.js";
import { S, rerender } from "./state.js";
import { refresh } from "./channels.js";

let startupAsked = false;
export async function startupPrompt() {
  if (!S.host || startupAsked) return;
  startupAsked = true;
  let p;
  try { p = await getJson("/startup?consume=1"); } catch { return; }
  if (!p || !p.pending) return;
  // Unsaved changes at start mean the last run ended without a save (a crash, a power cut, or
  // a close that skipped the question): the autosave is offered back.
  const crashed = !!(p.dirty && p.when);
  const d = modal("startupdlg", crashed ? "Recover the last show?" : "Reload last show?");
  const count = (n, one) => `${n} ${one}${n === 1 ? "" : "s"}`;
  const facts = [count(p.labels, "label"), count(p.scenes, "scene"), p.dirty ? "unsaved changes" : "", p.when ? `autosaved ${p.when}` : ""].filter(Boolean).join(" · ");
  const never = el("input", { type: "checkbox", name: "never" });
  const body = dlgBody(d);
  body.append(el("p", el("b", { text: p.name })), el("p.sub", { text: facts }));
  if (crashed) {
    body.append(el("div.prompt", el("b", { text: "Tessarine stopped with unsaved changes." }),
      el("p", { text: `The cards still hold them. A safety copy, Autosave.tsq in the shows folder, was written at ${p.when}; open it to go back to that moment, or keep the cards and save the show from the File menu.` })));
  } else {
    body.append(el("p", { text: "The cards keep last show's names, colours, photos and scenes. Start a new show to clear them." }));
  }
  body.append(el("label.row", never, "Don't ask again"));
  const done = async () => { if (never.checked) await setStartupPrompt(false); d.close(); };
  const foot = dlgFoot(d);
  if (!MISSING.has("/show/new")) foot.append(el("button.btn", { text: "Start a new show", name: "newshow", onclick: async () => { await done(); fileNew(true); } }));
  if (p.when && !MISSING.has("/show/open")) foot.append(el("button.btn", { text: "Open the autosave", name: "openautosave", onclick: async () => { await done(); fileOp("/show/open", { autosave: "1" }); } }));
  foot.append(el("button.btn.primary", { text: "Keep last show", name: "keep", autofocus: true, onclick: done }));
  show(d);
}

export async function setStartupPrompt(on) {
  try {
    const r = await post("/startup/prompt", { on: on ? "1" : "0" });
    if (S.last) S.last.startup_prompt = !!(r && r.enabled);
    rerender();
  } catch (e) { toast(postError(e)); }
}

// ---------------------------------------------------------------- show files

// The open show's file name, as every screen shows it ("Untitled" before the first save).
export function showName(L) {
  const f = L && L.current_file;
  return f ? String(f).split(/[\\/]/).pop() : "Untitled";
}

const FILE_ROUTES = { open: "/show/open", save: "/show/save", saveas: "/show/saveas" };
let fileBusy = false;

// Unsaved changes are offered for saving first, as a document application does. Resolves
// false when the user cancelled (or the save did not happen).
async function saveChangesFirst(what) {
  const L = S.last || {};
  if (!L.dirty) return true;
  const v = await ask("Save changes?", `“${showName(L)}” has unsaved changes. Save them before ${what}?`,
    [["Cancel", "cancel"], ["Don't save", "discard", "danger"], ["Save", "save", "primary"]], "savefirstdlg");
  if (v === "discard") return true;
  if (v !== "save") return false;
  const r = await fileRequest("/show/save");
  return !!(r && r.ok);
}

// One show-file request; the native file dialog runs while it waits.
async function fileRequest(path, args = {}) {
  const dialog = path !== "/show/new" && !args.autosave && !(path === "/show/save" && S.last && S.last.current_file);
  if (dialog) toast("Choose the file in the dialog on the Tessarine computer…");
  try {
    const r = await post(path, args);
    if (r && r.cancelled) { toast("Cancelled"); return r; }
    if (!r || !r.ok) fileFailed(path, r ? [r.error, r.why].filter(Boolean).join(": ") : "");
    return r;
  } catch (e) {
    fileFailed(path, postError(e));
    return null;
  } finally {
    S.wantFull = true;
    refresh();
  }
}

function fileFailed(path, why) {
  const verb = path === "/show/open" ? "open the show" : path === "/show/new" ? "start a new show" : "save the show";
  const d = modal("filefaildlg", `Could not ${verb}`);
  dlgBody(d).append(el("p.err", { text: why || "Unknown failure" }),
    el("p.sub.wrap", { text: path === "/show/open" ? "The show on the cards is unchanged." : "Nothing was written; the show on the cards is unchanged." }));
  dlgFoot(d, el("button.btn.primary", { text: "OK", onclick: () => d.close() }));
  show(d);
}

export async function fileNew(skipAsk) {
  if (fileBusy) return;
  fileBusy = true;
  try {
    if (!skipAsk) {
      if (!(await saveChangesFirst("starting a new show"))) return;
      const v = await ask("Start a new show?", ["Names, tapes, groups, console channels, in-ear links, photos, scenes, chat and backup frequencies are cleared.",
        "The show as it is now stays in Autosave.tsq. Alert levels, the venue and the receivers stay."],
      [["Cancel", "no"], ["Start new show", "yes", "danger"]], "newshowdlg");
      if (v !== "yes") return;
    }
    const r = await fileRequest("/show/new");
    if (r && r.ok) toast("New show");
  } finally { fileBusy = false; }
}

// path: "/show/open", "/show/save" or "/show/saveas" (the names "open", "save", "saveas" too).
// args.autosave: open the safety copy without a dialog; it comes back unsaved, with no file.
export async function fileOp(path, args = {}) {
  const route = FILE_ROUTES[path] || path;
  if (!Object.values(FILE_ROUTES).includes(route) || fileBusy) return;
  fileBusy = true;
  try {
    if (route === "/show/open" && !(await saveChangesFirst("opening another show"))) return;
    const r = await fileRequest(route, args);
    if (r && r.ok) {
      const name = String(r.path || "").split(/[\\/]/).pop();
      const notes = [].concat(r.note || r.notes || r.warning || r.warnings || []).filter((x) => typeof x === "string" && x);
      toast(`${route === "/show/open" ? "Opened" : "Saved"} ${name}${notes.length ? ` · ${notes.join(" · ")}` : ""}`);
    }
  } finally { fileBusy = false; }
}
