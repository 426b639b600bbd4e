// The scenes page: the scene list on its own, for a second screen or a phone. It follows the
// list and the active scene with a poll of /snapshots, so a recall anywhere shows here.
import { api, $, getJson, HttpError } from "./util.js";
import { ScenePanel, sceneTitle } from "./scenes.js";

const panel = new ScenePanel($("#scenes"), { onChange: () => pollScenes() });
const pageConn = $("#conn");
$("#cardslink").href = api("/");

let scenesTimer = 0, scenesBusy = false, scenesFailures = 0;
async function pollScenes() {
  clearTimeout(scenesTimer);
  if (scenesBusy) return;
  scenesBusy = true;
  try {
    const r = await fetch(api("/snapshots"), { cache: "no-store" });
    if (!r.ok) throw new HttpError(r.status);
    const data = await r.json();
    scenesFailures = 0;
    $("#pairnote").hidden = true;
    pageConn.textContent = data.owner === "console" ? "console in charge" : "connected";
    pageConn.className = `pill ${data.owner === "console" ? "warn" : "ok"}`;
    // Only a change is drawn again, so typing and an open rename survive the poll.
    panel.data = data;
    panel.error = "";   // a refused change stays on show (actError) until the next one
    panel.render();
    const now = sceneTitle(data.current) || "none";
    if ($("#nowscene").textContent !== now) $("#nowscene").textContent = now;
    document.title = `${data.current && data.current.name ? `${sceneTitle(data.current)} · ` : ""}Scenes · Tessarine`;
  } catch (e) {
    scenesFailures++;
    if (e && e.code === 403) { pageConn.textContent = "not paired"; pageConn.className = "pill bad"; $("#pairnote").hidden = false; }
    else if (e && e.code === 404) { panel.error = "Scenes are not available in this build."; panel.render(); }
    else if (scenesFailures > 1) { pageConn.textContent = "reconnecting…"; pageConn.className = "pill bad"; }
  } finally {
    scenesBusy = false;
    scenesTimer = setTimeout(pollScenes, document.hidden ? 5000 : 1000);
  }
}
document.addEventListener("visibilitychange", () => { if (!document.hidden) pollScenes(); });

// The host's name and accent, once.
getJson("/status").then((s) => {
  if (s.host_label) $("#hostname").textContent = s.host_label;
  if (s.accent) document.documentElement.style.setProperty("--accent", s.accent);
}).catch(() => {});
pollScenes();
