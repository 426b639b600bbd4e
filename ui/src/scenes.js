// The scene list: capture, recall, re-capture, rename, delete, renumber (drag or arrows) and
// archive. The dashboard's drawer and the scenes page both draw it.
import { el, $, $$, getJson, post, toast, postError, ask, clockText } from "./util.js";

// Scenes in number order; scenes without a number go last, in index order.
export function sceneRows(index) {
  return Object.entries(index || {}).map(([name, e], i) => ({
    name, i,
    n: Number.isInteger(e && e.n) ? e.n : null,
    ts: e && typeof e.ts === "number" ? e.ts : null,
    hidden: e && Number.isInteger(e.hidden) ? e.hidden : 0,
  })).sort((a, b) => (a.n === null ? Infinity : a.n) - (b.n === null ? Infinity : b.n) || a.i - b.i);
}

export function sceneTitle(cur) {
  if (!cur || !cur.name) return "";
  return Number.isInteger(cur.n) ? `${cur.n} · ${cur.name}` : cur.name;
}

// Same cleaning as the server, so that the list can tell "new" from "capture again".
export function cleanSceneName(s) { return String(s || "").replace(/[^\p{L}\p{N}_ \-]/gu, "").trim().slice(0, 60); }

function sceneWhen(ts) {
  if (ts === null) return "";
  const d = new Date(ts * 1000);
  const today = new Date().toDateString() === d.toDateString();
  return today ? clockText(ts) : `${d.toLocaleDateString([], { month: "short", day: "2-digit" })} ${clockText(ts)}`;
}

export class ScenePanel {
  // onChange(kind): after a change made here ("recall" or "list"), so the page can poll at once.
  // liveShow(): true while channels are live, when a recall asks first (it renames and
  // rearranges every screen at once).
  constructor(root, { onChange = () => {}, pageLink = false, liveShow = () => true } = {}) {
    this.root = root;
    this.onChange = onChange;
    this.liveShow = liveShow;
    this.pageLink = pageLink;
    this.data = null;
    this.error = "";      // the list could not be read
    this.actError = "";   // the last change was refused; kept until the next one
    this.renaming = null;
    this.undo = null;     // { from, to }: the last recall made here and the scene it replaced
    this.busy = false;
    this.drag = null;
    this.key = "";
    this.root.classList.add("scenepanel");
    this.root.addEventListener("pointerdown", (e) => this.dragStart(e));
    this.root.addEventListener("pointermove", (e) => this.dragMove(e));
    this.root.addEventListener("pointerup", (e) => this.dragEnd(e, true));
    this.root.addEventListener("pointercancel", (e) => this.dragEnd(e, false));
  }

  async load() {
    try {
      this.data = await getJson("/snapshots");
      this.error = "";
    } catch (e) {
      this.error = e && e.code === 404 ? "Scenes are not available in this build." : e && e.code === 403 ? "Pair with the QR code to use scenes." : postError(e);
    }
    this.render();
    return this.data;
  }

  rows() { return sceneRows(this.data && this.data.snapshots); }
  owner() { return (this.data && this.data.owner) || "manual"; }

  // A change of our own or of another screen: the list is fetched again when the active scene
  // or the show revision moved.
  follow(rev, current) {
    const k = `${rev}|${current ? `${current.name}|${current.n}` : ""}`;
    if (k === this.followKey) return;
    this.followKey = k;
    this.load();
  }

  async act(path, args, body, done) {
    if (this.busy) return null;
    this.busy = true;
    this.root.classList.add("busy");
    try {
      this.actError = "";
      const r = await post(path, args, body);
      if (r && r.snapshots && this.data) this.data.snapshots = r.snapshots;
      if (done) done(r);
      return r;
    } catch (e) {
      this.actError = postError(e);
      toast(this.actError);
      return null;
    } finally {
      this.busy = false;
      this.root.classList.remove("busy");
      await this.load();
    }
  }

  async capture(input) {
    const name = cleanSceneName(input.value);
    if (!name) { toast("Give the scene a name (letters, digits, blanks, - and _)"); input.focus(); return; }
    if (this.rows().some((r) => r.name === name)) {
      const v = await ask("Capture again?", `“${name}” exists. Replace it with what the cards show now? It keeps its number.`,
        [["Cancel", "no"], ["Capture again", "yes", "primary"]], "sceneask");
      if (v !== "yes") return;
    }
    await this.act("/snapshots/save", { name }, undefined, (r) => {
      if (r && r.ok) { toast(`Captured “${name}”`); input.value = ""; } else toast("Not captured");
    });
    this.onChange("list");
  }

  async recall(row) {
    if (this.liveShow()) {
      const v = await ask("Recall scene?", `Recall ${row.n !== null ? `${row.n} · ` : ""}“${row.name}” now? Names, colours, photos, groups and the card layout change on every screen.`,
        [["Cancel", "no"], ["Recall", "yes", "primary"]], "sceneask");
      if (v !== "yes") return;
    }
    const prev = this.data && this.data.current && this.data.current.name ? this.data.current.name : null;
    const r = await this.act("/snapshots/load", { name: row.name }, undefined, (res) => {
      toast(res && res.ok ? `Recalled ${row.n !== null ? `${row.n} · ` : ""}${row.name}` : `“${row.name}” could not be recalled`);
      // One step back: the scene that was active before this recall.
      this.undo = res && res.ok && prev && prev !== row.name ? { from: row.name, to: prev } : null;
    });
    if (r) this.onChange("recall");
    this.render();
  }

  async undoRecall() {
    const u = this.undo;
    if (!u) return;
    this.undo = null;
    const r = await this.act("/snapshots/load", { name: u.to }, undefined, (res) => toast(res && res.ok ? `Back to ${u.to}` : `“${u.to}” could not be recalled`));
    if (r) this.onChange("recall");
  }

  async update(row) {
    const v = await ask("Capture again?", `Replace “${row.name}” with what the cards show now? It keeps its number.`,
      [["Cancel", "no"], ["Capture again", "yes", "primary"]], "sceneask");
    if (v !== "yes") return;
    await this.act("/snapshots/update", { name: row.name }, undefined, (r) => toast(r && r.ok ? `Updated “${row.name}”` : "Not updated"));
    this.onChange("list");
  }

  async rename(row, to) {
    const clean = cleanSceneName(to);
    if (!clean) { toast("The new name is empty"); return; }
    this.renaming = null;
    if (clean === row.name) { this.render(); return; }
    if (this.rows().some((r) => r.name === clean)) { toast(`“${clean}” is taken`); this.render(); return; }
    await this.act("/snapshots/rename", { name: row.name, to: clean }, undefined, (r) => toast(r && r.ok ? `Renamed to “${clean}”` : "Not renamed"));
    this.onChange("list");
  }

  async remove(row) {
    const v = await ask("Delete scene?", `Delete “${row.name}”? Its captured names, photos and layout are gone for good.`,
      [["Cancel", "no"], ["Delete", "yes", "danger"]], "sceneask");
    if (v !== "yes") return;
    await this.act("/snapshots/delete", { name: row.name }, undefined, (r) => toast(r && r.ok ? `Deleted “${row.name}”` : "Not deleted"));
    this.onChange("list");
  }

  // Numbers become 1..N in the order given.
  async renumber(names) {
    await this.act("/snapshots/reorder", {}, { order: names }, (r) => { if (r && r.ok) toast("Scenes renumbered"); });
    this.onChange("list");
  }

  move(row, by) {
    const names = this.rows().map((r) => r.name);
    const i = names.indexOf(row.name), j = i + by;
    if (i < 0 || j < 0 || j >= names.length) return;
    names.splice(i, 1);
    names.splice(j, 0, row.name);
    this.renumber(names);
  }

  async archive() {
    const n = this.rows().length;
    const v = await ask("Archive every scene?", `The ${n} scene${n === 1 ? "" : "s"} move to the archive folder and the list starts empty. Nothing is deleted.`,
      [["Cancel", "no"], ["Archive", "yes", "danger"]], "sceneask");
    if (v !== "yes") return;
    await this.act("/snapshots/archive", {}, undefined, (r) => toast(`Archived ${r && Number.isInteger(r.archived) ? r.archived : 0} scene(s)`));
    this.onChange("list");
  }

  // ---------------------------------------------------------------- drag to renumber

  dragStart(e) {
    const grip = e.target.closest(".sgrip");
    if (!grip || this.busy) return;
    const li = grip.closest("li.scene");
    if (!li) return;
    e.preventDefault();
    grip.setPointerCapture(e.pointerId);
    this.drag = { name: li.dataset.name, li, target: null, after: false };
    li.classList.add("dragging");
  }
  dragMove(e) {
    const d = this.drag;
    if (!d) return;
    const items = $$("li.scene", this.root).filter((x) => x !== d.li);
    let target = null, after = false;
    for (const it of items) {
      const r = it.getBoundingClientRect();
      if (e.clientY < r.top + r.height / 2) { target = it; break; }
      target = it; after = true;
    }
    if (d.target) d.target.classList.remove("drop-before", "drop-after");
    d.target = target; d.after = after;
    if (target) target.classList.add(after ? "drop-after" : "drop-before");
  }
  dragEnd(e, commit) {
    const d = this.drag;
    if (!d) return;
    this.drag = null;
    d.li.classList.remove("dragging");
    if (d.target) d.target.classList.remove("drop-before", "drop-after");
    if (!commit || !d.target) return;
    const names = this.rows().map((r) => r.name).filter((n) => n !== d.name);
    const at = names.indexOf(d.target.dataset.name) + (d.after ? 1 : 0);
    names.splice(at, 0, d.name);
    if (names.join("\u0001") !== this.rows().map((r) => r.name).join("\u0001")) this.renumber(names);
  }

  // ---------------------------------------------------------------- drawing

  render() {
    const data = this.data;
    const rows = this.rows();
    const cur = data && data.current;
    const owner = this.owner();
    // Only a real change is drawn again, so a half-typed name or an open rename survives polls.
    // The undo is offered while the recalled scene is still the active one.
    if (this.undo && !(cur && cur.name === this.undo.from)) this.undo = null;
    const undo = this.undo && rows.some((r) => r.name === this.undo.to) ? this.undo : null;
    const key = JSON.stringify([this.error, this.actError, rows, cur, owner, data && data.allow_remote, this.renaming, undo]);
    if (key === this.key && this.root.firstChild) return;
    this.key = key;
    const keepInput = $("input[name=scenename]", this.root);
    const typed = keepInput ? keepInput.value : "";
    const hadFocus = keepInput && document.activeElement === keepInput;
    this.root.replaceChildren();
    if (this.error && !data) { this.root.append(el("p.sub.wrap", { text: this.error })); return; }
    if (!data) { this.root.append(el("p.sub", { text: "Loading scenes…" })); return; }

    if (owner === "console") {
      this.root.append(el("div.prompt.owner", el("b", { text: "The mixing console is in charge of scenes." }),
        el("p", { text: "Scenes follow the console's recalls. New scenes, recall, deleting and renumbering are done on the console; capturing an existing scene again and renaming still work here." })));
    } else if (data.allow_remote) {
      this.root.append(el("p.sub.wrap", { text: "Remote recall is on: a control surface may recall scenes by number." }));
    }
    if (this.actError) this.root.append(el("p.err", { role: "alert", text: this.actError }));

    this.root.append(el("div.nowscene", el("span.sub", { text: "Active scene" }),
      el("b.activename", { text: cur && cur.name ? sceneTitle(cur) : "none" })));
    if (undo) this.root.append(el("div.row.sceneundo", el("span.sub", { text: `Recalled “${undo.from}” by mistake?` }),
      el("button.btn", { text: `Undo: back to “${undo.to}”`, name: "undo", onclick: () => this.undoRecall() })));

    const input = el("input", { name: "scenename", maxlength: 60, placeholder: "Scene name, e.g. Act 1 Scene 2", value: typed, autocomplete: "off",
      onkeydown: (e) => { if (e.key === "Enter") { e.preventDefault(); this.capture(input); } } });
    this.root.append(el("div.capture", input, el("button.btn.primary", { text: "Capture", name: "capture", onclick: () => this.capture(input) })),
      el("p.sub.wrap", { text: "Captures names, tapes, groups, console channels, in-ear links, photos and the card layout as they are now." }));
    if (hadFocus) setTimeout(() => input.focus(), 0);

    if (!rows.length) this.root.append(el("p.empty", { text: "No scenes yet." }));
    else {
      const list = el("ol.scenes");
      rows.forEach((row, idx) => list.append(this.rowNode(row, idx, rows.length, cur)));
      this.root.append(list);
    }
    const foot = el("div.row.scenefoot");
    if (rows.length) {
      const gaps = rows.some((r, i) => r.n !== i + 1);
      foot.append(el("button.btn", { text: "Renumber 1…" + rows.length, name: "renumber", disabled: !gaps, title: gaps ? "Give the scenes the numbers 1, 2, 3… in this order" : "Already numbered 1, 2, 3…",
        onclick: () => this.renumber(rows.map((r) => r.name)) }),
      el("button.btn.danger", { text: "Archive all", name: "archive", onclick: () => this.archive() }));
    }
    if (this.pageLink) foot.append(el("span.grow"), el("a.btn", { href: this.pageLink, target: "_blank", rel: "noopener", text: "Scenes page ↗", name: "scenespage" }));
    if (foot.children.length) this.root.append(foot);
  }

  rowNode(row, idx, count, cur) {
    const active = cur && cur.name === row.name;
    const li = el("li.scene", { "data-name": row.name, class: `scene${active ? " active" : ""}` });
    const grip = el("button.sgrip", { title: "Drag to renumber", "aria-label": "Drag to renumber", text: "\u283f" });
    const num = el("span.num", { text: row.n === null ? "–" : String(row.n) });
    let title;
    if (this.renaming === row.name) {
      const inp = el("input", { name: "renameto", value: row.name, maxlength: 60,
        onkeydown: (e) => { if (e.key === "Enter") this.rename(row, inp.value); else if (e.key === "Escape") { e.stopPropagation(); this.renaming = null; this.render(); } } });
      title = el("div.stitle", el("div.row", inp, el("button.btn.primary", { text: "OK", name: "renameok", onclick: () => this.rename(row, inp.value) }),
        el("button.btn", { text: "Cancel", onclick: () => { this.renaming = null; this.render(); } })));
      setTimeout(() => { inp.focus(); inp.select(); }, 0);
    } else {
      const facts = [sceneWhen(row.ts), row.hidden ? `${row.hidden} hidden` : ""].filter(Boolean).join(" · ");
      title = el("div.stitle", el("b.sname", { text: row.name }), active ? el("span.chip.pass", { text: "ACTIVE" }) : null, el("div.sub", { text: facts }));
    }
    const btns = el("div.sbtns",
      el("button.btn.primary", { text: "Recall", name: "recall", onclick: () => this.recall(row) }),
      el("button.btn", { text: "Update", name: "update", title: "Capture again into this scene", onclick: () => this.update(row) }),
      el("button.btn", { text: "Rename", name: "rename", onclick: () => { this.renaming = row.name; this.render(); } }),
      el("button.btn.danger", { text: "Delete", name: "delete", onclick: () => this.remove(row) }),
      el("button.btn.arrow", { text: "▲", name: "up", title: "Move up", "aria-label": "Move up", disabled: idx === 0, onclick: () => this.move(row, -1) }),
      el("button.btn.arrow", { text: "▼", name: "down", title: "Move down", "aria-label": "Move down", disabled: idx === count - 1, onclick: () => this.move(row, 1) }));
    li.append(grip, num, title, btns);
    return li;
  }
}
