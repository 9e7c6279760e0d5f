// The front panel in Chromium: the page against `ev40 run --panel` on panel_io.elf, which says on
// UART0 what reaches it (see programs/panel_io.cpp). Run by ctest (label browser), which sets
// EV40, PANEL_IO_ELF, CHROMIUM, EV40_WEB and EV40_SHOT_DIR.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require(path.join(process.env.EV40_WEB, 'node_modules', 'playwright-core'));

const LCD_BORDER = 10;  // panel.css: the LCD canvas's border
let ev40, url, context, page, profile;
let stderr = '';

// Starts ev40 on the test program with the panel on a port the system picks.
function startBoard() {
  return new Promise((resolve, reject) => {
    const child = spawn(process.env.EV40, ['run', process.env.PANEL_IO_ELF, '--panel', '127.0.0.1:0', '--serial', 'none'],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      const found = /panel at (http:\/\/\S+)/.exec(stderr);
      if (found) resolve({ child, url: found[1] });
    });
    child.on('exit', (code) => reject(new Error(`ev40 ended (${code}): ${stderr}`)));
  });
}

// Waits until the program has said `pattern` on UART0 (as the page received it) and returns the
// match; only what came after `from` characters counts.
async function waitSerial(pattern, from = 0) {
  const handle = await page.waitForFunction(([source, start]) => {
    const found = new RegExp(source).exec(window.ev40Panel.serial.slice(start));
    return found && [...found];
  }, [pattern.source, from], { timeout: 10000 });
  return handle.jsonValue();
}
const serialLength = () => page.evaluate(() => window.ev40Panel.serial.length);

// The page's point over LCD pixel (x, y): the middle of its 2 x 2 screen pixels.
async function lcdPoint(x, y) {
  const box = await page.locator('#lcd').boundingBox();
  return { x: box.x + LCD_BORDER + 2 * x + 1, y: box.y + LCD_BORDER + 2 * y + 1 };
}

before(async () => {
  ({ child: ev40, url } = await startBoard());
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ev40-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM,
    headless: true,
    viewport: { width: 1100, height: 900 },
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  page = context.pages()[0] || (await context.newPage());
  await page.goto(url);
});

after(async () => {
  if (context) await context.close();
  if (ev40) ev40.kill('SIGTERM');
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
});

test('the page loads and its terminal shows what UART0 sent', async () => {
  assert.match(await page.title(), /S3CEV40/);
  await waitSerial(/ready\n/);
  await page.waitForFunction(() => document.querySelector('#terminal .xterm-rows').textContent.includes('ready'));
  await page.waitForFunction(() => window.ev40Panel.status && window.ev40Panel.status.state === 'running');
  assert.equal(await page.locator('#keypad button').count(), 16);
});

test('a click on the LCD reaches the program as a touch at that pixel, then its release', async () => {
  for (const [x, y] of [[100, 60], [5, 230], [300, 12]]) {
    const from = await serialLength();
    const at = await lcdPoint(x, y);
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    const [, gotX, gotY] = await waitSerial(/touch (\d+) (\d+)\n/, from);
    await page.mouse.up();
    await waitSerial(/release\n/, from);
    assert.ok(Math.abs(gotX - x) <= 1 && Math.abs(gotY - y) <= 1, `touched (${x}, ${y}), read (${gotX}, ${gotY})`);
  }
});

test('a keypad click, a key on the keyboard and a push-button reach the program', async () => {
  let from = await serialLength();
  await page.locator('#keypad button', { hasText: /^5$/ }).click({ delay: 100 });  // a person's click, past the debounce
  await waitSerial(/key 5\n/, from);
  await page.waitForFunction(() => window.ev40Panel.status.latch === 0x6d);  // 5 on the display
  assert.deepEqual(await page.locator('#segments .on').evaluateAll((all) => all.map((e) => e.id).sort()),
    ['seg-a', 'seg-c', 'seg-d', 'seg-f', 'seg-g']);

  from = await serialLength();
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.down('a');
  await waitSerial(/key a\n/, from);
  await page.keyboard.up('a');

  from = await serialLength();
  await page.locator('#button-right').click({ delay: 100 });
  await waitSerial(/button right\n/, from);
  await page.waitForFunction(() => document.getElementById('led-right').classList.contains('on'));
  assert.equal(await page.locator('#led-left.on').count(), 0);
});

test('text typed in the terminal reaches UART0, Enter as a line feed', async () => {
  const from = await serialLength();
  await page.locator('#terminal').click();
  await page.keyboard.type('hello panel');
  await page.keyboard.press('Enter');
  await waitSerial(/line hello panel\n/, from);
});

test('the LCD canvas shows the board\'s own PNG of the same moment', async () => {
  await page.locator('#pause').click();
  await page.waitForFunction(() => window.ev40Panel.status.state === 'paused');
  const result = await page.waitForFunction(async () => {
    const png = await (await fetch('/screenshot.png')).blob();
    const bitmap = await createImageBitmap(png);
    const scratch = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d');
    scratch.drawImage(bitmap, 0, 0);
    const want = scratch.getImageData(0, 0, bitmap.width, bitmap.height).data;
    const canvas = document.getElementById('lcd');
    const have = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    if (want.length !== have.length) return false;
    for (let i = 0; i < want.length; ++i) if (want[i] !== have[i]) return false;
    return { greys: new Set(have.filter((_, i) => i % 4 === 0)).size, size: [bitmap.width, bitmap.height] };
  }, null, { timeout: 10000, polling: 200 });
  const { greys, size } = await result.jsonValue();
  assert.deepEqual(size, [320, 240]);
  assert.equal(greys, 16);  // the test picture has every level
  await page.locator('#resume').click();
  await page.waitForFunction(() => window.ev40Panel.status.state === 'running' && window.ev40Panel.status.speed > 0);
  // The README's picture of the panel (docs/panel.png is a copy of it).
  await page.screenshot({ path: path.join(process.env.EV40_SHOT_DIR, 'panel.png'), fullPage: true });
});

// A WebSocket upgrade by hand; resolves with the HTTP status the server answered.
function upgrade(origin) {
  return new Promise((resolve, reject) => {
    const request = http.request(new URL('/ws', url), {
      headers: {
        Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', Origin: origin,
      },
    });
    request.on('upgrade', (response, socket) => { socket.destroy(); resolve(response.statusCode); });
    request.on('response', (response) => { response.resume(); resolve(response.statusCode); });
    request.on('error', reject);
    request.end();
  });
}

test('a WebSocket from a page on another site is refused', async () => {
  const own = new URL(url).origin;
  assert.equal(await upgrade('http://evil.example'), 403);
  assert.equal(await upgrade(own.replace('127.0.0.1', '127.0.0.1.evil.example')), 403);
  assert.equal(await upgrade(own), 101);
});

test('a malformed or oversized message closes only its own connection', async () => {
  const result = await page.evaluate(async () => {
    const open = () => new Promise((resolve) => {
      const ws = new WebSocket(`ws://${location.host}/ws`);
      ws.onopen = () => resolve(ws);
    });
    const closed = (ws) => new Promise((resolve) => { ws.onclose = (event) => resolve(event.code); });
    const [bad, big, good] = await Promise.all([open(), open(), open()]);
    const badClosed = closed(bad), bigClosed = closed(big);
    bad.send('{"type":"touch","action":"down","x":1000,"y":5}');
    big.send(JSON.stringify({ type: 'serial', text: 'x'.repeat(5000) }));
    const codes = [await badClosed, await bigClosed];
    // The other connection still gets the board's news.
    const alive = await new Promise((resolve) => {
      good.onmessage = () => resolve(true);
      setTimeout(() => resolve(false), 3000);
    });
    good.close();
    return { codes, alive, page: window.ev40Panel.connected };
  });
  assert.deepEqual(result.codes, [1008, 1009]);
  assert.ok(result.alive);
  assert.ok(result.page);
  // And the board still takes the page's input.
  const from = await serialLength();
  await page.locator('#terminal').click();
  await page.keyboard.type('still here\n');
  await waitSerial(/line still here\n/, from);
});

test('a halt shows in the status with its message, and reset starts the program again', async () => {
  const from = await serialLength();
  await page.locator('#terminal').click();
  await page.keyboard.type('halt\n');
  await waitSerial(/halting\n/, from);
  await page.waitForFunction(() => window.ev40Panel.status.state === 'halted');
  assert.match(await page.locator('#message').textContent(), /halted at .*UART0 last said: halting/);
  await page.locator('#reset').click();
  await waitSerial(/ready\n/, from);
  await page.waitForFunction(() => window.ev40Panel.status.state === 'running' && !window.ev40Panel.status.message);
  assert.equal(ev40.exitCode, null);  // the run went on through the halt
});
