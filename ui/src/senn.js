// Sennheiser SSC settings: receiver addresses, the SSC v2 user name and password, the
// backend's health, and the diagnostic probe. The password is never sent back by the host:
// the form only learns whether one is stored.
import { el, getJson, post, toast, postError, modal, dlgBody, dlgFoot, show } from "./util.js";

function sennRow(label, input, hint) {
  return el("label.field", el("span", { text: label }), input, hint ? el("small.hint", { text: hint }) : null);
}

function sennHealth(list) {
  const h = (list || []).find((b) => b.name === "Sennheiser");
  const box = el("div.senn-health");
  if (!h) { box.append(el("p.hint", { text: "The Sennheiser backend is not running (demo mode, or nothing built yet)." })); return box; }
  if (h.error) { box.append(el("p.bad", { text: `Backend error: ${h.error}` })); return box; }
  const line = (cls, text) => box.append(el(`p.${cls}`, { text }));
  line("hint", `${h.devices || 0} receiver(s) shown, ${h.connected || 0} connection(s).`);
  if ((h.found || []).length) line("hint", `Found: ${h.found.join(", ")}`);
  if ((h.needs_pass || []).length) line("warn", `Needs a password (SSC v2): ${h.needs_pass.join(", ")}`);
  if ((h.bad_pass || []).length) line("bad", `Password refused by: ${h.bad_pass.join(", ")}`);
  if ((h.cert_changed || []).length) line("bad", `Certificate changed, password not sent: ${h.cert_changed.join(", ")}`);
  for (const ip of [...(h.unconfirmed || []), ...(h.cert_changed || [])]) {
    const changed = (h.cert_changed || []).includes(ip);
    box.append(el("p.warn", { text: changed ? `${ip}: accept its new certificate? ` : `${ip} found (SSC v2): not sent the password until you accept it. ` },
      el("button.btn", { text: "Accept", onclick: async (ev) => {
        ev.target.disabled = true;
        try {
          const r = await post("/sennheiser/config", {}, { accept: ip });
          box.replaceWith(sennHealth(r.backends));
          toast(`${ip} accepted, reconnecting`);
        } catch (e) { toast(postError(e)); ev.target.disabled = false; }
      } })));
  }
  return box;
}

export async function openSenn() {
  let cfg;
  try { cfg = await getJson("/sennheiser/config"); } catch (e) { toast(e.code === 404 ? "Sennheiser settings are not available in this build" : postError(e)); return; }
  const d = modal("senndlg", "Sennheiser receivers");
  const ips = el("textarea", { name: "senn_ips", rows: 4, spellcheck: false, style: { width: "100%", fontFamily: "var(--mono)" },
    placeholder: "192.168.1.50, 192.168.1.51", value: (cfg.ips || []).join("\n") });
  const user = el("input", { name: "senn_user", type: "text", autocomplete: "off", maxlength: 40, value: cfg.v2_user || "api" });
  const pass = el("input", { name: "senn_pass", type: "password", autocomplete: "new-password", maxlength: 80,
    placeholder: cfg.has_pass ? "stored (leave empty to keep it)" : "none" });
  const health = el("div", sennHealth(cfg.backends));
  const out = el("pre.senn-diag", { hidden: true });
  dlgBody(d).append(
    sennRow("Receiver addresses (comma, space or one per line; up to 32)", ips,
      "Receivers that announce themselves on the network are also found without being listed."),
    sennRow("SSC v2 user name (EW-DX, EW-D)", user),
    sennRow("SSC v2 password", pass, "The password the receivers demand from control software. It is stored on this computer only, readable by this user, and never shown again."),
    el("p.hint", { text: "SSC v2 receivers carry self-signed certificates: Tessarine remembers each receiver's key on first use and sends the password to no other. Found receivers get it only once you accept them." }),
    health, out);
  const diag = el("button.btn", { text: "Diagnose", onclick: async () => {
    diag.disabled = true;
    try {
      const r = await post("/sennheiser/diag");
      out.hidden = false;
      out.textContent = (r.reports || []).map((rep) => `${rep.ip}: ${rep.error ? rep.error : `TLS ${rep.tls || "?"}, ` +
        (rep.results || []).map((x) => `${x.path} ${x.status || x.error}`).join("; ")}`).join("\n") || "No receivers to probe.";
    } catch (e) { toast(postError(e)); }
    diag.disabled = false;
  } });
  const save = el("button.btn.primary", { text: "Save & reconnect", onclick: async () => {
    save.disabled = true;
    const body = { ips: ips.value, v2_user: user.value.trim() };
    if (pass.value) body.v2_pass = pass.value;
    try {
      const r = await post("/sennheiser/config", {}, body);
      pass.value = "";
      pass.placeholder = "stored (leave empty to keep it)";
      health.replaceChildren(sennHealth(r.backends));
      toast(r.ok ? "Saved, reconnecting" : "Saved, but the Sennheiser backend could not start");
    } catch (e) { toast(postError(e)); }
    save.disabled = false;
  } });
  dlgFoot(d, el("button.btn", { text: "Close", onclick: () => d.close() }), diag, save);
  show(d);
}
