// What the browser tests share: ev40 with its panel on a port the system picks, Chromium on a
// profile of its own, and ways to wait for what the page received.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require(path.join(process.env.EV40_WEB, 'node_modules', 'playwright-core'));

// Starts `ev40 run IMAGE --panel 127.0.0.1:0 --serial none ARGS...` (ARGS may name another
// --serial); resolves once the panel is served, with the child, the panel's URL and what ev40
// said on standard error so far.
function startBoard(image, args = []) {
  return new Promise((resolve, reject) => {
    const serial = args.includes('--serial') ? [] : ['--serial', 'none'];
    const child = spawn(process.env.EV40, ['run', image, '--panel', '127.0.0.1:0', ...serial, ...args],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    const board = { child, url: null, stderr: '' };
    child.stderr.on('data', (chunk) => {
      board.stderr += chunk;
      const found = /panel at (http:\/\/\S+)/.exec(board.stderr);
      if (found && !board.url) resolve(Object.assign(board, { url: found[1] }));
    });
    child.on('exit', (code) => { if (!board.url) reject(new Error(`ev40 ended (${code}): ${board.stderr}`)); });
  });
}

// Chromium (Debian's, headless) on a fresh profile; close() ends it and removes the profile.
async function openBrowser(viewport = { width: 1366, height: 768 }) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ev40-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM,
    headless: true,
    viewport,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] || (await context.newPage());
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, page, close };
}

// Waits until UART0 has said `pattern` (as the page received it) and returns the match; only
// what came after `from` characters counts.
async function waitSerial(page, pattern, from = 0, timeout = 10000) {
  const handle = await page.waitForFunction(([source, start]) => {
    const found = new RegExp(source).exec(window.ev40Panel.serial.slice(start));
    return found && [...found];
  }, [pattern.source, from], { timeout });
  return handle.jsonValue();
}
const serialLength = (page) => page.evaluate(() => window.ev40Panel.serial.length);

// The page's point in the middle of LCD pixel (x, y), whatever the LCD's scale.
async function lcdPoint(page, x, y) {
  const box = await page.locator('#lcd').boundingBox();
  const scale = box.width / 320;
  return { x: box.x + (x + 0.5) * scale, y: box.y + (y + 0.5) * scale };
}

// A touch held for `ms` at LCD pixel (x, y).
async function touch(page, x, y, ms = 150) {
  const at = await lcdPoint(page, x, y);
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.waitForTimeout(ms);
  await page.mouse.up();
}

// The terminal's lines as the page shows them.
const terminalLines = (page) =>
  page.locator('#terminal .xterm-rows > div').evaluateAll((rows) => rows.map((row) => row.textContent.trimEnd()));

// The terminal's rows once one of them reads `line`: the terminal draws what it is given on a
// later animation frame, so rows read at once may not show the last bytes yet.
async function terminalLinesWith(page, line, timeout = 10000) {
  await page.waitForFunction(
    (wanted) => [...document.querySelectorAll('#terminal .xterm-rows > div')].some((row) => row.textContent.trimEnd() === wanted),
    line, { timeout, polling: 50 });
  return terminalLines(page);
}

module.exports = { startBoard, openBrowser, waitSerial, serialLength, lcdPoint, touch, terminalLines, terminalLinesWith };
