// The board's API in WebAssembly (build-wasm/ev40.js) under node's test runner:
//   EV40_WASM=build-wasm EV40_ELF=build/firmware/scale.elf EV40_PICTURES=firmware/pictures node --test
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');

const wasmDir = process.env.EV40_WASM;
const Ev40 = require(path.resolve(wasmDir, 'ev40.js'));
const createModule = require(path.resolve(wasmDir, 'ev40-module.js'));
const wasmBinary = fs.readFileSync(path.join(wasmDir, 'ev40-module.wasm'));
const elf = fs.readFileSync(process.env.EV40_ELF);
const PICTURES = ['verduras', 'guisantes', 'pimientos', 'tomates', 'berenjenas', 'frutas', 'fresas', 'platanos',
  'naranjas', 'peras'];
const MS = 1000000000n;

async function board({ pictures = true } = {}) {
  const b = await Ev40.open({ createModule, wasmBinary, rtc: '2000-01-01 00:00:00' });
  if (pictures) PICTURES.forEach((name, i) => b.setPicture(i, picture(name)));
  b.loadElf(elf);
  return b;
}

function picture(name) {
  return fs.readFileSync(path.join(process.env.EV40_PICTURES, `${name}.bmp`));
}

function serialText(bytes) {
  return Buffer.from(bytes.map((b) => b.byte)).toString('latin1');
}

test('the firmware starts: its banner on UART0 with rising times, the screen, the status', async () => {
  const b = await board();
  const ran = b.run(2000n * MS, { untilOutput: true });
  const one = b.takeSerial();
  assert.strictEqual(one.length, 1, 'a run until output ends at the first byte');
  assert.ok(ran < 2000n * MS && one[0].time <= ran);
  b.run(2000n * MS);
  const bytes = one.concat(b.takeSerial());
  assert.match(serialText(bytes), /Practicas/);
  for (let i = 1; i < bytes.length; ++i) assert.ok(bytes[i].time > bytes[i - 1].time);

  const frame = b.takeFrame();
  assert.strictEqual(frame[0], 1, "the panel's frame message");
  const rows = frame[3] | (frame[4] << 8);
  assert.strictEqual(frame.length, 5 + rows * 160);
  assert.strictEqual(b.takeFrame(), null, 'nothing changed since');

  const status = b.status();
  assert.strictEqual(status.state, 'running');
  assert.ok(status.instructions > 0 && status.cycles >= status.instructions);
});

test("the panel's messages: inputs taken, paused board runs nothing, malformed ones refused", async () => {
  const b = await board();
  b.run(1000n * MS);
  b.send({ type: 'touch', action: 'down', x: 10, y: 10 });
  b.send({ type: 'touch', action: 'up' });
  b.send({ type: 'key', action: 'down', key: 3 });
  b.send({ type: 'button', action: 'down', button: 'left' });
  b.send({ type: 'serial', text: 'x' });
  b.send({ type: 'pause' });
  assert.strictEqual(b.status().state, 'paused');
  assert.strictEqual(b.run(100n * MS), 0n);
  b.send({ type: 'resume' });
  const ran = b.run(100n * MS);  // to the instruction boundary at or after it
  assert.ok(ran >= 100n * MS && ran < 101n * MS);
  for (const bad of ['{', '{"type":"touch","action":"down","x":400,"y":0}', '{"type":"fly"}', '[]'])
    assert.throws(() => b.send(bad), Error, bad);
});

test('a snapshot restored goes on as the board it was taken of', async () => {
  const a = await board();
  a.run(1500n * MS);
  a.takeSerial();
  const snapshot = a.save();
  a.run(1500n * MS);
  const expected = a.takeSerial();

  const b = await board();
  b.restore(snapshot);
  // The pictures given went into SDRAM with the image: the snapshot holds their pages.
  const bare = (await board({ pictures: false })).save().length;
  const bytes = PICTURES.reduce((sum, name) => sum + picture(name).length, 0);
  assert.ok(snapshot.length - bare > bytes * 0.9, `${snapshot.length} - ${bare} bytes, pictures ${bytes}`);
  b.run(1500n * MS);
  assert.deepStrictEqual(b.takeSerial(), expected);
  assert.deepStrictEqual(b.status(), a.status());
});

test('bad input: one clear error and the board unchanged', async () => {
  const b = await board();
  b.run(1000n * MS);
  const before = b.status();
  const cases = [
    ['a truncated ELF', () => b.loadElf(elf.subarray(0, 40)), /ELF|file/],
    ['an ELF of another machine', () => { const x = Buffer.from(elf); x[18] = 62; b.loadElf(x); }, /not an ARM image/],
    ['junk as an ELF', () => b.loadElf(Buffer.from('hello')), /not an ELF file/],
    ['a raw image outside memory', () => b.loadRaw(Buffer.alloc(16), 0x20000000), /outside/],
    ['junk as a snapshot', () => b.restore(Buffer.from('junk')), /snapshot/],
    ['an eleventh picture', () => b.setPicture(10, Buffer.alloc(4)), /ten/],
    ['a picture over its slot', () => b.setPicture(0, Buffer.alloc(0x10001)), /64 KB/],
  ];
  for (const [what, call, message] of cases) assert.throws(call, message, what);

  // A file far over what any call takes: refused before it is copied into the module, whose
  // memory would grow by it for good.
  const huge = Buffer.alloc(500 << 20);
  const memory = b.m.HEAPU8.length;
  const hugeCases = [
    ['a 500 MB ELF', () => b.loadElf(huge), /an image of 524288000 bytes; at most 64 MB/],
    ['a 500 MB raw image', () => b.loadRaw(huge, 0x0c000000), /at most 64 MB/],
    ['a 500 MB picture', () => b.setPicture(0, huge), /picture 0: larger than its 64 KB/],
    ['a 500 MB snapshot', () => b.restore(huge), /a snapshot of 524288000 bytes; at most 16 MB/],
  ];
  for (const [what, call, message] of hugeCases) assert.throws(call, message, what);
  assert.strictEqual(b.m.HEAPU8.length, memory, "the module's memory");

  const other = await Ev40.open({ createModule, wasmBinary, rtc: '2000-01-01 00:00:00' });
  other.loadRaw(Buffer.alloc(64), 0x0c100000);
  assert.throws(() => b.restore(other.save()), /image/, "another image's snapshot");
  assert.deepStrictEqual(b.status(), before);

  // A board that cannot be made is refused with its line, as an Error (not the module's abort).
  for (const [options, message] of [[{ rtc: 'junk' }, /Error: rtc expects/], [{ segments: 'a=0' }, /Error: segments: /]])
    await assert.rejects(Ev40.open({ createModule, wasmBinary, ...options }), message, JSON.stringify(options));
});

// A program that writes 0x4f to the segment latch (0x02140000) and halts ("b ." with IRQ and FIQ
// disabled, as after reset).
function segmentProgram() {
  const words = [0xe3a00402, 0xe3800814, 0xe3a0104f, 0xe5c01000, 0xeafffffe];
  const code = Buffer.alloc(words.length * 4);
  words.forEach((word, i) => code.writeUInt32LE(word, i * 4));
  return code;
}

test("the status shows the segment display as the panel's does: the segments lit by the wiring", async () => {
  const cases = [
    ['', 0, 0x4f, "segment display 0x4f ('3', lit a b c d g)"],
    // Bits the other way round, a segment lit while its bit is 0: 0x4f (01001111) lights c, d and a.
    ['a=7,b=6,c=5,d=4,e=3,f=2,g=1,dp=0,active=low', 0xff, 0x0d, 'segment display 0x4f (lit a c d)'],
  ];
  for (const [segments, dark, lit, says] of cases) {
    const b = await Ev40.open({ createModule, wasmBinary, rtc: '2000-01-01 00:00:00', segments });
    b.loadRaw(segmentProgram(), 0);
    const start = b.status();
    assert.deepStrictEqual([start.halted, start.message, start.latch, start.segments], [false, '', 0, dark]);
    b.run(MS);
    const halted = b.status();
    assert.strictEqual(halted.state, 'halted');
    assert.strictEqual(halted.halted, true);
    assert.strictEqual(halted.latch, 0x4f);
    assert.strictEqual(halted.segments, lit, segments);
    assert.match(halted.message, /^the firmware halted at 0\.0\d+ s \(pc 0x00000010\); /);
    assert.ok(halted.message.endsWith(says), halted.message);
  }
});

test('a raw image starts at its load address, as ev40 run --load starts it, and again at a reset', async () => {
  const raw = fs.readFileSync(path.join(path.dirname(process.env.EV40_ELF), 'scale.bin'));
  const b = await Ev40.open({ createModule, wasmBinary, rtc: '2000-01-01 00:00:00' });
  b.loadRaw(raw, 0x0c100000);
  b.run(2000n * MS);
  assert.match(serialText(b.takeSerial()), /Practicas/);
  b.reset();
  b.run(2000n * MS);
  assert.match(serialText(b.takeSerial()), /Practicas/);
});
