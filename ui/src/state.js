// The page's state: the last status (LAST), the kept static keys, the shared view.
import { post, toast, postError } from "./util.js";

export const STATIC_KEYS = ["labels", "colors", "groups", "consolech", "iemlinks", "photos", "backups", "patches",
  "location", "tv_occupied", "tv_available"];

// Every field the modules share; what one module alone needs stays in that module.
export const S = {
  last: null,        // LAST: the last status object, static keys merged in
  st: {},            // the static keys of the last full answer, plus frames, thresholds, lcMarks
  rev: null,         // static_rev of the last full answer
  view: { hidden: [], order: [], size: "m", sortMode: "custom", type: [], free: {} },
  screen: {},        // this screen's own view keys (SCREEN_KEYS), kept in this browser
  host: false,
  has: {},           // status keys seen: which server sides exist
  wantFull: false,   // the next poll asks for the static keys again
  lcShowDone: false, // the summary of a check this screen ran or saw running stays up
  viewSeq: 0, viewInFlight: 0, viewSettledAt: 0,
};

// What modules ask of the page's entry (main.js), which imports every module and so cannot be
// imported back. main.js provides each request at start; before that a request does nothing.
const REQUESTS = { poll: async () => {}, rerender: () => {}, openDrawer: () => {}, redrawDrawer: () => {}, ackAlarm: () => {} };
export function provide(name, fn) {
  if (!(name in REQUESTS)) throw new Error(`no page request "${name}"`);
  REQUESTS[name] = fn;
}
// A poll now; resolves once its answer is applied.
export function pollNow() { return REQUESTS.poll(); }
// Redraws the page from S (after a change to the view or the last status).
export function rerender() { REQUESTS.rerender(); }
export function openDrawer(tab) { REQUESTS.openDrawer(tab); }
export function redrawDrawer() { REQUESTS.redrawDrawer(); }
// Acknowledges one card's alarm on every screen ("" acknowledges all).
export function ackAlarm(key, alarm) { REQUESTS.ackAlarm(key, alarm); }

// Sort, size and the wall view belong to one screen (kept in this browser): a phone choosing
// Sort = Name must not reshuffle the wall. The shared view's own values are the default.
export const SCREEN_KEYS = ["sortMode", "size", "wall"];
const SCREEN_STORE = "tessarine.screen";
function loadScreen() {
  try { const v = JSON.parse(localStorage.getItem(SCREEN_STORE) || "{}"); return v && typeof v === "object" ? v : {}; } catch { return {}; }
}
S.screen = loadScreen();
export function withScreen(view) { return Object.assign({}, view, S.screen); }
export function setScreen(patch) {
  Object.assign(S.screen, patch);
  Object.assign(S.view, patch);
  try { localStorage.setItem(SCREEN_STORE, JSON.stringify(S.screen)); } catch { /* private mode: this page only */ }
  rerender();
}

// Changes the shared view; every screen follows it on its next poll. Patches are applied at
// once; the server's answer to the newest patch is what stays, and a /status asked before that
// answer carries an older view and is not taken for it. A screen's own keys stay here.
export async function patchView(patch) {
  const own = Object.fromEntries(Object.entries(patch).filter(([k]) => SCREEN_KEYS.includes(k)));
  patch = Object.fromEntries(Object.entries(patch).filter(([k]) => !SCREEN_KEYS.includes(k)));
  if (Object.keys(own).length) setScreen(own);
  if (!Object.keys(patch).length) return;
  Object.assign(S.view, patch);
  rerender();
  const seq = ++S.viewSeq;
  S.viewInFlight++;
  try {
    const r = await post("/view", {}, patch);
    if (seq === S.viewSeq && r && r.view) { S.view = withScreen(r.view); rerender(); }
  } catch (e) { toast(postError(e)); }
  finally {
    S.viewInFlight--;
    S.viewSettledAt = performance.now();
  }
}
