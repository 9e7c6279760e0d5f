// The front panel of the virtual S3CEV40 board: the page's side of the board's messages
// (ev40/host/panel/protocol.h), which come by either of transport.js's ways: a native ev40's
// WebSocket, or the board in WebAssembly in a Web Worker.
'use strict';

(() => {
  const WIDE = matchMedia('(min-width: 1200px)');  // panel.css: the two-column layout
  const ECHO_KEY = 'ev40.localEcho';
  // Where the page keeps its choices: the browser's storage, or, in a frame of another site whose
  // storage the browser withholds (a course page's iframe), nowhere beyond the page's life.
  const choices = (() => {
    try {
      window.localStorage.getItem(ECHO_KEY);
      return window.localStorage;
    } catch {
      return { getItem: () => null, setItem: () => {} };
    }
  })();

  const canvas = document.getElementById('lcd');
  const lcdFrame = document.getElementById('lcd-frame');
  const marker = document.getElementById('touch-marker');
  const veil = document.getElementById('paused-veil');
  const pauseButton = document.getElementById('pause');
  const echoSwitch = document.getElementById('local-echo');
  const lcd = canvas.getContext('2d');
  const image = lcd.createImageData(canvas.width, canvas.height);
  image.data.fill(255);
  lcd.putImageData(image, 0, 0);

  const terminal = new Terminal({ convertEol: true, tabStopWidth: 8, fontSize: 11.5, scrollback: 5000 });
  const fit = new FitAddon.FitAddon();
  terminal.loadAddon(fit);
  terminal.open(document.getElementById('terminal'));

  // What tests and people can look at from the console.
  const panel = (window.ev40Panel = { frames: 0, serial: '', notes: [], refusals: [], status: null, hello: null, connected: false });

  let transport = null;
  const send = (message) => transport.send(message);
  const paused = () => panel.status !== null && panel.status.state === 'paused';

  // --- Layout --------------------------------------------------------------------------------
  // The LCD at a whole number of device pixels per LCD pixel, so that every pixel has the same
  // size: the largest that fits the width, and the height as well once it is past twice the
  // size. The terminal then takes the rows and columns its box has room for.
  function layout() {
    const dpr = window.devicePixelRatio || 1;
    const page = document.documentElement.clientWidth - 24;  // .board's padding
    const room = (WIDE.matches ? page - 16 - 460 : page) - 20;  // the keypad's column; the frame
    const byWidth = Math.floor(room * dpr / canvas.width);
    const byHeight = Math.floor((window.innerHeight - 170) * dpr / canvas.height);  // header, status, controls
    const scale = Math.max(1, Math.min(byWidth, Math.max(byHeight, Math.floor(2 * dpr))));
    canvas.style.width = `${canvas.width * scale / dpr}px`;
    canvas.style.height = `${canvas.height * scale / dpr}px`;
    placeMarker();
    fit.fit();
  }
  window.addEventListener('resize', layout);
  new ResizeObserver(() => fit.fit()).observe(document.getElementById('terminal'));

  // --- The terminal --------------------------------------------------------------------------
  let atLineStart = true;
  function write(text) {
    if (text.length === 0) return;
    terminal.write(text);
    atLineStart = text.endsWith('\n');
  }

  const decoder = new TextDecoder();
  function showSerial(bytes) {
    if (bytes.length === 0) return;
    terminal.write(bytes);
    atLineStart = bytes[bytes.length - 1] === 10;
    panel.serial += decoder.decode(bytes, { stream: true });
  }

  // A note stands dimmed on a line of its own.
  function showNote(text) {
    write(`${atLineStart ? '' : '\n'}\x1b[2m${text}\x1b[22m\n`);
    panel.notes.push(text);
  }

  // Local echo, as a serial terminal program has it (the firmware echoes nothing): what is typed
  // shows as it goes out, a line feed as a new line; escape sequences (the arrow keys) and other
  // control bytes go out unshown.
  echoSwitch.checked = choices.getItem(ECHO_KEY) !== 'off';
  echoSwitch.addEventListener('change', () => choices.setItem(ECHO_KEY, echoSwitch.checked ? 'on' : 'off'));
  function echo(text) {
    write(text.replace(/\x1b(\[[0-9;?]*[ -/]*[@-~]|O.)?/g, '').replace(/[\x00-\x09\x0b-\x1f\x7f]/g, ''));
  }

  // --- From the board ------------------------------------------------------------------------
  function drawFrame(bytes) {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const first = view.getUint16(1, true);
    const rows = view.getUint16(3, true);
    const width = canvas.width;
    const data = image.data;
    let out = first * width * 4;
    for (let i = 5; i < 5 + rows * width / 2; ++i) {
      for (const level of [bytes[i] >> 4, bytes[i] & 15]) {
        const grey = 255 - 17 * level;
        data[out] = data[out + 1] = data[out + 2] = grey;
        data[out + 3] = 255;
        out += 4;
      }
    }
    lcd.putImageData(image, 0, 0, 0, first, width, rows);
    panel.frames += 1;
  }

  function showHello(hello) {
    panel.hello = hello;
    document.getElementById('image').textContent = hello.image;
    document.getElementById('image-size').textContent = hello.size === undefined ? '' : Ev40Transport.size(hello.size);
    showRefusal('');
    document.getElementById('version').textContent = `ev40 ${hello.version}`;
    document.title = `${hello.image} on ev40: the S3CEV40 board`;
    // A new connection brings the terminal's scrollback again.
    terminal.reset();
    atLineStart = true;
    panel.serial = '';
    panel.notes = [];
  }

  function showState(state) {
    const element = document.getElementById('state');
    element.textContent = state;
    element.className = 'state ' + state;
    const live = state !== 'ended' && state !== 'disconnected';
    pauseButton.disabled = !live;
    document.getElementById('reset').disabled = !live;
    document.getElementById('save').disabled = !live;
    document.getElementById('restore').disabled = !live;
    pauseButton.textContent = state === 'paused' ? 'Resume' : 'Pause';
    pauseButton.setAttribute('aria-pressed', String(state === 'paused'));
    veil.hidden = state !== 'paused';
    if (state !== 'running') document.getElementById('speed').textContent = '';
  }

  function showStatus(status) {
    panel.status = status;
    showState(status.state);
    document.getElementById('time').textContent = status.time;
    if (status.state === 'running')
      document.getElementById('speed').textContent = `${status.speed.toFixed(2)}\u00d7 real time`;
    document.getElementById('message').textContent = status.message;
    document.getElementById('led-left').classList.toggle('on', status.leds.left);
    document.getElementById('led-right').classList.toggle('on', status.leds.right);
    ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'dp'].forEach((name, bit) =>
      document.getElementById('seg-' + name).classList.toggle('on', (status.segments >> bit & 1) === 1));
  }

  // A file the board would not take: one line in the header until the next image starts.
  function showRefusal(text) {
    const element = document.getElementById('refused');
    element.textContent = text;
    element.hidden = text === '';
    if (text) panel.refusals.push(text);
  }

  function connect() {
    transport = Ev40Transport.open({
      hello: showHello,
      status: showStatus,
      frame: drawFrame,
      serial: showSerial,
      note: showNote,
      snapshot: download,
      refused: showRefusal,
      connected: () => { panel.connected = true; },
      disconnected: () => {
        panel.connected = false;
        // After the run's end the page keeps saying so.
        if (!panel.status || panel.status.state !== 'ended') showState('disconnected');
      },
    });
    panel.transport = transport;
    if (transport.canLoad) offerImages();
  }

  // --- Images of one's own (the board in the page) --------------------------------------------
  // An ELF or raw .bin image, with pictures or without, from the file chooser or dropped on the
  // page; and the pace: real time, or as fast as it goes.
  function offerImages() {
    const chooser = document.getElementById('image-file');
    const choose = document.getElementById('load-image');
    const speed = document.getElementById('speed-choice');
    choose.hidden = false;
    speed.hidden = false;
    choose.addEventListener('click', () => chooser.click());
    chooser.addEventListener('change', () => {
      const files = [...chooser.files];
      chooser.value = '';
      if (files.length) transport.load(files);
    });
    speed.addEventListener('change', () => transport.setSpeed(speed.value));
    const dropping = (on) => document.body.classList.toggle('dropping', on);
    document.addEventListener('dragover', (event) => {
      if (!event.dataTransfer.types.includes('Files')) return;
      event.preventDefault();
      dropping(true);
    });
    document.addEventListener('dragleave', (event) => { if (!event.relatedTarget) dropping(false); });
    document.addEventListener('drop', (event) => {
      if (!event.dataTransfer.types.includes('Files')) return;
      event.preventDefault();
      dropping(false);
      transport.load([...event.dataTransfer.files]);
    });
  }

  // --- To the board --------------------------------------------------------------------------
  // While paused, the board takes no input: the veil over the LCD says so when one is tried.
  function refuse() {
    veil.classList.remove('refused');
    void veil.offsetWidth;  // starts the animation again
    veil.classList.add('refused');
  }

  // Touch: the pixel under the pointer, in the LCD's own 320 x 240; null on the frame around it.
  function pixel(event) {
    const box = canvas.getBoundingClientRect();
    const x = Math.floor((event.clientX - box.left) * canvas.width / box.width);
    const y = Math.floor((event.clientY - box.top) * canvas.height / box.height);
    return x >= 0 && x < canvas.width && y >= 0 && y < canvas.height ? { x, y } : null;
  }

  // The marker: where the board was touched, while it is held, then fading out with how long
  // the touch lasted (the firmware reads no touch shorter than its debounce).
  let marked = null;
  function placeMarker() {
    if (!marked) return;
    const scale = canvas.clientWidth / canvas.width;
    marker.style.left = `${(marked.x + 0.5) * scale}px`;
    marker.style.top = `${(marked.y + 0.5) * scale}px`;
    marker.classList.toggle('flip-x', marked.x > canvas.width - 80);
    marker.classList.toggle('flip-y', marked.y > canvas.height - 30);
  }
  function mark(at, text) {
    marked = at;
    placeMarker();
    marker.querySelector('.label').textContent = text;
    marker.classList.remove('released');
    marker.hidden = false;
  }

  let touching = null;
  let touchStart = 0;
  lcdFrame.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    const at = pixel(event);
    if (!at) return;
    if (paused()) return refuse();
    lcdFrame.setPointerCapture(event.pointerId);
    touching = at;
    touchStart = performance.now();
    send({ type: 'touch', action: 'down', ...at });
    mark(at, `${at.x}, ${at.y}`);
  });
  const lift = () => {
    if (!touching) return;
    const held = Math.round(performance.now() - touchStart);
    send({ type: 'touch', action: 'up' });
    mark(touching, `${touching.x}, ${touching.y} \u00b7 ${held} ms`);
    marker.classList.add('released');
    touching = null;
  };
  lcdFrame.addEventListener('pointermove', (event) => {
    if (!touching || paused()) return;
    const at = pixel(event);
    if (!at) return lift();  // the finger left the glass for the frame
    if (at.x === touching.x && at.y === touching.y) return;
    touching = at;
    send({ type: 'touch', action: 'move', ...at });
    mark(at, `${at.x}, ${at.y}`);
  });
  lcdFrame.addEventListener('pointerup', lift);
  lcdFrame.addEventListener('pointercancel', lift);

  // Something held while the pointer is down on it: a keypad key or a push-button.
  function holdable(element, down, up) {
    let held = false;
    const release = () => {
      if (!held) return;
      held = false;
      element.classList.remove('held');
      up();
    };
    element.addEventListener('pointerdown', (event) => {
      if (event.button !== 0) return;
      event.preventDefault();
      if (paused()) return refuse();
      element.setPointerCapture(event.pointerId);
      held = true;
      element.classList.add('held');
      down();
    });
    element.addEventListener('pointerup', release);
    element.addEventListener('pointercancel', release);
    element.addEventListener('lostpointercapture', release);
  }

  // The keypad: scancode k is row k / 4, column k % 4, labelled with its hex digit.
  const keypad = document.getElementById('keypad');
  const keyButtons = [];
  for (let key = 0; key < 16; ++key) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = key.toString(16).toUpperCase();
    button.dataset.key = String(key);
    holdable(button, () => send({ type: 'key', action: 'down', key }), () => send({ type: 'key', action: 'up', key }));
    keypad.appendChild(button);
    keyButtons.push(button);
  }
  for (const side of ['left', 'right']) {
    holdable(document.getElementById('button-' + side),
      () => send({ type: 'button', action: 'down', button: side }),
      () => send({ type: 'button', action: 'up', button: side }));
  }

  // The computer's keyboard: 0-9 and A-F are the keypad's keys, unless the terminal has focus.
  const keysDown = new Set();
  const terminalBox = document.getElementById('terminal');
  function keypadKey(event) {
    if (event.ctrlKey || event.altKey || event.metaKey || terminalBox.contains(document.activeElement)) return -1;
    return /^[0-9a-fA-F]$/.test(event.key) ? parseInt(event.key, 16) : -1;
  }
  document.addEventListener('keydown', (event) => {
    const key = keypadKey(event);
    if (key < 0) return;
    event.preventDefault();
    if (keysDown.has(key)) return;  // auto-repeat
    if (paused()) return refuse();
    keysDown.add(key);
    keyButtons[key].classList.add('held');
    send({ type: 'key', action: 'down', key });
  });
  function keyUp(key) {
    if (!keysDown.delete(key)) return;
    keyButtons[key].classList.remove('held');
    send({ type: 'key', action: 'up', key });
  }
  document.addEventListener('keyup', (event) => {
    if (/^[0-9a-fA-F]$/.test(event.key)) keyUp(parseInt(event.key, 16));
  });
  window.addEventListener('blur', () => [...keysDown].forEach(keyUp));

  // The terminal: what is typed goes to UART0, Enter (and a pasted line end) as a line feed.
  terminal.onData((data) => {
    if (paused()) return refuse();
    const text = data.replace(/\r\n?/g, '\n');
    send({ type: 'serial', text });
    if (echoSwitch.checked) echo(text);
  });

  pauseButton.addEventListener('click', () => send({ type: paused() ? 'resume' : 'pause' }));
  document.getElementById('reset').addEventListener('click', () => send({ type: 'reset' }));
  document.getElementById('screenshot').addEventListener('click', () => {
    const time = panel.status ? panel.status.time.replace(/[^0-9.]/g, '') : '0';
    document.getElementById('screenshot').download = `ev40-lcd-${time}s.png`;
    // The board in the page has no server to draw its PNG: the canvas holds the same pixels.
    if (transport.kind !== 'socket') document.getElementById('screenshot').href = canvas.toDataURL('image/png');
  });

  // Snapshots: Save asks for one and downloads it when it comes; Restore sends a chosen file.
  function download(file) {
    const time = panel.status ? panel.status.time.replace(/[^0-9.]/g, '') : '0';
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([file], { type: 'application/octet-stream' }));
    link.download = `ev40-${time}s.ev40`;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  }
  document.getElementById('save').addEventListener('click', () => transport.save());
  const restoreFile = document.getElementById('restore-file');
  document.getElementById('restore').addEventListener('click', () => restoreFile.click());
  restoreFile.addEventListener('change', async () => {
    const file = restoreFile.files[0];
    restoreFile.value = '';
    if (file) transport.restore(new Uint8Array(await file.arrayBuffer()));
  });

  layout();
  connect();
})();
