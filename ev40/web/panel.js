// The front panel of the virtual S3CEV40 board: the page's side of the board's messages
// (ev40/host/panel/protocol.h), which come by either of transport.js's ways: a native ev40's
// WebSocket, or the board in WebAssembly in a Web Worker.
'use strict';

(() => {
  const WIDE = matchMedia('(min-width: 700px)');  // panel.css: the LCD with the parts beside it
  const ECHO_KEY = 'ev40.localEcho';
  const EDITING_KEY = 'ev40.lineEditing';
  const HINT_KEY = 'ev40.hintDismissed';
  const MIN_COLUMNS = 96;  // a receipt's widest line, with its tabs
  const TERMINAL_MIN = 130;  // px of terminal rows the LCD's size leaves, side by side
  const TX_STYLE = '\x1b[36m', PLAIN_STYLE = '\x1b[39m';  // what was sent to UART0, in cyan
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
  const editingSwitch = document.getElementById('line-editing');
  const touchLabel = document.getElementById('touch-label');
  const screenshotLink = document.getElementById('screenshot');
  const lcd = canvas.getContext('2d');
  const image = lcd.createImageData(canvas.width, canvas.height);
  image.data.fill(255);
  lcd.putImageData(image, 0, 0);

  const terminal = new Terminal({ convertEol: true, tabStopWidth: 8, fontSize: 11.5, scrollback: 5000 });
  const fit = new FitAddon.FitAddon();
  terminal.loadAddon(fit);
  terminal.open(document.getElementById('terminal'));

  // What tests and people can look at from the console.
  const panel = (window.ev40Panel = {
    frames: 0, serial: '', sent: '', notes: [], refusals: [], status: null, hello: null, connected: false,
    connections: 0, terminal,
  });

  let transport = null;
  const send = (message) => transport.send(message);
  const paused = () => panel.status !== null && panel.status.state === 'paused';

  // --- Layout --------------------------------------------------------------------------------
  // The LCD at a whole number of device pixels per LCD pixel, so that every pixel has the same
  // size: the largest that fits the width beside the keypad's column and, side by side, leaves
  // the terminal TERMINAL_MIN px of rows below. The terminal then takes the rows its box has
  // room for, and the columns, but never fewer than a receipt's line needs.
  function layout() {
    const dpr = window.devicePixelRatio || 1;
    const page = document.documentElement.clientWidth - 24;  // .board's padding
    const room = (WIDE.matches ? page - 16 - 240 : page) - 20;  // the keypad's column; the frame
    const byWidth = Math.floor(room * dpr / canvas.width);
    let scale = byWidth;
    if (WIDE.matches) {
      const box = document.querySelector('.terminal-box');
      const chrome = box.offsetHeight - document.getElementById('terminal').offsetHeight;
      const header = document.querySelector('.top').offsetHeight;
      const roomY = window.innerHeight - header - 20 - 10 - chrome - TERMINAL_MIN - 20;
      scale = Math.min(byWidth, Math.floor(roomY * dpr / canvas.height));
    }
    scale = Math.max(1, scale);
    canvas.style.width = `${canvas.width * scale / dpr}px`;
    canvas.style.height = `${canvas.height * scale / dpr}px`;
    placeMarker();
    fitTerminal();
  }
  function fitTerminal() {
    const proposed = fit.proposeDimensions();
    if (!proposed || !Number.isFinite(proposed.cols) || !Number.isFinite(proposed.rows)) return;
    const cols = Math.max(proposed.cols, MIN_COLUMNS);
    // A box too narrow scrolls sideways, its scroll bar taking a row's room.
    const rows = Math.max(2, cols > proposed.cols ? proposed.rows - 1 : proposed.rows);
    if (cols !== terminal.cols || rows !== terminal.rows) terminal.resize(cols, rows);
  }
  window.addEventListener('resize', layout);
  new ResizeObserver(fitTerminal).observe(document.getElementById('terminal'));

  // --- The terminal --------------------------------------------------------------------------
  // It shows UART0's bytes both ways: what the firmware sent as it came, what was sent to it in
  // cyan (this page's typing as it goes, the console's and other pages' as the board took it),
  // and the panel's notes dimmed. The line being edited (line editing) stays last: the rest is
  // written above it.
  let atLineStart = true;
  let editor = null;
  function write(text, endsLine) {  // a string, or UART0's bytes
    if (text.length === 0) return;
    if (editor) terminal.write(editor.hide());
    terminal.write(text);
    atLineStart = endsLine;
    if (editor) terminal.write(TX_STYLE + editor.show() + PLAIN_STYLE);
  }

  const decoder = new TextDecoder();
  const sentDecoder = new TextDecoder();
  function showSerial(bytes) {
    if (bytes.length === 0) return;
    write(bytes, bytes[bytes.length - 1] === 10);
    panel.serial += decoder.decode(bytes, { stream: true });
  }
  function showSent(bytes) {
    if (bytes.length === 0) return;
    const text = sentDecoder.decode(bytes, { stream: true });
    write(TX_STYLE + text + PLAIN_STYLE, bytes[bytes.length - 1] === 10);
    panel.sent += text;
  }

  // A note stands dimmed on a line of its own.
  function showNote(text) {
    write(`${atLineStart ? '' : '\n'}\x1b[2m${text}\x1b[22m\n`, true);
    panel.notes.push(text);
  }

  // Local echo, as a serial terminal program has it (the firmware echoes nothing): what is typed
  // shows as it goes out, a line feed as a new line; escape sequences (the arrow keys) and other
  // control bytes go out unshown. Line editing (line_editor.js) keeps a line here, edited with
  // Backspace, Ctrl-U and the arrow keys, and sends it on Enter; on where local echo is, unless
  // switched off. The browser keeps both choices.
  echoSwitch.checked = choices.getItem(ECHO_KEY) !== 'off';
  editingSwitch.checked = choices.getItem(EDITING_KEY) !== 'off';
  function startEditor() {
    if (editor) terminal.write(editor.hide());
    editor = editingSwitch.checked ? new LineEditor(echoSwitch.checked) : null;
  }
  echoSwitch.addEventListener('change', () => {
    choices.setItem(ECHO_KEY, echoSwitch.checked ? 'on' : 'off');
    if (editor) editor.echo = echoSwitch.checked;
  });
  editingSwitch.addEventListener('change', () => {
    choices.setItem(EDITING_KEY, editingSwitch.checked ? 'on' : 'off');
    startEditor();
  });
  startEditor();
  function echo(text) {
    const shown = text.replace(/\x1b(\[[0-9;?]*[ -/]*[@-~]|O.)?/g, '').replace(/[\x00-\x09\x0b-\x1f\x7f]/g, '');
    if (shown) write(TX_STYLE + shown + PLAIN_STYLE, shown.endsWith('\n'));
  }

  // Clear (this page only), Copy and Download: the terminal's text, the scrollback with it.
  function terminalText() {
    const buffer = terminal.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; ++i) {
      const line = buffer.getLine(i);
      const text = line.translateToString(true);
      if (line.isWrapped && lines.length > 0) lines[lines.length - 1] += text;
      else lines.push(text);
    }
    while (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
    return lines.join('\n') + '\n';
  }
  document.getElementById('terminal-clear').addEventListener('click', () => {
    terminal.write('\x1b[2J\x1b[H');
    terminal.clear();
    if (editor) terminal.write(TX_STYLE + editor.text + PLAIN_STYLE);
  });
  document.getElementById('terminal-copy').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(terminalText());
      announce('the terminal\'s text copied');
    } catch (error) {
      announce('the browser did not let the page copy: select the text and copy it instead');
    }
  });
  document.getElementById('terminal-download').addEventListener('click', () => {
    save(new Blob([terminalText()], { type: 'text/plain' }), `ev40-uart0-${timeForName()}s.txt`);
  });

  // The first time: what the LCD and the terminal are. Dismissed for good.
  const hint = document.getElementById('hint');
  hint.hidden = choices.getItem(HINT_KEY) === 'yes';
  document.getElementById('hint-dismiss').addEventListener('click', () => {
    choices.setItem(HINT_KEY, 'yes');
    hint.hidden = true;
    layout();
    terminal.focus();
  });

  // For screen readers: the LEDs and the segment display as they change.
  const announcer = document.getElementById('announce');
  function announce(text) { announcer.textContent = text; }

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

  // A new connection brings the terminal's scrollback again: to the same run, it takes the place
  // of what was shown, below a line that says so; to a new run, it follows what the last one
  // said, below a line.
  function showHello(hello) {
    const before = panel.hello;
    panel.hello = hello;
    panel.connections += 1;
    document.getElementById('image').textContent = hello.image;
    document.getElementById('image-size').textContent = hello.size === undefined ? '' : Ev40Transport.size(hello.size);
    showRefusal('');
    document.getElementById('version').textContent = `ev40 ${hello.version}`;
    document.title = `${hello.image} on ev40: the S3CEV40 board`;
    if (editor) terminal.write(editor.hide());
    if (before && before.run === hello.run) {
      terminal.reset();
      atLineStart = true;
      panel.serial = '';
      panel.sent = '';
      panel.notes = [];
      showNote(`-- connected again at ${new Date().toLocaleTimeString()}: the run so far --`);
    } else if (before) {
      showNote(`-- a new run: ${hello.image} --`);
    }
    startEditor();
  }

  // What no longer works once the run is over or the line broke is greyed out.
  function showState(state) {
    const element = document.getElementById('state');
    element.textContent = state;
    element.className = 'state ' + state;
    const live = state !== 'ended' && state !== 'disconnected';
    for (const control of [pauseButton, ...keyButtons, ...pushButtons, ...['reset', 'save', 'restore']
      .map((id) => document.getElementById(id))]) control.disabled = !live;
    screenshotLink.classList.toggle('disabled', !live);
    screenshotLink.setAttribute('aria-disabled', String(!live));
    if (live) screenshotLink.setAttribute('href', '/screenshot.png');
    else screenshotLink.removeAttribute('href');
    terminal.options.disableStdin = !live;
    document.getElementById('reconnect').hidden = state !== 'ended';
    if (!live) releaseAll();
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
    const message = document.getElementById('message');
    message.textContent = status.message;
    message.title = status.message;
    const changes = [];
    for (const side of ['left', 'right']) {
      const led = document.getElementById('led-' + side);
      const text = `${side} LED: ${status.leds[side] ? 'on' : 'off'}`;
      if (led.getAttribute('aria-label') !== text) changes.push(text);
      led.classList.toggle('on', status.leds[side]);
      led.setAttribute('aria-label', text);
    }
    ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'dp'].forEach((name, bit) =>
      document.getElementById('seg-' + name).classList.toggle('on', (status.segments >> bit & 1) === 1));
    const segments = document.getElementById('segments');
    const shown = `segment display: ${segmentText(status.segments)}`;
    if (segments.getAttribute('aria-label') !== shown) changes.push(shown);
    segments.setAttribute('aria-label', shown);
    if (changes.length > 0) announce(changes.join(', '));
    // What any page holds is drawn held on every page.
    const held = status.held || { keys: 0, left: false, right: false };
    keyButtons.forEach((button, key) => button.classList.toggle('elsewhere', (held.keys >> key & 1) === 1));
    pushButtons.forEach((button) => button.classList.toggle('elsewhere', held[button.dataset.side] === true));
    for (const button of [...keyButtons, ...pushButtons]) drawHeld(button);
  }

  // The segments lit, as the digit or letter they make (the segment map's a..g in bits 0..6).
  const GLYPHS = { 0x3f: '0', 0x06: '1', 0x5b: '2', 0x4f: '3', 0x66: '4', 0x6d: '5', 0x7d: '6', 0x07: '7',
    0x7f: '8', 0x6f: '9', 0x77: 'A', 0x7c: 'b', 0x39: 'C', 0x5e: 'd', 0x79: 'E', 0x71: 'F' };
  function segmentText(lit) {
    const glyph = lit & 0x7f;
    const point = lit & 0x80 ? ' with its point' : '';
    if (glyph === 0) return point ? 'the point alone' : 'dark';
    return (GLYPHS[glyph] || `segments ${['a', 'b', 'c', 'd', 'e', 'f', 'g'].filter((_, bit) => glyph >> bit & 1).join(' ')}`) + point;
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
      sent: showSent,
      saved: (time) => { savedAt = time; },
      note: showNote,
      snapshot: download,
      refused: showRefusal,
      connected: () => { panel.connected = true; },
      // After the run's end the page keeps saying so and asks for no new try (Connect again does,
      // for a new run at the same address); a broken line is tried again.
      disconnected: () => {
        panel.connected = false;
        if (panel.status && panel.status.state === 'ended') {
          showState('ended');
          return false;
        }
        showState('disconnected');
        return true;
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
  document.getElementById('reconnect').addEventListener('click', () => {
    panel.status = null;
    showState('connecting');
    transport.reconnect();
  });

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
  }
  // The touch's pixel (and how long it was held) stands in the status line, not over the LCD's
  // pixels.
  function mark(at, text) {
    marked = at;
    placeMarker();
    touchLabel.textContent = `touch ${text}`;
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

  // Something held while the pointer is down on it, or while Space or Enter is down with the
  // focus on it: a keypad key or a push-button. `holders` are who hold it here (the pointer, the
  // focus's Space or Enter, the keyboard's key), so that it goes up when the last lets go.
  function holdable(element, down, up) {
    const holders = new Set();
    const press = (who) => {
      if (element.disabled) return;
      if (paused()) return refuse();
      if (holders.has(who)) return;
      holders.add(who);
      if (holders.size === 1) down();
      element.classList.add('mine');
      drawHeld(element);
    };
    const release = (who) => {
      if (!holders.delete(who)) return;
      if (holders.size === 0) {
        up();
        element.classList.remove('mine');
        drawHeld(element);
      }
    };
    element.addEventListener('pointerdown', (event) => {
      if (event.button !== 0) return;
      event.preventDefault();  // no focus, so that nothing scrolls
      if (paused()) return refuse();
      element.setPointerCapture(event.pointerId);
      press('pointer');
    });
    for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) element.addEventListener(type, () => release('pointer'));
    element.addEventListener('keydown', (event) => {
      if (event.key !== ' ' && event.key !== 'Enter') return;
      event.preventDefault();
      event.stopPropagation();
      if (!event.repeat) press('focus');
    });
    element.addEventListener('keyup', (event) => {
      if (event.key !== ' ' && event.key !== 'Enter') return;
      event.preventDefault();
      event.stopPropagation();
      release('focus');
    });
    element.addEventListener('blur', () => release('focus'));
    const handle = { press, release, releaseAll: () => [...holders].forEach(release) };
    holdables.push(handle);
    return handle;
  }
  const holdables = [];
  function releaseAll() { holdables.forEach((handle) => handle.releaseAll()); }
  // Drawn held while held here or by another page (the status's "held").
  function drawHeld(element) {
    element.classList.toggle('held', element.classList.contains('mine') || element.classList.contains('elsewhere'));
    element.setAttribute('aria-pressed', String(element.classList.contains('held')));
  }

  // The keypad: scancode k is row k / 4, column k % 4, labelled with its hex digit.
  const keypad = document.getElementById('keypad');
  const keyButtons = [];
  const keyHolds = [];
  for (let key = 0; key < 16; ++key) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = key.toString(16).toUpperCase();
    button.dataset.key = String(key);
    button.setAttribute('aria-label', `keypad key ${button.textContent}`);
    button.setAttribute('aria-keyshortcuts', button.textContent);
    keyHolds.push(holdable(button, () => send({ type: 'key', action: 'down', key }), () => send({ type: 'key', action: 'up', key })));
    keypad.appendChild(button);
    keyButtons.push(button);
  }
  const pushButtons = [];
  const pushHolds = {};
  for (const side of ['left', 'right']) {
    const button = document.getElementById('button-' + side);
    button.dataset.side = side;
    pushButtons.push(button);
    pushHolds[side] = holdable(button,
      () => send({ type: 'button', action: 'down', button: side }),
      () => send({ type: 'button', action: 'up', button: side }));
  }

  // The computer's keyboard, while the terminal does not have the focus: 0-9 and A-F are the
  // keypad's keys, [ and ] the push-buttons, for as long as they are held; P pauses or resumes,
  // R resets. A control with the focus keeps its own Space and Enter.
  const terminalBox = document.getElementById('terminal');
  const PUSH_KEYS = { '[': 'left', ']': 'right' };
  function boardKey(event) {
    if (event.ctrlKey || event.altKey || event.metaKey || terminalBox.contains(document.activeElement)) return null;
    if (/^[0-9a-fA-F]$/.test(event.key)) return keyHolds[parseInt(event.key, 16)];
    if (PUSH_KEYS[event.key]) return pushHolds[PUSH_KEYS[event.key]];
    return null;
  }
  document.addEventListener('keydown', (event) => {
    const hold = boardKey(event);
    if (hold) {
      event.preventDefault();
      if (!event.repeat) hold.press('keyboard');
      return;
    }
    if (event.ctrlKey || event.altKey || event.metaKey || event.repeat || terminalBox.contains(document.activeElement)) return;
    if (event.target instanceof HTMLInputElement) return;
    if (event.key === 'p' || event.key === 'P') {
      event.preventDefault();
      if (!pauseButton.disabled) pauseButton.click();
    } else if (event.key === 'r' || event.key === 'R') {
      event.preventDefault();
      const reset = document.getElementById('reset');
      if (!reset.disabled) reset.click();
    }
  });
  document.addEventListener('keyup', (event) => {
    if (/^[0-9a-fA-F]$/.test(event.key)) keyHolds[parseInt(event.key, 16)].release('keyboard');
    if (PUSH_KEYS[event.key]) pushHolds[PUSH_KEYS[event.key]].release('keyboard');
  });
  window.addEventListener('blur', () => holdables.forEach((handle) => handle.release('keyboard')));

  // The terminal: what is typed goes to UART0, Enter (and a pasted line end) as a line feed;
  // with line editing, a line at a time.
  terminal.onData((data) => {
    if (paused()) return refuse();
    if (editor) {
      const out = editor.feed(data);
      if (out.screen) terminal.write(TX_STYLE + out.screen + PLAIN_STYLE);
      if (out.send) {
        send({ type: 'serial', text: out.send });
        if (out.send.endsWith('\n') && echoSwitch.checked) atLineStart = true;
      }
      return;
    }
    const text = data.replace(/\r\n?/g, '\n');
    send({ type: 'serial', text });
    if (echoSwitch.checked) echo(text);
  });
  // A way out: Esc then Tab (or Shift+Tab) leaves the terminal, which otherwise keeps every key.
  // The Esc goes to UART0 only with the key after it, when that is not Tab.
  let escaped = false;
  terminal.attachCustomKeyEventHandler((event) => {
    if (event.type !== 'keydown' || ['Shift', 'Control', 'Alt', 'Meta'].includes(event.key)) return true;
    if (escaped) {
      escaped = false;
      if (event.key === 'Tab') {
        event.preventDefault();
        leaveTerminal(event.shiftKey ? -1 : 1);
        return false;
      }
      if (!editor) send({ type: 'serial', text: '\x1b' });
    }
    if (event.key === 'Escape' && !event.ctrlKey && !event.altKey && !event.metaKey) {
      escaped = true;
      return false;
    }
    return true;
  });

  // The focus to the control after the terminal (or before it), in the page's order.
  function leaveTerminal(step) {
    const focusable = [...document.querySelectorAll('button, a[href], input, textarea')]
      .filter((element) => !element.disabled && element.getClientRects().length > 0 &&
        (element === terminal.textarea || !terminalBox.contains(element)));
    const at = focusable.indexOf(terminal.textarea);
    const next = focusable[(at + step + focusable.length) % focusable.length];
    if (next && next !== terminal.textarea) next.focus();
  }

  pauseButton.addEventListener('click', () => send({ type: paused() ? 'resume' : 'pause' }));
  document.getElementById('reset').addEventListener('click', () => send({ type: 'reset' }));
  // The virtual time for a file's name: the status's, in the notes' three decimals.
  const timeForName = () => (panel.status ? parseFloat(panel.status.time).toFixed(3) : '0.000');
  screenshotLink.addEventListener('click', (event) => {
    if (screenshotLink.classList.contains('disabled')) return event.preventDefault();
    screenshotLink.download = `ev40-lcd-${timeForName()}s.png`;
    // The board in the page has no server to draw its PNG: the canvas holds the same pixels.
    if (transport.kind !== 'socket') screenshotLink.href = canvas.toDataURL('image/png');
  });

  // Snapshots: Save asks for one and downloads it when it comes, named after the board's time
  // when it was taken (the "saved" message before it); Restore sends a chosen file.
  let savedAt = null;
  function save(blob, name) {
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = name;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  }
  function download(file) {
    save(new Blob([file], { type: 'application/octet-stream' }), `ev40-${savedAt || timeForName()}s.ev40`);
    savedAt = null;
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
