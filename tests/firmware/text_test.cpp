// Text on the LCD: the font table's layout and metrics for every glyph, the glyphs fixed by
// the design, and characters, strings and numbers in both sizes, each drawn cell compared with
// an independent rendering from the font table.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/fixture/fixture.h"
#include "screen.h"

namespace ev40::host {
namespace {

using sim::kMillisecond;
using sim::kSecond;
using testing_screen::font_of;
using testing_screen::Screen;

// Grey levels run from 0, white, to 0xf, black. The background kLightGray differs from both inks
// and from the white of a cell, so a pixel the firmware left alone can be told from one it
// painted.
constexpr uint8_t kBlack = 0xf, kLightGray = 5, kDarkGray = 0xa;

// A non-void function cannot use gtest's ASSERT macros, so a failed start is recorded here and the
// test still goes on with the fixture.
std::unique_ptr<Fixture> ready() {
  auto f = std::make_unique<Fixture>(EV40_FIRMWARE_ELF);
  EXPECT_TRUE(f->call("sys_init", {}, 100 * kMillisecond).returned);
  EXPECT_TRUE(f->call("lcd_init", {}, kMillisecond).returned);
  return f;
}

// The first and last non-empty rows of a glyph; {-1, -1} when it is empty.
std::pair<int, int> rows_spanned(const std::vector<uint8_t>& font, int code) {
  int first = -1, last = -1;
  for (int r = 0; r < 16; ++r)
    if (font[16 * code + r]) {
      // The first inked row is kept and the last is overwritten, so blank rows inside a glyph do
      // not matter: ':' has ink in rows 4, 5, 9 and 10 and gives {4, 10}.
      if (first < 0) first = r;
      last = r;
    }
  return {first, last};
}

TEST(Font, EveryGlyphKeepsTheMetrics) {
  auto f = ready();
  const std::vector<uint8_t> font = font_of(*f);
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << code);
    const bool printable = (code >= 0x21 && code <= 0x7e) || code == 0xd1 || code == 0xf1;
    const auto [first, last] = rows_spanned(font, code);
    // This checks both ways: a printable code must have ink, and every other code, space included,
    // must be blank.
    EXPECT_EQ(first >= 0, printable);
    if (!printable) continue;
    EXPECT_GE(first, 1) << "row 0 is empty";
    EXPECT_LE(last, 13) << "rows 14 and 15 are empty";
    // Bit 0 is column 7, the rightmost. Of the printable glyphs only '%' may use it.
    if (code != '%') {
      for (int r = 0; r < 16; ++r) EXPECT_EQ(font[16 * code + r] & 1, 0) << "column 7, row " << r;
    }
  }
  struct Span {
    std::string codes;
    int first, last;
  };
  // These spans are exact, not just limits: capitals and digits must have ink in both row 3 and
  // row 11, and the descenders of "gpqy" must reach row 13.
  const std::vector<Span> spans = {
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 3, 11},
      {"acemnorsuvwxz", 6, 11},
      {"bdfhiklt", 3, 11},
      {"gpqy", 6, 13},
      {"j", 3, 13},
      {",", 9, 12},
      {"_", 13, 13},
      {"$", 1, 13},
      {"^", 1, 4},
  };
  for (const Span& s : spans)
    for (char c : s.codes) {
      SCOPED_TRACE(std::string("glyph ") + c);
      EXPECT_EQ(rows_spanned(font, static_cast<uint8_t>(c)), std::make_pair(s.first, s.last));
    }
}

TEST(Font, FixedGlyphsAreExact) {
  auto f = ready();
  const std::vector<uint8_t> font = font_of(*f);
  struct Glyph {
    int code;
    std::vector<uint8_t> rows;
  };
  // Rows go from top to bottom with bit 7 at the left, so the 0xfe of '-' inks columns 0 to 6 of
  // row 7.
  const std::vector<Glyph> glyphs = {
      {'0', {0, 0, 0, 0x7c, 0xc6, 0xce, 0xde, 0xf6, 0xe6, 0xc6, 0xc6, 0x7c, 0, 0, 0, 0}},
      {'-', {0, 0, 0, 0, 0, 0, 0, 0xfe, 0, 0, 0, 0, 0, 0, 0, 0}},
      {'.', {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x18, 0x18, 0, 0, 0, 0}},
      {':', {0, 0, 0, 0, 0x18, 0x18, 0, 0, 0, 0x18, 0x18, 0, 0, 0, 0, 0}},
      {'A', {0, 0, 0, 0x10, 0x38, 0x6c, 0xc6, 0xc6, 0xfe, 0xc6, 0xc6, 0xc6, 0, 0, 0, 0}},
      {'a', {0, 0, 0, 0, 0, 0, 0x78, 0x0c, 0x7c, 0xcc, 0xcc, 0x76, 0, 0, 0, 0}},
      {'g', {0, 0, 0, 0, 0, 0, 0x76, 0xcc, 0xcc, 0xcc, 0x7c, 0x0c, 0xcc, 0x78, 0, 0}},
      {0xd1, {0, 0, 0x76, 0xdc, 0, 0, 0xdc, 0x66, 0x66, 0x66, 0x66, 0x66, 0, 0, 0, 0}},
      {0xf1, {0, 0, 0x76, 0xdc, 0, 0, 0xdc, 0x66, 0x66, 0x66, 0x66, 0x66, 0, 0, 0, 0}},
  };
  for (const Glyph& g : glyphs)
    EXPECT_EQ(std::vector<uint8_t>(font.begin() + 16 * g.code, font.begin() + 16 * g.code + 16), g.rows)
        << "code 0x" << std::hex << g.code;
  // No two printable glyphs alike but the two n with tilde.
  std::set<std::vector<uint8_t>> seen;
  // insert() gives second as false when an equal glyph is already in the set. The loop ends at
  // 0x7e, so 0xd1 and 0xf1, whose rows above are identical, never enter it.
  for (int code = 0x21; code <= 0x7e; ++code)
    EXPECT_TRUE(seen.insert(std::vector<uint8_t>(font.begin() + 16 * code, font.begin() + 16 * code + 16)).second)
        << "glyph " << static_cast<char>(code) << " repeats another";
}

TEST(Text, CharactersPaintTheirWholeCellInBothSizes) {
  auto f = ready();
  const std::vector<uint8_t> font = font_of(*f);
  // Printable, empty (space, DEL, the upper half but the n with tilde) and the two n with tilde.
  for (int code : {int{'A'}, int{'g'}, int{'%'}, int{' '}, 0x7f, 0x80, 0xd0, 0xd1, 0xf1, 0xff}) {
    for (int scale : {1, 2}) {
      SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << code << " scale " << scale);
      Screen::fill(*f, kLightGray);
      // At scale 1 the cell covers x 101 to 108. Its first line starts in the low nibble of byte
      // 160 * 37 + 50 = 5970 and ends in the high nibble of byte 5974, so pixels 100 and 109 share
      // bytes with the cell and must stay light grey.
      const uint32_t x = 101, y = 37;  // an odd x: cells that start in the low nibble
      ASSERT_TRUE(f->call(scale == 1 ? "lcd_putchar" : "lcd_putchar_x2", {x, y, kDarkGray, static_cast<uint32_t>(code)},
                          kSecond)
                      .returned);
      Screen expected = Screen::filled(kLightGray);
      // For a code with an empty glyph this expects a solid white cell: a space has to erase what
      // was under it.
      expected.glyph(font, x, y, kDarkGray, static_cast<uint8_t>(code), scale);
      EXPECT_EQ(Screen::read(*f).differences(expected), "");
    }
  }
  // Glyph row r on lines y + 2r and y + 2r + 1, column k on x + 2k and x + 2k + 1: 'A' row 3 is
  // 0x10, its one pixel in column 3.
  Screen::fill(*f, kLightGray);
  ASSERT_TRUE(f->call("lcd_putchar_x2", {40, 50, kBlack, 'A'}, kSecond).returned);
  const Screen s = Screen::read(*f);
  for (int dy : {0, 1})
    for (int dx = 0; dx < 16; ++dx) EXPECT_EQ(s.at(40 + dx, 56 + dy), dx == 6 || dx == 7 ? kBlack : 0) << dx;
}

TEST(Text, StringsStepNineOrSeventeenPixelsAndLeaveTheGapAlone) {
  struct Case {
    const char* function;
    uint32_t x, y;
    std::string text;
    int scale;
  };
  const std::vector<Case> cases = {
      {"lcd_puts", 30, 40, "Ab", 1},
      {"lcd_puts", 30, 40, "", 1},
      {"lcd_puts", 0, 224, "Peso: 1.00 kg \xf1", 1},
      {"lcd_puts_x2", 100, 65, "FRUTAS", 2},
      {"lcd_puts_x2", 100, 65, "", 2},
  };
  auto f = ready();
  const std::vector<uint8_t> font = font_of(*f);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " \"" + c.text + "\"");
    Screen::fill(*f, kLightGray);
    f->clear_scratch();
    ASSERT_TRUE(f->call(c.function, {c.x, c.y, kBlack, f->scratch_string(c.text)}, kSecond).returned);
    Screen expected = Screen::filled(kLightGray);
    // The expected screen never sets the pixel column between cells, so a firmware that paints the
    // gap shows up as a difference.
    expected.text(font, c.x, c.y, kBlack, c.text, c.scale);
    EXPECT_EQ(Screen::read(*f).differences(expected), "");
  }
  // "FRUTAS" double: cells at 100, 117, ..., 185, the last ending at 200; lines 65..96.
  Screen::fill(*f, kLightGray);
  ASSERT_TRUE(f->call("lcd_puts_x2", {100, 65, kBlack, f->scratch_string("FRUTAS")}, kSecond).returned);
  const Screen s = Screen::read(*f);
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(s.at(100 + 17 * k, 65), 0) << "cell " << k << " painted white";
    EXPECT_EQ(s.at(116 + 17 * k, 65), kLightGray) << "gap after cell " << k;
  }
  // The bottom right corner of the last cell is (185 + 15, 65 + 31). The neighbours to the right
  // and below must keep the background.
  EXPECT_EQ(s.at(200, 96), 0);
  EXPECT_EQ(s.at(201, 96), kLightGray);
  EXPECT_EQ(s.at(100, 97), kLightGray);
}

TEST(Text, NumbersInDecimalAndHexadecimalToTheExtremes) {
  struct Case {
    const char* function;
    uint32_t value;
    std::string text;
  };
  // Negative numbers travel as their 32-bit patterns. 0x80000000 is the edge case, since its
  // magnitude does not fit in a signed 32-bit integer. Hexadecimal is lower case with no prefix or
  // leading zeros.
  const std::vector<Case> cases = {
      {"lcd_putint", 0, "0"},
      {"lcd_putint", static_cast<uint32_t>(-5), "-5"},
      {"lcd_putint", 7, "7"},
      {"lcd_putint", 99999999, "99999999"},
      {"lcd_putint", static_cast<uint32_t>(-9999999), "-9999999"},
      {"lcd_putint", 2147483647, "2147483647"},
      {"lcd_putint", 0x80000000u, "-2147483648"},
      {"lcd_puthex", 0, "0"},
      {"lcd_puthex", 255, "ff"},
      {"lcd_puthex", 0x0a1b2c3d, "a1b2c3d"},
      {"lcd_puthex", 0x456789e0, "456789e0"},  // with the line above, every digit
      {"lcd_puthex", 0xffffffff, "ffffffff"},
  };
  auto f = ready();
  const std::vector<uint8_t> font = font_of(*f);
  for (const Case& c : cases) {
    for (int scale : {1, 2}) {
      const std::string function = std::string(c.function) + (scale == 2 ? "_x2" : "");
      SCOPED_TRACE(function + " -> " + c.text);
      Screen::fill(*f, kLightGray);
      // The longest text, "-2147483648", has 11 cells and in double size ends at x = 3 + 10 * 17 +
      // 15 = 188, so nothing is clipped at the screen's edge.
      const uint32_t x = 3, y = scale == 1 ? 100 : 20;
      ASSERT_TRUE(f->call(function, {x, y, kBlack, c.value}, kSecond).returned);
      Screen expected = Screen::filled(kLightGray);
      // Padding would fail here too: even a blank cell before or after the number would paint
      // white over the light grey.
      expected.text(font, x, y, kBlack, c.text, scale);
      EXPECT_EQ(Screen::read(*f).differences(expected), "");
    }
  }
}

}  // namespace
}  // namespace ev40::host
