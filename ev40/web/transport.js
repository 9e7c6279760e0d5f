// The panel's two ways to a board, behind one face for panel.js:
//
// - socket: the board of a native `ev40 run --panel`, over the page's WebSocket (/ws), when the
//   page is the one ev40 serves;
// - worker: the board in WebAssembly in a Web Worker (board-worker.js), when the page is the
//   static folder `make web` writes (its <html data-board="worker">). The board runs there, so
//   nothing it does holds the page up.
//
// Both give what the board shows to the same handlers, in the messages of
// ev40/host/panel/protocol.h: hello(object), status(object), frame(the frame message's bytes),
// serial(UART0's bytes), sent(bytes another front end sent to UART0), saved(the board's time of
// the snapshot that follows), note(text), snapshot(a saved file's bytes); and connected() /
// disconnected(), which answers whether to try the line again. The worker adds refused(text), a
// file it would not load.
//
//   transport.send(message)   a page-to-program message (touch, key, button, serial, pause, ...)
//   transport.save()          a snapshot, which comes back to handlers.snapshot
//   transport.restore(bytes)  go on from a snapshot file
//   transport.reconnect()     try the line again now (after the run's end: a new run there)
// and, with the worker only (transport.canLoad):
//   transport.load(files)     File objects: an image (ELF, or a raw .bin), pictures (.bmp)
//   transport.setSpeed(mode)  'real' (real time) or 'fast' (as fast as it goes)
//   transport.inputs()        a promise of the inputs the board took, with their virtual times
'use strict';

(() => {
  const FRAME = 1;   // binary: u16 first row, u16 rows, then two pixels a byte
  const SERIAL = 2;  // binary: the bytes UART0 sent
  const NOTE = 3;    // binary: a line of the panel's own for the terminal
  const SNAPSHOT = 4;  // binary: a snapshot file, either way
  const SENT = 5;  // binary: bytes another front end sent to UART0
  // What the board takes of a file (ev40/wasm/board_api.cpp, a picture's slot): larger ones are
  // refused before they are read.
  const MAX_IMAGE = 64 * 1024 * 1024;
  const MAX_PICTURE = 64 * 1024;

  function socketTransport(handlers) {
    let socket = null;
    const decoder = new TextDecoder();
    const open = () => socket && socket.readyState === WebSocket.OPEN;
    // A broken line is tried again, less and less often.
    let retryDelay = 1000;
    let retryTimer = null;
    function connect() {
      socket = new WebSocket(`ws://${location.host}/ws`);
      socket.binaryType = 'arraybuffer';
      socket.onopen = () => {
        retryDelay = 1000;
        handlers.connected();
      };
      socket.onmessage = (event) => {
        if (typeof event.data === 'string') {
          const message = JSON.parse(event.data);
          if (message.type === 'hello') handlers.hello(message);
          else if (message.type === 'status') handlers.status(message);
          else if (message.type === 'saved') handlers.saved(message.time);
          return;
        }
        const bytes = new Uint8Array(event.data);
        if (bytes[0] === FRAME) handlers.frame(bytes);
        else if (bytes[0] === SERIAL) handlers.serial(bytes.subarray(1));
        else if (bytes[0] === NOTE) handlers.note(decoder.decode(bytes.subarray(1)));
        else if (bytes[0] === SNAPSHOT) handlers.snapshot(bytes.subarray(1));
        else if (bytes[0] === SENT) handlers.sent(bytes.subarray(1));
      };
      socket.onclose = () => {
        if (!handlers.disconnected()) return;
        retryTimer = setTimeout(connect, retryDelay);
        retryDelay = Math.min(2 * retryDelay, 30000);
      };
    }
    connect();
    return {
      kind: 'socket',
      canLoad: false,
      reconnect() {
        clearTimeout(retryTimer);
        connect();
      },
      send(message) {
        if (open()) socket.send(JSON.stringify(message));
      },
      save() {
        this.send({ type: 'save' });
      },
      restore(bytes) {
        if (!open()) return;
        const message = new Uint8Array(1 + bytes.length);
        message[0] = SNAPSHOT;
        message.set(bytes, 1);
        socket.send(message);
      },
    };
  }

  function workerTransport(handlers) {
    const worker = new Worker('board-worker.js');
    const waiting = [];  // resolvers of inputs()
    worker.onmessage = ({ data }) => {
      switch (data.type) {
        case 'hello': return handlers.hello(data);
        case 'status': return handlers.status(data);
        case 'frame': return handlers.frame(data.bytes);
        case 'serial': return handlers.serial(data.bytes);
        case 'note': return handlers.note(data.text);
        case 'snapshot': return handlers.snapshot(data.bytes);
        case 'refused': return handlers.refused(data.message);
        case 'inputs': return waiting.shift()(data);
      }
    };
    worker.onerror = (event) => {
      handlers.refused(`the board stopped: ${event.message}`);
      handlers.disconnected();
    };

    // What the address asks for: ?image=URL (an image of the course's own, beside the default
    // pictures), ?rtc=YYYY-MM-DD HH:MM:SS (the RTC at power-on; default the computer's clock).
    const query = new URLSearchParams(location.search);
    const image = query.get('image');
    worker.postMessage({
      type: 'start',
      image: image ? new URL(image, location.href).href : null,
      rtc: query.get('rtc'),
    });
    handlers.connected();

    // A course's copy keeps working offline once visited: the service worker (sw.js) keeps the
    // folder. Where the browser allows none (a private window, file://), the page runs on line.
    if ('serviceWorker' in navigator) navigator.serviceWorker.register('sw.js').catch(() => {});

    return {
      kind: 'worker',
      canLoad: true,
      reconnect() {},  // the board is the page's own: no line to try again
      send(message) {
        worker.postMessage({ type: 'panel', message });
      },
      save() {
        worker.postMessage({ type: 'save' });
      },
      restore(bytes) {
        worker.postMessage({ type: 'restore', bytes }, [bytes.buffer]);
      },
      setSpeed(mode) {
        worker.postMessage({ type: 'speed', mode });
      },
      inputs() {
        return new Promise((resolve) => {
          waiting.push(resolve);
          worker.postMessage({ type: 'inputs' });
        });
      },
      // Files too large for the board are refused before they are read; the worker judges the
      // rest, and the running board goes on as it was when it refuses them.
      async load(files) {
        const list = [];
        for (const file of files) {
          const picture = /\.bmp$/i.test(file.name);
          const limit = picture ? MAX_PICTURE : MAX_IMAGE;
          if (file.size > limit) {
            handlers.refused(`${file.name}: ${size(file.size)}, larger than ${picture ? 'a picture' : 'an image'} can be (${size(limit)})`);
            return;
          }
          list.push({ name: file.name, bytes: new Uint8Array(await file.arrayBuffer()) });
        }
        worker.postMessage({ type: 'load', files: list }, list.map((f) => f.bytes.buffer));
      },
    };
  }

  function size(bytes) {
    if (bytes < 1024) return `${bytes} bytes`;
    if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
    return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
  }

  window.Ev40Transport = {
    open(handlers) {
      return document.documentElement.dataset.board === 'worker' ? workerTransport(handlers) : socketTransport(handlers);
    },
    size,
  };
})();
