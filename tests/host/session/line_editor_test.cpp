// Local line editing (host/session/line_editor.h): what UART0 gets, and what a terminal shows once it has
// drawn the editor's output, read off a small model of a terminal's screen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/session/line_editor.h"

namespace {

using ev40::host::LineEditor;

// A terminal's screen, as far as the editor drives one: characters (UTF-8, one column each),
// line feeds, carriage returns, and the cursor movements and erasure of ECMA-48 (CSI n C, CSI n D,
// CSI K).
struct Screen {
  std::vector<std::vector<std::string>> lines{{}};
  size_t row = 0, column = 0;

  void draw(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        size_t end = i + 2;
        while (end < bytes.size() && bytes[end] >= '0' && bytes[end] <= '9') ++end;
        ASSERT_LT(end, bytes.size()) << "a cut sequence";
        const size_t n = end > i + 2 ? std::stoul(bytes.substr(i + 2, end - i - 2)) : 1;
        auto& line = lines[row];
        switch (bytes[end]) {
          case 'C': column += n; break;
          case 'D': ASSERT_GE(column, n) << "moved left of the margin"; column -= n; break;
          case 'K': if (line.size() > column) line.resize(column); break;
          default: FAIL() << "unexpected sequence " << bytes.substr(i, end - i + 1);
        }
        i = end;
      } else if (c == '\n') {
        lines.emplace_back();
        ++row;
        column = 0;
      } else if (c == '\r') {
        column = 0;
      } else if (c == '\a') {
      } else if ((static_cast<unsigned char>(c) & 0xc0) == 0x80) {
        lines[row][column - 1] += c;  // the rest of the character before
      } else {
        ASSERT_GE(static_cast<unsigned char>(c), 0x20) << "a control byte drawn";
        auto& line = lines[row];
        if (line.size() <= column) line.resize(column + 1, " ");
        line[column++] = std::string(1, c);
      }
    }
  }
  std::string line(size_t n) const {
    std::string out;
    for (const std::string& cell : lines[n]) out += cell;
    return out;
  }
};

TEST(LineEditor, KeysEditTheLineAndEnterSendsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> typed;  // fed one after another
    std::string sent;
    std::string last_line;  // shown, the line the cursor is on after the last Enter aside
  };
  const Case cases[] = {
      {"a typo taken back", {"157\x7f\r"}, "15\n", "15"},
      {"backspace then a digit", {"13\b0\r"}, "10\n", "10"},
      {"nothing to take back", {"\x7f\x7f" "1\r"}, "1\n", "1"},
      {"left twice, then typed in between", {"abc\x1b[D\x1b[DX\r"}, "aXbc\n", "aXbc"},
      {"right past the end stays there", {"ab\x1b[D\x1b[C\x1b[C!\r"}, "ab!\n", "ab!"},
      {"Ctrl-U clears the line", {"abc\x15xy\r"}, "xy\n", "xy"},
      {"Home and End", {"ab\x1b[H<\x1b[F>\r"}, "<ab>\n", "<ab>"},
      {"Home and End, the other forms", {"ab\x1bOH<\x1b[4~>\x01[\x05]\r"}, "[<ab>]\n", "[<ab>]"},
      {"Delete under the cursor", {"abc\x1b[D\x1b[D\x1b[3~\r"}, "ac\n", "ac"},
      {"Ctrl-Left counts as Left", {"ab\x1b[1;5DX\r"}, "aXb\n", "aXb"},
      {"up brings back the lines before", {"one\r", "two\r", "\x1b[A\x1b[A\r"}, "one\ntwo\none\n", "one"},
      {"down goes back to the new line", {"one\r", "ne\x1b[A\x1b[B\r"}, "one\nne\n", "ne"},
      {"CR LF is one Enter", {"x\r\ny\r\n"}, "x\ny\n", "y"},
      {"LF alone is Enter", {"x\n"}, "x\n", "x"},
      {"a character of two bytes goes whole", {"a\xc3", "\xb1\x7f" "b\r"}, "ab\n", "ab"},
      {"and moves as one", {"\xc3\xb1\xc3\xb1\x1b[DX\r"}, "\xc3\xb1X\xc3\xb1\n", "\xc3\xb1X\xc3\xb1"},
      {"an escape sequence cut between reads", {"ab\x1b[", "D", "X\r"}, "aXb\n", "aXb"},
      {"another control byte goes at once", {"a\x04" "b\r"}, "\x04" "ab\n", "ab"},
      {"a lone Esc is dropped", {"a\x1bx\r"}, "ax\n", "ax"},
      {"unknown sequences are dropped", {"a\x1b[5~\x1b[Zb\r"}, "ab\n", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineEditor editor;
    Screen screen;
    std::string sent;
    for (const std::string& typed : c.typed) {
      std::string shown;
      editor.feed(typed, sent, shown);
      screen.draw(shown);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(screen.line(screen.row), "");  // Enter began a new line
    EXPECT_EQ(screen.line(screen.row - 1), c.last_line);
    EXPECT_EQ(editor.line(), "");
  }
}

TEST(LineEditor, OutputFromElsewhereGoesAboveTheLineBeingEdited) {
  LineEditor editor;
  Screen screen;
  std::string sent, shown;
  screen.draw("- Hora: ");
  editor.feed("1x\x1b[D", sent, shown);  // the cursor on the x
  screen.draw(shown);
  screen.draw(editor.hide());
  EXPECT_EQ(screen.line(0), "- Hora: ");
  EXPECT_EQ(editor.hide(), "");  // once
  screen.draw("\nnews\n");
  screen.draw(editor.show());
  EXPECT_EQ(editor.show(), "");
  EXPECT_EQ(screen.line(2), "1x");
  shown.clear();
  editor.feed("\x7f" "2\r", sent, shown);  // the cursor was put back where it was
  screen.draw(shown);
  EXPECT_EQ(sent, "2x\n");
  EXPECT_EQ(screen.line(2), "2x");
}

TEST(LineEditor, WithoutEchoTheLineIsTakenOffTheScreenOnEnter) {
  LineEditor editor(/*echo=*/false);
  Screen screen;
  std::string sent, shown;
  screen.draw("> ");
  editor.feed("abc\x1b[D\r", sent, shown);
  screen.draw(shown);
  EXPECT_EQ(sent, "abc\n");
  EXPECT_EQ(screen.line(0), "> ");  // for the firmware's own echo
  EXPECT_EQ(screen.row, 0u);
}

TEST(LineEditor, ALineStopsAtItsLimit) {
  LineEditor editor;
  std::string sent, shown;
  editor.feed(std::string(LineEditor::kMaxLine + 10, 'x') + "\r", sent, shown);
  EXPECT_EQ(sent, std::string(LineEditor::kMaxLine, 'x') + "\n");
  EXPECT_NE(shown.find('\a'), std::string::npos);
}

}  // namespace
