// A Debug Adapter Protocol client as an editor is one: it starts the adapter, speaks to it over
// its standard input and output (each message a Content-Length header and a JSON body), sends
// requests and waits for their responses and for events. Every message both ways is kept, in
// order, in `log`.
'use strict';

const { spawn } = require('node:child_process');

class DapClient {
  constructor(adapter, args = []) {
    this.log = [];
    this.seq = 1;
    this.pending = new Map();
    this.events = [];
    this.waiters = [];
    this.child = spawn(adapter, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    let buffer = Buffer.alloc(0);
    this.child.stdout.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (;;) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        const length = Number(/Content-Length: *(\d+)/i.exec(buffer.subarray(0, end).toString())[1]);
        if (buffer.length < end + 4 + length) return;
        const message = JSON.parse(buffer.subarray(end + 4, end + 4 + length).toString());
        buffer = buffer.subarray(end + 4 + length);
        this.receive(message);
      }
    });
  }

  receive(message) {
    this.log.push({ from: 'adapter', message });
    if (message.type === 'response') {
      const pending = this.pending.get(message.request_seq);
      this.pending.delete(message.request_seq);
      if (pending) pending(message);
    } else if (message.type === 'event') {
      this.events.push(message);
      for (const wake of this.waiters.splice(0)) wake();
    }
  }

  // Sends a request; its response, or an error naming what the adapter said.
  async request(command, args, timeoutMs = 60000) {
    const message = { seq: this.seq++, type: 'request', command, arguments: args };
    this.log.push({ from: 'client', message });
    const body = Buffer.from(JSON.stringify(message));
    const response = new Promise((resolve) => this.pending.set(message.seq, resolve));
    this.child.stdin.write(`Content-Length: ${body.length}\r\n\r\n`);
    this.child.stdin.write(body);
    const answer = await within(response, timeoutMs, `no response to ${command}`);
    if (!answer.success) throw new Error(`${command} failed: ${answer.message || JSON.stringify(answer.body)}`);
    return answer.body || {};
  }

  // The first event named `event` not taken before (and matching `accept`), waiting for it.
  async event(event, accept = () => true, timeoutMs = 60000) {
    const found = () => {
      const at = this.events.findIndex((e) => e.event === event && accept(e.body || {}));
      return at < 0 ? undefined : this.events.splice(at, 1)[0].body || {};
    };
    const wait = (async () => {
      for (;;) {
        const body = found();
        if (body) return body;
        await new Promise((resolve) => this.waiters.push(resolve));
      }
    })();
    return within(wait, timeoutMs, `no ${event} event`);
  }

  // The session's messages, one a line, for a failure's report.
  transcript() {
    return this.log.map(({ from, message }) => `${from}: ${JSON.stringify(message)}`).join('\n');
  }

  close() {
    if (this.child.exitCode === null) this.child.kill('SIGKILL');
  }
}

function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} in ${ms} ms`)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

module.exports = { DapClient };
