// The board in WebAssembly in a Web Worker of headless Chromium (worker/index.html and
// worker.js), served by a static server of node's on a port the system picks: the firmware and
// the pictures go in as bytes, the board runs to the banner on UART0, and the page's own timer
// ticks on meanwhile.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { openBrowser } = require('./board');

const wasm = process.env.EV40_WASM;
const files = {
  '/': [path.join(__dirname, 'worker', 'index.html'), 'text/html'],
  '/worker.js': [path.join(__dirname, 'worker', 'worker.js'), 'text/javascript'],
  '/ev40.js': [path.join(wasm, 'ev40.js'), 'text/javascript'],
  '/ev40-module.js': [path.join(wasm, 'ev40-module.js'), 'text/javascript'],
  '/ev40-module.wasm': [path.join(wasm, 'ev40-module.wasm'), 'application/wasm'],
  '/scale.elf': [process.env.SCALE_ELF, 'application/octet-stream'],
};
for (const name of fs.readdirSync(process.env.EV40_PICTURES))
  files[`/pictures/${name}`] = [path.join(process.env.EV40_PICTURES, name), 'image/bmp'];

function serve() {
  const server = http.createServer((request, response) => {
    const file = files[request.url];
    if (!file) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': file[1] }).end(fs.readFileSync(file[0]));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

test('the firmware in a worker: the banner on UART0, the page not held', async () => {
  const server = await serve();
  const browser = await openBrowser();
  try {
    const { page } = browser;
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.waitForFunction(() => window.state.banner || window.state.error, null, { timeout: 30000 });
    const state = await page.evaluate(() => window.state);
    assert.strictEqual(state.error, null);
    assert.deepStrictEqual(errors, []);
    assert.match(state.serial, /Practicas/);
    assert.match(await page.locator('#serial').textContent(), /Practicas/);
    assert.ok(BigInt(state.virtualPs) > 0n);
    assert.ok(state.ticksAtBanner - state.ticksAtStart >= 3,
      `the page's timer ticked ${state.ticksAtBanner - state.ticksAtStart} times while the board ran`);
  } finally {
    await browser.close();
    server.close();
  }
});
