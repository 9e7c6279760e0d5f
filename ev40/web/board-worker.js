// The board in WebAssembly for the page (transport.js's worker side), in the folder `make web`
// writes: the module (ev40-module.js and .wasm behind ev40.js), the default image and its
// pictures (board.json names them). It speaks to the page as a native ev40 does over the panel's
// WebSocket (ev40/host/panel/protocol.h): hello, status, frames, UART0's bytes, notes, snapshots.
//
// The board runs in turns of a few milliseconds of wall time: between two turns the worker takes
// the page's messages, so an input reaches the board at the virtual time its turn ended. Paced to
// real time, a turn runs the board up to where the wall clock says it should be (time it could
// not keep up with is let go, not caught up); as fast as it goes, it runs slice after slice.
'use strict';
importScripts('ev40-module.js', 'ev40.js');

const PS_PER_MS = 1000000000n;
const PICTURES = ['verduras', 'guisantes', 'pimientos', 'tomates', 'berenjenas', 'frutas', 'fresas', 'platanos',
  'naranjas', 'peras'].map((name) => `${name}.bmp`);
const RAW_ADDRESS = 0x0c100000;  // where a raw image loads and starts, as the firmware's own does
const TURN = 12;                 // ms of wall time a turn runs, at most, as fast as it goes
const SLICE = 10n * PS_PER_MS;   // virtual time of one run as fast as it goes
const REAL_STEP = 50n * PS_PER_MS;  // at most, in one turn paced to real time
const MAX_LAG = 200;             // ms behind the wall clock before the pace lets the lag go
const REAL_PERIOD = 4;           // ms between turns paced to real time
const FRAME_PERIOD = 1000 / 60;  // ms of wall time between looks at the LCD
const STATUS_PERIOD = 200;       // ms: a status at least this often, for the time and speed
const SPEED_WINDOW = 500;        // ms of wall time the speed is measured over
const MAX_INPUTS = 100000;       // the inputs kept for inputs(); later ones are not

let wasmBinary = null;
let setup = null;     // board.json: {version, image}
let rtcAsked = null;  // the page's ?rtc, else the computer's clock at each power-on
let mode = 'real';
let current = null;   // the running board and what it was loaded from
let work = Promise.resolve();  // loads, one after the other

// --- The board and what it was made from -------------------------------------------------------

// A board of its own for `image` ({name, bytes, raw}) and `pictures` (ten byte arrays or nulls):
// one that fails to load is closed and its error thrown, so that the running one goes on.
async function makeBoard(image, pictures) {
  const rtc = rtcAsked || localTime();
  const board = await self.Ev40.open({ createModule: self.createEv40Module, wasmBinary, rtc });
  try {
    pictures.forEach((bytes, i) => { if (bytes) board.setPicture(i, bytes); });
    if (image.raw) board.loadRaw(image.bytes, RAW_ADDRESS);
    else board.loadElf(image.bytes);
  } catch (error) {
    board.close();
    throw new Error(`${image.name}: ${error.message}`);
  }
  return { board, image, pictures, rtc };
}

function run(made) {
  if (current) current.board.close();
  current = {
    ...made,
    typed: [],          // bytes for UART0 that its host end had no room for yet
    inputs: [],         // what the board took, with the virtual time: inputs()
    line: '', lastLine: '',  // what UART0 is sending now, and the last line with something on it
    notice: '',         // a failed restore, until the next reset or restore
    halted: null,       // what the halt said
    statusKey: '', statusSent: -Infinity, frameLooked: -Infinity,
    speed: 0,
  };
  pace();
  // Each board started is a run of its own (the panel keeps what the last one said above it).
  post({ type: 'hello', width: 320, height: 240, image: made.image.name, size: made.image.bytes.length,
    version: setup.version, run: `${Date.now()}-${Math.random().toString(36).slice(2)}` });
  turnSoon(0);
}

// Which file is what: pictures by their names, an ELF by its first bytes, a raw image by .bin.
function sortFiles(files) {
  const sorted = { image: null, pictures: [] };
  for (const { name, bytes } of files) {
    if (/\.bmp$/i.test(name)) {
      const index = PICTURES.indexOf(name.toLowerCase());
      if (index < 0) throw new Error(`${name}: not one of the ten pictures (${PICTURES.join(', ')})`);
      if (bytes[0] !== 0x42 || bytes[1] !== 0x4d) throw new Error(`${name}: not a BMP picture`);
      sorted.pictures.push({ index, bytes });
      continue;
    }
    const elf = bytes[0] === 0x7f && bytes[1] === 0x45 && bytes[2] === 0x4c && bytes[3] === 0x46;
    if (!elf && !/\.bin$/i.test(name))
      throw new Error(`${name}: not an image for this board: neither an ELF file nor a raw binary (.bin, loaded at 0x0c100000)`);
    if (sorted.image) throw new Error(`${sorted.image.name} and ${name}: one image at a time`);
    if (bytes.length === 0) throw new Error(`${name}: an empty file`);
    sorted.image = { name, bytes, raw: !elf };
  }
  return sorted;
}

// Files from the page: a new image (with the pictures given and the others as they were), or
// new pictures for the image running; the board starts afresh with them.
async function load(files) {
  try {
    const sorted = sortFiles(files);
    const image = sorted.image || current.image;
    const pictures = current.pictures.slice();
    for (const { index, bytes } of sorted.pictures) pictures[index] = bytes;
    run(await makeBoard(image, pictures));
  } catch (error) {
    post({ type: 'refused', message: error.message });
  }
}

async function fetchBytes(url) {
  let response;
  try {
    response = await fetch(url);
  } catch (error) {
    throw new Error(`${url}: could not be fetched (${error.message})`);
  }
  if (!response.ok) throw new Error(`${url}: could not be fetched (HTTP ${response.status})`);
  return new Uint8Array(await response.arrayBuffer());
}

// The module, the default image and its pictures; then the image the address asked for, if it
// loads, else the default with a word why.
async function start({ image, rtc }) {
  rtcAsked = rtc;
  try {
    setup = await (await fetch('board.json')).json();
    wasmBinary = await fetchBytes('ev40-module.wasm');
    const pictures = await Promise.all(PICTURES.map((name) => fetchBytes(`pictures/${name}`)));
    let made = null;
    let why = null;
    if (image) {
      try {
        const name = decodeURIComponent(new URL(image).pathname.split('/').pop()) || 'image';
        const sorted = sortFiles([{ name, bytes: await fetchBytes(image) }]);
        made = await makeBoard(sorted.image, pictures);
      } catch (error) {
        why = `${error.message}; the default image runs instead`;
      }
    }
    if (!made) made = await makeBoard({ name: setup.image, bytes: await fetchBytes(setup.image), raw: false }, pictures);
    run(made);
    if (why) post({ type: 'refused', message: why });  // after the hello, which clears the last one
  } catch (error) {
    post({ type: 'refused', message: `the board could not start: ${error.message}` });
  }
}

// --- The page's messages ------------------------------------------------------------------------

onmessage = ({ data }) => {
  switch (data.type) {
    case 'start': work = work.then(() => start(data)); return;
    case 'load': work = work.then(() => load(data.files)); return;
    case 'speed':
      mode = data.mode === 'fast' ? 'fast' : 'real';
      pace();
      return;
  }
  if (!current) return;
  switch (data.type) {
    case 'panel': return panelMessage(data.message);
    case 'save': {
      const bytes = current.board.save();
      return post({ type: 'snapshot', bytes }, [bytes.buffer]);
    }
    case 'restore': return restore(data.bytes);
    case 'inputs': return post({ type: 'inputs', rtc: current.rtc, image: current.image.name, inputs: current.inputs });
  }
};

function post(message, transfer = []) {
  postMessage(message, transfer);
}

const state = () => current.board.status().state;

function taken(input) {
  if (current.inputs.length < MAX_INPUTS) current.inputs.push({ at: String(current.board.status().ps), ...input });
}

// Touches, keys, buttons, pause and resume go to the board as they come; typed text as UART0's
// host end has room for it. While the board is paused what would press or type is not taken
// (the board API drops it), a release is.
function panelMessage(message) {
  const { board } = current;
  if (message.type === 'reset') return reset();
  if (message.type === 'serial') {
    if (state() === 'paused') return;
    current.typed.push(...message.text);
    return feed();
  }
  const pressing = message.action === 'down' || message.action === 'move';
  const take = !(pressing && state() === 'paused');
  try {
    board.send(message);
  } catch (error) {
    return post({ type: 'refused', message: error.message });
  }
  if (message.type === 'pause' || message.type === 'resume') pace();
  else if (take) taken(message);
  turnSoon(0);
}

// One character at a time, each its UTF-8 bytes: the board takes a message whole or refuses it
// while its host end is full.
function feed() {
  const { board, typed } = current;
  let sent = 0;
  while (sent < typed.length) {
    try {
      board.send({ type: 'serial', text: typed[sent] });
    } catch {
      break;
    }
    for (const byte of new TextEncoder().encode(typed[sent])) taken({ type: 'serial', byte });
    ++sent;
  }
  typed.splice(0, sent);
}

function reset() {
  const at = current.board.status().ps;
  current.notice = '';
  try {
    current.board.reset();
  } catch (error) {
    current.notice = `reset: ${error.message}`;
  }
  afresh();
  taken({ type: 'reset' });
  post({ type: 'note', text: `-- reset at ${seconds(at)} s --` });
  turnSoon(0);
}

function restore(bytes) {
  current.notice = '';
  try {
    current.board.restore(bytes);
  } catch (error) {
    current.notice = `restore: ${error.message}`;
    return turnSoon(0);
  }
  afresh();
  current.inputs = [{ at: String(current.board.status().ps), type: 'restored' }];
  post({ type: 'note', text: `-- restored at ${seconds(current.board.status().ps)} s --` });
  pace();
  turnSoon(0);
}

function afresh() {
  current.typed = [];
  current.line = '';
  current.lastLine = '';
}

// "12.345": whole seconds and milliseconds of a time in picoseconds.
function seconds(ps) {
  const t = BigInt(ps);
  return `${t / (1000n * PS_PER_MS)}.${String(t % (1000n * PS_PER_MS) / PS_PER_MS).padStart(3, '0')}`;
}

// The computer's clock as the board's RTC takes it.
function localTime() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// --- The turns ----------------------------------------------------------------------------------

let pacedWall = 0, pacedPs = 0n;   // real time: the board should be at pacedPs + the wall time since pacedWall
let speedWall = 0, speedPs = 0n;
let timer = null;
const wake = new MessageChannel();  // a turn at once, without a timer's clamping
wake.port1.onmessage = () => turn();

function pace() {
  if (!current) return;
  pacedWall = speedWall = performance.now();
  pacedPs = speedPs = BigInt(current.board.status().ps);
}

function turnSoon(delay) {
  if (timer !== null) {
    if (delay > 0 || timer === 'now') return;
    clearTimeout(timer);
  }
  if (delay <= 0) {
    timer = 'now';
    wake.port2.postMessage(0);
  } else {
    timer = setTimeout(turn, delay);
  }
}

function turn() {
  timer = null;
  if (!current) return;
  const { board } = current;
  const started = performance.now();
  feed();
  let running = state() === 'running';
  if (running && mode === 'fast') {
    do {
      running = board.run(SLICE) > 0n && state() === 'running';
      feed();
    } while (running && performance.now() - started < TURN);
  } else if (running) {
    const now = BigInt(board.status().ps);
    if (started - pacedWall > 0 && now < due(started) - BigInt(MAX_LAG) * PS_PER_MS) {
      pacedWall = started;
      pacedPs = now;
    }
    const ahead = due(started) - now;
    if (ahead > 0n) board.run(ahead < REAL_STEP ? ahead : REAL_STEP);
    feed();
  }
  show(performance.now());
  turnSoon(mode === 'fast' && state() === 'running' ? 0 : REAL_PERIOD);
}

function due(wall) {
  return pacedPs + BigInt(Math.round((wall - pacedWall) * 1e6)) * 1000n;
}

// What the board shows, to the page: UART0's bytes at once, the LCD's changed rows at most 60
// times a second, and the status when it changes, or every STATUS_PERIOD for the time and speed.
function show(now) {
  const { board } = current;
  const serial = board.takeSerial();
  if (serial.length) {
    const bytes = Uint8Array.from(serial, (b) => b.byte);
    for (const byte of bytes) {
      if (byte === 10) {
        if (/[^ \t\r]/.test(current.line)) current.lastLine = current.line;
        current.line = '';
      } else if (byte !== 13 && current.line.length < 200) {
        current.line += String.fromCharCode(byte);
      }
    }
    post({ type: 'serial', bytes }, [bytes.buffer]);
  }
  if (now - current.frameLooked >= FRAME_PERIOD) {
    current.frameLooked = now;
    const frame = board.takeFrame();
    if (frame) post({ type: 'frame', bytes: frame }, [frame.buffer]);
  }

  const status = board.status();
  const ps = BigInt(status.ps);
  if (status.state === 'halted' && !current.halted) {
    const last = current.line || current.lastLine;
    current.halted = `the firmware halted at ${status.time}; segment display 0x${status.latch.toString(16).padStart(2, '0')}` +
      (last ? `; UART0 last said: ${last}` : '');
  }
  if (status.state !== 'halted') current.halted = null;
  if (status.state === 'paused') {
    speedWall = now;
    speedPs = ps;
  } else if (now - speedWall >= SPEED_WINDOW) {
    current.speed = Number(ps - speedPs) / 1e9 / (now - speedWall);
    speedWall = now;
    speedPs = ps;
  }
  // The default segment map (ev40 run's without --segments): segment a in bit 0 .. dp in bit 7.
  const key = {
    state: status.state,
    halted: status.state === 'halted',
    message: current.notice || current.halted || '',
    leds: status.leds,
    segments: status.segments ?? status.latch,
    latch: status.latch,
  };
  const keyText = JSON.stringify(key);
  if (keyText === current.statusKey && now - current.statusSent < STATUS_PERIOD) return;
  current.statusKey = keyText;
  current.statusSent = now;
  post({ type: 'status', ...key, time: status.time, ps: String(ps), speed: current.speed, pace: mode });
}
