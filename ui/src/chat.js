// The crew chat: the message list, sending, and the unread count for the bar button.
import { el, $, getJson, post, toast, postError, ask, clockText } from "./util.js";

const CHAT_SEEN = "tess.chatSeen", CHAT_NAME = "tess.chatName", CHAT_MINE = "tess.chatMine";
function chatStore(k, v) {
  try { if (v === undefined) return localStorage.getItem(k); localStorage.setItem(k, v); } catch { /* private mode */ }
  return null;
}

export class ChatPanel {
  // host: this screen is the host itself. onUnread(n) is told every change of the count.
  constructor({ host = false, onUnread = () => {} } = {}) {
    this.host = host;
    this.onUnread = onUnread;
    this.msgs = [];
    this.last = 0;
    this.loaded = false;
    this.fetching = null;
    this.root = null;
    // Read up to this message time (ids restart after a clear or an opened show; times do not).
    this.seenTs = Number(chatStore(CHAT_SEEN)) || 0;
    // Phones all send as non-host: our own messages are remembered by their id and time.
    try { this.mine = new Set(JSON.parse(chatStore(CHAT_MINE) || "[]")); } catch { this.mine = new Set(); }
    this.unread = 0;
  }

  isMine(m) { return this.host ? m.host === true : !m.host && this.mine.has(`${m.id}@${m.ts}`); }

  // The status carries chat.last; messages are fetched only when it moved.
  follow(last) {
    if (!Number.isInteger(last)) return;
    if (this.loaded && last === this.last) return;
    this.fetch(last < this.last || !this.loaded);
  }

  async fetch(all) {
    if (this.fetching) { this.again = this.again || all; return this.fetching; }
    this.fetching = (async () => {
      try {
        const r = await getJson(`/chat?since=${all ? 0 : this.last}`);
        const got = Array.isArray(r.messages) ? r.messages : [];
        if (all) this.msgs = got;
        else { const have = new Set(this.msgs.map((m) => m.id)); this.msgs.push(...got.filter((m) => !have.has(m.id))); }
        if (this.msgs.length > 500) this.msgs = this.msgs.slice(-500);
        this.last = Number.isInteger(r.last) ? r.last : 0;
        this.loaded = true;
        this.draw();
      } catch (e) {
        if (this.root && !this.loaded) this.root.querySelector(".chatlist").replaceChildren(el("p.sub.wrap", { text: postError(e) }));
      } finally {
        this.fetching = null;
        if (this.again !== undefined) { const a = this.again; this.again = undefined; this.fetch(a); }
      }
    })();
    return this.fetching;
  }

  // Counts what arrived since the last look, when the panel is not on screen.
  count() {
    if (this.visible()) this.markRead();
    const n = this.msgs.filter((m) => m.ts > this.seenTs && !this.isMine(m)).length;
    if (n !== this.unread) { this.unread = n; this.onUnread(n); }
  }
  markRead() {
    const newest = this.msgs.reduce((t, m) => Math.max(t, m.ts || 0), 0);
    if (newest > this.seenTs) { this.seenTs = newest; chatStore(CHAT_SEEN, String(newest)); }
  }
  // shown(): set by the page when the panel's container can be out of sight while attached.
  visible() { return !!(this.root && this.root.isConnected && (!this.shown || this.shown()) && !document.hidden); }

  // Draws the panel into pane (the drawer's pane on the dashboard).
  mount(pane) {
    const list = el("div.chatlist", { role: "log", "aria-live": "polite" });
    const text = el("textarea", { name: "chattext", rows: 2, maxlength: 500, placeholder: "Message to the crew", enterkeyhint: "send",
      onkeydown: (e) => { if (e.key === "Enter" && !e.shiftKey) { e.preventDefault(); this.send(text); } } });
    const name = el("input", { name: "chatfrom", maxlength: 24, placeholder: this.host ? "Host name" : "Your name", value: chatStore(CHAT_NAME) || "",
      onchange: () => chatStore(CHAT_NAME, name.value.trim()) });
    const send = el("button.btn.primary", { text: "Send", name: "chatsend", onclick: () => this.send(text) });
    this.root = el("div.chat", list,
      el("div.chatform", text, send),
      el("div.row.chatopts", el("label.chatname", el("span.sub", { text: "From" }), name),
        this.host ? el("button.btn.danger", { text: "Clear chat", name: "chatclear", onclick: () => this.clear() }) : null));
    this.nameInput = name;
    pane.replaceChildren(this.root);
    this.drawKey = "";
    if (!this.loaded) list.append(el("p.sub", { text: "Loading messages…" }));
    this.fetch(!this.loaded);
    this.draw();
  }

  draw() {
    this.count();
    if (!this.root || !this.root.isConnected) return;
    const list = this.root.querySelector(".chatlist");
    const key = `${this.msgs.length}|${this.msgs.length ? this.msgs[this.msgs.length - 1].id + "@" + this.msgs[this.msgs.length - 1].ts : ""}`;
    if (key === this.drawKey) return;
    this.drawKey = key;
    const atEnd = list.scrollHeight - list.scrollTop - list.clientHeight < 40;
    if (!this.msgs.length) list.replaceChildren(el("p.empty", { text: "No messages yet. Messages stay on the Tessarine computer and travel in the show file." }));
    else {
      list.replaceChildren(...this.msgs.map((m) => el("div.msg", { class: `msg${this.isMine(m) ? " mine" : ""}${m.host ? " fromhost" : ""}`, "data-id": m.id },
        el("div.meta", el("b", { text: m.from || "?" }), m.host ? el("span.chip", { text: "HOST" }) : null, el("span.sub", { text: clockText(m.ts) })),
        el("div.text", { text: m.text }))));
    }
    if (atEnd || this.justSent) list.scrollTop = list.scrollHeight;
    this.justSent = false;
  }

  async send(input) {
    const text = input.value.trim();
    if (!text) return;
    const from = (this.nameInput && this.nameInput.value.trim()) || "";
    if (this.nameInput) chatStore(CHAT_NAME, from);
    try {
      const r = await post("/chat/send", { from, text });
      if (!r || !r.ok || !r.message) { toast("Not sent: at most 10 messages in 10 seconds"); return; }
      this.mine.add(`${r.message.id}@${r.message.ts}`);
      chatStore(CHAT_MINE, JSON.stringify([...this.mine].slice(-200)));
      input.value = "";
      this.justSent = true;
      await this.fetch(false);
    } catch (e) { toast(postError(e)); }
  }

  async clear() {
    const v = await ask("Clear the chat?", "Every message is removed, on every screen.", [["Cancel", "no"], ["Clear", "yes", "danger"]], "chatask");
    if (v !== "yes") return;
    try { await post("/chat/clear"); await this.fetch(true); toast("Chat cleared"); } catch (e) { toast(postError(e)); }
  }
}
