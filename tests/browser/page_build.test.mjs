// The page build (ui/inline.cmake with esbuild) on small pages: a good page becomes one
// document whose modules keep their own scopes, and a page the build cannot serve fails it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchChromium } from './support.mjs';

const { TESS_CMAKE: cmake, TESS_ESBUILD: esbuild, TESS_INLINE: inline } = process.env;

function build(files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tess-page-'));
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
  const out = path.join(dir, 'out.html');
  const r = spawnSync(cmake, [`-DESBUILD=${esbuild}`, `-DSRC_DIR=${dir}`, '-DPAGE=page.html', '-DENTRY=main.js',
    `-DBUNDLE=${path.join(dir, 'main.bundle.js')}`, `-DOUT=${out}`, '-P', inline], { encoding: 'utf8', timeout: 30000 });
  const html = r.status === 0 ? fs.readFileSync(out, 'utf8') : null;
  fs.rmSync(dir, { recursive: true, force: true });
  return { ok: r.status === 0, html, log: `${r.stdout}${r.stderr}` };
}

const page = (scripts, head = '') => `<!doctype html><html><head>${head}<link rel="stylesheet" href="s.css"></head>` +
  `<body>${scripts}</body></html>\n`;
const entryTag = '<script type="module" src="main.js"></script>';
// Two modules with the same top-level names: in one shared scope they would clash.
const good = {
  'page.html': page(entryTag),
  's.css': 'body { color: rgb(1, 2, 3); }\n',
  'a.js': 'const n = "a";\nexport function name() { return n; }\n',
  'b.js': 'const n = "b";\nexport function name() { return n; }\n',
  'main.js': 'import { name as a } from "./a.js";\nimport { name as b } from "./b.js";\n' +
    'document.body.dataset.r = a() + b() + "</script>".length;\n',
};

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

test('a page becomes one document whose modules keep their scopes', async () => {
  const r = build(good);
  assert.ok(r.ok, r.log);
  assert.equal(r.html.match(/<script/g).length, 1);
  assert.equal(r.html.match(/<\/script>/g).length, 1);
  assert.doesNotMatch(r.html, /\bsrc=|<link /);
  const tab = await (await browser.newContext()).newPage();
  const errors = [];
  tab.on('pageerror', (e) => errors.push(String(e)));
  await tab.setContent(r.html);
  await tab.waitForFunction(() => document.body.dataset.r !== undefined, null, { timeout: 10000 });
  assert.deepEqual(await tab.evaluate(() => [document.body.dataset.r, getComputedStyle(document.body).color]),
    ['ab9', 'rgb(1, 2, 3)']);
  assert.deepEqual(errors, []);
});

test('a page the build cannot serve fails it and says why', () => {
  const cases = [
    ['a second script', { 'page.html': page(`${entryTag}<script type="module" src="a.js"></script>`) }, /exactly one script/],
    ['no entry tag', { 'page.html': page('<script type="module" src="other.js"></script>') }, /exactly one script/],
    ['a name nobody exports', { 'main.js': 'import { nothing } from "./a.js";\nnothing();\n' }, /could not bundle/],
    ['a missing module', { 'main.js': 'import { name } from "./gone.js";\nname();\n' }, /could not bundle[\s\S]*gone\.js/],
    ['a syntax error', { 'main.js': 'const = 1;\n' }, /could not bundle/],
    ['another origin', { 'page.html': page(entryTag, '<link rel="icon" href="https://example.org/i.png">') }, /another origin/],
  ];
  for (const [what, change, why] of cases) {
    const r = build({ ...good, ...change });
    assert.equal(r.ok, false, what);
    assert.match(r.log, why, what);
  }
});
