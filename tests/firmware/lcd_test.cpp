// The LCD module on the virtual board: the controller's set-up and the panel it gives, video
// on and off, and the frame-buffer bytes of pixels, bands, boxes, the clear and a wallpaper
// image; drawing off the screen changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chip_registers.h"
#include "host/fixture/fixture.h"
#include "screen.h"

namespace ev40::host {
namespace {

using sim::kMillisecond;
using sim::kSecond;
using testing_screen::buffer_address;
using testing_screen::kBufferBytes;
using testing_screen::Screen;

using chip_registers::kLcdcon1;
// Grey levels are four bits and grow darker with the number: 0 is white, 0xf is black. White being
// 0 means that a zeroed buffer is a white screen, which the clear tests below rely on.
constexpr uint8_t kBlack = 0xf, kWhite = 0, kLightGray = 5, kDarkGray = 0xa;

// The image after sys_init and lcd_init, the write log cleared.
std::unique_ptr<Fixture> ready() {
  // Failures here are EXPECTs because gtest's ASSERT macros need a function returning void. The
  // log is cleared last, so it starts with the test's own stores.
  auto f = std::make_unique<Fixture>(EV40_FIRMWARE_ELF);
  EXPECT_TRUE(f->call("sys_init", {}, 100 * kMillisecond).returned);
  EXPECT_TRUE(f->call("lcd_init", {}, kMillisecond).returned);
  f->clear_writes();
  return f;
}

// An ASSERT failing in here returns from this helper and not from the calling test, which carries
// on after recording the failure.
void call(Fixture& f, const std::string& function, std::initializer_list<uint32_t> args) {
  ASSERT_TRUE(f.call(function, args, 2 * kSecond).returned) << function;
}

// The set-up is written out instead of taken from ready(), since the buffer has to be filled, and
// the log cleared, between sys_init and lcd_init. The grey fill must still be there at the end,
// which shows that lcd_init paints nothing.
TEST(LcdInit, ProgramsTheControllerInOrderAndLeavesVideoOffAndTheBufferAlone) {
  Fixture f(EV40_FIRMWARE_ELF);
  ASSERT_TRUE(f.call("sys_init", {}, 100 * kMillisecond).returned);
  Screen::fill(f, kLightGray);
  f.clear_writes();
  ASSERT_TRUE(f.call("lcd_init", {}, kMillisecond).returned);

  const uint32_t buffer = buffer_address(f);
  EXPECT_EQ(buffer % 4, 0u);
  // Shifting by 22 drops the offset within 4 MB. Taking the last byte, not the one after it, lets
  // a buffer that ends exactly on a region's boundary pass.
  EXPECT_EQ(buffer >> 22, (buffer + kBufferBytes - 1) >> 22) << "one 4 MB region";
  struct Write {
    const char* name;
    uint32_t value;
  };
  // The address words are worked out from the buffer's address, so moving the buffer does not
  // break the table. Addresses are counted in half-words, hence the shift by one. LCDSADDR2 takes
  // the address just past the buffer and keeps 21 bits of it, which is 4 MB of half-words, the
  // size of the region checked above.
  const std::vector<Write> expected = {
      {"DITHMODE", 0x12210}, {"DP1_2", 0xa5a5},     {"DP4_7", 0xba5da65}, {"DP3_5", 0xa5a5f},
      {"DP2_3", 0xd6b},      {"DP5_7", 0xeb7b5ed},  {"DP3_4", 0x7dbe},    {"DP4_5", 0x7ebdf},
      {"DP6_7", 0x7fdfbfe},  {"REDLUT", 0},         {"GREENLUT", 0},      {"BLUELUT", 0},
      {"LCDCON1", 0x1c020},  {"LCDCON2", 0x13cef},  {"LCDCON3", 0},
      {"LCDSADDR1", (2u << 27) | (buffer >> 1)},
      {"LCDSADDR2", (1u << 29) | (((buffer + kBufferBytes) >> 1) & 0x1fffff)},
      {"LCDSADDR3", 0x50},
      {"LCDCON1", 0x1c020},  // lcd_off: ENVID cleared by read-modify-write
  };
  const auto& writes = f.writes();
  // The count is settled first because the loop indexes the log by the table's positions; it also
  // makes a surplus store fail.
  ASSERT_EQ(writes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "write " << i);
    EXPECT_EQ(writes[i].name, expected[i].name);
    EXPECT_EQ(writes[i].value, expected[i].value);
    EXPECT_EQ(writes[i].width, cpu::Width::Word);
  }
  EXPECT_EQ(f.call("lcd_status", {}, kMillisecond).r0, 0u);
  EXPECT_EQ(Screen::read(f).differences(Screen::filled(kLightGray)), "");
}

TEST(LcdOnOff, SwitchesVideoAndTheStatusAndThePanelShowsTheBuffer) {
  auto f = ready();
  Screen::fill(*f, kDarkGray);
  // The second round shows that video comes back after having been switched off.
  for (int round = 0; round < 2; ++round) {
    call(*f, "lcd_on", {});
    EXPECT_EQ(f->call("lcd_status", {}, kMillisecond).r0, 1u);
    EXPECT_EQ(f->read32(kLcdcon1) & 1, 1u);
    const soc::LcdFrame frame = f->board().lcd_frame();
    EXPECT_TRUE(frame.video_on);
    EXPECT_EQ(frame.at(0, 0), kDarkGray);
    EXPECT_EQ(frame.at(319, 239), kDarkGray);
    call(*f, "lcd_off", {});
    EXPECT_EQ(f->call("lcd_status", {}, kMillisecond).r0, 0u);
    EXPECT_FALSE(f->board().lcd_frame().video_on);
  }
}

// Two pixels share a byte, the even x in the high nibble, and a line takes 160 bytes. Pixel (x, y)
// is therefore in byte 160 * y + x / 2 of the buffer.
TEST(LcdPixels, WriteOneNibbleAndReadBack) {
  auto f = ready();
  const uint32_t buffer = buffer_address(*f);
  call(*f, "lcd_clear", {});
  EXPECT_EQ(f->read_bytes(buffer, kBufferBytes), std::vector<uint8_t>(kBufferBytes, 0));

  call(*f, "lcd_putpixel", {0, 0, kBlack});
  EXPECT_EQ(f->read8(buffer), 0xf0);
  call(*f, "lcd_putpixel", {1, 0, kDarkGray});
  EXPECT_EQ(f->read8(buffer), 0xfa);
  EXPECT_EQ(f->call("lcd_getpixel", {0, 0}, kMillisecond).r0, 0xfu);
  EXPECT_EQ(f->call("lcd_getpixel", {1, 0}, kMillisecond).r0, 0xau);
  call(*f, "lcd_putpixel", {0, 0, kLightGray});  // the neighbour keeps its nibble
  EXPECT_EQ(f->read8(buffer), 0x5a);

  call(*f, "lcd_putpixel", {319, 239, 0x7});
  // 160 * 239 + 319 / 2 = 38240 + 159 = 38399, the buffer's last byte; x is odd, so the colour is
  // in the low nibble.
  EXPECT_EQ(f->read8(buffer + 38399), 0x07);
  call(*f, "lcd_putpixel", {2, 1, 0x3});
  // 160 * 1 + 2 / 2 = 161, and the even x puts the colour in the high nibble.
  EXPECT_EQ(f->read8(buffer + 161), 0x30);
  EXPECT_EQ(f->call("lcd_getpixel", {2, 1}, kMillisecond).r0, 3u);
}

TEST(LcdPixels, OffTheScreenOrAboveFifteenAreIgnored) {
  auto f = ready();
  const uint32_t buffer = buffer_address(*f);
  Screen::fill(*f, kLightGray);
  // 256 bytes each side of the buffer, to see that nothing lands next to it.
  const auto before = f->read_bytes(buffer - 256, kBufferBytes + 512);
  struct Case {
    uint32_t x, y, color;
  };
  // Without a range check some of these would land inside the buffer: (320, 0) computes to byte
  // 160, which is pixel (0, 1), and (400, 10) to byte 1800, pixel (80, 11). (0, 240) would hit
  // byte 38400, the first one past the end. Colour 16 is the lowest that does not fit a nibble.
  for (const Case c : {Case{320, 0, kBlack}, Case{0, 240, kBlack}, Case{65535, 65535, kBlack},
                       Case{400, 10, kBlack}, Case{10, 10, 16}, Case{11, 10, 0xff}}) {
    SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ") colour " << c.color);
    call(*f, "lcd_putpixel", {c.x, c.y, c.color});
    EXPECT_EQ(f->read_bytes(buffer - 256, kBufferBytes + 512), before);
    // Reading off the screen gives 0, the same as white; the two bad colours were aimed at pixels
    // on the screen, which must still hold the fill.
    EXPECT_EQ(f->call("lcd_getpixel", {c.x, c.y}, kMillisecond).r0, c.x < 320 && c.y < 240 ? kLightGray : kWhite);
  }
  // Bands and boxes running off the right and bottom edges are cut there.
  call(*f, "lcd_draw_hline", {300, 400, 238, kBlack, 5});
  call(*f, "lcd_draw_vline", {230, 300, 318, kBlack, 4});
  Screen expected = Screen::filled(kLightGray);
  expected.box(300, 238, 319, 239, kBlack);
  expected.box(318, 230, 319, 239, kBlack);
  EXPECT_EQ(Screen::read(*f).differences(expected), "");
  EXPECT_EQ(f->read_bytes(buffer - 256, 256), std::vector<uint8_t>(before.begin(), before.begin() + 256));
  EXPECT_EQ(f->read_bytes(buffer + kBufferBytes, 256),
            std::vector<uint8_t>(before.end() - 256, before.end()));
}

TEST(LcdBands, CoverTheirRectangleGrowingDownAndRight) {
  struct Case {
    const char* what;
    const char* function;
    uint32_t a, b, c, color, width;
    int x0, y0, x1, y1;  // the painted rectangle, inclusive; x0 > x1 when nothing
  };
  const std::vector<Case> cases = {
      {"hline", "lcd_draw_hline", 10, 20, 5, kBlack, 3, 10, 5, 20, 7},
      {"hline of one pixel", "lcd_draw_hline", 7, 7, 9, kDarkGray, 1, 7, 9, 7, 9},
      {"hline of width 0", "lcd_draw_hline", 10, 20, 5, kBlack, 0, 1, 0, 0, 0},
      {"hline right to left", "lcd_draw_hline", 21, 20, 5, kBlack, 3, 1, 0, 0, 0},
      {"hline on the last line", "lcd_draw_hline", 0, 319, 239, kBlack, 1, 0, 239, 319, 239},
      {"vline", "lcd_draw_vline", 30, 50, 101, kBlack, 2, 101, 30, 102, 50},
      {"vline of width 0", "lcd_draw_vline", 30, 50, 101, kBlack, 0, 1, 0, 0, 0},
      {"vline bottom to top", "lcd_draw_vline", 51, 50, 101, kBlack, 2, 1, 0, 0, 0},
      {"vline on the last column", "lcd_draw_vline", 0, 239, 319, kBlack, 1, 319, 0, 319, 239},
  };
  auto f = ready();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Screen::fill(*f, kWhite);
    call(*f, c.function, {c.a, c.b, c.c, c.color, c.width});
    Screen expected;
    if (c.x0 <= c.x1) expected.box(c.x0, c.y0, c.x1, c.y1, static_cast<uint8_t>(c.color));
    EXPECT_EQ(Screen::read(*f).differences(expected), "");
  }
}

TEST(LcdBoxes, AreFourBandsWithTheOuterCornerSquareLeftAlone) {
  struct Case {
    uint32_t xleft, yup, xright, ydown, width;
  };
  auto f = ready();
  for (const Case c : {Case{20, 20, 310, 230, 5}, Case{160, 120, 318, 238, 2}, Case{5, 5, 9, 9, 1}}) {
    SCOPED_TRACE(testing::Message() << "box " << c.xleft << "," << c.yup << " " << c.xright << ","
                                    << c.ydown << " width " << c.width);
    Screen::fill(*f, kLightGray);
    call(*f, "lcd_draw_box", {c.xleft, c.yup, c.xright, c.ydown, kBlack, c.width});
    Screen expected = Screen::filled(kLightGray);
    // Screen::box takes inclusive corners, so a band of width 5 reaches 4 pixels past its first
    // line or column.
    const int w = static_cast<int>(c.width) - 1;
    const int l = c.xleft, u = c.yup, r = c.xright, d = c.ydown;
    expected.box(l, u, r, u + w, kBlack);  // top
    expected.box(l, d, r, d + w, kBlack);  // bottom
    expected.box(l, u, l + w, d, kBlack);  // left
    expected.box(r, u, r + w, d, kBlack);  // right
    EXPECT_EQ(Screen::read(*f).differences(expected), "");
  }
  // The first case's corners, as pixels of the screen.
  Screen::fill(*f, kWhite);
  call(*f, "lcd_draw_box", {20, 20, 310, 230, kBlack, 5});
  const Screen s = Screen::read(*f);
  EXPECT_EQ(s.at(314, 230), kBlack);
  EXPECT_EQ(s.at(310, 234), kBlack);
  EXPECT_EQ(s.at(311, 231), kWhite);
  EXPECT_EQ(s.at(314, 234), kWhite);
  EXPECT_EQ(s.at(315, 230), kWhite);
  EXPECT_EQ(s.at(20, 235), kWhite);
}

TEST(LcdClear, WhitensEveryPixelOverAnyPicture) {
  auto f = ready();
  Screen::fill(*f, kBlack);
  call(*f, "lcd_putpixel", {3, 3, kDarkGray});
  call(*f, "lcd_clear", {});
  EXPECT_EQ(f->read_bytes(buffer_address(*f), kBufferBytes), std::vector<uint8_t>(kBufferBytes, 0));
}

// A 320 x 240 4-bit BMP in memory: `offset` in bytes 10..13, each stored row r filled with
// bytes (r, r + 1, ...) so that every byte of the copy is told apart by its place.
std::vector<uint8_t> wallpaper(uint32_t offset) {
  std::vector<uint8_t> bmp(offset + kBufferBytes, 0xee);
  bmp[0] = 'B';
  bmp[1] = 'M';
  // The offset is stored low byte first: 0x11170 becomes 70 11 01 00, while 0x76 fills just the
  // first byte.
  for (int i = 0; i < 4; ++i) bmp[10 + i] = static_cast<uint8_t>(offset >> (8 * i));
  // Row r starts at 7 * r modulo 256, which differs for all 240 rows, so a row copied to the wrong
  // line is noticed. Rows need no BMP padding, 160 being a multiple of four.
  for (uint32_t row = 0; row < 240; ++row)
    for (uint32_t b = 0; b < 160; ++b) bmp[offset + 160 * row + b] = static_cast<uint8_t>(row * 7 + b);
  // The formula would give 0 here, whose two nibbles are equal; 0x0f also reveals a swap of the
  // two pixels.
  bmp[offset] = 0x0f;  // first stored row, first byte: left pixel black, right white
  return bmp;
}

TEST(LcdWallpaper, CopiesTheRowsBottomUpWithEachByteComplemented) {
  auto f = ready();
  const uint32_t buffer = buffer_address(*f);
  for (uint32_t offset : {0x76u, 0x11170u}) {  // the second needs bytes 11 and 12 of the offset
    SCOPED_TRACE(testing::Message() << "pixel data at " << offset);
    f->clear_scratch();
    const std::vector<uint8_t> bmp = wallpaper(offset);
    const uint32_t at = f->scratch(bmp.size());
    f->write_bytes(at, bmp);
    // A line the copy left out would keep this grey and fail the comparison.
    Screen::fill(*f, kDarkGray);
    call(*f, "lcd_putWallpaper", {at});
    const std::vector<uint8_t> shown = f->read_bytes(buffer, kBufferBytes);
    for (uint32_t row = 0; row < 240; ++row)
      for (uint32_t b = 0; b < 160; ++b) {
        const uint32_t line = 239 - row;
        ASSERT_EQ(shown[160 * line + b], static_cast<uint8_t>(~bmp[offset + 160 * row + b]))
            << "line " << line << " byte " << b;
      }
    EXPECT_EQ(shown[160 * 239], 0xf0);
    const Screen s = Screen::read(*f);
    EXPECT_EQ(s.at(0, 239), kBlack);
    EXPECT_EQ(s.at(1, 239), kWhite);
  }
}

}  // namespace
}  // namespace ev40::host
