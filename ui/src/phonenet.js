// The Phones pane (QR code and phone link) and the gear-network picker: which of the host's
// networks the gear is on, and which one the phones join.
import { api, el, getJson, post, toast, postError, modal, dlgBody, dlgFoot, show, MISSING } from "./util.js";
import { S } from "./state.js";

function adapterText(a) { return `${a.name} \u2014 ${a.ip}`; }

function netOptions(net, selected, withSame) {
  const list = withSame ? [el("option", { value: "same", text: "Same network as the gear", selected: !selected })] : [];
  for (const a of net.adapters || []) list.push(el("option", { value: a.ip, text: adapterText(a), selected: a.ip === selected }));
  return list;
}

// The phone link the QR code carries; the token stays in the image, never in the page text.
function qrImage(ip) {
  const img = el("img.qr", { alt: "Phone link QR code", src: api(ip ? `/qr?ip=${encodeURIComponent(ip)}` : "/qr") });
  img.onerror = () => { img.replaceWith(el("p.sub", { text: MISSING.has("/net") ? "The phone link code is not available in this build." : "The code shows on the Tessarine computer and on paired screens." })); };
  return img;
}

async function saveChoice(device, phone) {
  const r = await post("/net/setup", { device, phone: phone || "same" });
  toast(r && r.device_ip ? "Gear network saved" : "That network is not on this computer any more");
  return r;
}

export async function phonesPane(pane, extra) {
  pane.replaceChildren(el("h3", { text: "Phones and tablets" }),
    el("p", { text: "Phones on the show network join by scanning the code below; the link carries the pairing token." }));
  let net = null;
  if (!MISSING.has("/net")) { try { net = await getJson("/net"); } catch { net = null; } }
  const qrBox = el("div.qrbox", qrImage(""));
  pane.append(qrBox);
  if (net) {
    const phoneIp = net.phone_ip || net.device_ip || "";
    pane.append(el("p.sub.netlink", { text: `Or open http://${phoneIp || (net.ips || [])[0] || location.hostname}:${net.port}/ and choose "Pair without a camera": approve it here when it asks.` }));
  }
  if (net && S.host) {
    const gear = el("select", { name: "gearnet" }, netOptions(net, net.device_ip || net.gear_ip, false));
    const phones = el("select", { name: "phonenet" }, netOptions(net, net.phone_ip, true));
    pane.append(el("h3", { text: "Networks" }));
    if (net.needs_choice) pane.append(el("p.netwarn", { text: "This computer is on more than one network. Pick the one the gear is on." }));
    pane.append(el("label.field", el("span", { text: "Gear network" }), gear),
      el("label.field", el("span", { text: "Phones join" }), phones),
      el("button.btn", { text: "Save networks", name: "savenet", onclick: async () => {
        try {
          const r = await saveChoice(gear.value, phones.value);
          qrBox.replaceChildren(qrImage(r.qr_ip || ""));
        } catch (e) { toast(postError(e)); }
      } }));
    if (!(net.adapters || []).length) pane.append(el("p.sub", { text: "No network adapter found: phones cannot reach this computer yet." }));
  }
  if (extra) extra(pane);
}

// At start on the host: ask once per run which network the gear is on while the host cannot tell.
let netAsked = false;
export async function netPrompt() {
  if (!S.host || netAsked || MISSING.has("/net")) return;
  netAsked = true;
  let net;
  try { net = await getJson("/net"); } catch { return; }
  if (!net || !net.needs_choice) return;
  const d = modal("netdlg", "Which network is the gear on?");
  const body = dlgBody(d);
  body.replaceChildren(el("p", { text: "This computer is on several networks. Tessarine needs to know which one the receivers are on, so phones are given the right address." }));
  const pick = net.gear_ip || net.preferred;
  for (const a of net.adapters || []) {
    body.append(el("label.row.netpick", el("input", { type: "radio", name: "gearnet", value: a.ip, checked: a.ip === pick }),
      el("span.netname", { text: a.name }), el("span.sub", { text: a.ip })));
  }
  const foot = dlgFoot(d);
  foot.replaceChildren(el("button.btn", { text: "Later", name: "later", onclick: () => d.close() }),
    el("button.btn.primary", { text: "Use this network", name: "usenet", onclick: async () => {
      const chosen = body.querySelector("input[name=gearnet]:checked");
      if (!chosen) return;
      try { await saveChoice(chosen.value, "same"); d.close(); } catch (e) { toast(postError(e)); }
    } }));
  show(d);
}
