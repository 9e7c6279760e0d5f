// The golden frame of a product screen: the fruit screen as the checkout flow draws it (the
// grid of boxes, each product's name, price and "euros/kilo" from the catalogue) with the
// clock drawn by its first tick, on the panel of the virtual board, against
// tests/firmware/golden/product_screen.png.
//
// Re-blessing it after a deliberate change of the drawing or of the font:
//   EV40_REBLESS=1 build/tests/firmware/ev40_firmware_tests --gtest_filter='ProductScreenGolden.*'
// writes the frame shown now over the golden file (look at it, then commit it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "host/display/screenshot.h"
#include "host/fixture/fixture.h"
#include "screen.h"

namespace ev40::host {
namespace {

namespace fs = std::filesystem;
using sim::kMillisecond;
using sim::kSecond;
using testing_screen::Screen;

const std::string kGolden = std::string(FIRMWARE_GOLDEN_DIR) + "/product_screen.png";
constexpr uint32_t kBlack = 0xf, kQm = 10;

void call(Fixture& f, const std::string& function, std::initializer_list<uint32_t> args) {
  ASSERT_TRUE(f.call(function, args, 2 * kSecond).returned) << function;
}

TEST(ProductScreenGolden, TheFruitScreenWithTheClockIsTheGoldenFrame) {
  board::BoardOptions options;
  std::tm tm{};
  tm.tm_year = 124, tm.tm_mon = 4, tm.tm_mday = 17, tm.tm_hour = 9, tm.tm_min = 41, tm.tm_sec = 27;
  options.rtc_time = tm;
  Fixture f(EV40_FIRMWARE_ELF, options);
  call(f, "sys_init", {});
  call(f, "lcd_init", {});
  call(f, "lcd_clear", {});
  call(f, "lcd_on", {});
  call(f, "lcd_draw_box", {20, 20, 160, 120, kBlack, 2});
  call(f, "lcd_draw_box", {160, 20, 318, 120, kBlack, 2});
  call(f, "lcd_draw_box", {20, 120, 318, 238, kBlack, 2});
  call(f, "lcd_draw_box", {160, 120, 318, 238, kBlack, 2});
  const uint32_t productos = f.symbol("productos");
  const uint32_t euros_kilo = f.scratch_string("euros/kilo");
  struct Cell {
    uint32_t name_x, name_y, price_x, price_y, unit_x, unit_y;
  };
  const Cell cells[4] = {{50, 60, 25, 80, 60, 80}, {200, 60, 175, 80, 210, 80},
                         {50, 170, 25, 190, 60, 190}, {200, 170, 175, 190, 210, 190}};
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t product = productos + 22 * i;
    call(f, "lcd_puts", {cells[i].name_x, cells[i].name_y, kBlack, product});
    call(f, "lcd_putfix", {f.read16(product + 20), kQm, cells[i].price_x, cells[i].price_y});
    call(f, "lcd_puts", {cells[i].unit_x, cells[i].unit_y, kBlack, euros_kilo});
  }
  call(f, "rtc_open", {f.symbol("isr_tick"), 127});
  f.run_for(1100 * kMillisecond);

  const soc::LcdFrame frame = f.board().lcd_frame();
  ASSERT_TRUE(frame.video_on);
  // The panel shows the frame buffer as it is.
  const Screen buffer = Screen::read(f);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) ASSERT_EQ(frame.at(x, y), buffer.at(x, y)) << x << ", " << y;

  const std::string shot = (fs::temp_directory_path() / ("ev40-product-screen-" + std::to_string(::getpid()) + ".png")).string();
  std::string error;
  ASSERT_TRUE(write_screenshot(shot, frame, error)) << error;
  const char* rebless = std::getenv("EV40_REBLESS");
  if (rebless && *rebless && std::string(rebless) != "0") {
    fs::copy_file(shot, kGolden, fs::copy_options::overwrite_existing);
    std::printf("re-blessed %s\n", kGolden.c_str());
  }
  ASSERT_TRUE(fs::exists(kGolden)) << kGolden << " is missing (EV40_REBLESS=1 makes it)";
  auto image = read_grey_png(shot, error);
  ASSERT_TRUE(image) << error;
  auto golden = read_grey_png(kGolden, error);
  ASSERT_TRUE(golden) << error;
  fs::remove(shot);
  ASSERT_EQ(image->width, golden->width);
  ASSERT_EQ(image->height, golden->height);
  int differing = 0;
  for (size_t i = 0; i < image->pixels.size(); ++i) differing += image->pixels[i] != golden->pixels[i];
  EXPECT_EQ(differing, 0) << "pixels differ from " << kGolden;
}

}  // namespace
}  // namespace ev40::host
