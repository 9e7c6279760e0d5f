// The front panel of the virtual S3CEV40 board: the page's side of the live channel (/ws). The
// messages are described in ev40/host/panel/protocol.h.
'use strict';

(() => {
  const FRAME = 1;   // binary: u16 first row, u16 rows, then two pixels a byte
  const SERIAL = 2;  // binary: the bytes UART0 sent

  const canvas = document.getElementById('lcd');
  const lcd = canvas.getContext('2d');
  const image = lcd.createImageData(canvas.width, canvas.height);
  image.data.fill(255);
  lcd.putImageData(image, 0, 0);

  const terminal = new Terminal({ convertEol: true, tabStopWidth: 8, rows: 16, cols: 100, fontSize: 13 });
  terminal.open(document.getElementById('terminal'));

  // What tests and people can look at from the console.
  const panel = (window.ev40Panel = { frames: 0, serial: '', status: null, connected: false });

  let socket = null;
  function send(message) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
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

  const decoder = new TextDecoder();
  function showSerial(bytes) {
    terminal.write(bytes);
    panel.serial += decoder.decode(bytes, { stream: true });
  }

  function showStatus(status) {
    panel.status = status;
    const state = document.getElementById('state');
    state.textContent = status.state;
    state.className = 'state ' + status.state;
    document.getElementById('time').textContent = status.time;
    document.getElementById('speed').textContent =
      status.state === 'running' ? `${status.speed.toFixed(2)}\u00d7 real time` : '';
    document.getElementById('message').textContent = status.message;
    document.getElementById('led-left').classList.toggle('on', status.leds.left);
    document.getElementById('led-right').classList.toggle('on', status.leds.right);
    ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'dp'].forEach((name, bit) =>
      document.getElementById('seg-' + name).classList.toggle('on', (status.segments >> bit & 1) === 1));
  }

  function connect() {
    socket = new WebSocket(`ws://${location.host}/ws`);
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => { panel.connected = true; };
    socket.onmessage = (event) => {
      if (typeof event.data === 'string') {
        const message = JSON.parse(event.data);
        if (message.type === 'status') showStatus(message);
        return;
      }
      const bytes = new Uint8Array(event.data);
      if (bytes[0] === FRAME) drawFrame(bytes);
      else if (bytes[0] === SERIAL) showSerial(bytes.subarray(1));
    };
    socket.onclose = () => {
      panel.connected = false;
      const state = document.getElementById('state');
      state.textContent = 'disconnected';
      state.className = 'state disconnected';
      setTimeout(connect, 1000);
    };
  }
  connect();

  // --- To the board --------------------------------------------------------------------------
  // Touch: the pixel under the pointer, in the LCD's own 320 x 240.
  function pixel(event) {
    const box = canvas.getBoundingClientRect();
    const border = (box.width - canvas.clientWidth) / 2;
    const clamp = (v, n) => Math.min(n - 1, Math.max(0, Math.floor(v)));
    return {
      x: clamp((event.clientX - box.left - border) * canvas.width / canvas.clientWidth, canvas.width),
      y: clamp((event.clientY - box.top - border) * canvas.height / canvas.clientHeight, canvas.height),
    };
  }
  let touching = null;
  canvas.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    canvas.setPointerCapture(event.pointerId);
    touching = pixel(event);
    send({ type: 'touch', action: 'down', ...touching });
    event.preventDefault();
  });
  canvas.addEventListener('pointermove', (event) => {
    if (!touching) return;
    const at = pixel(event);
    if (at.x === touching.x && at.y === touching.y) return;
    touching = at;
    send({ type: 'touch', action: 'move', ...at });
  });
  const lift = () => {
    if (!touching) return;
    touching = null;
    send({ type: 'touch', action: 'up' });
  };
  canvas.addEventListener('pointerup', lift);
  canvas.addEventListener('pointercancel', lift);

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
      element.setPointerCapture(event.pointerId);
      held = true;
      element.classList.add('held');
      down();
      event.preventDefault();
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
  terminal.onData((data) => send({ type: 'serial', text: data.replace(/\r\n?/g, '\n') }));

  for (const action of ['pause', 'resume', 'reset'])
    document.getElementById(action).addEventListener('click', () => send({ type: action }));
  document.getElementById('screenshot').addEventListener('click', () => {
    const time = panel.status ? panel.status.time.replace(/[^0-9.]/g, '') : '0';
    document.getElementById('screenshot').download = `ev40-lcd-${time}s.png`;
  });
})();
