// A profile's flame graph (ev40 run --profile FILE.svg) in Chromium: the file of a real run of the
// firmware, opened as it is; a click zooms to a frame, Escape zooms out, the pointer on a frame
// shows its cycles and a search gives the matched share. Run by ctest (label browser), which sets
// EV40, SCALE_ELF and CHROMIUM.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const web = require('./board.js');

const kWidth = 1180;  // the frames' area
let dir, browser, page;

// Every frame: its name, cycles and where it is drawn now.
const frames = () =>
  page.$$eval('g.f', gs => gs.map(g => {
    const r = g.querySelector('rect');
    return {
      name: g.querySelector('title').textContent.replace(/ \([0-9]+ cycles, [0-9.]+%\)$/, ''),
      cycles: Number(g.getAttribute('data-c')), x: Number(r.getAttribute('x')), y: Number(r.getAttribute('y')),
      width: Number(r.getAttribute('width')), shown: g.style.display !== 'none',
    };
  }));

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ev40-flame-'));
  execFileSync(process.env.EV40, ['run', process.env.SCALE_ELF, '--fast', '--serial', 'none', '--no-panel', '--until', '3s',
    '--profile', path.join(dir, 'run.svg')], { stdio: 'ignore', timeout: 60000 });
  browser = await web.openBrowser({ width: 1200, height: 600 });
  page = browser.page;
  await page.goto('file://' + path.join(dir, 'run.svg'));
});

after(async () => {
  if (browser) await browser.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('a click zooms to a frame: it and its callees fill the width, the rest is hidden; Escape zooms out', async () => {
  const before = await frames();
  const all = before.find(f => f.name === 'all');
  // The widest frame three levels up whose caller is narrower than the graph: the zoom widens
  // that caller too.
  const caller = f => before.find(o => o.y === f.y + 16 && o.x <= f.x + 1e-6 && o.x + o.width >= f.x + f.width - 1e-6);
  const target = before.filter(f => f.y === all.y - 48 && caller(f).width < kWidth - 1)
    .sort((a, b) => b.width - a.width)[0];
  assert.ok(target && target.width < caller(target).width - 1, 'no frame to zoom to');
  const hover = page.locator('g.f', { has: page.locator('title', { hasText: new RegExp('^' + target.name + ' \\(') }) })
    .filter({ has: page.locator(`rect[y="${target.y}"]`) }).first();
  await hover.hover();
  assert.match(await page.locator('#details').textContent(), new RegExp(`^${target.name} \\(${target.cycles} cycles, `));
  await hover.click();
  const zoomed = await frames();
  for (let i = 0; i < before.length; ++i) {
    const was = before[i], now = zoomed[i];
    const inside = was.x >= target.x - 1e-6 && was.x + was.width <= target.x + target.width + 1e-6 && was.y <= target.y;
    const below = was.y > target.y && was.x <= target.x + 1e-6 && was.x + was.width >= target.x + target.width - 1e-6;
    assert.equal(now.shown, inside || below, `${was.name} at ${was.x},${was.y}`);
    if (inside) assert.ok(Math.abs(now.width - was.width * kWidth / target.width) < 0.02, was.name);
    if (below) assert.ok(Math.abs(now.width - kWidth) < 0.02, was.name);
  }
  await page.keyboard.press('Escape');
  assert.deepEqual(await frames(), before);
});

test('a search highlights the matching frames and gives their share of the run', async () => {
  page.once('dialog', dialog => dialog.accept('^lcd_'));
  await page.locator('#search').click();
  const drawn = await frames();
  const total = drawn.find(f => f.name === 'all').cycles;
  // The share of the matched frames, each counted where no caller of it matched.
  const matched = drawn.filter(f => /^lcd_/.test(f.name));
  assert.ok(matched.length > 0);
  const outermost = matched.filter(f => !matched.some(o => o !== f && o.y > f.y && o.x <= f.x + 1e-6 &&
                                                         o.x + o.width >= f.x + f.width - 1e-6));
  const share = 100 * outermost.reduce((sum, f) => sum + f.cycles, 0) / total;
  const said = Number((await page.locator('#matched').textContent()).match(/^Matched: ([0-9.]+)%$/)[1]);
  assert.ok(Math.abs(said - share) < 0.02, `${said} against ${share}`);
  const fills = await page.$$eval('g.f rect', rs => rs.map(r => r.getAttribute('fill')));
  assert.equal(fills.filter(f => f === 'rgb(230,0,230)').length, matched.length);
  await page.locator('#search').click();  // Reset search
  assert.equal(await page.locator('#matched').textContent(), ' ');
});
