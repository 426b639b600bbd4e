// The host's firewall note: when ufw or firewalld on this computer would keep phones out,
// a strip says so with the one command that opens the port. The server only reads the
// firewall; changing it is left to the user. Other screens get {} and show nothing.
import { el, $, getJson, toast } from "./util.js";

const FW_DISMISSED = "tess.fwDismissed";

function fwText(h) {
  const port = (h.command.match(/(\d+)\/tcp/) || [])[1] || "";
  if (h.tool === "ufw" && h.blocked) return `The ufw firewall blocks port ${port}, so phones on the network cannot reach this dashboard.`;
  if (h.tool === "ufw") return `The ufw firewall is on and refuses incoming connections unless a rule allows them; phones may not reach port ${port}.`;
  if (h.blocked) return `The firewalld zone of this computer does not open port ${port}, so phones on the network cannot reach this dashboard.`;
  return `firewalld is running; phones may not reach port ${port} unless its zone opens it.`;
}

export async function checkFirewall() {
  let h;
  try { h = await getJson("/net/firewall/lan"); } catch { return; }
  if (!h || typeof h.command !== "string" || !h.command) return;
  try { if (sessionStorage.getItem(FW_DISMISSED) === h.command) return; } catch { /* private mode */ }
  const strip = el("div.strip.fw#fwnote", { role: "status" },
    el("span", { text: fwText(h) }),
    el("span", { text: "To open it, run in a terminal:" }),
    el("code", { text: h.command }),
    el("button.btn", { text: "Copy", onclick: async () => {
      try { await navigator.clipboard.writeText(h.command); toast("Command copied"); } catch { toast(h.command); }
    } }),
    el("button.x", { "aria-label": "Dismiss", text: "×", onclick: () => {
      try { sessionStorage.setItem(FW_DISMISSED, h.command); } catch { /* private mode */ }
      strip.remove();
    } }));
  const after = $("#pairnote");
  after.after(strip);
}
// Asked once, a moment after the first status, so it never competes with the first paint.
setTimeout(checkFirewall, 2500);
