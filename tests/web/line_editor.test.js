// The panel's line editing (ev40/web/line_editor.js) in node: what UART0 gets for the keys a
// terminal sends, as the console's editor (tests/host/session/line_editor_test.cpp) has it. Run by ctest
// (label web), which sets EV40_WEB.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { LineEditor } = require(path.join(process.env.EV40_WEB, 'line_editor.js'));

test('keys edit the line and Enter sends it', () => {
  const cases = [
    ['a typo taken back', ['157\x7f\r'], '15\n'],
    ['backspace then a digit', ['13\b0\r'], '10\n'],
    ['left twice, then typed in between', ['abc\x1b[D\x1b[DX\r'], 'aXbc\n'],
    ['right past the end stays there', ['ab\x1b[D\x1b[C\x1b[C!\r'], 'ab!\n'],
    ['Ctrl-U clears the line', ['abc\x15xy\r'], 'xy\n'],
    ['Home and End, both forms', ['ab\x1b[H<\x1b[F>\x1bOH[\x1b[4~]\r'], '[<ab>]\n'],
    ['Delete under the cursor', ['abc\x1b[D\x1b[D\x1b[3~\r'], 'ac\n'],
    ['up brings back the lines before', ['one\r', 'two\r', '\x1b[A\x1b[A\r'], 'one\ntwo\none\n'],
    ['down goes back to the new line', ['one\r', 'ne\x1b[A\x1b[B\r'], 'one\nne\n'],
    ['CR LF is one Enter', ['x\r\ny\r\n'], 'x\ny\n'],
    ['a character beyond ASCII moves as one', ['\u00f1\u00f1\x1b[DX\r'], '\u00f1X\u00f1\n'],
    ['an escape sequence cut between keys', ['ab\x1b[', 'D', 'X\r'], 'aXb\n'],
    ['another control character goes at once', ['a\x04b\r'], '\x04ab\n'],
    ['a lone Esc is dropped', ['a\x1bx\r'], 'ax\n'],
  ];
  for (const [name, keys, sent] of cases) {
    const editor = new LineEditor();
    let out = '';
    for (const key of keys) out += editor.feed(key).send;
    assert.equal(out, sent, name);
    assert.equal(editor.text, '', name);
  }
});

test('the line is taken off the screen around other output and drawn again where the cursor was', () => {
  const editor = new LineEditor();
  editor.feed('1x\x1b[D');
  assert.equal(editor.hide(), '\x1b[1D\x1b[K');
  assert.equal(editor.hide(), '');
  assert.equal(editor.show(), '1x\x1b[1D');
  assert.equal(editor.show(), '');
  assert.equal(editor.feed('\x7f2\r').send, '2x\n');
  const silent = new LineEditor(false);
  assert.equal(silent.feed('ab\r').screen, 'ab\x1b[2D\x1b[K');  // for the firmware's own echo
});
