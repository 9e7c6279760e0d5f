// The scale in the browser: the folder `make web` writes (EV40_WEB_DIR), served by python3's
// http.server as any static server would serve it, in Debian's Chromium. The board is the
// WebAssembly one, in the page's Web Worker. Run by ctest (label browser), which sets EV40,
// SCALE_ELF, PANEL_IO_ELF, PICTURES, CHROMIUM, EV40_WEB, EV40_WEB_DIR and EV40_SHOT_DIR; the
// checkout's picture is the README's (docs/web.png) when EV40_WEB_DOCS_PICTURE names it.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const web = require('./board.js');

const RTC = '2013-01-01 12:34:56';
const SCALE_BIN = path.join(path.dirname(process.env.SCALE_ELF), 'scale.bin');
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'ev40-web-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));

// python3 -m http.server on the folder, on a port the system picks.
function serveFolder() {
  return new Promise((resolve, reject) => {
    const child = spawn('python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory',
      process.env.EV40_WEB_DIR], { stdio: ['ignore', 'pipe', 'ignore'] });
    let said = '';
    child.stdout.on('data', (chunk) => {
      said += chunk;
      const found = / port (\d+) /.exec(said);
      if (found) resolve({ child, url: `http://127.0.0.1:${found[1]}/`, stop: () => child.kill('SIGTERM') });
    });
    child.on('exit', (code) => reject(new Error(`http.server ended (${code}): ${said}`)));
  });
}

// A browser on a fresh profile, and what its pages say is wrong: console errors and uncaught
// exceptions, of the page, its frames and its worker.
async function openBrowser(viewport) {
  const browser = await web.openBrowser(viewport);
  browser.errors = [];
  const watch = (page) => {
    page.on('console', (message) => { if (message.type() === 'error') browser.errors.push(message.text()); });
    page.on('pageerror', (error) => browser.errors.push(String(error)));
  };
  watch(browser.page);
  browser.context.on('page', watch);
  return browser;
}

async function withBrowser(viewport, fn) {
  const browser = await openBrowser(viewport);
  try {
    await fn(browser.page, browser);
    assert.deepEqual(browser.errors, [], 'no console errors');
  } finally {
    await browser.close();
  }
}

async function withServer(fn) {
  const server = await serveFolder();
  try {
    await fn(server);
  } finally {
    server.stop();
  }
}

const hello = (page) => page.waitForFunction(() => window.ev40Panel.hello, null, { timeout: 30000 }).then((h) => h.jsonValue());
// Until the page has a board running `image` (a hello naming it).
const running = (page, image, timeout = 30000) => page.waitForFunction(
  (name) => window.ev40Panel.hello && window.ev40Panel.hello.image === name && window.ev40Panel.status &&
    window.ev40Panel.status.state === 'running', image, { timeout });
const status = (page) => page.evaluate(() => window.ev40Panel.status);
const seconds = (s) => parseFloat(s.time);

// The LCD's pixels in the rectangle, all dark (a calibration target) or all white.
function waitPixels(page, [x, y, width, height], dark, timeout = 15000) {
  return page.waitForFunction(([x, y, width, height, dark]) => {
    const pixels = document.getElementById('lcd').getContext('2d').getImageData(x, y, width, height).data;
    return pixels.every((value, i) => i % 4 === 3 || (dark ? value < 128 : value === 255));
  }, [x, y, width, height, dark], { timeout, polling: 50 });
}

// Something held for `ms` with the mouse: a key, a push-button.
async function hold(page, selector, ms = 150) {
  const box = await page.locator(selector).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.waitForTimeout(ms);
  await page.mouse.up();
}

// The operator's start: the three calibration targets touched, the time of day typed.
async function calibrateAndSetTime(page) {
  for (const [rect, x, y] of [[[0, 0, 2, 2], 0, 0], [[318, 238, 2, 2], 319, 239], [[159, 119, 3, 3], 160, 120]]) {
    await waitPixels(page, rect, true);
    await web.touch(page, x, y);
  }
  await page.locator('#terminal').click();
  for (const [prompt, answer] of [['Hora', '10'], ['Minuto', '20'], ['Segundo', '0']]) {
    await web.waitSerial(page, new RegExp(`  - ${prompt}: $`), 0, 15000);
    await page.keyboard.type(answer);
    await page.keyboard.press('Enter');
  }
}

// One purchase: a category, a product on its screen, weighed (the left push-button loads the
// scale, the right one unloads it), then the key that goes on (1) or closes the order (0).
async function buy(page, category, product, name, key) {
  let from = await web.serialLength(page);
  await page.waitForTimeout(500);  // the categories' screen drawn
  await web.touch(page, ...category);
  await web.waitSerial(page, /\d+$/, from, 15000);  // the purchase's number, as the products show
  await page.waitForTimeout(300);
  await web.touch(page, ...product);
  await web.waitSerial(page, new RegExp(` ${name}\t+$`), from, 15000);
  await waitPixels(page, [0, 0, 320, 90], false);  // the picture gone: "COLOQUE EL PRODUCTO ..."
  from = await web.serialLength(page);
  await hold(page, '#button-left');
  await web.waitSerial(page, /^[^\t\n]+\t+$/, from, 15000);  // the weight, once it settled
  from = await web.serialLength(page);
  await hold(page, '#button-right');
  await web.waitSerial(page, /^[^\t\n]+\n$/, from, 15000);  // the price
  await page.waitForTimeout(300);
  await hold(page, `#keypad button[data-key="${key}"]`);
}

// The board's inputs as the worker took them, as a scenario of `ev40 run --script` with the same
// virtual times (the form `ev40 run --record` writes), its last wait reaching `end`.
function scenarioOf({ rtc, inputs }, end) {
  const lines = ['name: the page\'s inputs', `rtc: "${rtc}"`, `image: ${JSON.stringify(process.env.SCALE_ELF)}`,
    `pictures: ${JSON.stringify(process.env.PICTURES)}`, 'steps:'];
  const duration = (ps) => `${ps / 1000000000000n}.${String(ps % 1000000000000n).padStart(12, '0')}s`;
  let at = 0n;
  const waitUntil = (t) => {
    if (t > at) lines.push(`  - wait: ${duration(t - at)}`);
    at = t;
  };
  for (let i = 0; i < inputs.length; ++i) {
    const input = inputs[i];
    waitUntil(BigInt(input.at));
    if (input.type === 'serial') {
      const bytes = [input.byte];
      while (i + 1 < inputs.length && inputs[i + 1].type === 'serial' && inputs[i + 1].at === input.at) bytes.push(inputs[++i].byte);
      lines.push(`  - type: "${bytes.map((b) => `\\x${b.toString(16).padStart(2, '0')}`).join('')}"`);
    } else if (input.type === 'touch') {
      lines.push(input.action === 'up' ? '  - touch-up: {}' : `  - touch-${input.action}: [${input.x}, ${input.y}]`);
    } else if (input.type === 'key') {
      lines.push(`  - key-${input.action}: ${input.key}`);
    } else if (input.type === 'button') {
      lines.push(`  - button-${input.action}: ${input.button}`);
    } else {
      throw new Error(`an input a scenario cannot give: ${JSON.stringify(input)}`);
    }
  }
  waitUntil(end);
  return lines.join('\n') + '\n';
}

test('a checkout through the page: the receipt byte for byte as the native board sends it for the same inputs', async () => {
  await withServer((server) => withBrowser({ width: 1366, height: 768 }, async (page) => {
    await page.goto(`${server.url}?rtc=${encodeURIComponent(RTC)}`);
    await running(page, 'scale.elf');
    assert.equal(await page.locator('#image-size').textContent(), `${(fs.statSync(process.env.SCALE_ELF).size / 1024).toFixed(1)} KB`);
    await page.locator('#hint-dismiss').click();  // the first run's hint, read
    await calibrateAndSetTime(page);
    await web.waitSerial(page, /Precio\n$/, 0, 15000);
    await buy(page, [160, 70], [90, 70], 'FRESAS', 1);
    await buy(page, [160, 180], [240, 180], 'BERENJENAS', 0);
    await web.waitSerial(page, /Total = [^\n]+\n[^]*Precio\n$/, 0, 15000);  // the receipt closed, a new order open
    await page.waitForTimeout(300);
    const shot = path.join(process.env.EV40_SHOT_DIR, 'web.png');
    await page.screenshot({ path: shot });
    if (process.env.EV40_WEB_DOCS_PICTURE) fs.copyFileSync(shot, process.env.EV40_WEB_DOCS_PICTURE);

    await page.locator('#pause').click();
    await page.waitForFunction(() => window.ev40Panel.status.state === 'paused');
    const { serial, ps } = await page.evaluate(() => ({ serial: window.ev40Panel.serial, ps: window.ev40Panel.status.ps }));
    const inputs = await page.evaluate(() => window.ev40Panel.transport.inputs());
    assert.equal(inputs.rtc, RTC);
    const file = path.join(scratch, 'checkout.yaml');
    fs.writeFileSync(file, scenarioOf(inputs, BigInt(ps)));
    const native = spawnSync(process.env.EV40, ['run', '--script', file], { encoding: 'latin1', timeout: 60000 });
    assert.equal(native.status, 0, native.stderr);
    assert.ok(/^[\x00-\x7f]*$/.test(native.stdout), 'the firmware sends ASCII: the page\'s text is its bytes');
    assert.match(native.stdout, /FRESAS[^]*BERENJENAS[^]*Total = /);
    assert.equal(serial, native.stdout);
    // The terminal holds the receipt, in its scrollback once the new order has pushed it up.
    const total = /Total = [^\n]+/.exec(serial)[0];
    const shown = await page.evaluate(() => {
      const buffer = window.ev40Panel.terminal.buffer.active;
      return Array.from({ length: buffer.length }, (_, i) => buffer.getLine(i).translateToString(true));
    });
    assert.ok(shown.includes(total), shown.join('\n'));
  }));
});

test('images of one\'s own: the file chooser, a drop, a raw image; bad files refused and the board left running', async () => {
  await withServer((server) => withBrowser({ width: 1366, height: 768 }, async (page) => {
    // ?image= naming a file that is no image: the default runs, with a word why.
    await page.goto(`${server.url}?image=board.json`);
    await running(page, 'scale.elf');
    await page.waitForFunction(() => window.ev40Panel.refusals.length > 0);
    assert.match(await page.locator('#refused').textContent(),
      /^board\.json: not an image for this board.*; the default image runs instead$/);
    await page.locator('#image-file').setInputFiles(process.env.PANEL_IO_ELF);
    await running(page, 'panel_io.elf');
    assert.equal(await page.locator('#image').textContent(), 'panel_io.elf');
    assert.match(await page.locator('#image-size').textContent(), /^\d+(\.\d)? (bytes|KB)$/);
    await web.waitSerial(page, /ready\n/);
    let from = await web.serialLength(page);
    await web.touch(page, 100, 60);
    await web.waitSerial(page, /touch 100 60\n/, from);
    // A halt says where, as the native panel does; Reset starts the image again.
    await page.locator('#terminal').click();
    await page.keyboard.type('halt');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.ev40Panel.status.state === 'halted');
    assert.match(await page.locator('#message').textContent(),
      /^the firmware halted at \d+\.\d+ s; segment display 0x[0-9a-f]{2}; UART0 last said: halting$/);
    from = await web.serialLength(page);
    await page.locator('#reset').click();
    await web.waitSerial(page, /ready\n/, from);
    from = await web.serialLength(page);
    await web.touch(page, 100, 60);
    await web.waitSerial(page, /touch 100 60\n/, from);

    const elf = fs.readFileSync(process.env.SCALE_ELF);
    const wrongMachine = Buffer.from(elf);
    wrongMachine[18] = 62;  // e_machine: x86-64
    for (const [name, buffer, why] of [
      ['notes.txt', Buffer.from('a shopping list\n'), /notes\.txt: not an image for this board/],
      ['cut.elf', elf.subarray(0, 200), /cut\.elf: /],
      ['x86.elf', wrongMachine, /x86\.elf: .*not an ARM image/],
      ['empty.bin', Buffer.alloc(0), /empty\.bin: an empty file/],
      ['fruit.bmp', Buffer.from('BM....'), /fruit\.bmp: not one of the ten pictures/],
      ['peras.bmp', Buffer.from('not a picture'), /peras\.bmp: not a BMP picture/],
      ['fresas.bmp', Buffer.alloc(70000), /fresas\.bmp: 68\.4 KB, larger than a picture can be \(64\.0 KB\)/],
    ]) {
      const before = await status(page);
      await page.locator('#image-file').setInputFiles({ name, mimeType: 'application/octet-stream', buffer });
      await page.waitForFunction((n) => window.ev40Panel.refusals.some((r) => r.startsWith(n)), name);
      assert.match(await page.locator('#refused').textContent(), why);
      assert.ok(await page.locator('#refused').isVisible());
      // The board runs on as it was: the same image, its time going on, its inputs taken.
      assert.equal((await page.evaluate(() => window.ev40Panel.hello)).image, 'panel_io.elf');
      await page.waitForFunction((t) => parseFloat(window.ev40Panel.status.time) > t + 0.2, seconds(before));
    }
    from = await web.serialLength(page);
    await web.touch(page, 200, 150);
    await web.waitSerial(page, /touch 200 150\n/, from);

    // A raw image, which starts at its load address.
    await page.locator('#image-file').setInputFiles(SCALE_BIN);
    await running(page, 'scale.bin');
    assert.ok(await page.locator('#refused').isHidden(), 'the refusal gone with the new image');
    await web.waitSerial(page, /Practicas/, 0, 15000);

    // Dropped on the page: the ELF and a picture of its own.
    const dropped = await page.evaluateHandle(([elf, picture]) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([new Uint8Array(elf)], 'scale.elf'));
      transfer.items.add(new File([new Uint8Array(picture)], 'PERAS.BMP'));
      return transfer;
    }, [[...elf], [...fs.readFileSync(path.join(process.env.PICTURES, 'peras.bmp'))]]);
    await page.dispatchEvent('body', 'dragover', { dataTransfer: dropped });
    await page.dispatchEvent('body', 'drop', { dataTransfer: dropped });
    await running(page, 'scale.elf');
    await web.waitSerial(page, /Practicas/, 0, 15000);
  }));
});

test('the controls: the pace (real time, as fast as it goes), pause and resume, reset', async () => {
  await withServer((server) => withBrowser({ width: 1366, height: 768 }, async (page) => {
    await page.goto(server.url);
    await running(page, 'scale.elf');
    await web.waitSerial(page, /Practicas/, 0, 15000);  // then it waits for a touch: idle, fast-forwarded
    const speed = async (pace) => {
      await page.locator('#speed-choice').selectOption(pace);
      await page.waitForFunction((p) => window.ev40Panel.status.pace === p, pace);
      await page.waitForTimeout(1500);  // a window of the speed measured in the new pace
      return (await status(page)).speed;
    };
    const fast = await speed('fast');
    assert.ok(fast > 5, `as fast as it goes: ${fast} x real time`);
    assert.match(await page.locator('#speed').textContent(), /^\d+\.\d\d\u00d7 real time$/);
    // The board runs flat out in the worker, and the page goes on: its own timer (every 10 ms)
    // ticks, and a click is taken at once.
    const ticks = await page.evaluate(() => new Promise((resolve) => {
      let n = 0;
      const timer = setInterval(() => ++n, 10);
      setTimeout(() => { clearInterval(timer); resolve(n); }, 1000);
    }));
    assert.ok(ticks >= 20, `the page's timer ticked ${ticks} times in a second`);
    await page.locator('#pause').click();
    await page.waitForFunction(() => window.ev40Panel.status.state === 'paused', null, { timeout: 2000 });
    const pausedAt = (await status(page)).ps;
    await page.waitForTimeout(500);
    assert.equal((await status(page)).ps, pausedAt, 'a paused board runs nothing');
    await page.locator('#pause').click();
    await page.waitForFunction((ps) => BigInt(window.ev40Panel.status.ps) > BigInt(ps), pausedAt);

    const real = await speed('real');
    assert.ok(real > 0.8 && real < 1.2, `real time: ${real} x`);

    // Screenshot: the LCD's own 320 x 240 pixels, as a PNG.
    const [shot] = await Promise.all([page.waitForEvent('download'), page.locator('#screenshot').click()]);
    assert.match(shot.suggestedFilename(), /^ev40-lcd-\d+\.\d+s\.png$/);
    const png = fs.readFileSync(await shot.path());
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [320, 240]);

    const from = await web.serialLength(page);
    await page.locator('#reset').click();
    await page.waitForFunction(() => window.ev40Panel.notes.some((n) => /^-- reset at \d+\.\d{3} s --$/.test(n)));
    await web.waitSerial(page, /Practicas/, from, 15000);
  }));
});

test('snapshots: saved in the page, taken up after a reload and by ev40 run --restore; ev40\'s in the page', async () => {
  await withServer((server) => withBrowser({ width: 1366, height: 768 }, async (page) => {
    const typed = async (text, prompt) => {
      const from = await web.serialLength(page);
      await page.locator('#terminal').click();
      await page.keyboard.type(text);
      await page.keyboard.press('Enter');
      await web.waitSerial(page, prompt, from, 15000);
    };
    await page.goto(`${server.url}?rtc=${encodeURIComponent(RTC)}`);
    await running(page, 'scale.elf');
    for (const [rect, x, y] of [[[0, 0, 2, 2], 0, 0], [[318, 238, 2, 2], 319, 239], [[159, 119, 3, 3], 160, 120]]) {
      await waitPixels(page, rect, true);
      await web.touch(page, x, y);
    }
    await web.waitSerial(page, /  - Hora: $/, 0, 15000);
    const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#save').click()]);
    assert.match(download.suggestedFilename(), /^ev40-\d+\.\d+s\.ev40$/);
    const saved = path.join(scratch, 'page.ev40');
    await download.saveAs(saved);
    assert.equal(fs.readFileSync(saved).subarray(0, 8).toString(), 'EV40SNAP');
    const savedAt = parseFloat(/^ev40-(\d+\.\d+)s/.exec(download.suggestedFilename())[1]);

    // The page reloaded is a board at power-on; the snapshot takes it back to the prompt.
    await page.reload();
    await running(page, 'scale.elf');
    await page.locator('#restore-file').setInputFiles(saved);
    await page.waitForFunction(() => window.ev40Panel.notes.some((n) => n.startsWith('-- restored at ')));
    await page.waitForFunction((t) => parseFloat(window.ev40Panel.status.time) >= t, savedAt);
    await typed('10', /  - Minuto: $/);

    // ev40 run goes on from the page's snapshot: the hour typed on its standard input.
    const native = spawnSync(process.env.EV40, ['run', process.env.SCALE_ELF, '--restore', saved, '--fast',
      '--until', `${Math.ceil(savedAt) + 5}s`], { input: '10\n', encoding: 'latin1', timeout: 60000 });
    assert.equal(native.status, 0, native.stderr);
    assert.match(native.stdout, /^  - Minuto: $/m);

    // And the page from ev40's: the time already typed there.
    const theirs = path.join(scratch, 'native.ev40');
    const scenario = path.join(scratch, 'save.yaml');
    fs.writeFileSync(scenario, [`rtc: "${RTC}"`, `image: ${JSON.stringify(process.env.SCALE_ELF)}`,
      `pictures: ${JSON.stringify(process.env.PICTURES)}`, 'steps:', '  - calibrate: {}', '  - wait-serial: "  - Hora: "',
      '  - type: "11\\n"', '  - wait-serial: "  - Minuto: "', `  - save: ${JSON.stringify(theirs)}`, ''].join('\n'));
    const made = spawnSync(process.env.EV40, ['run', '--script', scenario], { encoding: 'latin1', timeout: 60000 });
    assert.equal(made.status, 0, made.stderr);
    const notes = (await page.evaluate(() => window.ev40Panel.notes)).length;
    await page.locator('#restore-file').setInputFiles(theirs);
    await page.waitForFunction((n) => window.ev40Panel.notes.length > n && window.ev40Panel.notes.at(-1).startsWith('-- restored at '), notes);
    await typed('20', /  - Segundo: $/);

    // A snapshot of another image: refused in the status, the board as it was.
    await page.locator('#image-file').setInputFiles(process.env.PANEL_IO_ELF);
    await running(page, 'panel_io.elf');
    await page.locator('#restore-file').setInputFiles(saved);
    await page.waitForFunction(() => /^restore: /.test(window.ev40Panel.status.message));
    assert.equal((await status(page)).state, 'running');
  }));
});

test('offline: after one visit the page comes back from the service worker with the server gone', async () => {
  await withBrowser({ width: 1366, height: 768 }, async (page) => {
    await withServer(async (server) => {
      await page.goto(server.url);
      await running(page, 'scale.elf');
      await page.evaluate(() => navigator.serviceWorker.ready);
    });
    const response = await page.reload();
    assert.ok(response.fromServiceWorker(), 'the page from the service worker');
    await running(page, 'scale.elf');
    await web.waitSerial(page, /Practicas/, 0, 15000);
  });
});

test('in a course page of another origin: the iframe snippet, its own image by ?image=', async () => {
  await withServer(async (server) => {
    // The course's server: its page and its image, which it lets the board's origin fetch.
    const elf = fs.readFileSync(process.env.PANEL_IO_ELF);
    const course = http.createServer((request, response) => {
      if (request.url === '/panel_io.elf') {
        response.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Access-Control-Allow-Origin': '*' }).end(elf);
      } else if (request.url === '/') {
        const port = course.address().port;
        response.writeHead(200, { 'Content-Type': 'text/html' }).end(`<!doctype html><title>A course</title><link rel="icon" href="data:,">
          <iframe src="${server.url}?image=http://localhost:${port}/panel_io.elf" width="1366" height="768"
            style="border: 0" title="The scale"></iframe>`);
      } else {
        response.writeHead(404).end();
      }
    });
    await new Promise((resolve) => course.listen(0, '127.0.0.1', resolve));
    try {
      await withBrowser({ width: 1400, height: 800 }, async (page) => {
        await page.goto(`http://localhost:${course.address().port}/`);
        const frame = page.frames().find((f) => f !== page.mainFrame());
        assert.equal(new URL(frame.url()).origin, new URL(server.url).origin);
        await running(frame, 'panel_io.elf');
        await web.waitSerial(frame, /ready\n/);
        // The mouse is the page's; the LCD's place in it is the frame's.
        const at = await web.lcdPoint(frame, 50, 40);
        await page.mouse.move(at.x, at.y);
        await page.mouse.down();
        await page.waitForTimeout(150);
        await page.mouse.up();
        await web.waitSerial(frame, /touch 50 40\n/);
      });
    } finally {
      course.close();
    }
  });
});

test('the layouts at 1366 x 768 and 390 x 844: everything in the width, and at 1366 in the height', async () => {
  await withServer(async (server) => {
    for (const [width, height] of [[1366, 768], [390, 844]]) {
      await withBrowser({ width, height }, async (page) => {
        await page.goto(server.url);
        await running(page, 'scale.elf');
        await waitPixels(page, [0, 0, 2, 2], true);  // the first calibration target
        const sizes = await page.evaluate(() => ({
          scrollWidth: document.documentElement.scrollWidth, scrollHeight: document.documentElement.scrollHeight,
        }));
        assert.ok(sizes.scrollWidth <= width, `${sizes.scrollWidth} px wide in ${width}`);
        if (width >= 1200) assert.ok(sizes.scrollHeight <= height, `${sizes.scrollHeight} px high in ${height}`);
        for (const selector of ['#lcd', '#load-image', '#speed-choice', '#pause', '#save', '#restore', '#keypad', '#terminal']) {
          const box = await page.locator(selector).boundingBox();
          assert.ok(box && box.x >= 0 && box.x + box.width <= width, `${selector} within the width: ${JSON.stringify(box)}`);
        }
        const lcd = await page.locator('#lcd').boundingBox();
        if (width === 1366) assert.equal(lcd.width, 640, 'twice the size');
        // The terminal draws only while it is in view.
        await page.locator('#terminal').scrollIntoViewIfNeeded();
        await page.evaluate(() => window.scrollTo(0, 0));
        await page.screenshot({ path: path.join(process.env.EV40_SHOT_DIR, `web-${width}x${height}.png`), fullPage: true });
      });
    }
  });
});
