// Fixed fixtures for the dashboard tests: a real /status with changes to its channels, applied
// with the page's poll stopped, instead of a wait for the demo's timed episodes.

// Applies one real /status with the given changes to its channels (and top-level keys).
export async function applyEdited(page, edits, extra = {}) {
  await page.evaluate(async ([edits, extra]) => {
    window._stopPolling();
    const st = await (await fetch(`/status${location.search}`)).json();
    for (const [key, patch] of Object.entries(edits)) {
      const i = key.lastIndexOf(":");
      Object.assign(st.devices[key.slice(0, i)].channels[key.slice(i + 1)], patch);
    }
    for (const [k, v] of Object.entries(extra)) st[k] = typeof v === "object" && v && !Array.isArray(v) && st[k] ? Object.assign(st[k], v) : v;
    window._applyStatus(st);
  }, [edits, extra]);
}

// Every channel online, on air, without flags and without acknowledgements.
export const calmRig = async (page) => Object.fromEntries((await page.evaluate(() => [...document.querySelectorAll("#cards .card")].map((c) => c.dataset.key)))
  .map((k) => [k, { online: true, flags: [], on_air: true, acked: [] }]));

// The page polling again, with the demo's eight cards.
export const resume = (page) => page.reload().then(() => page.waitForFunction(() => document.querySelectorAll("#cards .card").length === 8, null, { timeout: 10000 }));

// The last two steps of a dashboard test: the screenshots kept, then no console errors and
// no request to another origin.
export async function closingSteps({ step, host, phone, shot, name, problems, checkProblems }) {
  await step("screenshots kept: desktop 1400x900 and phone 390x844", async () => {
    await shot(host, `${name}-desktop-1400x900.png`);
    await phone.evaluate(() => { document.querySelectorAll("dialog[open]").forEach((d) => d.close()); window.scrollTo(0, 0); });
    await shot(phone, `${name}-phone-390x844.png`);
  });
  await step("no console errors and no request to another origin", async () => checkProblems(problems));
}

// The host's window and a paired phone, each showing the demo's eight cards.
export async function hostAndPhone(browser, srv, openPage, origins, problems) {
  const host = await openPage(browser, `${srv.base}/`, { origins, problems });
  const phone = await openPage(browser, `${srv.lanBase}/?k=${encodeURIComponent(srv.token())}`, { phone: true, origins, problems });
  // A generous deadline: a loaded machine takes a while to start the page and the demo.
  for (const page of [host, phone]) await page.waitForFunction(() => document.querySelectorAll("#cards .card").length === 8, null, { timeout: 20000 });
  return { host, phone };
}

// Channels of the demo rig the dashboard tests name.
export const DEMO_KEYS = { GUITAR: "10.10.19.78:1", KEYS: "10.10.19.78:2", LEAD: "10.10.21.10:1", HARMONY: "10.10.21.10:2",
  HOSTMIC: "10.10.22.30:1", MIXR: "10.10.20.40:2" };
