/*
 * Edits an input line locally: typed bytes come in, finished lines and control bytes go out
 * through `send`, and terminal output through `screen`. Bytes pass through an escape state machine
 * to either a key or a sequence handler, which changes the line and cursor and appends the
 * matching terminal moves, so the screen stays in step. The state outlives a call, so a character
 * or sequence may arrive in pieces. Hiding takes the line off the screen and showing redraws it,
 * with text and cursor kept.
 */
#include "host/session/line_editor.h"

#include <utility>

namespace ev40::host {

namespace {

// UTF-8 bytes after the first have the form 10xxxxxx; they take no column and the cursor never
// stops before one.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// The columns the bytes [from, to) of `text` take: one a character.
size_t columns(const std::string& text, size_t from, size_t to) {
  size_t n = 0;
  for (size_t i = from; i < to; ++i) n += continuation(text[i]) ? 0 : 1;
  return n;
}

// Zero must give no sequence, since terminals take a count of 0 as 1.
std::string left(size_t n) { return n == 0 ? "" : "\x1b[" + std::to_string(n) + "D"; }
std::string right(size_t n) { return n == 0 ? "" : "\x1b[" + std::to_string(n) + "C"; }
constexpr const char* kEraseToEnd = "\x1b[K";

// The length of the UTF-8 sequence a lead byte starts (1 for ASCII and stray bytes).
size_t sequence_length(char lead) {
  const auto c = static_cast<unsigned char>(lead);
  if (c >= 0xf0 && c < 0xf8) return 4;
  if (c >= 0xe0) return c < 0xf0 ? 3 : 1;
  if (c >= 0xc0) return 2;
  return 1;
}

}  // namespace

void LineEditor::feed(std::string_view typed, std::string& send, std::string& screen) {
  // The edits below move relative to the drawn cursor, so a hidden line is drawn first.
  screen += show();
  for (const char c : typed) {
    switch (escape_) {
      case Escape::Esc:
        escape_ = Escape::None;
        if (c == '[') {
          escape_ = Escape::Csi;
          parameters_.clear();
          continue;
        }
        if (c == 'O') {
          escape_ = Escape::Ss3;
          continue;
        }
        break;  // a lone Esc is dropped; the byte after it is a key of its own
      case Escape::Csi:
        // Parameter bytes past the sixteenth are swallowed, as are intermediates (0x20 to 0x2f).
        // Any other byte ends the sequence.
        if (c >= 0x30 && c <= 0x3f) {
          if (parameters_.size() < 16) parameters_ += c;
        } else if (c < 0x20 || c > 0x2f) {
          escape_ = Escape::None;
          sequence(c, screen);
        }
        continue;
      case Escape::Ss3:
        escape_ = Escape::None;
        parameters_.clear();
        sequence(c, screen);
        continue;
      case Escape::None:
        break;
    }
    key(c, send, screen);
  }
}

void LineEditor::key(char c, std::string& send, std::string& screen) {
  // Each key clears the flag, so "\r\n" enters one line but "\n\n" two.
  const bool after_cr = std::exchange(after_cr_, false);
  if (!utf8_.empty() || sequence_length(c) > 1) {
    // A character of several bytes goes in whole, once its last byte has come.
    if (utf8_.empty() || continuation(c)) {
      utf8_ += c;
      if (utf8_.size() == sequence_length(utf8_[0])) insert(std::exchange(utf8_, {}), screen);
      return;
    }
    utf8_.clear();  // cut short: dropped
  }
  switch (c) {
    case '\r':
      after_cr_ = true;
      enter(send, screen);
      return;
    case '\n':
      if (!after_cr) enter(send, screen);
      return;
    case 0x7f:
    case '\b': erase_before(screen); return;
    case 0x15:  // Ctrl-U
      move_to(0, screen);
      line_.clear();
      screen += kEraseToEnd;
      return;
    case 0x01: move_to(0, screen); return;             // Ctrl-A
    case 0x05: move_to(line_.size(), screen); return;  // Ctrl-E
    case 0x1b: escape_ = Escape::Esc; return;
    default: break;
  }
  // Other control bytes, such as Ctrl-C, are sent at once, ahead of the unfinished line, which
  // stays as it is.
  if (static_cast<unsigned char>(c) < 0x20) {
    send += c;
    return;
  }
  insert(std::string_view(&c, 1), screen);
}

void LineEditor::sequence(char final_byte, std::string& screen) {
  // The first parameter alone counts: a modifier (";5" for Ctrl) makes no difference.
  const std::string first = parameters_.substr(0, parameters_.find(';'));
  switch (final_byte) {
    case 'C':
      if (cursor_ < line_.size()) {
        // Steps over a whole character: in "aé" (3 bytes) the cursor goes from 1 to 3.
        size_t next = cursor_ + 1;
        while (next < line_.size() && continuation(line_[next])) ++next;
        move_to(next, screen);
      }
      return;
    case 'D':
      if (cursor_ > 0) {
        size_t previous = cursor_ - 1;
        while (previous > 0 && continuation(line_[previous])) --previous;
        move_to(previous, screen);
      }
      return;
    case 'A':
      // recalled_ indexes history_, and history_.size() stands for the unsent draft. With two
      // entries, Up goes from 2 to 1, saving the draft, and Down returns to 2 and restores it.
      // Edits to a recalled entry are lost on moving away.
      if (recalled_ == 0) return;
      if (recalled_ == history_.size()) draft_ = line_;
      --recalled_;
      replace_line(history_[recalled_], screen);
      return;
    case 'B':
      if (recalled_ >= history_.size()) return;
      ++recalled_;
      replace_line(recalled_ == history_.size() ? draft_ : history_[recalled_], screen);
      return;
    case 'H': move_to(0, screen); return;
    case 'F': move_to(line_.size(), screen); return;
    case '~':
      if (first == "1" || first == "7") move_to(0, screen);
      if (first == "4" || first == "8") move_to(line_.size(), screen);
      if (first == "3") erase_at(screen);
      return;
    default: return;
  }
}

// Expects the terminal cursor at `position` and leaves it at cursor_. Inserting X after the a of
// "abc" prints "Xbc", erases what follows and moves left 2.
std::string LineEditor::redraw_from(size_t position) const {
  return line_.substr(position) + kEraseToEnd + left(columns(line_, cursor_, line_.size()));
}

void LineEditor::insert(std::string_view text, std::string& screen) {
  // The limit counts bytes, and text that would pass it is refused whole with a bell.
  if (line_.size() + text.size() > kMaxLine) {
    screen += '\a';
    return;
  }
  const bool at_end = cursor_ == line_.size();
  line_.insert(cursor_, text);
  const size_t at = cursor_;
  cursor_ += text.size();
  screen += at_end ? std::string(text) : redraw_from(at);  // typed at the end: nothing to move
}

void LineEditor::erase_before(std::string& screen) {
  if (cursor_ == 0) return;
  size_t start = cursor_ - 1;
  while (start > 0 && continuation(line_[start])) --start;
  line_.erase(start, cursor_ - start);
  cursor_ = start;
  // One column back is enough, whatever the character's byte count.
  screen += left(1) + redraw_from(start);
}

void LineEditor::erase_at(std::string& screen) {
  if (cursor_ == line_.size()) return;
  size_t end = cursor_ + 1;
  while (end < line_.size() && continuation(line_[end])) ++end;
  line_.erase(cursor_, end - cursor_);
  screen += redraw_from(cursor_);
}

// Counts columns in line_ as drawn, so callers move first and change the text afterwards.
void LineEditor::move_to(size_t position, std::string& screen) {
  if (position < cursor_) screen += left(columns(line_, position, cursor_));
  if (position > cursor_) screen += right(columns(line_, cursor_, position));
  cursor_ = position;
}

void LineEditor::replace_line(const std::string& text, std::string& screen) {
  move_to(0, screen);
  line_ = text;
  cursor_ = line_.size();
  screen += line_ + kEraseToEnd;
}

void LineEditor::enter(std::string& send, std::string& screen) {
  // With echo the entered line stays on screen; without it the line is wiped.
  if (echo_) {
    move_to(line_.size(), screen);
    screen += '\n';
  } else {
    move_to(0, screen);
    screen += kEraseToEnd;
  }
  send += line_;
  send += '\n';
  if (!line_.empty() && (history_.empty() || history_.back() != line_)) history_.push_back(line_);
  if (history_.size() > kHistory) history_.pop_front();
  line_.clear();
  cursor_ = 0;
  // Set after the push and the pop, so that it means the draft again.
  recalled_ = history_.size();
  draft_.clear();
}

std::string LineEditor::hide() {
  if (hidden_) return {};
  hidden_ = true;
  if (line_.empty()) return {};
  return left(columns(line_, 0, cursor_)) + kEraseToEnd;
}

// Redraws from where the terminal cursor stands: "abc" with the cursor at 1 is printed, then left
// 2.
std::string LineEditor::show() {
  if (!hidden_) return {};
  hidden_ = false;
  return line_ + left(columns(line_, cursor_, line_.size()));
}

}  // namespace ev40::host
