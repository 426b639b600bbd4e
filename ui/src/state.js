// The page's state: the last status (LAST), the kept static keys, the shared view.
import { post, toast, postError } from "./util.js";

export const STATIC_KEYS = ["labels", "colors", "groups", "consolech", "iemlinks", "photos", "backups", "patches",
  "location", "tv_occupied", "tv_available"];

export const S = {
  last: null,        // LAST: the last status object, static keys merged in
  st: {},            // the static keys of the last full answer, plus frames and thresholds
  rev: null,         // static_rev of the last full answer
  view: { hidden: [], order: [], size: "m", sortMode: "custom", type: [], free: {} },
  host: false,
  has: {},           // status keys seen: which server sides exist
  viewSeq: 0, viewInFlight: 0, viewSettledAt: 0,
  rerender: () => {},
};

// Changes the shared view; every screen follows it on its next poll. Patches are applied at
// once; the server's answer to the newest patch is what stays, and a /status asked before that
// answer carries an older view and is not taken for it.
export async function patchView(patch) {
  Object.assign(S.view, patch);
  S.rerender();
  const seq = ++S.viewSeq;
  S.viewInFlight++;
  try {
    const r = await post("/view", {}, patch);
    if (seq === S.viewSeq && r && r.view) { S.view = r.view; S.rerender(); }
  } catch (e) { toast(postError(e)); }
  finally {
    S.viewInFlight--;
    S.viewSettledAt = performance.now();
  }
}
