// Local line editing for the panel's terminal, as the console has it (ev40/host/session/line_editor.h):
// what is typed is kept in a line, edited here, and sent to UART0 as a whole on Enter.
//
// Keys: printable characters go in at the cursor; Backspace removes the character before it,
// Delete the one under it; Left and Right move it, Home and End (or Ctrl-A and Ctrl-E) to either
// end; Ctrl-U clears the line; Up and Down bring back earlier lines; Enter (CR, LF, or CR LF as
// one) sends the line with a line feed. Other control characters go out at once, unedited;
// other escape sequences are dropped.
//
// The screen: the line is drawn after whatever the terminal shows, one column a character, with
// cursor movements relative to where it stands. Around output from elsewhere hide() takes the
// line off the screen and show() draws it again, so that the line being edited stays last. On
// Enter the line is left shown and a new line begun (local echo), or, without echo, taken off
// the screen.
//
// feed(text) returns { send, screen }: the text for UART0 and the text for the terminal.
'use strict';

(function (root) {
  const MAX_LINE = 4096;  // characters
  const HISTORY = 100;
  const ERASE_TO_END = '\x1b[K';
  const left = (n) => (n === 0 ? '' : `\x1b[${n}D`);
  const right = (n) => (n === 0 ? '' : `\x1b[${n}C`);

  class LineEditor {
    constructor(echo = true) {
      this.echo = echo;
      this.line = [];  // characters (code points)
      this.cursor = 0;
      this.hidden = false;
      this.afterCr = false;
      this.escape = null;  // null, 'esc', 'csi' or 'ss3'
      this.parameters = '';
      this.history = [];
      this.recalled = 0;
      this.draft = [];
    }

    get text() { return this.line.join(''); }

    feed(typed) {
      const out = { send: '', screen: this.show() };
      for (const c of typed) {
        if (this.escape === 'esc') {
          this.escape = null;
          if (c === '[') { this.escape = 'csi'; this.parameters = ''; continue; }
          if (c === 'O') { this.escape = 'ss3'; this.parameters = ''; continue; }
          // A lone Esc is dropped; the character after it is a key of its own.
        } else if (this.escape === 'csi') {
          const code = c.codePointAt(0);
          if (code >= 0x30 && code <= 0x3f) {
            if (this.parameters.length < 16) this.parameters += c;
          } else if (code < 0x20 || code > 0x2f) {
            this.escape = null;
            out.screen += this.sequence(c);
          }
          continue;
        } else if (this.escape === 'ss3') {
          this.escape = null;
          out.screen += this.sequence(c);
          continue;
        }
        this.key(c, out);
      }
      return out;
    }

    key(c, out) {
      const afterCr = this.afterCr;
      this.afterCr = false;
      switch (c) {
        case '\r': this.afterCr = true; return this.enter(out);
        case '\n': if (!afterCr) this.enter(out); return;
        case '\x7f': case '\b': out.screen += this.eraseBefore(); return;
        case '\x15': out.screen += this.moveTo(0) + ERASE_TO_END; this.line = []; return;  // Ctrl-U
        case '\x01': out.screen += this.moveTo(0); return;  // Ctrl-A
        case '\x05': out.screen += this.moveTo(this.line.length); return;  // Ctrl-E
        case '\x1b': this.escape = 'esc'; return;
        default: break;
      }
      if (c.codePointAt(0) < 0x20) {
        out.send += c;
        return;
      }
      out.screen += this.insert(c);
    }

    sequence(final) {
      // The first parameter alone counts: a modifier (";5" for Ctrl) makes no difference.
      const first = this.parameters.split(';')[0];
      switch (final) {
        case 'C': return this.moveTo(Math.min(this.cursor + 1, this.line.length));
        case 'D': return this.moveTo(Math.max(this.cursor - 1, 0));
        case 'A':
          if (this.recalled === 0) return '';
          if (this.recalled === this.history.length) this.draft = this.line;
          this.recalled -= 1;
          return this.replaceLine(this.history[this.recalled]);
        case 'B':
          if (this.recalled >= this.history.length) return '';
          this.recalled += 1;
          return this.replaceLine(this.recalled === this.history.length ? this.draft : this.history[this.recalled]);
        case 'H': return this.moveTo(0);
        case 'F': return this.moveTo(this.line.length);
        case '~':
          if (first === '1' || first === '7') return this.moveTo(0);
          if (first === '4' || first === '8') return this.moveTo(this.line.length);
          if (first === '3') return this.eraseAt();
          return '';
        default: return '';
      }
    }

    redrawFrom(position) {
      return this.line.slice(position).join('') + ERASE_TO_END + left(this.line.length - this.cursor);
    }

    insert(c) {
      if (this.line.length >= MAX_LINE) return '\x07';
      const atEnd = this.cursor === this.line.length;
      this.line = [...this.line.slice(0, this.cursor), c, ...this.line.slice(this.cursor)];
      this.cursor += 1;
      return atEnd ? c : this.redrawFrom(this.cursor - 1);  // typed at the end: nothing to move
    }

    eraseBefore() {
      if (this.cursor === 0) return '';
      this.line = [...this.line.slice(0, this.cursor - 1), ...this.line.slice(this.cursor)];
      this.cursor -= 1;
      return left(1) + this.redrawFrom(this.cursor);
    }

    eraseAt() {
      if (this.cursor === this.line.length) return '';
      this.line = [...this.line.slice(0, this.cursor), ...this.line.slice(this.cursor + 1)];
      return this.redrawFrom(this.cursor);
    }

    moveTo(position) {
      const moves = position < this.cursor ? left(this.cursor - position) : right(position - this.cursor);
      this.cursor = position;
      return moves;
    }

    replaceLine(line) {
      const screen = this.moveTo(0);
      this.line = [...line];
      this.cursor = this.line.length;
      return screen + this.line.join('') + ERASE_TO_END;
    }

    enter(out) {
      out.screen += this.echo ? this.moveTo(this.line.length) + '\n' : this.moveTo(0) + ERASE_TO_END;
      out.send += this.text + '\n';
      const last = this.history[this.history.length - 1];
      if (this.line.length > 0 && (!last || last.join('') !== this.text)) this.history.push(this.line);
      if (this.history.length > HISTORY) this.history.shift();
      this.line = [];
      this.cursor = 0;
      this.recalled = this.history.length;
      this.draft = [];
    }

    // What takes the line off the screen, and what draws it again after other output.
    hide() {
      if (this.hidden) return '';
      this.hidden = true;
      return this.line.length === 0 ? '' : left(this.cursor) + ERASE_TO_END;
    }

    show() {
      if (!this.hidden) return '';
      this.hidden = false;
      return this.text + left(this.line.length - this.cursor);
    }
  }

  if (typeof module === 'object' && module.exports) module.exports = { LineEditor };
  else root.LineEditor = LineEditor;
})(typeof window === 'object' ? window : globalThis);
