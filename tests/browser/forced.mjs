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
