// Card editing: the Edit dialog, the face-photo framer and the hidden-cards list.
import { $, $$, dlgBody, dlgFoot, el, field, MISSING, modal, post, postError, safeKey, show, toast } from "./util.js";
import { patchView, S } from "./state.js";
import { channelList } from "./cards.js";
import { channel, labelOf, refresh } from "./channels.js";
import { openWalk, walkAvailable } from "./walk.js";

const TAPES = ["red", "orange", "yellow", "green", "cyan", "blue", "purple", "pink", "white", "#8b5a2b"];

export function openEdit(key) {
  const c = channel(key);
  if (!c) return;
  const st = S.st;
  const d = modal("editdlg", `Edit ${labelOf(c)}`);
  const body = dlgBody(d);
  const label = el("input", { value: (st.labels || {})[key] || "", maxlength: 60, placeholder: c.ch.name || "", name: "label" });
  const group = el("input", { value: (st.groups || {})[key] || "", maxlength: 24, name: "group", list: "grouplist" });
  const groupList = el("datalist#grouplist", [...new Set(Object.values(st.groups || {}))].map((g) => el("option", { value: g })));
  const cc = el("input", { type: "number", min: 1, max: 999, value: (st.consolech || {})[key] || "", name: "consolech" });
  let color = (st.colors || {})[key] || "";
  const colorText = el("input", { value: color, maxlength: 16, name: "color", placeholder: "#ff8800 or red" });
  const swatches = el("div.swatches", el("button.swatch", { title: "No tape", text: "∅", onclick: () => pick("") }),
    TAPES.map((t) => el("button.swatch", { title: t, style: { background: t }, "data-c": t, onclick: () => pick(t) })));
  function pick(t) { color = t; colorText.value = t; $$(".swatch", swatches).forEach((s) => s.classList.toggle("sel", s.dataset.c === t)); }
  colorText.addEventListener("input", () => { color = colorText.value.trim(); });
  pick(color);

  if (st.labels) body.append(field("Label", label));
  if (st.colors) body.append(field("Tape colour", el("div", swatches, colorText)));
  if (st.groups) body.append(field("Group", group), groupList);
  if (st.consolech) body.append(field("Console channel", cc));
  const mics = channelList(S.last.devices).filter((m) => m.kind === "mic");
  let iemSel = null;
  if (st.iemlinks && c.kind === "iem") {
    iemSel = el("select", { name: "iemlink" }, el("option", { value: "", text: "— not linked —" }),
      mics.map((m) => el("option", { value: m.key, text: `${labelOf(m)} (${m.key})`, selected: st.iemlinks[key] === m.key })));
    body.append(field("Worn with mic (name and photo follow it)", iemSel));
  }
  if (st.photos && !MISSING.has("/photo")) {
    const file = el("input", { type: "file", accept: "image/*", name: "photo", onchange: async () => {
      const f = file.files[0];
      if (!f) return;
      // The framer takes this dialog's place: the name just typed is saved first.
      const typed = label.value.trim();
      if (st.labels && typed !== ((st.labels || {})[key] || "")) {
        try { await post("/label", { key, name: typed }); } catch (e) { toast(postError(e)); }
      }
      openFramer(key, f);
    } });
    const clear = el("button.btn", { text: "Remove photo", onclick: async () => {
      try { await post("/photo", { key, clear: "1" }); toast("Photo removed"); refresh(); } catch (e) { toast(postError(e)); }
    } });
    body.append(field("Face photo", el("div.row", file, st.photos[safeKey(key)] !== undefined ? clear : null)));
  }
  if (st.labels && !MISSING.has("/swap")) {
    const others = channelList(S.last.devices).filter((o) => o.key !== key && o.kind === c.kind);
    const sel = el("select", { name: "swap" }, el("option", { value: "", text: "— choose a card —" }), others.map((o) => el("option", { value: o.key, text: labelOf(o) })));
    const go = el("button.btn", { text: "Swap", onclick: async () => {
      if (!sel.value) return;
      try { const r = await post("/swap", { a: key, b: sel.value }); toast(r && r.ok ? "Swapped" : "Nothing swapped"); d.close(); refresh(); } catch (e) { toast(postError(e)); }
    } });
    body.append(field("Person swap (name and face move, tape and group stay)", el("div.row", sel, go)));
  }
  const hide = el("button.btn", { text: "Hide card", onclick: () => { patchView({ hidden: [...(S.view.hidden || []), key] }); d.close(); } });
  const save = el("button.btn.primary", { text: "Save", name: "save", onclick: async () => {
    const jobs = [];
    if (st.labels && label.value.trim() !== ((st.labels || {})[key] || "")) jobs.push(post("/label", { key, name: label.value.trim() }));
    if (st.colors && color !== ((st.colors || {})[key] || "")) jobs.push(post("/color", { key, c: color || "none" }));
    if (st.groups && group.value.trim() !== ((st.groups || {})[key] || "")) jobs.push(post("/group", { key, g: group.value }));
    if (st.consolech && String(cc.value) !== String((st.consolech || {})[key] || "")) jobs.push(post("/consolech", { key, n: cc.value }));
    if (iemSel && iemSel.value !== ((st.iemlinks || {})[key] || "")) jobs.push(post("/iemlink", { iem: key, mic: iemSel.value }));
    try { await Promise.all(jobs); d.close(); if (jobs.length) toast("Saved"); refresh(); } catch (e) { toast(postError(e)); }
  } });
  const walk = walkAvailable() ? el("button.btn", { text: "Walk test", name: "walk", onclick: () => { d.close(); openWalk([key]); } }) : "";
  dlgFoot(d, hide, walk, el("span.grow"), el("button.btn", { text: "Cancel", onclick: () => d.close() }), save);
  show(d);
  label.focus();
}


// Inserts a COM segment holding the face box right after the JPEG's SOI marker.
export function jpegWithFrame(bytes, box) {
  const text = `tsq-frame:${box.map((v) => (Math.round(v * 10000) / 10000).toString()).join(",")}`;
  const payload = new TextEncoder().encode(text);
  const seg = new Uint8Array(4 + payload.length);
  seg[0] = 0xff; seg[1] = 0xfe; seg[2] = (payload.length + 2) >> 8; seg[3] = (payload.length + 2) & 255;
  seg.set(payload, 4);
  const out = new Uint8Array(bytes.length + seg.length);
  out.set(bytes.subarray(0, 2), 0);
  out.set(seg, 2);
  out.set(bytes.subarray(2), 2 + seg.length);
  return out;
}

export function openFramer(key, file) {
  const d = modal("framedlg", "Frame the face");
  const body = dlgBody(d);
  const img = el("img", { alt: "" });
  const boxEl = el("div.box");
  const wrap = el("div.framer", img, boxEl);
  const size = el("input", { type: "range", min: 10, max: 100, value: 50, name: "facesize" });
  body.append(el("p.sub", { text: "Drag the circle over the face; the slider sets its size." }), wrap, field("Size", size));
  let box = { x: 0.25, y: 0.15, s: 0.5 };  // square box in fractions of the shorter side
  let W = 0, H = 0, canvas = null;
  const url = URL.createObjectURL(file);
  const raw = new Image();
  raw.onload = () => {
    const scale = Math.min(1, 1024 / Math.max(raw.width, raw.height));
    W = Math.round(raw.width * scale); H = Math.round(raw.height * scale);
    canvas = el("canvas", { width: W, height: H });
    canvas.getContext("2d").drawImage(raw, 0, 0, W, H);
    img.src = canvas.toDataURL("image/jpeg", 0.8);
    URL.revokeObjectURL(url);
    const m = Math.min(W, H);
    box = { x: (W - m * 0.5) / 2 / W, y: (H - m * 0.5) / 3 / H, s: 0.5 };
    place();
  };
  raw.onerror = () => { toast("That file is not a picture"); d.close(); };
  raw.src = url;
  function place() {
    const m = Math.min(W, H);
    const bw = (box.s * m) / W, bh = (box.s * m) / H;
    Object.assign(boxEl.style, { left: `${box.x * 100}%`, top: `${box.y * 100}%`, width: `${bw * 100}%`, height: `${bh * 100}%` });
  }
  size.addEventListener("input", () => { box.s = size.value / 100; place(); });
  let drag = null;
  boxEl.addEventListener("pointerdown", (e) => { drag = { x: e.clientX, y: e.clientY, bx: box.x, by: box.y }; boxEl.setPointerCapture(e.pointerId); });
  boxEl.addEventListener("pointermove", (e) => {
    if (!drag) return;
    const r = img.getBoundingClientRect();
    box.x = Math.max(-0.5, Math.min(1, drag.bx + (e.clientX - drag.x) / r.width));
    box.y = Math.max(-0.5, Math.min(1, drag.by + (e.clientY - drag.y) / r.height));
    place();
  });
  boxEl.addEventListener("pointerup", () => { drag = null; });
  const save = el("button.btn.primary", { text: "Save photo", name: "savephoto", onclick: async () => {
    if (!canvas) return;
    const m = Math.min(W, H);
    const frame = [box.x, box.y, (box.s * m) / W, (box.s * m) / H];
    const blob = await new Promise((res) => canvas.toBlob(res, "image/jpeg", 0.88));
    const bytes = jpegWithFrame(new Uint8Array(await blob.arrayBuffer()), frame);
    try {
      await post("/photo", { key }, new Blob([bytes], { type: "image/jpeg" }), "image/jpeg");
      toast("Photo saved");
      d.close();
      const e = $("#editdlg"); if (e && e.open) e.close();
      refresh();
    } catch (e) { toast(postError(e)); }
  } });
  dlgFoot(d, el("button.btn", { text: "Cancel", onclick: () => d.close() }), save);
  show(d);
}


export function openHidden() {
  const d = modal("hiddendlg", "Hidden cards");
  const body = dlgBody(d);
  const all = channelList(S.last ? S.last.devices : {});
  const hidden = S.view.hidden || [];
  if (!hidden.length) body.append(el("p.sub", { text: "No card is hidden. Hide a card from its Edit dialog." }));
  const list = el("div.list");
  for (const k of hidden) {
    const c = all.find((x) => x.key === k);
    list.append(el("div.item", el("span", { text: c ? `${labelOf(c)} (${k})` : k }),
      el("button.btn", { text: "Show", onclick: () => { patchView({ hidden: (S.view.hidden || []).filter((h) => h !== k) }); openHidden(); } })));
  }
  body.append(list);
  if (hidden.length) dlgFoot(d, el("button.btn", { text: "Show all", onclick: () => { patchView({ hidden: [] }); d.close(); } }));
  show(d);
}
