// The scale's own firmware (build/firmware/scale.elf) on the panel, driven through the page as an
// operator would: the touch screen's calibration, the time of day typed in the terminal, then a
// category and a product screen. Its picture is the README's (docs/panel.png): written to
// EV40_SHOT_DIR/panel.png, and to EV40_DOCS_PICTURE as well when that is set. Run by ctest
// (label browser), which sets EV40, SCALE_ELF, CHROMIUM, EV40_WEB and EV40_SHOT_DIR.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const web = require('./board.js');

let board, browser, page;

before(async () => {
  board = await web.startBoard(process.env.SCALE_ELF, ['--rtc', '2013-01-01 12:34:56']);
  browser = await web.openBrowser({ width: 1366, height: 768 });
  page = browser.page;
  await page.goto(board.url);
});

after(async () => {
  if (browser) await browser.close();
  if (board) board.child.kill('SIGTERM');
});

// Waits until the LCD's pixels in the rectangle are all dark (a calibration target drawn).
function waitTarget(x, y, width, height) {
  return page.waitForFunction(([x, y, width, height]) => {
    const pixels = document.getElementById('lcd').getContext('2d').getImageData(x, y, width, height).data;
    return pixels.every((value, i) => i % 4 === 3 || value < 128);
  }, [x, y, width, height], { timeout: 10000, polling: 50 });
}

test('the operator calibrates, sets the clock and opens a product screen through the page', async () => {
  assert.equal(await page.locator('#image').textContent(), 'scale.elf');
  assert.match(await page.locator('#version').textContent(), /^ev40 \d+\.\d+\.\d+$/);
  // The three targets: the top left corner, the bottom right one, the centre.
  for (const [x, y, width, height, touchX, touchY] of [[0, 0, 2, 2, 0, 0], [318, 238, 2, 2, 319, 239],
    [159, 119, 3, 3, 160, 120]]) {
    await waitTarget(x, y, width, height);
    await web.touch(page, touchX, touchY);
  }
  let from = 0;
  await page.locator('#hint-dismiss').click();  // the first run's hint, read
  await page.locator('#terminal').click();
  // A typo in the hour, taken back with Backspace: the line is edited on the page, and the
  // firmware gets "10".
  for (const [prompt, answer] of [['Hora', '13\b0'], ['Minuto', '20'], ['Segundo', '0']]) {
    await web.waitSerial(page, new RegExp(`  - ${prompt}: $`), from);
    from = await web.serialLength(page);
    for (const key of answer) {
      if (key === '\b') await page.keyboard.press('Backspace');
      else await page.keyboard.type(key);
    }
    await page.keyboard.press('Enter');
  }
  // The operator sees what they typed (the firmware echoes nothing).
  for (const line of ['  - Hora: 10', '  - Minuto: 20', '  - Segundo: 0']) await web.terminalLinesWith(page, line);

  await web.waitSerial(page, /Su pedido es el siguiente:\n/, from);
  from = await web.serialLength(page);
  await page.waitForTimeout(500);
  await web.touch(page, 160, 70);  // FRUTAS
  await web.waitSerial(page, /1/, from, 5000);  // the purchase's number, as the fruit screen shows
  await page.waitForTimeout(2500);  // the touch marker gone
  const shot = path.join(process.env.EV40_SHOT_DIR, 'panel.png');
  await page.screenshot({ path: shot });
  if (process.env.EV40_DOCS_PICTURE) fs.copyFileSync(shot, process.env.EV40_DOCS_PICTURE);
});
