// The board in WebAssembly, for a page or for node: the module (ev40-module.js and its .wasm)
// behind one small API that speaks the front panel's messages (ev40/host/panel/protocol.h), so
// that a page can drive this board as it drives `ev40 run --panel`.
//
//   const board = await Ev40.open({ createModule, wasmBinary, rtc: '2000-01-01 00:00:00', segments });
//   board.setPicture(i, bytes)            picture i of the ten (0 VERDURAS .. 9 PERAS), before a load
//   board.loadElf(bytes) / loadRaw(bytes, address)
//   board.reset()                         the board reset, the images and pictures loaded again
//   board.send({type: 'touch', action: 'down', x, y})   any page-to-program message but save
//   board.run(ps, {untilOutput})          virtual time (BigInt picoseconds); returns the time run
//   board.takeSerial()                    [{time: BigInt, byte}] since the last call
//   board.takeFrame()                     the panel's frame message (Uint8Array) of the rows changed
//   board.status()                        the panel's status: {time, ps, state, halted, message, leds,
//                                         segments (those lit, a in bit 0 .. dp in bit 7), latch,
//                                         cycles, instructions}
//   board.save() / restore(bytes)         a snapshot file, as ev40 run's
// A call that fails throws an Error with the board's one line; the board is then as it was.
(function (root) {
  'use strict';

  class Board {
    constructor(module, handle) {
      this.m = module;
      this.h = handle;
    }

    check(ok) {
      if (!ok) throw new Error(this.m.UTF8ToString(this.m._ev40_error(this.h)));
    }

    // `bytes` copied into the module for the length of fn(pointer, length), once the board has
    // said they are not more than the call takes (input: 0 an image, 1 picture `index`, 2 a
    // snapshot), which would grow the module's memory for nothing.
    withInput(input, index, bytes, fn) {
      if (this.m._ev40_too_large(this.h, input, index, bytes.length)) return 0;
      return this.withBytes(bytes, fn);
    }

    withBytes(bytes, fn) {
      const pointer = this.m._malloc(Math.max(bytes.length, 1));
      try {
        this.m.HEAPU8.set(bytes, pointer);
        return fn(pointer, bytes.length);
      } finally {
        this.m._free(pointer);
      }
    }

    withString(text, fn) {
      const size = this.m.lengthBytesUTF8(text) + 1;
      const pointer = this.m._malloc(size);
      try {
        this.m.stringToUTF8(text, pointer, size);
        return fn(pointer);
      } finally {
        this.m._free(pointer);
      }
    }

    out() {
      const pointer = this.m._ev40_out(this.h);
      return this.m.HEAPU8.slice(pointer, pointer + this.m._ev40_out_size(this.h));
    }

    loadElf(bytes) {
      this.check(this.withInput(0, 0, bytes, (p, n) => this.m._ev40_load_elf(this.h, p, n)));
    }

    loadRaw(bytes, address) {
      this.check(this.withInput(0, 0, bytes, (p, n) => this.m._ev40_load_raw(this.h, p, n, address >>> 0)));
    }

    setPicture(index, bytes) {
      this.check(this.withInput(1, index, bytes, (p, n) => this.m._ev40_set_picture(this.h, index, p, n)));
    }

    reset() {
      this.check(this.m._ev40_reset(this.h));
    }

    send(message) {
      const text = typeof message === 'string' ? message : JSON.stringify(message);
      this.check(this.withString(text, (p) => this.m._ev40_message(this.h, p)));
    }

    run(picoseconds, { untilOutput = false } = {}) {
      return this.m._ev40_run(this.h, BigInt(picoseconds), untilOutput ? 1 : 0);
    }

    takeSerial() {
      const count = this.m._ev40_take_serial(this.h);
      const bytes = this.out();
      const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
      const list = [];
      for (let i = 0; i < count; ++i) list.push({ time: view.getBigUint64(i * 9, true), byte: bytes[i * 9 + 8] });
      return list;
    }

    takeFrame() {
      return this.m._ev40_take_lcd(this.h) ? this.out() : null;
    }

    status() {
      return JSON.parse(this.m.UTF8ToString(this.m._ev40_status(this.h)));
    }

    save() {
      this.m._ev40_save(this.h);
      return this.out();
    }

    restore(bytes) {
      this.check(this.withInput(2, 0, bytes, (p, n) => this.m._ev40_restore(this.h, p, n)));
    }

    close() {
      this.m._ev40_delete(this.h);
      this.h = 0;
    }
  }

  // A board in a new instance of the module. `createModule` is ev40-module.js's factory
  // (createEv40Module), `wasmBinary` the bytes of ev40-module.wasm; `rtc` the RTC at power-on
  // (default: the host's clock); `segments` the segment display's wiring, as `ev40 run
  // --segments` takes it (default a=0,b=1,c=2,d=3,e=4,f=5,g=6,dp=7,active=high).
  async function open({ createModule, wasmBinary, rtc = '', segments = '' }) {
    const module = await createModule({ wasmBinary });
    const maker = new Board(module, 0);
    const handle = maker.withString(rtc, (r) => maker.withString(segments, (s) => module._ev40_new(r, s)));
    if (!handle) throw new Error(module.UTF8ToString(module._ev40_last_error()));
    return new Board(module, handle);
  }

  const api = { open, Board };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.Ev40 = api;
})(typeof self !== 'undefined' ? self : this);
