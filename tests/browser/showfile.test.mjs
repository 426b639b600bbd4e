// The dashboard's show-file controls in headless Chromium against the real binary in demo mode:
// the title and the unsaved mark, Ctrl+S / Ctrl+Shift+S / Ctrl+O and the File menu, a file that
// is not a show, new show, Save CSV, the printed channel sheet, and the autosave offered back
// after a crash. The native file dialog is a stand-in "zenity" first on the server's PATH that
// answers what the test wrote (nothing: cancelled), so no real dialog is ever left waiting.
// Usage: node showfile.test.mjs <tessarine> <artifacts dir>
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { startServer, launchBrowser, openPage, testArgs, stepRunner, checkProblems } from "./harness.mjs";

const { binary, artifacts } = testArgs("showfile");

const root = fs.mkdtempSync(path.join(os.tmpdir(), "tess-showfile-"));
const bin = path.join(root, "bin"), answerFile = path.join(root, "answer"), dialogLog = path.join(root, "dialog.log");
fs.mkdirSync(bin);
fs.writeFileSync(path.join(bin, "zenity"), `#!/bin/sh\nprintf '%s\\n' "$@" --- >> "$TESS_DIALOG_LOG"\ncat "$TESS_DIALOG_ANSWER" 2>/dev/null\n`, { mode: 0o755 });
const env = { PATH: `${bin}:${process.env.PATH}`, TESS_DIALOG_ANSWER: answerFile, TESS_DIALOG_LOG: dialogLog };
// The next dialog answers this path; null: the user cancels.
const answer = (p) => { if (p === null) fs.rmSync(answerFile, { force: true }); else fs.writeFileSync(answerFile, p); };
const dialogs = () => (fs.existsSync(dialogLog) ? fs.readFileSync(dialogLog, "utf8").split("---\n").filter(Boolean).map((d) => d.trim().split("\n")) : []);

const { step, finish } = stepRunner();
let srv = await startServer(binary, { env });
const browser = await launchBrowser();
const problems = [];
const LEAD = "10.10.21.10:1";
const hostPost = (p) => fetch(`${srv.base}${p}`, { method: "POST" }).then((r) => r.json());
const status = async () => (await fetch(`${srv.base}/status`)).json();
const label = (name) => hostPost(`/label?key=${encodeURIComponent(LEAD)}&name=${encodeURIComponent(name)}`);
const showsDir = () => path.join(srv.dataDir, "shows");

let host;
async function openHost() {
  host = await openPage(browser, `${srv.base}/?shell=1`, { origins: [srv.base, srv.lanBase], problems });
  await host.waitForFunction(() => document.querySelectorAll(".card").length === 8, null, { timeout: 15000 });
}
const titleIs = (t) => host.waitForFunction((want) => document.title.startsWith(want), t, { timeout: 6000 });
const leadIs = (t) => host.waitForFunction(([k, want]) => document.querySelector(`.card[data-key="${k}"] .label`).textContent === want, [LEAD, t], { timeout: 6000 });

try {
  await openHost();
  await host.evaluate(() => document.querySelectorAll("dialog[open]").forEach((d) => d.close()));

  await step("a change marks the show unsaved in the title, the File button and menuState", async () => {
    await titleIs("Untitled — ");
    assert.equal(await host.textContent("#filebtn .txt"), "Untitled");
    await label("Romeo");
    await titleIs("*Untitled — ");
    assert.equal(await host.textContent("#filebtn .txt"), "*Untitled");
    assert.deepEqual((({ file, dirty }) => ({ file, dirty }))(JSON.parse(await host.evaluate(() => menuState()))), { file: "", dirty: true });
  });

  const hamlet = path.join(showsDir(), "Hamlet.tsq");
  await step("Ctrl+S without a file asks where, saves, and the title takes the name", async () => {
    answer(path.join(showsDir(), "Hamlet"));   // the dialog adds the extension
    await host.keyboard.press("Control+s");
    await titleIs("Hamlet.tsq — ");
    const saved = JSON.parse(fs.readFileSync(hamlet, "utf8"));
    assert.equal(saved.tsq, 1);
    assert.equal(saved.labels[LEAD], "Romeo");
    const [d] = dialogs();
    assert.ok(d.includes("--save") && d.includes(`--filename=${showsDir()}/Untitled.tsq`), d.join(" "));
    assert.deepEqual((({ file, dirty }) => ({ file, dirty }))(JSON.parse(await host.evaluate(() => menuState()))), { file: hamlet, dirty: false });
    assert.equal(await host.getAttribute("#filebtn", "title").then((t) => t.startsWith(hamlet)), true);
  });

  await step("Ctrl+S with a file saves there without a dialog", async () => {
    await label("Juliet");
    await titleIs("*Hamlet.tsq — ");
    answer(null);
    await host.keyboard.press("Control+s");
    await titleIs("Hamlet.tsq — ");
    assert.equal(JSON.parse(fs.readFileSync(hamlet, "utf8")).labels[LEAD], "Juliet");
    assert.equal(dialogs().length, 1, "a dialog was shown for a plain save");
  });

  const second = path.join(root, "elsewhere", "Hamlet v2.tsq");
  await step("Save as from the File menu starts in the file's folder with its name", async () => {
    fs.mkdirSync(path.dirname(second), { recursive: true });
    answer(second);
    await host.click("#filebtn");
    await host.click('#filemenu button[data-op="saveas"]');
    await titleIs("Hamlet v2.tsq — ");
    assert.ok(fs.existsSync(second));
    const d = dialogs().at(-1);
    assert.ok(d.includes(`--filename=${showsDir()}/Hamlet.tsq`), d.join(" "));
  });

  await step("a cancelled dialog changes nothing", async () => {
    answer(null);
    await host.keyboard.press("Control+Shift+S");
    await host.waitForSelector('#toast:not([hidden]):has-text("Cancelled")', { timeout: 6000 });
    await titleIs("Hamlet v2.tsq — ");
    assert.equal((await status()).current_file, second);
  });

  await step("Ctrl+O with unsaved changes asks first, then opens the chosen show", async () => {
    await label("Tybalt");
    await titleIs("*Hamlet v2.tsq — ");
    await host.keyboard.press("Control+o");
    await host.waitForSelector("#savefirstdlg[open]");
    await host.click("#savefirstdlg button[name=ask_cancel]");
    assert.equal(dialogs().length, 3, "Cancel still asked for a file");
    answer(hamlet);
    await host.keyboard.press("Control+o");
    await host.click("#savefirstdlg button[name=ask_discard]");
    await titleIs("Hamlet.tsq — ");
    await leadIs("Juliet");
    assert.equal((await status()).dirty, false);
  });

  await step("a file that is not a show: the reason is shown and the show stays", async () => {
    const bad = path.join(root, "notes.tsq");
    fs.writeFileSync(bad, "these are not show data");
    answer(bad);
    await host.click("#filebtn");
    await host.click('#filemenu button[data-op="open"]');
    await host.waitForSelector("#filefaildlg[open]", { timeout: 6000 });
    assert.equal(await host.textContent("#filefaildlg .dlg-head h2"), "Could not open the show");
    assert.match(await host.textContent("#filefaildlg p.err"), /not a Tessarine show file/);
    await host.click("#filefaildlg .dlg-foot button");
    await titleIs("Hamlet.tsq — ");
    await leadIs("Juliet");
  });

  await step("new show from the File menu asks, clears the names, and keeps the old show in the autosave", async () => {
    await host.click("#filebtn");
    await host.click('#filemenu button[data-op="new"]');
    await host.click("#newshowdlg button[name=ask_no]");
    assert.equal((await status()).current_file, hamlet);
    await host.click("#filebtn");
    await host.click('#filemenu button[data-op="new"]');
    await host.click("#newshowdlg button[name=ask_yes]");
    await titleIs("Untitled — ");
    await leadIs("Lead Vox");   // the device's own name
    const auto = JSON.parse(fs.readFileSync(path.join(showsDir(), "Autosave.tsq"), "utf8"));
    assert.equal(auto.labels[LEAD], "Juliet");
  });

  await step("Save CSV… from the File menu writes the timeline where the dialog says", async () => {
    const csv = path.join(root, "timeline.csv");
    answer(csv);
    await host.click("#filebtn");
    await host.click('#filemenu button[data-op="csv"]');
    await host.waitForSelector('#toast:not([hidden]):has-text("Saved")', { timeout: 8000 });
    assert.match(fs.readFileSync(csv, "utf8").split("\n")[0], /,/);
  });

  await step("the autosave is offered back after a crash", async () => {
    await label("Benvolio");
    await titleIs("*Untitled — ");
    await host.context().close();
    await srv.stop({ signal: "SIGKILL", keepData: true });
    srv = await startServer(binary, { env, dataDir: srv.dataDir });
    await openHost();
    await host.waitForSelector("#startupdlg[open]", { timeout: 8000 });
    assert.equal(await host.textContent("#startupdlg .dlg-head h2"), "Recover the last show?");
    assert.match(await host.textContent("#startupdlg .dlg-body"), /autosaved \d{1,2}:\d\d [AP]M, [A-Z][a-z]{2} \d\d/);
    await host.screenshot({ path: path.join(artifacts, "showfile-recover.png") });
    await leadIs("Benvolio");   // the cards still hold the unsaved change
    await host.click("#startupdlg button[name=openautosave]");  // no file dialog for the safety copy
    await host.click("#savefirstdlg button[name=ask_discard]");
    await leadIs("Juliet");
    await titleIs("*Untitled — ");  // recovered, unsaved, and no file: a save asks where it goes
  });

  await step("the channel sheet prints 48 channels to a page on A4 and on Letter", async () => {
    await label("Romeo");
    await hostPost(`/group?key=${encodeURIComponent(LEAD)}&g=Cast`);
    await hostPost(`/color?key=${encodeURIComponent(LEAD)}&c=red`);
    await hostPost(`/consolech?key=${encodeURIComponent(LEAD)}&n=7`);
    await host.waitForFunction(() => (window.LAST.consolech || {})["10.10.21.10:1"] === 7, null, { timeout: 6000 });
    // 100 channels: the poll is stopped and the page is given one status with 25 four-channel
    // receivers beside the demo's.
    await host.evaluate(() => {
      window._stopPolling();
      const s = JSON.parse(JSON.stringify(window.LAST));
      const proto = s.devices["10.10.19.78"];
      for (let d = 0; s && Object.values(s.devices).reduce((n, x) => n + Object.keys(x.channels).length, 0) < 100; d++) {
        const ip = `10.20.0.${d + 1}`;
        s.devices[ip] = { ...proto, ip, channels: Object.fromEntries(Object.entries(proto.channels).map(([n, c]) => [n, { ...c, name: `Extra ${d}.${n}` }])) };
      }
      window._applyStatus(s);
      window.print = () => { window.printed = (window.printed || 0) + 1; };
      printSheet();
    });
    const sheet = await host.evaluate(() => ({
      printed: window.printed,
      rows: [...document.querySelectorAll("#sheet .page")].map((p) => p.querySelectorAll("tbody tr").length),
      head: [...document.querySelectorAll("#sheet .page:first-child th")].map((t) => t.textContent),
      lead: [...document.querySelector("#sheet .page:first-child tbody tr").children].map((td) => td.textContent.trim()),
    }));
    const total = sheet.rows.reduce((a, b) => a + b, 0);
    assert.equal(sheet.printed, 1);
    assert.deepEqual(sheet.rows, [48, 48, total - 96]);
    assert.ok(total >= 100 && total <= 104, `${total} channels`);
    assert.deepEqual(sheet.head, ["Card", "Name", "Frequency", "Group", "Tape", "Console ch"]);
    assert.deepEqual(sheet.lead, ["AD4D 10.10.21.10 · 1", "Romeo", "507.150 MHz", "Cast", "red", "7"]);
    for (const format of ["A4", "Letter"]) {
      const pdf = (await host.pdf({ format })).toString("latin1");
      const pages = (pdf.match(/\/Type\s*\/Page(?![s\w])/g) || []).length;
      assert.equal(pages, 3, `${format}: ${pages} pages`);
      if (format === "A4") fs.writeFileSync(path.join(artifacts, "channel-sheet-a4.pdf"), pdf, "latin1");
    }
  });

  await step("printed sheet: frequency order (or rack order), every column whole on A4 and Letter, white paper to the edge", async () => {
    const order = () => host.evaluate(() => [...document.querySelectorAll("#sheet tbody tr")].map((tr) => [tr.children[0].textContent, tr.children[2].textContent]));
    const mhz = (t) => (/^\d/.test(t) ? parseFloat(t) : Infinity);
    await host.evaluate(() => printSheet());
    const byFreq = (await order()).map(([, f]) => mhz(f));
    assert.ok(byFreq.every((v, i) => i === 0 || byFreq[i - 1] <= v), "frequencies ascend");
    assert.match(await host.textContent("#sheet .sheethead"), /by frequency/);
    // Rack order from the File menu (the desktop window's File menu calls the same).
    const printed = await host.evaluate(() => window.printed);
    await host.click("#filebtn");
    await host.click('#filemenu button[data-op="printrack"]');
    assert.equal(await host.evaluate(() => window.printed), printed + 1);
    assert.match(await host.textContent("#sheet .sheethead"), /rack/);
    const racks = (await order()).map(([card]) => card.split(" ")[1]);
    const num = (ip) => ip.split(".").map((p) => p.padStart(3, "0")).join(".");
    assert.ok(racks.every((ip, i) => i === 0 || num(racks[i - 1]) <= num(ip)), racks.join(" "));
    await host.evaluate(() => printSheet());
    const shot = path.join(root, "sheet");
    for (const [format, widthMm] of [["A4", 210], ["Letter", 215.9]]) {
      // The page's content box at 96 px per inch: every header fits its cell, the table the page.
      await host.setViewportSize({ width: Math.floor(((widthMm - 20) / 25.4) * 96), height: 900 });
      await host.emulateMedia({ media: "print" });
      const fit = await host.evaluate(() => {
        const t = document.querySelector("#sheet table");
        return { right: t.getBoundingClientRect().right, width: innerWidth, cut: [...t.querySelectorAll("th")].filter((th) => th.scrollWidth > th.clientWidth).map((th) => th.textContent) };
      });
      await host.emulateMedia({ media: null });
      assert.ok(fit.right <= fit.width + 0.5 && !fit.cut.length, `${format}: ${JSON.stringify(fit)}`);
      fs.writeFileSync(`${shot}.pdf`, await host.pdf({ format, printBackground: true }));
      // The margin is paper: the rendered page's corners are white.
      const run = spawnSync("pdftoppm", ["-r", "20", "-f", "1", "-l", "1", `${shot}.pdf`, shot], { timeout: 20000 });
      if (run.error) return "skipped: pdftoppm (poppler-utils) missing";
      const ppm = fs.readFileSync(fs.readdirSync(root).filter((f) => f.startsWith("sheet-") && f.endsWith(".ppm")).map((f) => path.join(root, f))[0]);
      const [, w, h] = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(ppm.toString("latin1", 0, 40)) || [];
      const head = ppm.toString("latin1", 0, 40).match(/^P6\s+\d+\s+\d+\s+255\s/)[0].length;
      const px = (x, y) => [...ppm.subarray(head + (y * Number(w) + x) * 3, head + (y * Number(w) + x) * 3 + 3)];
      for (const [x, y] of [[1, 1], [Number(w) - 2, 1], [1, Number(h) - 2], [Number(w) - 2, Number(h) - 2]])
        assert.ok(px(x, y).every((v) => v > 240), `${format}: corner ${x},${y} is ${px(x, y)}`);
      for (const f of fs.readdirSync(root)) if (f.startsWith("sheet")) fs.rmSync(path.join(root, f));
    }
    await host.setViewportSize({ width: 1400, height: 900 });
  });

  await step("no console errors and no request to another origin", async () => checkProblems(problems));
} finally {
  await browser.close().catch(() => {});
  await srv.stop();
  fs.rmSync(root, { recursive: true, force: true });
}

finish(path.join(artifacts, "showfile-results.json"));
