// Text on the LCD as the firmware's text operations draw it, from the image's own font: the
// 4096-byte table `font`, 16 bytes a glyph from the top row, bit 7 the leftmost column. A
// character is an opaque cell on a WHITE background: 8 x 16 pixels, one every 9 pixels (size
// 1), or each font pixel a 2 x 2 block, 16 x 32, one every 17 (size 2). The column between
// two cells is not part of the text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "board/loader.h"
#include "board/s3cev40.h"
#include "soc/lcd_controller.h"

namespace ev40::host::scenario {

constexpr int cell_width(int size) { return 8 * size; }
constexpr int cell_height(int size) { return 16 * size; }
constexpr int cell_step(int size) { return size == 1 ? 9 : 17; }

using Font = std::array<uint8_t, 4096>;

// The `font` table of a loaded image, read from the board's memory; nullopt and one line in
// `error` when the image has no such symbol or its bytes are not all in memory.
std::optional<Font> read_font(board::S3cev40& board, const board::Image& image, std::string& error);

// How many pixels of the text's cells at (x, y) differ from `frame`: a foreground pixel
// must be dark (any level but WHITE, 0), a background pixel WHITE. The text fits the screen.
int text_mismatches(const soc::LcdFrame& frame, const Font& font, int x, int y, int size, std::string_view text);

// What the cells at (x, y) show, one character per cell: the code whose glyph matches the cell
// exactly (a space for a blank cell), or '?' when none does.
std::string read_text(const soc::LcdFrame& frame, const Font& font, int x, int y, int size, size_t cells);

}  // namespace ev40::host::scenario
