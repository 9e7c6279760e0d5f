// The LCD controller on its registers and on known frame buffers: the firmware's set-up and
// its nibble order, the byte swap, bank and base addresses, page width and offset, the other
// modes, video off; LINECNT under virtual time; the change counter for each kind of write.
#include "soc/lcd_controller.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/machine.h"

namespace ev40::soc {
namespace {

using cpu::Width;
using sim::kMicrosecond;
using sim::kMillisecond;
using sim::kPicosecond;
using sim::Time;
using L = LcdController;

constexpr uint32_t kSdram = 0x0c000000;
constexpr uint32_t kSdramSize = 8u << 20;
constexpr uint32_t kPage = cpu::FastRegion::kFastPageSize;
constexpr int kWidth = 320, kHeight = 240;
constexpr uint32_t kBufferBytes = kWidth * kHeight / 2;

// The firmware's lcd_init for a buffer at `buffer`, then lcd_on.
struct RegisterWrite {
  uint32_t reg, value;
};
std::vector<RegisterWrite> firmware_set_up(uint32_t buffer) {
  return {
      {L::kDithmode, 0x12210},  {L::kDp1_2, 0xa5a5},     {L::kDp4_7, 0xba5da65},
      {L::kDp3_5, 0xa5a5f},     {L::kDp2_3, 0xd6b},      {L::kDp5_7, 0xeb7b5ed},
      {L::kDp3_4, 0x7dbe},      {L::kDp4_5, 0x7ebdf},    {L::kDp6_7, 0x7fdfbfe},
      {L::kRedlut, 0},          {L::kGreenlut, 0},       {L::kBluelut, 0},
      {L::kLcdcon1, 0x1c020},   {L::kLcdcon2, 0x13cef},  {L::kLcdcon3, 0},
      {L::kLcdsaddr1, (2u << 27) | (buffer >> 1)},
      {L::kLcdsaddr2, (1u << 29) | (((buffer + kBufferBytes) >> 1) & 0x1fffff)},
      {L::kLcdsaddr3, 0x50},
  };
}

class LcdTest : public ::testing::Test {
 protected:
  LcdTest() {
    machine_.bus().map_memory("sdram", kSdram, kSdramSize, ram_.data(), true, {}, dirty_.data());
    machine_.set_idle(true);  // no guest code: time moves by itself
  }
  uint32_t r(uint32_t offset) { return lcd_.read(offset, Width::Word); }
  void w(uint32_t offset, uint32_t value) { lcd_.write(offset, value, Width::Word); }
  void set_up(uint32_t buffer) {
    for (const RegisterWrite& s : firmware_set_up(buffer)) w(s.reg, s.value);
    w(L::kLcdcon1, r(L::kLcdcon1) | 1);  // lcd_on
  }
  uint8_t* at(uint32_t address) { return &ram_[address - kSdram]; }
  LcdFrame frame() const { return lcd_.frame(kWidth, kHeight); }
  // Fills `bytes` bytes at `address` with a pattern that differs in every nibble nearby.
  void fill(uint32_t address, uint32_t bytes, uint32_t seed = 1) {
    for (uint32_t i = 0; i < bytes; ++i) at(address)[i] = static_cast<uint8_t>((i * 37 + seed * 101) ^ (i >> 8));
  }

  sim::Machine machine_;
  std::vector<uint8_t> ram_ = std::vector<uint8_t>(kSdramSize);
  std::vector<uint8_t> dirty_ = std::vector<uint8_t>(kSdramSize / kPage);
  LcdController lcd_{machine_};
};

TEST_F(LcdTest, RegistersResetToTheManualsValuesAndKeepTheirBits) {
  struct Case {
    uint32_t offset;
    const char* name;
    uint32_t reset, bits;
  } const cases[] = {
      {L::kLcdcon1, "LCDCON1", 0, 0x003ffffe},  // ENVID left off: LINECNT stays 0
      {L::kLcdcon2, "LCDCON2", 0, 0xffffffff},
      {L::kLcdsaddr1, "LCDSADDR1", 0, 0x1fffffff},
      {L::kLcdsaddr2, "LCDSADDR2", 0, 0x3fffffff},
      {L::kLcdsaddr3, "LCDSADDR3", 0, 0x000fffff},
      {L::kRedlut, "REDLUT", 0, 0xffffffff},
      {L::kGreenlut, "GREENLUT", 0, 0xffffffff},
      {L::kBluelut, "BLUELUT", 0, 0x0000ffff},
      {L::kDp1_2, "DP1_2", 0xa5a5, 0x0000ffff},
      {L::kDp4_7, "DP4_7", 0xba5da65, 0x0fffffff},
      {L::kDp3_5, "DP3_5", 0xa5a5f, 0x000fffff},
      {L::kDp2_3, "DP2_3", 0xd6b, 0x00000fff},
      {L::kDp5_7, "DP5_7", 0xeb7b5ed, 0x0fffffff},
      {L::kDp3_4, "DP3_4", 0x7dbe, 0x0000ffff},
      {L::kDp4_5, "DP4_5", 0x7ebdf, 0x000fffff},
      {L::kDp6_7, "DP6_7", 0x7fdfbfe, 0x0fffffff},
      {L::kLcdcon3, "LCDCON3", 0, 0x00000001},
      {L::kDithmode, "DITHMODE", 0, 0x0007ffff},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(lcd_.register_name(c.offset), c.name);
    EXPECT_EQ(r(c.offset), c.reset) << c.name;
    w(c.offset, c.offset == L::kLcdcon1 ? 0xfffffffe : 0xffffffff);
    EXPECT_EQ(r(c.offset), c.bits) << c.name;
  }
  lcd_.reset();
  for (const Case& c : cases) EXPECT_EQ(r(c.offset), c.reset) << c.name << " after reset";
  EXPECT_EQ(lcd_.register_name(0x48), nullptr);
  EXPECT_EQ(r(0x48), 0u);

  // Bytes and halfwords reach their lanes.
  lcd_.write(L::kLcdcon2 + 1, 0x3c, Width::Byte);
  lcd_.write(L::kLcdcon2 + 2, 0x0001, Width::Half);
  EXPECT_EQ(r(L::kLcdcon2), 0x13c00u);
  EXPECT_EQ(lcd_.read(L::kDp4_7 + 2, Width::Half), 0xba5u);
  EXPECT_EQ(lcd_.read(L::kDp4_7 + 1, Width::Byte), 0xdau);
}

TEST_F(LcdTest, TheFirmwaresSetUpShowsEachByteHighNibbleFirstInAddressOrder) {
  const uint32_t buffer = 0x0c200000;
  fill(buffer, kBufferBytes);
  at(buffer)[0] = 0xfa;  // lcd_putpixel(0, 0, BLACK) then (1, 0, DARKGRAY)
  set_up(buffer);
  const LcdFrame f = frame();
  ASSERT_TRUE(f.video_on);
  ASSERT_EQ(f.width, kWidth);
  ASSERT_EQ(f.height, kHeight);
  EXPECT_EQ(f.at(0, 0), 0xf);
  EXPECT_EQ(f.at(1, 0), 0xa);
  int wrong = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const uint8_t byte = at(buffer)[160 * y + x / 2];
      const uint8_t expected = x % 2 == 0 ? byte >> 4 : byte & 0xf;
      if (f.at(x, y) != expected && wrong++ < 5)
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << int(f.at(x, y)) << ", byte 0x"
                      << std::hex << int(byte);
    }
  EXPECT_EQ(wrong, 0);
  // The last pixel is the low nibble of byte 38399.
  at(buffer)[kBufferBytes - 1] = 0x3c;
  EXPECT_EQ(frame().at(319, 239), 0xc);
}

TEST_F(LcdTest, WithoutTheByteSwapEachWordShowsFromItsTopByte) {
  const uint32_t buffer = 0x0c200000;
  const uint8_t word[4] = {0x01, 0x23, 0x45, 0x67};
  std::memcpy(at(buffer), word, 4);
  set_up(buffer);
  w(L::kLcdsaddr2, r(L::kLcdsaddr2) & ~(1u << 29));
  const uint8_t expected[8] = {6, 7, 4, 5, 2, 3, 0, 1};
  const LcdFrame f = frame();
  for (int x = 0; x < 8; ++x) EXPECT_EQ(f.at(x, 0), expected[x]) << "pixel " << x;
}

TEST_F(LcdTest, VideoOffShowsABlankPanelWhateverTheMemoryHolds) {
  const uint32_t buffer = 0x0c200000;
  std::memset(at(buffer), 0xff, kBufferBytes);
  set_up(buffer);
  EXPECT_EQ(frame().at(100, 100), 0xf);
  w(L::kLcdcon1, r(L::kLcdcon1) & ~1u);  // lcd_off
  const LcdFrame f = frame();
  EXPECT_FALSE(f.video_on);
  ASSERT_EQ(f.levels.size(), size_t{kWidth} * kHeight);
  EXPECT_EQ(f.levels, std::vector<uint8_t>(f.levels.size(), 0));
  // Before any set-up the panel is blank too.
  lcd_.reset();
  EXPECT_FALSE(frame().video_on);
  EXPECT_EQ(frame().at(0, 0), 0);
}

TEST_F(LcdTest, BankAndBaseAddressesPlaceTheFrameAndTheAddressWrapsWithinTheBank) {
  struct Case {
    uint32_t buffer;
    const char* what;
  } const cases[] = {
      {0x0c000000, "the first bank's start"},
      {0x0c123456, "a halfword-aligned base"},
      {0x0c400000, "the second bank (LCDBANK 0x31)"},
      {0x0c7f0000, "near the end of the second bank"},
  };
  for (const Case& c : cases) {
    std::fill(ram_.begin(), ram_.end(), 0);
    fill(c.buffer, std::min<uint32_t>(kBufferBytes, kSdram + kSdramSize - c.buffer), c.buffer);
    set_up(c.buffer);
    const LcdFrame f = frame();
    for (int y : {0, 1, 100, 239})
      for (int x : {0, 1, 2, 3, 318, 319}) {
        // The address counter has 22 bits: past the bank's end it comes back to its start.
        const uint32_t offset = 160 * y + x / 2;
        const uint32_t bank = c.buffer & ~0x3fffffu;
        const uint32_t address = bank | ((c.buffer + offset) & 0x3fffff);
        const uint8_t byte = at(address)[0];
        ASSERT_EQ(f.at(x, y), x % 2 == 0 ? byte >> 4 : byte & 0xf) << c.what << " (" << x << ", " << y << ")";
      }
  }
  // A frame that runs past the bank's end continues at the bank's start, not in the next bank.
  const uint32_t buffer = 0x0c3fff60;  // 160 bytes before the end of the first bank
  std::fill(ram_.begin(), ram_.end(), 0);
  at(0x0c000000)[0] = 0x90;
  at(0x0c400000)[0] = 0x50;
  set_up(buffer);
  EXPECT_EQ(frame().at(0, 1), 9);
}

TEST_F(LcdTest, PageWidthAndOffsetShowAWindowOfAWiderVirtualScreen) {
  // A 640-pixel virtual screen: 320 bytes a line; the panel shows 160 bytes of each, skipping
  // OFFSIZE = 80 halfwords, from a start 40 bytes (80 pixels) into the first line.
  const uint32_t screen = 0x0c200000;
  fill(screen, 320 * 241);
  set_up(screen + 40);
  w(L::kLcdsaddr3, (80u << 9) | 80);
  const LcdFrame f = frame();
  for (int y : {0, 7, 239})
    for (int x : {0, 1, 159, 160, 319}) {
      const uint8_t byte = at(screen)[320 * y + 40 + x / 2];
      EXPECT_EQ(f.at(x, y), x % 2 == 0 ? byte >> 4 : byte & 0xf) << x << ", " << y;
    }
  // A page narrower than the panel's line: the panel takes the stream as it comes, so line 1
  // starts in memory line 2 (40 halfwords = 160 pixels a memory line).
  w(L::kLcdsaddr3, (40u << 9) | 40);
  const LcdFrame sheared = frame();
  const uint8_t byte = at(screen)[2 * 160 + 40];
  EXPECT_EQ(sheared.at(0, 1), byte >> 4);
  // PAGEWIDTH 0 fetches nothing.
  w(L::kLcdsaddr3, 0);
  EXPECT_EQ(frame().levels, std::vector<uint8_t>(size_t{kWidth} * kHeight, 0));
}

TEST_F(LcdTest, OtherModesAndTheDataInversion) {
  const uint32_t buffer = 0x0c200000;
  at(buffer)[0] = 0xb1;  // 1011 0001
  set_up(buffer);
  auto first_pixels = [&](int n) {
    const LcdFrame f = frame();
    return std::vector<uint8_t>(f.levels.begin(), f.levels.begin() + n);
  };
  const uint32_t saddr1 = r(L::kLcdsaddr1) & ~(3u << 27);
  // Monochrome: one bit a pixel, 1 dark.
  w(L::kLcdsaddr1, saddr1);
  EXPECT_EQ(first_pixels(8), (std::vector<uint8_t>{15, 0, 15, 15, 0, 0, 0, 15}));
  // Four greys: two bits a pixel through BLUELUT.
  w(L::kLcdsaddr1, saddr1 | 1u << 27);
  w(L::kBluelut, 0xf940);
  EXPECT_EQ(first_pixels(4), (std::vector<uint8_t>{9, 15, 0, 4}));
  // 256 colours on a grey panel, or the reserved display mode: blank, though video is on.
  w(L::kLcdsaddr1, saddr1 | 3u << 27);
  EXPECT_TRUE(frame().video_on);
  EXPECT_EQ(first_pixels(2), (std::vector<uint8_t>{0, 0}));
  w(L::kLcdsaddr1, saddr1 | 2u << 27);
  const uint32_t lcdcon1 = r(L::kLcdcon1) & 0x3fffff;
  w(L::kLcdcon1, lcdcon1 | 3u << 5);
  EXPECT_EQ(first_pixels(2), (std::vector<uint8_t>{0, 0}));
  // INVVD inverts the data lines.
  w(L::kLcdcon1, lcdcon1 | 1u << 1);
  EXPECT_EQ(first_pixels(2), (std::vector<uint8_t>{4, 14}));
  // 8-bit single scan: HOZVAL 39 is 320 pixels.
  w(L::kLcdcon1, (lcdcon1 & ~(3u << 5)) | 2u << 5);
  w(L::kLcdcon2, (39u << 10) | 239);
  at(buffer)[160] = 0x70;
  EXPECT_EQ(frame().at(0, 1), 7);
}

TEST_F(LcdTest, DualScanTakesTheLowerHalfFromLcdbasel) {
  const uint32_t upper = 0x0c200000, lower = 0x0c300000;
  at(upper)[0] = 0x10;
  at(upper + 160 * 119)[0] = 0x20;
  at(lower)[0] = 0x30;
  at(lower + 160 * 119)[0] = 0x40;
  set_up(upper);
  w(L::kLcdcon1, (r(L::kLcdcon1) & 0x3fffff & ~(3u << 5)));  // DISMODE 00, 4-bit dual scan
  w(L::kLcdcon2, (79u << 10) | 119);                          // 120 lines a half
  w(L::kLcdsaddr2, (1u << 29) | ((lower >> 1) & 0x1fffff));
  const LcdFrame f = frame();
  EXPECT_EQ(f.at(0, 0), 1);
  EXPECT_EQ(f.at(0, 119), 2);
  EXPECT_EQ(f.at(0, 120), 3);
  EXPECT_EQ(f.at(0, 239), 4);
}

TEST_F(LcdTest, PanelPixelsOutsideTheProgrammedGeometryAreBlank) {
  const uint32_t buffer = 0x0c200000;
  std::memset(at(buffer), 0xff, kBufferBytes);
  set_up(buffer);
  w(L::kLcdcon2, (39u << 10) | 99);  // 160 x 100
  const LcdFrame f = frame();
  EXPECT_EQ(f.at(159, 99), 15);
  EXPECT_EQ(f.at(160, 0), 0);
  EXPECT_EQ(f.at(0, 100), 0);
  // A smaller panel sees the top left of a larger picture.
  w(L::kLcdcon2, 0x13cef);
  const LcdFrame small = lcd_.frame(16, 8);
  EXPECT_EQ(small.levels, std::vector<uint8_t>(16 * 8, 15));
}

// Every pixel of the frame against a plain model of the fetch stream (one pixel at a time from
// the address counter), for a table of configurations over memory filled with noise: every
// mode and data width, both byte orders, INVVD, dual scan, page widths narrower and wider than
// the panel's line with offsets, bases that are not word aligned, the wrap at the bank's end,
// an unmapped bank, and panels smaller and larger than the programmed geometry.
struct ScanCase {
  const char* what;
  uint32_t modesel, dismode;
  bool swap, invert;
  uint32_t hozval, lineval;
  uint32_t upper, lower;  // byte addresses (LCDBANK from `upper`)
  uint32_t pagewidth, offsize;
  int width, height;  // the panel
};

class LcdScanTest : public LcdTest {
 protected:
  LcdScanTest() {
    uint32_t x = 0x2545f491;  // xorshift32: no pattern lines up with any line or page width
    for (uint8_t& byte : ram_) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      byte = static_cast<uint8_t>(x);
    }
  }
  void program(const ScanCase& c) {
    w(L::kLcdcon1, 0x1c000 | c.dismode << 5 | (c.invert ? 2u : 0u) | 1u);
    w(L::kLcdcon2, c.hozval << 10 | c.lineval);
    w(L::kLcdsaddr1, c.modesel << 27 | ((c.upper >> 22) & 0x3f) << 21 | ((c.upper >> 1) & 0x1fffff));
    w(L::kLcdsaddr2, (c.swap ? 1u << 29 : 0u) | ((c.lower >> 1) & 0x1fffff));
    w(L::kLcdsaddr3, c.offsize << 9 | c.pagewidth);
    w(L::kBluelut, 0x9c52);
  }
  // What the panel shows at (x, y), one pixel at a time.
  uint8_t expected(const ScanCase& c, int x, int y) {
    const int bpp = 1 << c.modesel;
    const int line_pixels = static_cast<int>(c.hozval + 1) * (c.dismode == 2 ? 8 : 4);
    const int half_lines = static_cast<int>(c.lineval + 1);
    const bool dual = c.dismode == 0;
    if (x >= line_pixels || y >= half_lines * (dual ? 2 : 1)) return 0;
    const bool lower = dual && y >= half_lines;
    const uint64_t n = uint64_t(lower ? y - half_lines : y) * line_pixels + x;
    const uint64_t per_line = c.pagewidth * 16 / bpp;
    const uint64_t bit = n % per_line * bpp;
    const uint32_t start = ((lower ? c.lower : c.upper) & 0x3ffffe);
    const uint32_t in_bank = static_cast<uint32_t>(start + n / per_line * (c.pagewidth + c.offsize) * 2 + bit / 8) & 0x3fffff;
    uint32_t byte = 0;
    machine_.bus().peek((c.upper & ~0x3fffffu) | (in_bank ^ (c.swap ? 0 : 3)), Width::Byte, byte);
    const uint32_t value = (byte >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
    const uint8_t grey = bpp == 1 ? (value ? 15 : 0) : bpp == 2 ? (0x9c52 >> (4 * value)) & 0xf : value;
    return c.invert ? 15 - grey : grey;
  }
};

TEST_F(LcdScanTest, EveryPixelFollowsTheFetchStream) {
  constexpr uint32_t B = 0x0c200000;  // a buffer in the first bank
  const ScanCase cases[] = {
      {"the firmware's mode", 2, 1, true, false, 79, 239, B, 0, 80, 0, 320, 240},
      {"16 grey, BSWP 0, INVVD", 2, 1, false, true, 79, 239, B + 2, 0, 80, 0, 320, 240},
      {"4 grey", 1, 1, true, false, 79, 239, B + 6, 0, 40, 0, 320, 240},
      {"4 grey, BSWP 0, INVVD", 1, 1, false, true, 79, 239, B, 0, 40, 3, 320, 240},
      {"monochrome", 0, 1, true, false, 79, 239, B, 0, 20, 0, 320, 240},
      {"monochrome, BSWP 0, INVVD", 0, 1, false, true, 79, 239, B + 2, 0, 20, 7, 320, 240},
      {"8-bit single scan, 4 grey", 1, 2, false, false, 39, 239, B, 0, 40, 0, 320, 240},
      {"8-bit single scan, monochrome", 0, 2, true, true, 39, 239, B + 10, 0, 20, 1, 320, 240},
      {"dual scan", 2, 0, true, false, 79, 119, B, 0x0c312346, 80, 0, 320, 240},
      {"dual scan, BSWP 0, 4 grey", 1, 0, false, false, 79, 119, B + 2, 0x0c312346, 40, 5, 320, 240},
      {"dual scan, monochrome, wide page", 0, 0, true, false, 79, 119, B, 0x0c312340, 33, 2, 320, 240},
      {"a window of a wider screen", 2, 1, false, false, 79, 239, B + 40, 0, 80, 80, 320, 240},
      {"a page narrower than the line", 2, 1, true, false, 79, 239, B + 2, 0, 7, 3, 320, 240},
      {"a page of one halfword", 0, 1, false, false, 79, 239, B + 2, 0, 1, 1, 320, 240},
      {"a page wider than the line", 1, 1, false, false, 79, 239, B + 4, 0, 97, 0, 320, 240},
      {"the largest page and offset", 2, 1, false, false, 79, 239, B, 0, 511, 2047, 320, 240},
      {"the bank's end, BSWP 0", 2, 1, false, false, 79, 239, 0x0c3fff62, 0, 80, 0, 320, 240},
      {"the bank's end, monochrome", 0, 1, true, false, 79, 239, 0x0c3ffffe, 0, 13, 4, 320, 240},
      {"the second bank's end", 1, 1, false, true, 79, 239, 0x0c7fe002, 0, 40, 1, 320, 240},
      {"dual scan across the bank's end", 2, 0, false, false, 79, 119, 0x0c3fd002, 0x0c3fffa2, 80, 0, 320, 240},
      {"an unmapped bank", 2, 1, true, false, 79, 239, 0x0c800000, 0, 80, 0, 320, 240},
      {"a smaller geometry", 2, 1, false, false, 21, 37, B + 2, 0, 80, 0, 320, 240},
      {"a smaller panel", 1, 1, false, false, 79, 239, B + 2, 0, 40, 0, 37, 11},
      {"a larger panel", 0, 0, false, false, 79, 119, B, 0x0c301000, 20, 0, 331, 251},
      {"a line wider than the panel", 2, 2, true, false, 99, 299, B, 0, 500, 0, 320, 240},
  };
  for (const ScanCase& c : cases) {
    program(c);
    const LcdFrame f = lcd_.frame(c.width, c.height);
    ASSERT_EQ(f.levels.size(), size_t(c.width) * c.height) << c.what;
    int wrong = 0;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        if (f.at(x, y) != expected(c, x, y) && wrong++ < 3)
          ADD_FAILURE() << c.what << ": pixel (" << x << ", " << y << ") is " << int(f.at(x, y)) << ", not "
                        << int(expected(c, x, y));
    EXPECT_EQ(wrong, 0) << c.what;
  }
}

// At 64 MHz with the firmware's timing a line is 80 VCLKs of 56 MCLK cycles plus 8 cycles:
// 4488 cycles, 70.125 µs; a frame of 240 lines lasts 16.83 ms.
TEST_F(LcdTest, LinecntCountsDownFromLinevalLineByLine) {
  machine_.set_mclk_hz(64'000'000);
  const Time line = 70'125 * sim::kNanosecond;
  auto linecnt = [&] { return r(L::kLcdcon1) >> 22; };
  set_up(0x0c200000);
  EXPECT_EQ(r(L::kLcdcon1) & 0x3fffff, 0x1c021u);
  const Time start = machine_.now();
  EXPECT_EQ(linecnt(), 239u);
  machine_.run_until(start + line - kPicosecond * 16);
  EXPECT_EQ(linecnt(), 239u);
  machine_.run_until(start + line);
  EXPECT_EQ(linecnt(), 238u);
  machine_.run_until(start + 239 * line + line / 2);
  EXPECT_EQ(linecnt(), 0u);
  machine_.run_until(start + 240 * line);
  EXPECT_EQ(linecnt(), 239u) << "a new frame";
  machine_.run_until(start + 10 * 240 * line + 5 * line);
  EXPECT_EQ(linecnt(), 234u);

  // Half way through a line MCLK halves: the rest of the line takes twice as long.
  const Time t = machine_.now() + line / 2;
  machine_.run_until(t);
  EXPECT_EQ(linecnt(), 234u);
  machine_.set_mclk_hz(32'000'000);
  machine_.run_until(t + line - kMicrosecond);
  EXPECT_EQ(linecnt(), 234u);
  machine_.run_until(t + line + kMicrosecond);
  EXPECT_EQ(linecnt(), 233u);

  // A wider blank per line, and video off.
  w(L::kLcdcon1, r(L::kLcdcon1) & ~1u);
  EXPECT_EQ(linecnt(), 0u);
  machine_.set_mclk_hz(64'000'000);
  w(L::kLcdcon2, (10u << 21) | 0x13cef);  // 80 more MCLK cycles a line
  w(L::kLcdcon1, r(L::kLcdcon1) | 1);
  const Time restart = machine_.now();
  machine_.run_until(restart + 4567 * 15625 * kPicosecond);  // 4567 cycles: still line 0
  EXPECT_EQ(linecnt(), 239u);
  machine_.run_until(restart + 4568 * 15625 * kPicosecond);
  EXPECT_EQ(linecnt(), 238u);
}

TEST_F(LcdTest, TheChangeCounterMovesForWritesThatCanChangeTheImage) {
  const uint32_t buffer = 0x0c200000;
  set_up(buffer);
  uint64_t seen = lcd_.changes();
  auto changed = [&] {
    const uint64_t now = lcd_.changes();
    const bool moved = now != seen;
    seen = now;
    return moved;
  };
  EXPECT_FALSE(changed()) << "nothing written";
  sim::SystemBus& bus = machine_.bus();
  bus.write(buffer + 100, Width::Byte, 0xf0, false);
  EXPECT_TRUE(changed()) << "a store through the bus";
  EXPECT_FALSE(changed());
  const uint8_t bytes[2] = {1, 2};
  bus.poke_memory(buffer + kBufferBytes - 2, bytes, 2);
  EXPECT_TRUE(changed()) << "a poke at the buffer's end";
  bus.write(buffer + 0x10000, Width::Word, 1, false);
  bus.write(buffer - 0x1000, Width::Word, 1, false);
  EXPECT_FALSE(changed()) << "pages the scan does not read";
  w(L::kLcdsaddr3, 0x50);
  w(L::kDp1_2, 0x1234);
  EXPECT_FALSE(changed()) << "the same value again, and a dither pattern";
  w(L::kLcdsaddr2, r(L::kLcdsaddr2) ^ (1u << 29));
  EXPECT_TRUE(changed()) << "the byte swap";
  w(L::kLcdcon1, r(L::kLcdcon1) & ~1u);
  EXPECT_TRUE(changed()) << "video off";
  bus.write(buffer, Width::Byte, 0x11, false);
  EXPECT_FALSE(changed()) << "drawing while video is off shows nothing";
  w(L::kLcdcon1, r(L::kLcdcon1) | 1u);
  EXPECT_TRUE(changed()) << "video on";

  // The core's own direct stores: str r1, [r0]; b .
  const uint32_t code[] = {0xe5801000, 0xeafffffe};
  bus.poke_memory(0x0c100000, code, sizeof code);
  machine_.set_idle(false);
  cpu::Arm7tdmi& core = machine_.cpu();
  core.reset();
  core.set_reg(0, buffer + 0x2000);
  core.set_reg(1, 0xffffffff);
  core.set_reg(15, 0x0c100000);
  changed();
  machine_.run_until(machine_.now() + kMillisecond);
  EXPECT_EQ(at(buffer + 0x2000)[0], 0xff);
  EXPECT_TRUE(changed()) << "a store on the core's direct path";
  EXPECT_FALSE(changed());
}

}  // namespace
}  // namespace ev40::soc
