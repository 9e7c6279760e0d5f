// The LCD panel as PNG files: a known pattern on the board, against the golden frame
// tests/soc/golden/lcd_pattern.png; `ev40 run --screenshot` on a small ARM program that draws
// the same pattern; the --segments map and the halt line it shapes; bad options exiting 2.
//
// Re-blessing the golden frame after a deliberate change of the scan or of the PNG writer:
//   EV40_REBLESS=1 ./ev40_host_tests --gtest_filter='LcdGolden.*'
// writes the frame the board shows now over tests/soc/golden/lcd_pattern.png (review the
// picture, then commit it).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board/s3cev40.h"
#include "host/display/screenshot.h"
#include "host/display/segment_map.h"
#include "program_runner.h"

namespace ev40::host {
namespace {

namespace fs = std::filesystem;

// Draws one fixed 320 x 240 picture by two routes and expects the same PNG from both: in process,
// by writing the board's registers and memory, and through the ev40 command running an ARM
// program. pattern() supplies the levels for the first route and, through pattern_image(), the
// greys expected of it; the golden file ties the second route to the first. So a change to
// pattern() has to be matched in the ARM program and in the golden file. The remaining tests check
// options by exit code and standard error text, and the segment map by direct calls.
const std::string kPattern = std::string(HOST_PROGRAMS) + "/lcd_pattern.elf";
const std::string kGolden = std::string(LCD_GOLDEN_DIR) + "/lcd_pattern.png";
constexpr int kWidth = 320, kHeight = 240;

// The test pattern, as tests/host/programs/lcd_pattern.cpp draws it.
uint8_t pattern(int x, int y) {
  // The order of these tests matters, since the areas overlap and the first match wins: the border
  // cuts through everything, and the diagonal through the bands and checks.
  if (x == 0 || y == 0 || x == kWidth - 1 || y == kHeight - 1) return 15;
  if (x == y + 40) return 10;
  // Sixteen bands of 20 pixels, so that every 4-bit level appears: x = 0 to 19 gives 0, x = 300 to
  // 319 gives 15.
  if (y < 120) return static_cast<uint8_t>(x / 20);
  // A checkerboard of single pixels, where a swap of the two pixels in a byte would show; the
  // 8-pixel squares below would mostly hide it.
  if (y >= 200 && x < 64) return (x + y) & 1 ? 15 : 0;
  return ((x / 8 + y / 8) & 1) ? 5 : 0;
}

// Where `image` differs from `expected` (at most a few pixels named), or "" when it does not.
std::string differences(const GreyImage& image, const GreyImage& expected) {
  std::ostringstream out;
  // Sizes are compared first because the loop indexes both pixel arrays with the width and height
  // of `image`.
  if (image.width != expected.width || image.height != expected.height) {
    out << "size " << image.width << " x " << image.height << ", expected " << expected.width
        << " x " << expected.height;
    return out.str();
  }
  int count = 0;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const size_t i = static_cast<size_t>(y) * image.width + x;
      // The count goes up only on a mismatch, and on every one, while only the first five are
      // named: with 7 wrong pixels the text lists 5 and ends "7 pixels differ".
      if (image.pixels[i] != expected.pixels[i] && count++ < 5)
        out << "(" << x << ", " << y << ") is " << int{image.pixels[i]} << ", expected "
            << int{expected.pixels[i]} << "; ";
    }
  if (count) out << count << " pixels differ";
  return out.str();
}

// The picture as a PNG reader should return it: panel_grey turns the 4-bit level of a pixel into
// the grey stored in the file.
GreyImage pattern_image() {
  GreyImage image{kWidth, kHeight, std::vector<uint8_t>(kWidth * kHeight)};
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) image.pixels[y * kWidth + x] = panel_grey(pattern(x, y));
  return image;
}

// A failed read is recorded as a test failure here and the caller goes on with a default image, so
// a later comparison may add a second message about the same cause.
GreyImage read_or_fail(const std::string& path) {
  std::string error;
  auto image = read_grey_png(path, error);
  if (!image) {
    ADD_FAILURE() << error;
    return {};
  }
  return *image;
}

using TempDir = testing::ProgramRunner;
using testing::Outcome;
using testing::quote;

// --- The golden frame -------------------------------------------------------------------------

using LcdGolden = TempDir;

// No program runs on this board: the test does the firmware's part itself, and lcd_frame() is then
// read from the registers and memory as they stand.
TEST_F(LcdGolden, TheBoardShowsThePatternAsTheGoldenFrame) {
  board::BoardOptions options;
  options.rtc_time = std::tm{};
  board::S3cev40 board(options);
  sim::SystemBus& bus = board.machine().bus();
  // The firmware's set-up through the board's address map, with the buffer at 0x0c200000.
  const uint32_t buffer = 0x0c200000, bytes = kWidth * kHeight / 2;
  // The writes are made in this order. 0x01f00000 comes twice, and its bit 0 is set only by the
  // last write, once the other registers hold their values. Buffer addresses go in halved: the
  // end, 0x0c200000 + 38400 = 0x0c209600, becomes 0x06104b00 and, cut to 21 bits, 0x104b00.
  const uint32_t set_up[][2] = {
      {0x01f00044, 0x12210},   {0x01f00020, 0xa5a5},     {0x01f00024, 0xba5da65},
      {0x01f00028, 0xa5a5f},   {0x01f0002c, 0xd6b},      {0x01f00030, 0xeb7b5ed},
      {0x01f00034, 0x7dbe},    {0x01f00038, 0x7ebdf},    {0x01f0003c, 0x7fdfbfe},
      {0x01f00014, 0},         {0x01f00018, 0},          {0x01f0001c, 0},
      {0x01f00000, 0x1c020},   {0x01f00004, 0x13cef},    {0x01f00040, 0},
      {0x01f00008, (2u << 27) | (buffer >> 1)},
      {0x01f0000c, (1u << 29) | (((buffer + bytes) >> 1) & 0x1fffff)},
      {0x01f00010, 0x50},      {0x01f00000, 0x1c021},
  };
  for (const auto& [address, value] : set_up) bus.write(address, cpu::Width::Word, value, false);
  std::vector<uint8_t> packed(bytes);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; x += 2)
      packed[y * 160 + x / 2] = static_cast<uint8_t>(pattern(x, y) << 4 | pattern(x + 1, y));
  ASSERT_TRUE(bus.poke_memory(buffer, packed.data(), packed.size()));

  const std::string shot = path("pattern.png");
  std::string error;
  ASSERT_TRUE(write_screenshot(shot, board.lcd_frame(), error)) << error;
  const GreyImage image = read_or_fail(shot);
  // Independently of the golden file: every pixel is the pattern's grey.
  EXPECT_EQ(differences(image, pattern_image()), "");

  const char* rebless = std::getenv("EV40_REBLESS");
  // Unset, empty and "0" all leave the golden file alone. The copy is made before the comparison
  // below, which in a re-blessing run therefore compares the shot with its own copy.
  if (rebless && *rebless && std::string(rebless) != "0") {
    fs::copy_file(shot, kGolden, fs::copy_options::overwrite_existing);
    std::printf("re-blessed %s\n", kGolden.c_str());
  }
  ASSERT_TRUE(fs::exists(kGolden)) << kGolden << " is missing (EV40_REBLESS=1 makes it)";
  EXPECT_EQ(differences(image, read_or_fail(kGolden)), "") << "against " << kGolden;
}

TEST(LcdScreenshot, ABlankPanelIsWhiteAndAnUnwritableFileIsAnError) {
  // The pixel data is all zero, yet the PNG must hold 255 throughout.
  soc::LcdFrame blank{4, 2, false, std::vector<uint8_t>(8, 0)};
  // The process id in the name keeps test processes running at the same time from sharing the
  // file.
  const std::string path = (fs::temp_directory_path() / ("ev40-lcd-blank-" + std::to_string(::getpid()) + ".png")).string();
  std::string error;
  ASSERT_TRUE(write_screenshot(path, blank, error)) << error;
  const GreyImage image = read_or_fail(path);
  fs::remove(path);
  EXPECT_EQ(image.width, 4);
  EXPECT_EQ(image.pixels, std::vector<uint8_t>(8, 255));
  EXPECT_FALSE(write_screenshot("/nonexistent-folder/x.png", blank, error));
  EXPECT_NE(error.find("/nonexistent-folder/x.png"), std::string::npos) << error;
}

// --- ev40 run --screenshot ---------------------------------------------------------------------

using LcdProgram = TempDir;

// The three times are given out of order on purpose of coverage: 0, 5 s, then 1 ms, so the shots
// cannot depend on the order of the options.
TEST_F(LcdProgram, ScreenshotsShowThePanelAtTheirTimes) {
  // At 0 video is off; the program draws, turns video on and halts long before 5 s, so the
  // shot at 5 s comes from the halted board; the one at 30 ms is taken while it still draws.
  const Outcome run = ev40("run " + quote(kPattern) + " --fast --serial stdio --until 20s" +
                           " --screenshot " + quote(path("off.png") + "@0") +
                           " --screenshot " + quote(path("late.png") + "@5s") +
                           " --screenshot " + quote(path("early.png") + "@1ms"));
  // Code 3 is the exit of a run whose program halted; a run that reaches its --until limit first
  // exits with 0, as in the next test.
  EXPECT_EQ(run.code, 3) << run.err;
  EXPECT_EQ(run.out, "lcd on\n");
  const GreyImage off = read_or_fail(path("off.png"));
  EXPECT_EQ(off.width, kWidth);
  EXPECT_EQ(off.pixels, std::vector<uint8_t>(kWidth * kHeight, 255));
  EXPECT_EQ(read_or_fail(path("early.png")).pixels, off.pixels) << "video is still off at 1 ms";
  // The same golden file as for the board set up by hand, so the ARM program's drawing and
  // pattern() have to agree.
  EXPECT_EQ(differences(read_or_fail(path("late.png")), read_or_fail(kGolden)), "");
}

// The run ends at 2 ms, well before the shot at 1 s. That is not an error: the exit code stays 0,
// and only a message naming the file tells of it.
TEST_F(LcdProgram, AScreenshotAfterTheRunsEndIsNotTakenAndSaysSo) {
  const Outcome run = ev40("run " + quote(kPattern) + " --fast --serial none --until 2ms" +
                           " --screenshot " + quote(path("never.png") + "@1s"));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_FALSE(fs::exists(path("never.png")));
  EXPECT_NE(run.err.find("never.png"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("not taken"), std::string::npos) << run.err;
}

// The program leaves 0x79, bits 0, 3, 4, 5 and 6, in all four cases; only the wiring changes. By
// default those bits are a, d, e, f and g, an E. With active=low the clear bits 1, 2 and 7 light
// instead, giving b, c and dp, a 1 with its point.
TEST_F(LcdProgram, TheHaltLineReadsTheSegmentDisplayThroughTheMap) {
  struct Case {
    std::string segments;  // "" for the default
    std::string says;
  } const cases[] = {
      {"", "segment display 0x79 ('E', lit a d e f g)"},
      {"a=7,b=6,c=5,d=4,e=3,f=2,g=1,dp=0", "segment display 0x79 ('J.', lit b c d e dp)"},
      {"a=0,b=1,c=2,d=3,e=4,f=5,g=6,dp=7,active=low", "segment display 0x79 ('1.', lit b c dp)"},
      {"g=0,f=1,e=2,d=3,c=4,b=5,a=6", "segment display 0x79 ('3', lit a b c d g)"},
  };
  for (const Case& c : cases) {
    // The default is tested by leaving the option out, because an empty --segments value is itself
    // refused, as the next test checks.
    const std::string option = c.segments.empty() ? "" : " --segments " + quote(c.segments);
    const Outcome run = ev40("run " + quote(kPattern) + " --fast --serial none --until 5s" + option);
    EXPECT_EQ(run.code, 3) << c.segments << "\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.segments << "\n" << run.err;
  }
}

TEST_F(LcdProgram, BadScreenshotAndSegmentOptionsExit2WithOneLine) {
  struct Case {
    std::string args;
    std::string says;
  } const cases[] = {
      {"--screenshot shot.png", "--screenshot"},
      {"--screenshot " + quote(path("a.png") + "@soon"), "soon"},
      {"--screenshot @1s", "--screenshot"},
      {"--screenshot " + quote(path("nowhere/a.png") + "@1s"), "nowhere"},
      {"--screenshot " + quote(path("a.png") + "@1s") + " --screenshot " + quote(path("a.png") + "@2s"), "twice"},
      {"--segments ''", "--segments"},
      {"--segments a=0,b=1", "segment c has no bit"},
      {"--segments a=0,b=1,c=2,d=3,e=4,f=5,g=6,dp=8", "dp=8"},
      {"--segments a=0,b=1,c=2,d=3,e=4,f=5,g=6,dp=x", "dp=x"},
      {"--segments a=0,b=0,c=2,d=3,e=4,f=5,g=6", "bit 0 given to both a and b"},
      {"--segments a=0,a=1,c=2,d=3,e=4,f=5,g=6", "a named twice"},
      {"--segments a=0,b=1,c=2,d=3,e=4,f=5,h=6", "unknown segment 'h'"},
      {"--segments a=0,b=1,c=2,d=3,e=4,f=5,g=6,active=maybe", "active=maybe"},
      {"--segments a0,b=1", "'a0'"},
  };
  for (const Case& c : cases) {
    const Outcome run = ev40("run " + quote(kPattern) + " --fast --serial none --until 10ms " + c.args);
    EXPECT_EQ(run.code, 2) << c.args << "\n" << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.args << "\n" << run.err;
    // rfind with position 0 can match only at the start, so this checks that the line begins with
    // the prefix.
    EXPECT_EQ(run.err.rfind("ev40: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.args << "\n" << run.err;
  }
  EXPECT_FALSE(fs::exists(path("a.png"))) << "nothing ran";
}

// --- The segment map itself --------------------------------------------------------------------

TEST(SegmentMap, DescribesWhatTheDisplayShows) {
  // The default wiring has a on bit 0 through g on bit 6 and dp on bit 7, active high. A pattern
  // that matches no known character, such as 0x75, is described by its lit segments alone.
  const SegmentMap standard;
  struct Case {
    uint8_t value;
    const char* shows;
  } const cases[] = {
      {0x00, "dark"},
      {0x3f, "'0', lit a b c d e f"},
      {0x06, "'1', lit b c"},
      {0xff, "'8.', lit a b c d e f g dp"},
      {0x80, "'.', lit dp"},
      {0x75, "lit a c e f g"},  // the firmware's fatal code, under the default wiring
      {0x40, "'-', lit g"},
  };
  // The value is cast to int so that a failure prints a number and not a character.
  for (const Case& c : cases) EXPECT_EQ(describe_segments(c.value, standard), c.shows) << int(c.value);

  std::string error;
  // dp may be left out, unlike a to g.
  const auto no_point = parse_segment_map("g=7,f=6,e=5,d=4,c=3,b=2,a=1", error);
  ASSERT_TRUE(no_point) << error;
  EXPECT_EQ(lit_segments(0x01, *no_point), 0) << "bit 0 is wired to nothing";
  // The result is in the standard order whatever the wiring: 0x82 has bits 7 and 1 set, wired here
  // to a and g, which come back as bits 0 and 6, 0x41.
  EXPECT_EQ(lit_segments(0x82, *no_point), 0x41) << "a and g";
  const auto low = parse_segment_map("active=low,a=0,b=1,c=2,d=3,e=4,f=5,g=6,dp=7", error);
  ASSERT_TRUE(low) << error;
  // Active low turns the sense round: all bits high is dark, and all bits low lights the eight
  // segments.
  EXPECT_EQ(describe_segments(0xff, *low), "dark");
  EXPECT_EQ(lit_segments(0x00, *low), 0xff);
}

}  // namespace
}  // namespace ev40::host
