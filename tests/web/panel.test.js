// The front panel in Chromium: the page against `ev40 run --panel` on panel_io.elf, which says on
// UART0 what reaches it (see programs/panel_io.cpp). Run by ctest (label browser), which sets
// EV40, PANEL_IO_ELF, CHROMIUM, EV40_WEB and EV40_SHOT_DIR.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const { spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');
const web = require('./board.js');

let ev40, url, browser, page;
const waitSerial = (pattern, from) => web.waitSerial(page, pattern, from);
const serialLength = () => web.serialLength(page);
const lcdPoint = (x, y) => web.lcdPoint(page, x, y);

before(async () => {
  ({ child: ev40, url } = await web.startBoard(process.env.PANEL_IO_ELF));
  browser = await web.openBrowser();
  page = browser.page;
  await page.goto(url);
});

after(async () => {
  if (browser) await browser.close();
  if (ev40) ev40.kill('SIGTERM');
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

test('a click on the frame around the pixels is no touch', async () => {
  const frame = await page.locator('#lcd-frame').boundingBox();
  const lcd = await page.locator('#lcd').boundingBox();
  const from = await serialLength();
  // The frame's corners and the middles of its sides, 2 px outside the pixels.
  for (const [x, y] of [[frame.x + 2, frame.y + 2], [lcd.x - 2, lcd.y + lcd.height / 2], [lcd.x + lcd.width / 2, lcd.y - 2],
    [lcd.x + lcd.width + 2, lcd.y + lcd.height / 2], [lcd.x + lcd.width / 2, lcd.y + lcd.height + 2],
    [frame.x + frame.width - 2, frame.y + frame.height - 2]]) {
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.waitForTimeout(60);
    await page.mouse.up();
  }
  assert.equal(await page.locator('#touch-marker').isHidden(), true);
  await web.touch(page, 40, 50);
  const [, x, y] = await waitSerial(/touch (\d+) (\d+)\n/, from);
  assert.deepEqual([Number(x), Number(y)], [40, 50]);  // the first touch the program saw
});

test('a marker shows where the touch lands while it is held, then fades; the status line says the pixel and how long', async () => {
  const markerAt = async () => {
    const box = await page.locator('#touch-marker').boundingBox();  // a point: the touched pixel's middle
    return { x: box.x, y: box.y };
  };
  const near = (a, b) => Math.abs(a.x - b.x) <= 1 && Math.abs(a.y - b.y) <= 1;
  const from = await serialLength();
  let at = await lcdPoint(200, 100);
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await waitSerial(/touch 200 100\n/, from);
  assert.ok(near(await markerAt(), at));
  assert.equal(await page.locator('#touch-label').textContent(), 'touch 200, 100');
  at = await lcdPoint(230, 120);
  await page.mouse.move(at.x, at.y, { steps: 4 });
  assert.ok(near(await markerAt(), at));
  assert.equal(await page.locator('#touch-label').textContent(), 'touch 230, 120');
  assert.equal(await page.locator('#touch-marker').evaluate((e) => getComputedStyle(e).opacity), '1');
  await page.mouse.up();
  await waitSerial(/release\n/, from);
  assert.match(await page.locator('#touch-label').textContent(), /^touch 230, 120 \u00b7 \d+ ms$/);
  await page.waitForFunction(() => getComputedStyle(document.getElementById('touch-marker')).opacity === '0',
    null, { timeout: 5000 });
});

test('while paused, inputs are not taken and the LCD says so', async () => {
  const veil = page.locator('#paused-veil');
  assert.equal(await page.locator('#pause').textContent(), 'Pause');
  assert.equal(await veil.isHidden(), true);
  await page.locator('#pause').click();
  await page.waitForFunction(() => window.ev40Panel.status.state === 'paused');
  assert.equal(await page.locator('#pause').textContent(), 'Resume');
  assert.equal(await page.locator('#pause').getAttribute('aria-pressed'), 'true');
  assert.deepEqual(await veil.boundingBox(), await page.locator('#lcd').boundingBox());
  assert.equal(await veil.textContent(), 'Paused');

  const from = await serialLength();
  await web.touch(page, 60, 60);
  await page.locator('#keypad button', { hasText: /^7$/ }).click({ delay: 100 });
  await page.locator('#button-left').click({ delay: 100 });
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.keyboard.press('c', { delay: 100 });
  await page.locator('#terminal').click();
  await page.keyboard.type('typed while paused\n');
  assert.ok(!(await web.terminalLines(page)).includes('typed while paused'));
  // Another page's input is refused by the board too, except the release its leaving brings.
  await page.evaluate(() => new Promise((resolve) => {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    ws.onopen = () => {
      ws.send(JSON.stringify({ type: 'touch', action: 'down', x: 10, y: 10 }));
      ws.send(JSON.stringify({ type: 'key', action: 'down', key: 9 }));
      ws.send(JSON.stringify({ type: 'serial', text: 'from another page\n' }));
      setTimeout(() => { ws.close(); resolve(); }, 300);
    };
  }));

  await page.locator('#pause').click();
  await page.waitForFunction(() => window.ev40Panel.status.state === 'running');
  assert.equal(await veil.isHidden(), true);
  assert.equal(await page.locator('#pause').textContent(), 'Pause');
  await page.locator('#terminal').click();
  await page.keyboard.type('after the pause\n');
  await waitSerial(/line after the pause\n/, from);
  assert.equal((await page.evaluate(() => window.ev40Panel.serial)).slice(from), 'line after the pause\n');
});

test('the terminal echoes what is typed, unless its switch is off, which the page keeps', async () => {
  const echo = page.locator('#local-echo');
  assert.equal(await echo.isChecked(), true);
  let from = await serialLength();
  await page.locator('#terminal').click();
  await page.keyboard.type('12');
  await page.keyboard.press('Enter');
  await waitSerial(/line 12\n/, from);
  let lines = await web.terminalLinesWith(page, 'line 12');
  assert.equal(lines[lines.indexOf('line 12') - 1], '12');  // the echo, then the program's answer

  await echo.uncheck();
  await page.reload();
  await page.waitForFunction(() => window.ev40Panel.status && window.ev40Panel.status.state === 'running');
  assert.equal(await page.locator('#local-echo').isChecked(), false);
  from = await serialLength();
  await page.locator('#terminal').click();
  await page.keyboard.type('34\n');
  await waitSerial(/line 34\n/, from);
  lines = await web.terminalLinesWith(page, 'line 34');
  assert.ok(!lines.includes('34'), lines.join('\n'));
  await page.locator('#local-echo').check();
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
  await page.locator('#pause').click();
  await page.waitForFunction(() => window.ev40Panel.status.state === 'running' && window.ev40Panel.status.speed > 0);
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
  // The reset's note stands dimmed between the runs' lines, also for a page opened later.
  for (const reload of [false, true]) {
    if (reload) await page.reload();
    await page.waitForFunction(() => window.ev40Panel.notes.length === 1 && window.ev40Panel.serial.endsWith('ready\n'));
    const [note] = await page.evaluate(() => window.ev40Panel.notes);
    assert.match(note, /^-- reset at \d+\.\d{3} s --$/);
    await page.waitForFunction((wanted) => {  // drawn, up to the line after the note
      const rows = [...document.querySelectorAll('#terminal .xterm-rows > div')].map((row) => row.textContent.trimEnd());
      const at = rows.indexOf(wanted);
      return at >= 0 && rows[at + 1] === 'ready';
    }, note, { timeout: 10000, polling: 50 });
    const lines = await web.terminalLines(page);
    const at = lines.indexOf(note);
    assert.deepEqual([lines[at - 1], lines[at + 1]], ['halting', 'ready']);
    assert.equal(await page.locator('#terminal .xterm-rows span.xterm-dim', { hasText: note }).count(), 1);
  }
});

test('Save downloads a snapshot of the board, and Restore goes on from it', async () => {
  const from = await serialLength();
  await page.locator('#terminal').click();
  await page.keyboard.type('before\n');
  await waitSerial(/line before\n/, from);
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#save').click()]);
  assert.match(download.suggestedFilename(), /^ev40-\d+\.\d{3}s\.ev40$/);
  const saved = await download.path();
  assert.equal(fs.readFileSync(saved).subarray(0, 8).toString(), 'EV40SNAP');

  // The name has the board's time at the save, as the restore's note will say it.
  const savedName = /^ev40-(\d+\.\d{3})s/.exec(download.suggestedFilename())[1];
  const savedAt = parseFloat(savedName);
  await page.locator('#terminal').click();
  await page.keyboard.type('after\n');
  await waitSerial(/line after\n/, from);
  const seconds = (text) => parseFloat(text);
  await page.waitForFunction((t) => parseFloat(window.ev40Panel.status.time) > t + 1, savedAt);
  const before = seconds(await page.evaluate(() => window.ev40Panel.status.time));
  const restore = async (file) => {
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.locator('#restore').click()]);
    await chooser.setFiles(file);
  };
  const notes = await page.evaluate(() => window.ev40Panel.notes.length);
  await restore(saved);
  await page.waitForFunction((n) => window.ev40Panel.notes.length > n, notes);
  const note = (await page.evaluate(() => window.ev40Panel.notes)).at(-1);
  const restored = /^-- restored at (\d+\.\d{3}) s --$/.exec(note);
  assert.ok(restored, note);
  assert.equal(restored[1], savedName, `${note}: saved as ${download.suggestedFilename()}`);
  assert.ok(seconds(restored[1]) < before, `${note}: left at ${before} s`);
  // The board goes on from there: the program still answers.
  await page.locator('#terminal').click();
  await page.keyboard.type('again\n');
  await waitSerial(/line before\n(?:.*\n)*line again\n/, from);

  // A file that is no snapshot is refused in the status; the board runs on as it was.
  const junk = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'ev40-web-')), 'junk.ev40');
  fs.writeFileSync(junk, 'not a snapshot at all');
  const buttons = await page.locator('.controls').boundingBox();
  await restore(junk);
  await page.waitForFunction(() => /^restore: not an ev40 snapshot/.test(window.ev40Panel.status.message));
  assert.equal(await page.evaluate(() => window.ev40Panel.status.state), 'running');
  assert.match(await page.locator('#message').textContent(), /^restore: not an ev40 snapshot/);
  assert.deepEqual(await page.locator('.controls').boundingBox(), buttons);  // it moved nothing
  // and it goes after a while.
  await page.waitForFunction(() => window.ev40Panel.status.message === '', null, { timeout: 15000 });
  assert.equal(await page.locator('#message').textContent(), '');
  fs.rmSync(path.dirname(junk), { recursive: true, force: true });
});

test('line editing: Backspace, the arrow keys and Ctrl-U edit the line, which UART0 gets on Enter; off, each key goes at once', async () => {
  const editing = page.locator('#line-editing');
  assert.equal(await editing.isChecked(), true);
  let from = await serialLength();
  await page.locator('#terminal').click();
  const keys = page.keyboard;
  await keys.type('13');
  await keys.press('Backspace');
  await keys.type('0');
  await page.waitForTimeout(200);
  assert.equal(await serialLength(), from, 'something went before Enter');
  await keys.press('Enter');
  await keys.type('ac');
  await keys.press('ArrowLeft');
  await keys.type('b');
  await keys.press('End');
  await keys.type('d');
  await keys.press('Enter');
  await keys.type('junk');
  await keys.press('Control+U');
  await keys.type('ok');
  await keys.press('Enter');
  await keys.press('ArrowUp');
  await keys.press('ArrowUp');
  await keys.press('Enter');
  await waitSerial(/line ok\nline abcd\n/, from);
  assert.equal((await page.evaluate(() => window.ev40Panel.serial)).slice(from), 'line 10\nline abcd\nline ok\nline abcd\n');
  const lines = await web.terminalLinesWith(page, 'line ok');
  for (const line of ['10', 'abcd', 'ok']) assert.ok(lines.includes(line), `${line} not shown: ${lines.join('|')}`);

  await editing.uncheck();
  from = await serialLength();
  await page.locator('#terminal').click();
  await keys.type('13');
  await keys.press('Backspace');
  await keys.type('0');
  await keys.press('Enter');
  await waitSerial(/line 13\x7f0\n/, from);
  await page.reload();
  await page.waitForFunction(() => window.ev40Panel.status && window.ev40Panel.status.state === 'running');
  assert.equal(await page.locator('#line-editing').isChecked(), false);  // the page keeps the choice
  await page.locator('#line-editing').check();
});

test('every terminal shows what each front end sent to UART0, in cyan, also after a reload', async () => {
  const board = await web.startBoard(process.env.PANEL_IO_ELF, ['--serial', 'tcp:0']);
  const pages = [await browser.context.newPage(), await browser.context.newPage()];
  let consoleSide;
  try {
    while (!/UART0 on tcp 127\.0\.0\.1:\d+/.test(board.stderr)) await new Promise((resolve) => setTimeout(resolve, 50));
    const port = Number(/UART0 on tcp 127\.0\.0\.1:(\d+)/.exec(board.stderr)[1]);
    for (const one of pages) {
      await one.goto(board.url);
      await one.waitForFunction(() => window.ev40Panel.status && window.ev40Panel.status.state === 'running');
    }
    const [typing, watching] = pages;
    consoleSide = net.connect(port, '127.0.0.1');
    await new Promise((resolve) => consoleSide.once('connect', resolve));
    consoleSide.write('from the console\n');
    await web.waitSerial(typing, /line from the console\n/);
    await typing.locator('#terminal').click();
    await typing.keyboard.type('from a page');
    await typing.keyboard.press('Enter');
    await web.waitSerial(watching, /line from a page\n/);
    const expected = ['from the console', 'line from the console', 'from a page', 'line from a page'];
    for (const [one, sent] of [[typing, 'from the console\n'], [watching, 'from the console\nfrom a page\n']]) {
      await one.waitForFunction((text) => window.ev40Panel.sent === text, sent);
      const lines = await web.terminalLinesWith(one, 'line from a page');
      const at = lines.indexOf('from the console');
      assert.deepEqual(lines.slice(at, at + 4), expected, lines.join('|'));
    }
    // What was sent, in a colour of its own (xterm's palette colour 6, cyan), also the page's own.
    for (const [one, text] of [[watching, 'from a page'], [typing, 'from a page'], [typing, 'from the console']]) {
      const cyan = await one.locator('#terminal .xterm-rows span.xterm-fg-6', { hasText: text }).count();
      assert.ok(cyan >= 1, `${text} not in cyan`);
    }
    assert.equal(await typing.locator('#terminal .xterm-rows span.xterm-fg-6', { hasText: 'line from' }).count(), 0);
    // A reloaded page gets both directions again, in their order.
    await typing.reload();
    await typing.waitForFunction(() => window.ev40Panel.serial.includes('line from a page\n'));
    assert.equal(await typing.evaluate(() => window.ev40Panel.sent), 'from the console\nfrom a page\n');
    const lines = await web.terminalLinesWith(typing, 'line from a page');
    const at = lines.indexOf('from the console');
    assert.deepEqual(lines.slice(at, at + 4), expected, lines.join('|'));
  } finally {
    if (consoleSide) consoleSide.destroy();
    for (const one of pages) await one.close();
    board.child.kill('SIGTERM');
  }
});

test('the keyboard alone: Tab reaches every control, Space and Enter press them, keys for the rest, Esc then Tab leaves the terminal', async () => {
  await page.evaluate(() => {  // from the top of the page, as after a load
    const top = document.querySelector('h1');
    top.tabIndex = -1;
    top.focus();
    top.removeAttribute('tabindex');
  });
  const reached = [];
  for (let i = 0; i < 40; ++i) {
    await page.keyboard.press('Tab');
    const name = await page.evaluate(() => {
      const at = document.activeElement;
      if (document.getElementById('terminal').contains(at)) return 'terminal';
      return at.id || (at.dataset.key !== undefined ? `key ${at.dataset.key}` : at.tagName);
    });
    if (name === 'terminal') break;
    reached.push(name);
  }
  const keys = [...Array(16).keys()].map((k) => `key ${k}`);
  for (const control of ['pause', 'reset', 'screenshot', 'save', 'restore', ...keys, 'button-left', 'button-right',
    'local-echo', 'line-editing', 'terminal-clear', 'terminal-copy', 'terminal-download'])
    assert.ok(reached.includes(control), `${control} not reached: ${reached.join(' ')}`);

  // In the terminal Tab is a byte for UART0; Esc then Tab leaves it, Esc then Shift+Tab too.
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.getElementById('terminal').contains(document.activeElement)), true);
  for (const back of [false, true]) {
    await page.locator('#terminal').click();
    await page.keyboard.press('Escape');
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    assert.equal(await page.evaluate(() => document.getElementById('terminal').contains(document.activeElement)), false);
  }

  // Space on a keypad key, Enter on a push-button, held as long as the key is.
  let from = await serialLength();
  await page.locator('#keypad button[data-key="9"]').focus();
  await page.keyboard.down(' ');
  await waitSerial(/key 9\n/, from);
  assert.equal(await page.locator('#keypad button[data-key="9"]').getAttribute('aria-pressed'), 'true');
  await page.keyboard.up(' ');
  from = await serialLength();
  const ledWas = await page.evaluate(() => window.ev40Panel.status.leds.right);
  await page.locator('#button-right').focus();
  await page.keyboard.down('Enter');
  await waitSerial(/button right\n/, from);
  await page.keyboard.up('Enter');
  // the LED the program toggles is said to a screen reader
  await page.waitForFunction((was) => window.ev40Panel.status.leds.right !== was, ledWas);
  await page.waitForFunction(() => /right LED: (on|off)/.test(document.getElementById('announce').textContent));
  // [ and ] are the push-buttons, P pauses and resumes, R resets.
  await page.evaluate(() => document.activeElement.blur());
  from = await serialLength();
  await page.keyboard.down('[');
  await waitSerial(/button left\n/, from);
  await page.keyboard.up('[');
  await page.keyboard.press('p');
  await page.waitForFunction(() => window.ev40Panel.status.state === 'paused');
  await page.keyboard.press('p');
  await page.waitForFunction(() => window.ev40Panel.status.state === 'running');
  const notes = await page.evaluate(() => window.ev40Panel.notes.length);
  await page.keyboard.press('r');
  await page.waitForFunction((n) => window.ev40Panel.notes.length > n && /^-- reset at/.test(window.ev40Panel.notes.at(-1)), notes);
  await waitSerial(/ready\n/, from);
  assert.match(await page.locator('#help').textContent(), /Esc\s+then\s+Tab/);
});

test('a button held in one tab is drawn held in the others', async () => {
  const other = await browser.context.newPage();
  try {
    await other.goto(url);
    await other.waitForFunction(() => window.ev40Panel.status && window.ev40Panel.status.state === 'running');
    const box = await page.locator('#button-left').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await other.waitForFunction(() => document.getElementById('button-left').classList.contains('held'));
    await other.waitForFunction(() => document.querySelector('#keypad button[data-key="3"]').classList.contains('held') === false);
    await page.mouse.up();
    await other.waitForFunction(() => !document.getElementById('button-left').classList.contains('held'));
  } finally {
    await other.close();
  }
});

test('the terminal\'s Clear, Copy and Download; a favicon; the hint, dismissed for good', async () => {
  assert.equal(await page.evaluate(async () => (await fetch('/favicon.ico')).status), 200);
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#terminal-download').click()]);
  assert.match(download.suggestedFilename(), /^ev40-uart0-\d+\.\d{3}s\.txt$/);
  const text = fs.readFileSync(await download.path(), 'utf8');
  assert.match(text, /^ready$/m);
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
  await page.locator('#terminal-copy').click();
  await page.waitForFunction(() => /ready/.test(document.getElementById('announce').textContent) ||
    document.getElementById('announce').textContent.includes('copied'));
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^ready$/m);
  await page.locator('#terminal-clear').click();
  await page.waitForFunction(() => [...document.querySelectorAll('#terminal .xterm-rows > div')].every((row) => row.textContent.trim() === ''));

  const hint = page.locator('#hint');
  await page.evaluate(() => localStorage.removeItem('ev40.hintDismissed'));
  await page.reload();
  assert.equal(await hint.isVisible(), true);
  assert.match(await hint.textContent(), /touch[\s\S]*UART0/);
  await page.locator('#hint-dismiss').click();
  assert.equal(await hint.isVisible(), false);
  await page.reload();
  await page.waitForFunction(() => window.ev40Panel.status && window.ev40Panel.status.state === 'running');
  assert.equal(await hint.isVisible(), false);
});

test('a page that connects again to the same run shows the run once, below a line that says so', async () => {
  const before = await page.evaluate(() => ({ serial: window.ev40Panel.serial, connections: window.ev40Panel.connections }));
  // The page's next message spoilt: the server closes that connection, and the page comes back.
  await page.evaluate(() => {
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function spoilt() {
      WebSocket.prototype.send = send;
      send.call(this, 'not JSON');
    };
  });
  await page.locator('#pause').click();
  await page.waitForFunction((n) => window.ev40Panel.connections === n + 1 && window.ev40Panel.connected, before.connections,
    { timeout: 10000 });
  await page.waitForFunction((text) => window.ev40Panel.serial.startsWith(text), before.serial);
  const notes = await page.evaluate(() => window.ev40Panel.notes);
  assert.match(notes[0], /^-- connected again at .*: the run so far --$/);
  // The whole buffer, scrollback and all, once its last line has been written.
  const handle = await page.waitForFunction(() => {
    const buffer = window.ev40Panel.terminal.buffer.active;
    const lines = [...Array(buffer.length).keys()].map((i) => buffer.getLine(i).translateToString(true));
    const last = window.ev40Panel.serial.trimEnd().split('\n').at(-1);
    return lines.includes(last) && lines;
  }, null, { polling: 100 });
  const lines = await handle.jsonValue();
  assert.equal(lines.indexOf(notes[0]), 0);
  const readies = (await page.evaluate(() => window.ev40Panel.serial)).split('\n').filter((line) => line === 'ready').length;
  assert.equal(lines.filter((line) => line === 'ready').length, readies, lines.join('|'));  // not twice
  assert.equal(await page.evaluate(() => window.ev40Panel.status.state), 'running');
});

test('ev40 --version', () => {
  const result = spawnSync(process.env.EV40, ['--version'], { encoding: 'utf8' });
  assert.equal(result.status, 0);
  assert.match(result.stdout, /^ev40 \d+\.\d+\.\d+\n$/);
});

// Whether two boxes overlap (touching edges aside).
const overlap = (a, b) => a.x < b.x + b.width - 0.5 && b.x < a.x + a.width - 0.5 && a.y < b.y + b.height - 0.5 &&
  b.y < a.y + a.height - 0.5;

test('the layouts: side by side down to 800 x 600 with the terminal in view, a column on a phone; nothing overlaps, no receipt line wraps', async () => {
  const lastRow = '#terminal .xterm-rows > div:last-child';
  await web.touch(page, 310, 230);  // the pixel's label then stands in the status line
  for (const [width, height, phone] of [[1366, 768, false], [1024, 768, false], [800, 600, false], [390, 844, true]]) {
    const at = `${width}x${height}`;
    await page.setViewportSize({ width, height });
    await page.waitForTimeout(300);
    const sizes = await page.evaluate(() => ({
      scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth,
      tall: document.documentElement.scrollHeight, lcd: document.getElementById('lcd').getBoundingClientRect().width * devicePixelRatio,
      rendering: getComputedStyle(document.getElementById('lcd')).imageRendering, columns: window.ev40Panel.terminal.cols,
    }));
    assert.ok(sizes.scroll <= sizes.client, `${at}: scrolls across (${sizes.scroll} > ${sizes.client})`);
    assert.equal(sizes.lcd % 320, 0, `${at}: the LCD is ${sizes.lcd} device pixels wide`);
    assert.equal(sizes.rendering, 'pixelated');
    assert.ok(sizes.columns >= 96, `${at}: ${sizes.columns} columns, fewer than a receipt's line`);
    const boxes = {};
    for (const selector of ['#lcd-frame', '.side .status', '.controls', '#keypad', '.outputs', '.terminal-box', '#terminal',
      '#button-left', '#button-right', '#pause', '#local-echo', '#line-editing', lastRow, '#touch-label', '#help']) {
      boxes[selector] = await page.locator(selector).boundingBox();
      const box = boxes[selector];
      // (On a phone the terminal's rows are wider than the page: its box scrolls sideways.)
      if (!(phone && selector === lastRow))
        assert.ok(box.x >= 0 && box.x + box.width <= width + 0.5, `${at}: ${selector} is cut off across`);
      if (!phone && selector !== '#help') {
        assert.ok(box.y >= 0 && box.y + box.height <= height + 0.5, `${at}: ${selector} is out of view (${JSON.stringify(box)})`);
      }
    }
    for (const [one, other] of [['#lcd-frame', '.controls'], ['#lcd-frame', '#keypad'], ['#lcd-frame', '.outputs'],
      ['#lcd-frame', '.terminal-box'], ['#keypad', '.outputs'], ['.outputs', '.terminal-box'], ['#keypad', '.terminal-box'],
      ['.controls', '#keypad'], ['#lcd-frame', '#touch-label'], ['.side .status', '.controls']])
      assert.ok(!overlap(boxes[one], boxes[other]), `${at}: ${one} and ${other} overlap`);
    assert.ok(boxes['#terminal'].height >= (phone ? 250 : 120), `${at}: the terminal is ${boxes['#terminal'].height} px tall`);
    if (!phone) assert.ok(sizes.tall <= height, `${at}: the page scrolls (${sizes.tall} px)`);

    // A push-button's press scrolls nothing away.
    await page.locator('#button-left').scrollIntoViewIfNeeded();
    const before = await page.evaluate(() => [window.scrollX, window.scrollY]);
    const from = await serialLength();
    await page.locator('#button-left').click({ delay: 100 });
    await waitSerial(/button left\n/, from);
    assert.deepEqual(await page.evaluate(() => [window.scrollX, window.scrollY]), before, `${at}: the press scrolled`);
  }
  await page.setViewportSize({ width: 1366, height: 768 });
  await page.evaluate(() => window.scrollTo(0, 0));
});

test('when the run ends the status says so, without a speed', async () => {
  const board = await web.startBoard(process.env.PANEL_IO_ELF, ['--until', '2s']);
  const other = await browser.context.newPage();
  try {
    const errors = [];
    other.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
    other.on('pageerror', (error) => errors.push(String(error)));
    await other.goto(board.url);
    await other.waitForFunction(() => window.ev40Panel.status && window.ev40Panel.status.state === 'running');
    await other.waitForFunction(() => window.ev40Panel.status.state === 'ended' && !window.ev40Panel.connected,
      null, { timeout: 10000 });
    assert.equal(await other.locator('#state').textContent(), 'ended');
    assert.equal(await other.locator('#speed').textContent(), '');
    assert.match(await other.locator('#time').textContent(), /^[12]\.\d+ s$/);
    // What no longer works is greyed out, and the page tries no more: no error in its console.
    for (const selector of ['#pause', '#reset', '#save', '#restore', '#button-left', '#button-right'])
      assert.equal(await other.locator(selector).isDisabled(), true, selector);
    assert.equal(await other.locator('#keypad button:disabled').count(), 16);
    assert.equal(await other.locator('#screenshot').getAttribute('aria-disabled'), 'true');
    assert.equal(await other.locator('#screenshot').getAttribute('href'), null);
    assert.equal(await other.locator('#reconnect').isVisible(), true);
    await other.waitForTimeout(4000);
    assert.deepEqual(errors, []);
  } finally {
    await other.close();
  }
});
