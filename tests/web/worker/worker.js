// The board in a Web Worker: given the image's and the pictures' bytes, it runs the firmware in
// one loop that never yields, UART0's text posted to the page as it comes, until the banner.
'use strict';
importScripts('/ev40-module.js', '/ev40.js');

const MS = 1000000000n;

onmessage = async ({ data: { elf, pictures } }) => {
  try {
    const wasmBinary = new Uint8Array(await (await fetch('/ev40-module.wasm')).arrayBuffer());
    const board = await self.Ev40.open({ createModule: self.createEv40Module, wasmBinary, rtc: '2000-01-01 00:00:00' });
    pictures.forEach((bytes, i) => board.setPicture(i, bytes));
    board.loadElf(elf);
    let text = '';
    for (let ran = 0n; ran < 10000n * MS && !/Practicas/.test(text); ) {
      ran += board.run(10n * MS);
      const got = String.fromCharCode(...board.takeSerial().map((b) => b.byte));
      if (got) postMessage({ type: 'serial', text: got });
      text += got;
    }
    if (/Practicas/.test(text)) postMessage({ type: 'banner', ps: String(board.status().ps) });
    else postMessage({ type: 'error', message: 'no banner in 10 s of virtual time' });
  } catch (error) {
    postMessage({ type: 'error', message: String(error) });
  }
};
