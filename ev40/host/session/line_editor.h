// Local line editing, as a serial terminal program offers it: what is typed is kept in a line on
// the host, edited there, and sent to UART0 as a whole on Enter (the firmware reads its lines as
// they come, a backspace being a byte like any other, so it cannot correct a typo itself).
//
// Keys: printable characters (UTF-8 too) go in at the cursor; Backspace (DEL or BS) removes the
// character before it, Delete the one under it; Left and Right move it, Home and End (or Ctrl-A
// and Ctrl-E) to either end; Ctrl-U clears the line; Up and Down bring back earlier lines;
// Enter (CR, LF, or CR LF as one) sends the line with a line feed. Other control bytes go out at
// once, unedited; other escape sequences are dropped.
//
// The screen: the line is drawn after whatever the terminal shows, one column a character,
// with cursor movements relative to where it stands (so it needs no knowledge of the prompt).
// Around output from elsewhere (the firmware's bytes, a note) hide() takes the line off the
// screen and show() draws it again, so that the line being edited stays last. On Enter the line
// is left shown and a new line begun (local echo), or, without echo, taken off the screen
// so that only the firmware's own echo shows.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace ev40::host {

class LineEditor {
 public:
  static constexpr size_t kMaxLine = 4096;  // bytes; more are not taken
  static constexpr size_t kHistory = 100;   // lines kept for Up and Down

  explicit LineEditor(bool echo = true) : echo_(echo) {}

  // Takes typed bytes: appends to `send` what goes to UART0, to `screen` what the terminal is
  // to show. An escape sequence may be split between two calls.
  void feed(std::string_view typed, std::string& send, std::string& screen);

  // What takes the line off the screen (empty when nothing of it shows), and what draws it
  // again after other output; each is done once until the other.
  std::string hide();
  std::string show();

  const std::string& line() const { return line_; }

 private:
  enum class Escape { None, Esc, Csi, Ss3 };
  void key(char c, std::string& send, std::string& screen);
  void sequence(char final_byte, std::string& screen);
  void insert(std::string_view text, std::string& screen);
  void erase_before(std::string& screen);
  void erase_at(std::string& screen);
  void move_to(size_t position, std::string& screen);
  void replace_line(const std::string& text, std::string& screen);
  void enter(std::string& send, std::string& screen);
  std::string redraw_from(size_t position) const;

  bool echo_;
  std::string line_;
  size_t cursor_ = 0;  // a byte offset at a character's start
  bool hidden_ = false;
  bool after_cr_ = false;
  Escape escape_ = Escape::None;
  std::string parameters_;  // of a CSI sequence
  std::string utf8_;        // the first bytes of a character of several
  std::deque<std::string> history_;
  size_t recalled_ = 0;   // history_.size() while editing a new line
  std::string draft_;     // the new line, while an older one is recalled
};

}  // namespace ev40::host
