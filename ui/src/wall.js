// The wall view: a kiosk screen read from across the room. No buttons: the name and the alarm
// word as large as the cell allows, numbers second. A screen's own choice (?wall=1, the Wall
// button or W); W, Escape or a double click leaves it.
import { $ } from "./util.js";
import { S, setScreen } from "./state.js";

const asked = new URLSearchParams(location.search).get("wall");
if (asked === "1" || asked === "0") setScreen({ wall: asked === "1" });

export function wallOn() { return S.view.wall === true; }
export function setWall(on) { setScreen({ wall: !!on }); }

// Called with every redraw.
export function drawWall() {
  const on = wallOn();
  if (document.body.classList.contains("wall") !== on) document.body.classList.toggle("wall", on);
}

$("#wallbtn").addEventListener("click", () => setWall(true));
document.addEventListener("dblclick", () => { if (wallOn()) setWall(false); });
document.addEventListener("keydown", (e) => {
  if (e.ctrlKey || e.metaKey || e.altKey || (e.target.closest && e.target.closest("input, textarea, select, [contenteditable]"))) return;
  if (document.querySelector("dialog[open]")) return;
  if (e.key === "w" || e.key === "W") { e.stopImmediatePropagation(); setWall(!wallOn()); }
  else if (e.key === "Escape" && wallOn()) setWall(false);
});
