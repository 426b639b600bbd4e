// Audio solo: the headphone button of a card, the phone's player (raw 16-bit PCM over the
// /audiows WebSocket into Web Audio) and the host's patch dialog.
import { api, el, getJson, post, toast, postError, modal, dlgBody, dlgFoot, show, MISSING, TOKEN } from "./util.js";
import { S, pollNow } from "./state.js";

// Played this far ahead of the clock, so network jitter does not tear the sound.
const AUD_LEAD_S = 0.08;
// Further behind than this (a stalled network), the player skips ahead instead of lagging on.
const AUD_MAX_LAG_S = 0.4;

let audPlaying = null;  // { key, ws, ctx, next, btn }

function audPatchOf(key) { return (S.st && S.st.patches && S.st.patches[key]) || null; }

// A headphone drawn as a line, so it shows without an emoji font.
function audIcon() {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(ns, "path");
  path.setAttribute("d", "M4 15v-3a8 8 0 0 1 16 0v3M4 15h3v5H5a1 1 0 0 1-1-1zM20 15h-3v5h2a1 1 0 0 0 1-1z");
  svg.append(path);
  return svg;
}

// The headphone button; the card calls this once when it is built.
export function audioAttach(card) {
  const btn = el("button.audbtn", { type: "button", title: "Listen on this device", "aria-label": "Listen", hidden: true,
    onclick: (e) => { e.stopPropagation(); audioTap(card.key, btn); } }, audIcon());
  // In the badge row: the header is the name's, which shrinks to fit the card.
  card.lc.after(btn);
  card.audBtn = btn;
}

// On every status: the button shows where listening or patching is possible.
export function audioUpdate(card) {
  const btn = card.audBtn;
  if (!btn) return;
  const on = !!(S.last && S.last.audio) && !MISSING.has("/audiows") && (S.host || !!audPatchOf(card.key));
  if (btn.hidden === on) btn.hidden = !on;
  btn.classList.toggle("on", !!audPlaying && audPlaying.key === card.key);
}

function audioTap(key, btn) {
  if (S.host) return openPatch(key, btn);
  if (audPlaying && audPlaying.key === key) return audioStop();
  audioListen(key, btn);
}

export function audioStop() {
  const p = audPlaying;
  audPlaying = null;
  if (!p) return;
  try { p.ws.close(); } catch { /* already closed */ }
  p.ctx.close().catch(() => {});
  if (p.btn) p.btn.classList.remove("on");
}

// Must run inside the tap: iOS Safari starts audio only from a user gesture, so the context
// is made and resumed here, before anything is awaited.
export function audioListen(key, btn) {
  audioStop();
  const Ctx = window.AudioContext || window.webkitAudioContext;
  if (!Ctx) { toast("This browser cannot play audio"); return; }
  const ctx = new Ctx();
  ctx.resume().catch(() => {});
  const unlock = ctx.createBufferSource();
  unlock.buffer = ctx.createBuffer(1, 1, ctx.sampleRate);
  unlock.connect(ctx.destination);
  unlock.start(0);
  const proto = location.protocol === "https:" ? "wss:" : "ws:";
  const ws = new WebSocket(`${proto}//${location.host}${api("/audiows")}`);
  ws.binaryType = "arraybuffer";
  const p = { key, ws, ctx, next: 0, rate: 0, btn, frames: 0 };
  audPlaying = p;
  if (btn) btn.classList.add("on");
  ws.onopen = () => ws.send(JSON.stringify({ key }));
  ws.onmessage = (m) => {
    if (audPlaying !== p) return;
    if (typeof m.data === "string") {
      let msg = {};
      try { msg = JSON.parse(m.data); } catch { /* not ours */ }
      if (msg.error) { toast(msg.error === "no patch" ? "This card has no audio patch" : msg.error); audioStop(); }
      if (msg.rate > 0) p.rate = msg.rate;
      return;
    }
    if (p.rate > 0) audioPlayFrame(p, m.data);
  };
  ws.onclose = () => { if (audPlaying === p) { audioStop(); toast("Audio stopped"); } };
  ws.onerror = () => { if (audPlaying === p && !p.frames) toast(TOKEN || S.host ? "Audio is not reachable" : "Pair with the QR code to listen"); };
}

function audioPlayFrame(p, data) {
  const pcm = new DataView(data);
  const n = pcm.byteLength >> 1;
  if (!n) return;
  const buf = p.ctx.createBuffer(1, n, p.rate);
  const out = buf.getChannelData(0);
  for (let i = 0; i < n; i++) out[i] = pcm.getInt16(2 * i, true) / 32768;
  const src = p.ctx.createBufferSource();
  src.buffer = buf;
  src.connect(p.ctx.destination);
  const now = p.ctx.currentTime;
  if (p.next < now || p.next > now + AUD_MAX_LAG_S + AUD_LEAD_S) p.next = now + AUD_LEAD_S;
  src.start(p.next);
  p.next += n / p.rate;
  p.frames += 1;
}

// ---------------------------------------------------------------- the host's patch dialog

export async function openPatch(key, btn) {
  const card = btn && btn.closest(".card");
  const label = card && card.querySelector(".label");
  const d = modal("patchdlg", `Audio patch · ${(label && label.textContent) || key}`);
  const body = dlgBody(d);
  const dev = el("select", { name: "auddevice" });
  const chan = el("input", { type: "number", min: 1, max: 1024, value: 1, name: "audchannel" });
  const note = el("p.sub", { text: "Looking for input devices…" });
  body.append(el("label.field", el("span", { text: "Input device" }), dev), el("label.field", el("span", { text: "Input channel" }), chan), note);
  const cur = audPatchOf(key);
  let inputs = [];
  const fill = () => {
    const chosen = dev.value || (cur ? String(cur.device) : "");
    const opts = [el("option", { value: "none", text: "— not patched —" })];
    for (const i of inputs) opts.push(el("option", { value: String(i.index), text: i.index === "tone" ? i.name : `${i.name} (${i.channels} ch)`, "data-name": i.index === "tone" ? "" : i.name }));
    if (cur && !inputs.some((i) => String(i.index) === String(cur.device)))
      opts.push(el("option", { value: `saved:${cur.device}`, text: `${cur.name || `Device ${cur.device}`} (not found)`, "data-name": cur.name || "" }));
    dev.replaceChildren(...opts);
    dev.value = [...dev.options].some((o) => o.value === chosen) ? chosen : cur ? `saved:${cur.device}` : "none";
    const sel = inputs.find((i) => String(i.index) === dev.value);
    chan.max = sel ? sel.channels : 1024;
  };
  dev.addEventListener("change", fill);
  if (cur) chan.value = cur.channel || 1;
  const listen = el("button.btn", { text: "Listen here", onclick: () => { d.close(); audioListen(key, btn); } });
  const stop = el("button.btn", { text: "Stop listening", onclick: () => { audioStop(); d.close(); } });
  const save = el("button.btn.primary", { text: "Save", onclick: async () => {
    const opt = dev.selectedOptions[0];
    try {
      await post("/audio/patch", { key, device: dev.value, channel: chan.value, name: opt ? opt.dataset.name || "" : "" });
      toast(dev.value === "none" ? "Patch removed" : "Patched");
      d.close();
      S.wantFull = true;
      pollNow();
    } catch (e) { toast(postError(e)); }
  } });
  dlgFoot(d, audPlaying && audPlaying.key === key ? stop : listen, save);
  show(d);
  // Asked once fresh (a rescan may start), then from the cache until the rescan is over.
  let path = "/audio/devices";
  for (let round = 0; round < 30 && d.open; round++) {
    try {
      const r = await getJson(path);
      inputs = r.inputs || [];
      fill();
      // The station says why no inputs are listed (a sound system that did not answer).
      note.textContent = r.rescanning ? "Looking for new devices…"
        : r.note ? r.note : `${inputs.length - 1} input device(s) on this computer, and the test tone.`;
      if (!r.rescanning) break;
    } catch (e) { note.textContent = postError(e); break; }
    path = "/audio/devices?cached=1";
    await new Promise((res) => setTimeout(res, 1000));
  }
}
