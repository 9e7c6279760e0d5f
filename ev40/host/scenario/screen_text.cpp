/*
 * Compares LCD pixels with glyphs from the image's own font, to check a known string or read back
 * an unknown one. read_font copies the table out of board memory, and the two text functions work
 * on that copy and a frame. Both rest on cell_mismatches: text_mismatches adds up its counts,
 * while read_text looks for a code whose count is zero.
 */
#include "host/scenario/screen_text.h"

#include <cstdio>

namespace ev40::host::scenario {

namespace {

// Bit (7 - column) of glyph row `row`: is the font pixel at (column, row) of `code` set?
bool glyph_pixel(const Font& font, uint8_t code, int column, int row) {
  return (font[16 * code + row] >> (7 - column)) & 1;
}

// Walks screen pixels, so at size 2 each font pixel is compared four times: px 5, py 9 reads
// column 2, row 4. The caller keeps the cell inside the frame.
int cell_mismatches(const soc::LcdFrame& frame, const Font& font, int x, int y, int size, uint8_t code) {
  int count = 0;
  for (int py = 0; py < cell_height(size); ++py)
    for (int px = 0; px < cell_width(size); ++px) {
      const bool set = glyph_pixel(font, code, px / size, py / size);
      const bool dark = frame.at(x + px, y + py) != 0;
      count += set != dark;
    }
  return count;
}

}  // namespace

std::optional<Font> read_font(board::S3cev40& board, const board::Image& image, std::string& error) {
  const auto symbol = image.symbols.find("font");
  if (symbol == image.symbols.end()) {
    error = "the image has no 'font' table, which the text on the screen is read with";
    return std::nullopt;
  }
  Font font{};
  for (size_t i = 0; i < font.size(); ++i) {
    uint32_t byte = 0;
    // One unreadable byte fails the whole read, so a partly filled font is never returned.
    if (!board.machine().bus().peek(symbol->second + static_cast<uint32_t>(i), cpu::Width::Byte, byte)) {
      char where[16];
      std::snprintf(where, sizeof where, "0x%08x", symbol->second);
      error = std::string("the image's 'font' table at ") + where + " is not all in memory";
      return std::nullopt;
    }
    font[i] = static_cast<uint8_t>(byte);
  }
  return font;
}

int text_mismatches(const soc::LcdFrame& frame, const Font& font, int x, int y, int size, std::string_view text) {
  int count = 0;
  // The cast matters where char is signed: 0xf1 must index glyph 241, not -15.
  for (size_t i = 0; i < text.size(); ++i)
    count += cell_mismatches(frame, font, x + static_cast<int>(i) * cell_step(size), y, size,
                             static_cast<uint8_t>(text[i]));
  return count;
}

std::string read_text(const soc::LcdFrame& frame, const Font& font, int x, int y, int size, size_t cells) {
  std::string out;
  for (size_t i = 0; i < cells; ++i) {
    const int cx = x + static_cast<int>(i) * cell_step(size);
    char shown = '?';
    // A cell that runs past the right or bottom edge stays '?' without a pixel being read.
    if (cx + cell_width(size) <= frame.width && y + cell_height(size) <= frame.height) {
      // A space first (the blank cell has many codes), then the printable codes, then the rest.
      for (int pass = 0; pass < 3 && shown == '?'; ++pass)
        for (int code = 0; code < 256; ++code) {
          const bool printable = code > 0x20 && code < 0x7f;
          if ((pass == 0 && code != 0x20) || (pass == 1 && !printable) || (pass == 2 && (printable || code == 0x20)))
            continue;
          // The lowest matching code in a pass wins. A real '?' on the screen reads the same as no
          // match.
          if (cell_mismatches(frame, font, cx, y, size, static_cast<uint8_t>(code)) == 0) {
            shown = static_cast<char>(code);
            break;
          }
        }
    }
    out += shown;
  }
  return out;
}

}  // namespace ev40::host::scenario
