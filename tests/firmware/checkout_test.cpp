// The whole checkout flow of the image on the virtual board, as a customer and an operator use
// it: the calibration, the time typed on UART0, then orders of purchases with touches, the
// push-buttons and the keypad. The receipt is compared byte for byte with one computed here,
// from the catalogue as the image holds it and the weights the scale emulator produces: its
// generator is seeded from the RTC's minutes and seconds when the emulator starts, and the
// board's RTC starts at a power-on time of the test's choosing, so every load is known before
// the button is pressed.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/loader.h"
#include "board/touch_panel.h"
#include "chip_registers.h"
#include "input_test_util.h"

namespace ev40::host {
namespace {

using namespace input_test;
using board::Button;

constexpr uint32_t kQm = 10;

// The emulator's generator: 32-bit shift register, feedback the inverse of bits 31, 21, 1, 0.
class Generator {
 public:
  explicit Generator(uint32_t seed) : seed_(seed), num_(seed) { next(); }
  uint32_t seed() const { return seed_; }
  uint32_t next() {
    const uint32_t ones = (num_ >> 31 & 1) + (num_ >> 21 & 1) + (num_ >> 1 & 1) + (num_ & 1);
    num_ = num_ << 1 | (ones % 2 == 0 ? 1u : 0u);
    return num_;
  }
  // The weight a load settles at: RANDOM >> 4, kilos with 10 fractional bits.
  uint32_t next_load() { return (next() & 0xffff) >> 4; }

 private:
  uint32_t seed_;
  uint32_t num_;
};

// An amount with 10 fractional bits as the receipt prints it: integer part, two truncated decimals.
std::string amount(uint32_t v) {
  const uint32_t d1 = ((v & 0x3ff) * 10) >> kQm;
  const uint32_t d2 = ((((v & 0x3ff) * 10) & 0x3ff) * 10) >> kQm;
  return std::to_string(v >> kQm) + "." + std::to_string(d1) + std::to_string(d2);
}

std::string header() {
  return "\nBienvenido!\nSu pedido es el siguiente:\nProducto\t\t\t\t\tPeso\t\t\t\t\tPrecio\n";
}

std::string closing(uint32_t total) {
  const std::string stars(51, '*');
  return std::string(48, '-') + "\nTotal = " + amount(total) + "\n" + "\n\n\n" + stars + "\n" + stars + "\n\n";
}

struct Product {
  std::string name;
  uint32_t precio;
};

// Where a customer touches each product's cell, and each category.
constexpr int kCellX[4] = {90, 240, 90, 240};
constexpr int kCellY[4] = {70, 70, 180, 180};

class Checkout : public testing::Test {
 protected:
  void SetUp() override { power_on(12 * 3600 + 34 * 60 + 56); }

  // A new board whose RTC starts at 2013-01-01 and `second` seconds of the day.
  void power_on(int second) {
    board::BoardOptions options;
    std::tm power_on{};
    power_on.tm_year = 113;
    power_on.tm_mon = 0;
    power_on.tm_mday = 1;
    power_on.tm_hour = second / 3600;
    power_on.tm_min = second / 60 % 60;
    power_on.tm_sec = second % 60;
    options.rtc_time = power_on;
    power_on_ = second;
    catalogue_.clear();
    f_ = std::make_unique<Fixture>(EV40_FIRMWARE_ELF, options);
    const uint32_t table = f_->symbol("productos");
    for (uint32_t i = 0; i < 8; ++i)
      catalogue_.push_back({f_->read_string(table + 22 * i, 20), f_->read16(table + 22 * i + 20)});
  }

  // Runs until the calibration's target at (x, y) is shown, then touches it for 200 ms.
  void touch_target(int x, int y) {
    for (int i = 0; i < 100 && f_->board().lcd_frame().at(x, y) != 0xf; ++i) f_->run_for(50 * kMillisecond);
    ASSERT_EQ(f_->board().lcd_frame().at(x, y), 0xf) << "no target at " << x << ", " << y;
    f_->touch(x, y, f_->now() + 100 * kMillisecond, 200 * kMillisecond);
    f_->run_for(400 * kMillisecond);
  }

  // main from the start through the calibration (each target touched once it is shown) and the
  // time dialogue, up to the first order's header. Returns the generator seeded as the scale
  // emulator seeded its own.
  Generator start_up() {
    EXPECT_FALSE(f_->call("main", {}, kMillisecond).returned);
    touch_target(0, 0);
    touch_target(319, 239);
    touch_target(160, 120);
    EXPECT_TRUE(f_->run_until_output("\n\nIntroduzca nueva hora\n  - Hora: ", 5 * kSecond));
    f_->feed_uart0("9\n");
    EXPECT_TRUE(f_->run_until_output("  - Minuto: ", kSecond));
    f_->feed_uart0("15\n");
    EXPECT_TRUE(f_->run_until_output("  - Segundo: ", kSecond));
    f_->feed_uart0("30\n");
    EXPECT_TRUE(f_->run_until_output(header(), 5 * kSecond));
    f_->clear_uart0();

    // The emulator read the RTC just before its first store (CLKCON); the RTC counted whole
    // seconds from the power-on.
    Time seeded = 0;
    for (const auto& w : f_->writes())
      if (w.name == "CLKCON" && w.time > kSecond) {
        seeded = w.time;
        break;
      }
    EXPECT_GT(seeded, 0u);
    const uint32_t second = static_cast<uint32_t>(power_on_) + static_cast<uint32_t>(seeded / kSecond);
    const uint32_t min = second / 60 % 60, sec = second % 60;
    EXPECT_GT(seeded % kSecond, 10 * kMillisecond) << "too close to a second's carry";
    EXPECT_LT(seeded % kSecond, 990 * kMillisecond) << "too close to a second's carry";
    return Generator(((min / 10 << 4 | min % 10) << 8) | (sec / 10 << 4 | sec % 10));
  }

  void tap(int x, int y) {
    f_->touch(x, y, f_->now() + 50 * kMillisecond, 100 * kMillisecond);
  }
  void press(Button b) { f_->button(b, f_->now() + 10 * kMillisecond, 100 * kMillisecond); }
  // A load placed and taken off with the left button, `each` of virtual time after each press
  // (its ramp, and its settling after the first).
  void load_and_unload(Time each) {
    press(Button::Left);
    f_->run_for(each);
    press(Button::Left);
    f_->run_for(each);
  }
  void answer(uint8_t key) {
    f_->key(key, f_->now() + 50 * kMillisecond, 100 * kMillisecond);
    f_->run_for(400 * kMillisecond);
  }

  // One purchase from the category screen: the product `index` (0..7), loaded and unloaded with
  // the left button, the weighing line sent; then `keys` on the keypad, one after another.
  // Returns what UART0 sent meanwhile.
  std::string buy(int index, const std::vector<uint8_t>& keys) {
    const size_t sent_before = f_->uart0_output().size();
    f_->run_for(300 * kMillisecond);  // the category screen is drawn
    tap(160, index < 4 ? 70 : 180);
    f_->run_for(2500 * kMillisecond);  // the category's picture, then the product screen
    tap(kCellX[index % 4], kCellY[index % 4]);
    f_->run_for(2500 * kMillisecond);  // the product's picture, then the weighing screen
    load_and_unload(1500 * kMillisecond);
    for (uint8_t key : keys) answer(key);
    return f_->uart0_output().substr(sent_before);
  }

  void load_pictures() {
    std::vector<std::string> missing;
    board::load_pictures(f_->board(), FIRMWARE_PICTURES_DIR, missing);
    ASSERT_TRUE(missing.empty()) << missing.front();
  }

  // How many pixels of the screen differ from the picture `name` as lcd_putWallpaper shows it
  // (the rows stored bottom up, each byte complemented), the clock's strip aside.
  int shows(const std::string& name) {
    std::ifstream in(std::string(FIRMWARE_PICTURES_DIR) + "/" + name + ".bmp", std::ios::binary);
    const std::vector<uint8_t> bmp{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_GT(bmp.size(), 14u) << name;
    const uint32_t offset = bmp[10] | bmp[11] << 8 | bmp[12] << 16 | static_cast<uint32_t>(bmp[13]) << 24;
    const soc::LcdFrame frame = f_->board().lcd_frame();
    int differing = 0;
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x) {
        const size_t at = offset + 160 * (239 - y) + x / 2;
        const uint8_t byte = at < bmp.size() ? static_cast<uint8_t>(~bmp[at]) : 0;
        const uint8_t level = (x & 1) ? byte & 0xf : byte >> 4;
        if (!(x >= 220 && y < 16)) differing += frame.at(x, y) != level;
      }
    return differing;
  }

  // The screen pixel whose touch the firmware reads at h (v), with the calibration start_up
  // gives: the corners (0, 0) and (319, 239) exactly.
  static int pixel_read_at_h(int h) {
    const int vmin = board::TouchPanel::x_count(0), vmax = board::TouchPanel::x_count(319);
    for (int x = 0; x < 320; ++x)
      if ((board::TouchPanel::x_count(x) - vmin) * 320 / (vmax - vmin) == h) return x;
    return -1;
  }
  static int pixel_read_at_v(int v) {
    const int vmin = board::TouchPanel::y_count(239), vmax = board::TouchPanel::y_count(0);
    for (int y = 0; y < 240; ++y)
      if ((vmax - board::TouchPanel::y_count(y)) * 240 / (vmax - vmin) == v) return y;
    return -1;
  }

  std::unique_ptr<Fixture> f_;
  int power_on_ = 0;  // the RTC's power-on time, seconds of the day
  std::vector<Product> catalogue_;
};

TEST_F(Checkout, StartUpAsksTheTimeAndSetsTheClock) {
  start_up();
  // The start-up's order, by a store of each step: the touch screen's idle drive (ts_init), the
  // timers cleared again (pbs_init), the emulator's first store (scale_init) after the last
  // clearing, the RTC's alarm off (rtc_init), the typed hour (rtc_puttime), the tick (rtc_open).
  struct Mark {
    const char* name;
    std::optional<uint32_t> value;  // none: any store
  };
  const std::vector<Mark> marks = {{"PDATE", 0xb0},  {"TCFG0", 0},        {"CLKCON", std::nullopt},
                                   {"RTCALM", 0},    {"BCDHOUR", 0x09},   {"TICNT", 0xff}};
  std::vector<Time> last(marks.size(), 0);
  for (const auto& w : f_->writes())
    for (size_t i = 0; i < marks.size(); ++i)
      if (w.name == marks[i].name && (!marks[i].value || w.value == *marks[i].value)) last[i] = w.time;
  for (size_t i = 1; i < marks.size(); ++i) {
    SCOPED_TRACE(marks[i].name);
    EXPECT_GT(last[i], last[i - 1]);
  }

  // 9:15:30 typed, a few seconds of splash and header since.
  const auto& rtc = f_->board().rtc();
  EXPECT_EQ(rtc.peek(soc::Rtc::kBcdhour, sim::Width::Byte), 0x09u);
  EXPECT_EQ(rtc.peek(soc::Rtc::kBcdmin, sim::Width::Byte), 0x15u);
  EXPECT_EQ(catalogue_[0].name, "FRESAS");
  EXPECT_EQ(catalogue_[7].precio, 1177u);
}

TEST_F(Checkout, ReceiptOfTwoOrdersMatchesTheCatalogueAndTheLoads) {
  Generator loads = start_up();
  struct Purchase {
    int product;
    std::vector<uint8_t> keys;  // the last one answers: 1 or 0
  };
  // An order of three with key 1 (an ignored key before the first), finished with key 0; then
  // an order of one.
  const std::vector<Purchase> order = {{0, {0x5, 1}}, {7, {1}}, {5, {0xc, 0}}, {2, {0}}};
  std::string expected, sent;
  uint32_t total = 0, last_weight = 0, number = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const Purchase& p = order[i];
    SCOPED_TRACE("purchase " + std::to_string(i + 1));
    const uint32_t weight = loads.next_load();
    const uint32_t coste = (catalogue_[p.product].precio * weight >> kQm) & 0xffff;
    total += coste;
    expected += std::to_string(++number) + " " + catalogue_[p.product].name + (p.product == 7 ? "\t\t\t\t" : "\t\t\t\t\t");
    if (weight != last_weight) expected += amount(weight) + "\t\t\t\t\t";
    last_weight = weight;
    expected += amount(coste) + "\n";
    if (p.keys.back() == 0) {
      expected += closing(total) + header();
      total = 0;
      number = 0;
    }
    sent += buy(p.product, p.keys);
  }
  EXPECT_EQ(sent, expected);
}

// The weighing records each load at its final weight, the lightest included, whenever the
// customer places it; a load taken off before it settled records nothing.
TEST_F(Checkout, WeighingRecordsTheFinalWeightOfEveryLoad) {
  struct Case {
    const char* what;
    uint32_t seed;              // the RTC's minutes and seconds (BCD) when the emulator starts
    std::vector<Time> presses;  // of the left button, from the touch on the product
    int recorded;               // which load of the generator is recorded: 1 the first
  };
  // The product's picture shows for 2 s, then the weighing screen. Each accepted press locks
  // the buttons out for a second; a load's ramp lasts a second. A light load climbs in steps
  // longer than 250 ms: 31 (reported 1) shows 1 from 0.52 s on, 34 (reported 2) shows 1 from
  // 0.47 s and 2 from 0.94 s.
  const Time kOn = 2500 * kMillisecond, kOff = 5000 * kMillisecond;
  const std::vector<Case> cases = {
      {"a typical load", 0x3459, {kOn, kOff}, 1},
      {"reported 1 (raw 18)", 0x0004, {kOn, kOff}, 1},
      {"reported 1 (raw 31)", 0x0007, {kOn, kOff}, 1},
      {"reported 2 (raw 34)", 0x0008, {kOn, kOff}, 1},
      // The first load (raw 25) placed and taken off during the picture: its unloading ramp
      // still shows 1 when the weighing screen comes.
      {"reported 3 (raw 50)", 0x0006, {100 * kMillisecond, 1200 * kMillisecond, kOn, kOff}, 2},
      {"reported 4 (raw 66)", 0x0010, {kOn, kOff}, 1},
      {"reported 5 (raw 95)", 0x0017, {kOn, kOff}, 1},
      // Taken off 50 ms after its ramp ended: the next load counts.
      {"a typical load taken off before it settled", 0x3459,
       {kOn, 3550 * kMillisecond, 4700 * kMillisecond, 7000 * kMillisecond}, 2},
      // 34 taken off as its ramp ends: it falls back to 1 for half a second before 0.
      {"a light load taken off before it settled", 0x0008,
       {kOn, 3550 * kMillisecond, 4700 * kMillisecond, 7000 * kMillisecond}, 2},
      // Placed during the picture and settled by the time the weighing screen shows.
      {"already loaded", 0x3459, {500 * kMillisecond, kOff}, 1},
      // Placed during the picture, its ramp not over when the screen shows.
      {"still ramping when the screen shows", 0x3459, {1500 * kMillisecond, kOff}, 1},
      // 34 placed just before the screen shows: 1 from 2.17 s, 2 from 2.64 s.
      {"a light load placed as the screen shows", 0x0008, {1700 * kMillisecond, kOff}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The emulator starts three seconds after the power-on (calibration and dialogue).
    const int seed_second = 10 * (c.seed >> 12) * 60 + (c.seed >> 8 & 0xf) * 60 + 10 * (c.seed >> 4 & 0xf) + (c.seed & 0xf);
    power_on(12 * 3600 + seed_second - 3);
    Generator loads = start_up();
    ASSERT_EQ(loads.seed(), c.seed);
    uint32_t weight = 0;
    for (int i = 0; i < c.recorded; ++i) weight = loads.next_load();
    ASSERT_NE(weight, 0u);
    const uint32_t coste = (catalogue_[3].precio * weight >> kQm) & 0xffff;

    f_->run_for(300 * kMillisecond);
    tap(160, 70);
    f_->run_for(2500 * kMillisecond);
    tap(kCellX[3], kCellY[3]);  // PERAS
    ASSERT_TRUE(f_->run_until_output("PERAS\t\t\t\t\t", kSecond));
    const Time touched = f_->now();
    for (Time t : c.presses) f_->button(Button::Left, touched + t, 100 * kMillisecond);
    // The receipt prints two decimals; the weight handed to the printing is the whole figure.
    std::vector<uint32_t> printed;
    f_->on_instruction(f_->symbol("uart0_putfix"), [&] { printed.push_back(f_->machine().cpu().reg(0)); });
    ASSERT_TRUE(f_->run_until_output(amount(coste) + "\n", 10 * kSecond)) << f_->uart0_output();
    EXPECT_EQ(f_->uart0_output(), "1 PERAS\t\t\t\t\t" + amount(weight) + "\t\t\t\t\t" + amount(coste) + "\n");
    EXPECT_EQ(printed, (std::vector<uint32_t>{weight, coste}));
  }
}

// Two purchases with the same recorded weight: the second line has no weight column. The
// generator seeded 0x1555 gives 0x5554, 0xaaa9 and 0x5552: the first and the third both
// weigh 1365 (1.33 kilos). The second load is placed and taken off while the question shows.
TEST_F(Checkout, AWeightEqualToThePreviousOneIsLeftOutOfItsLine) {
  power_on(12 * 3600 + 15 * 60 + 55 - 3);
  Generator loads = start_up();
  ASSERT_EQ(loads.seed(), 0x1555u);
  const uint32_t first = loads.next_load(), second = loads.next_load(), third = loads.next_load();
  ASSERT_EQ(first, third);
  ASSERT_NE(first, second);
  const uint32_t coste1 = (catalogue_[0].precio * first >> kQm) & 0xffff;
  const uint32_t coste2 = (catalogue_[6].precio * third >> kQm) & 0xffff;

  std::string sent = buy(0, {});
  load_and_unload(1200 * kMillisecond);
  answer(1);
  sent += buy(6, {0});
  EXPECT_EQ(sent, "1 FRESAS\t\t\t\t\t" + amount(first) + "\t\t\t\t\t" + amount(coste1) + "\n" +
                  "2 TOMATES\t\t\t\t\t" + amount(coste2) + "\n" + closing(coste1 + coste2) + header());
}

// The picture each touch shows, while it shows: the category's after a category touch, the
// product's after a product touch (the clock's strip aside), for every product.
TEST_F(Checkout, EachTouchShowsItsPicture) {
  load_pictures();
  const char* const pictures[8] = {"fresas", "platanos", "naranjas", "peras",
                                   "guisantes", "pimientos", "tomates", "berenjenas"};
  start_up();
  for (int index = 0; index < 8; ++index) {
    SCOPED_TRACE(pictures[index]);
    f_->run_for(300 * kMillisecond);
    tap(160, index < 4 ? 70 : 180);
    f_->run_for(800 * kMillisecond);
    EXPECT_EQ(shows(index < 4 ? "frutas" : "verduras"), 0);
    f_->run_for(1700 * kMillisecond);
    tap(kCellX[index % 4], kCellY[index % 4]);
    f_->run_for(800 * kMillisecond);
    EXPECT_EQ(shows(pictures[index]), 0);
    f_->run_for(1700 * kMillisecond);
    load_and_unload(1500 * kMillisecond);
    answer(1);
  }
  EXPECT_NE(f_->uart0_output().find("8 BERENJENAS\t\t\t\t"), std::string::npos) << f_->uart0_output();
}

// A tap too short to be read (released before its scan ended), on a category: the next touch
// is read, and chooses its category.
TEST_F(Checkout, ATapTooShortToReadLeavesTheNextTouchToChoose) {
  for (Time tap : {10 * kMillisecond, 30 * kMillisecond, 50 * kMillisecond}) {
    SCOPED_TRACE("a tap of " + std::to_string(ms(tap)) + " ms on FRUTAS");
    SetUp();
    load_pictures();
    start_up();
    f_->run_for(300 * kMillisecond);
    f_->touch(160, 70, f_->now(), tap);
    f_->touch(160, 180, f_->now() + 300 * kMillisecond, 100 * kMillisecond);
    f_->run_for(1200 * kMillisecond);
    EXPECT_EQ(shows("verduras"), 0);
  }
}

// On the category screen a touch with h <= 20 or v <= 20 is ignored and the screen is not
// redrawn; one off the zones inside the border (v = 115, v >= 230, h >= 310) redraws it. (No
// touch on this panel reads v = 20 or v = 230.)
TEST_F(Checkout, ABorderTouchOnTheCategoryScreenIsIgnoredWithoutARedraw) {
  start_up();
  f_->run_for(300 * kMillisecond);
  int clears = 0;
  f_->on_instruction(f_->symbol("lcd_clear"), [&] { ++clears; });
  struct Case {
    int h, v;
    int redraws;
  };
  const std::vector<Case> cases = {{20, 60, 0}, {60, 19, 0}, {20, 19, 0}, {5, 200, 0},
                                   {160, 115, 1}, {310, 60, 1}, {160, 231, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("a touch read at (" + std::to_string(c.h) + ", " + std::to_string(c.v) + ")");
    const int x = pixel_read_at_h(c.h), y = pixel_read_at_v(c.v);
    ASSERT_GE(x, 0);
    ASSERT_GE(y, 0);
    clears = 0;
    f_->touch(x, y, f_->now() + 50 * kMillisecond, 100 * kMillisecond);
    f_->run_for(400 * kMillisecond);
    EXPECT_EQ(clears, c.redraws);
  }
  f_->on_instruction(f_->symbol("lcd_clear"), {});
}

// The clock's tick is taken at once whatever the flow draws: a tick that falls while a picture
// is drawn interrupts the drawing, and the ticks stay a second apart.
TEST_F(Checkout, TheTickDrawsTheClockInTheMiddleOfAPicture) {
  load_pictures();
  start_up();
  using chip_registers::kBitTick;
  auto ticks_acknowledged = [&] {
    size_t n = 0;
    for (const auto& w : f_->writes_to("I_ISPC")) n += w.value == kBitTick;
    return n;
  };
  const size_t before = ticks_acknowledged();
  while (ticks_acknowledged() == before) f_->run_for(kMillisecond);
  // The category touch let go 980 ms after this tick's end: the fruit picture (some 25 ms of
  // drawing) is drawn across the next tick.
  const uint32_t wallpaper = f_->symbol("lcd_putWallpaper");
  uint32_t wallpaper_end = ~0u;
  for (const auto& [name, address] : f_->image().symbols)
    if (address > wallpaper && address < wallpaper_end) wallpaper_end = address;
  std::vector<Time> entries;
  bool interrupted_the_picture = false;
  f_->on_instruction(f_->symbol("isr_tick"), [&] {
    entries.push_back(f_->now());
    const uint32_t interrupted = f_->machine().cpu().reg(14) - 4;
    interrupted_the_picture |= interrupted >= wallpaper && interrupted < wallpaper_end;
  });
  f_->touch(160, 70, f_->now() + 880 * kMillisecond, 100 * kMillisecond);
  f_->run_for(3 * kSecond);
  f_->on_instruction(f_->symbol("isr_tick"), {});
  EXPECT_TRUE(interrupted_the_picture);
  ASSERT_GE(entries.size(), 3u);
  for (size_t i = 1; i < entries.size(); ++i)
    EXPECT_NEAR(ms(entries[i] - entries[i - 1]), 1000, 1.0);
}

}  // namespace
}  // namespace ev40::host
