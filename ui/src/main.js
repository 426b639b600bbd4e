// The page's token travels as the query key k on every request.
const params = new URLSearchParams(location.search);
const token = params.get("k") || "";
const conn = document.getElementById("conn");

export function api(path) {
  const sep = path.includes("?") ? "&" : "?";
  return token ? `${path}${sep}k=${encodeURIComponent(token)}` : path;
}

async function poll() {
  try {
    const r = await fetch(api("/status"), { cache: "no-store" });
    if (!r.ok) throw new Error(String(r.status));
    conn.textContent = "live";
    conn.classList.add("ok");
  } catch {
    conn.textContent = "waiting for status";
    conn.classList.remove("ok");
  }
  setTimeout(poll, 1000);
}
poll();
