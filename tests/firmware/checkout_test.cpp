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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input_test_util.h"

namespace ev40::host {
namespace {

using namespace input_test;
using board::Button;

constexpr uint32_t kQm = 10;

// The emulator's generator: 32-bit shift register, feedback the inverse of bits 31, 21, 1, 0.
class Generator {
 public:
  explicit Generator(uint32_t seed) : num_(seed) { next(); }
  uint32_t next() {
    const uint32_t ones = (num_ >> 31 & 1) + (num_ >> 21 & 1) + (num_ >> 1 & 1) + (num_ & 1);
    num_ = num_ << 1 | (ones % 2 == 0 ? 1u : 0u);
    return num_;
  }
  // The weight a load settles at: RANDOM >> 4, kilos with 10 fractional bits.
  uint32_t next_load() { return (next() & 0xffff) >> 4; }

 private:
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
  void SetUp() override {
    board::BoardOptions options;
    std::tm power_on{};
    power_on.tm_year = 113;  // 2013-01-01 12:34:56
    power_on.tm_mon = 0;
    power_on.tm_mday = 1;
    power_on.tm_hour = 12;
    power_on.tm_min = 34;
    power_on.tm_sec = 56;
    options.rtc_time = power_on;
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
    // seconds from the power-on at 12:34:56.
    Time seeded = 0;
    for (const auto& w : f_->writes())
      if (w.name == "CLKCON" && w.time > kSecond) {
        seeded = w.time;
        break;
      }
    EXPECT_GT(seeded, 0u);
    const uint32_t second = 56 + static_cast<uint32_t>(seeded / kSecond);
    const uint32_t min = 34 + second / 60, sec = second % 60;
    EXPECT_GT(seeded % kSecond, 10 * kMillisecond) << "too close to a second's carry";
    EXPECT_LT(seeded % kSecond, 990 * kMillisecond) << "too close to a second's carry";
    return Generator(((min / 10 << 4 | min % 10) << 8) | (sec / 10 << 4 | sec % 10));
  }

  void tap(int x, int y) {
    f_->touch(x, y, f_->now() + 50 * kMillisecond, 100 * kMillisecond);
  }
  void press(Button b) { f_->button(b, f_->now() + 10 * kMillisecond, 100 * kMillisecond); }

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
    press(Button::Left);
    f_->run_for(1500 * kMillisecond);  // the ramp and the settling
    press(Button::Left);
    f_->run_for(1500 * kMillisecond);  // the unloading ramp
    for (uint8_t key : keys) {
      f_->key(key, f_->now() + 50 * kMillisecond, 100 * kMillisecond);
      f_->run_for(400 * kMillisecond);
    }
    return f_->uart0_output().substr(sent_before);
  }

  std::unique_ptr<Fixture> f_;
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

// The weighing records the load once its reading has settled, whenever the customer places it.
TEST_F(Checkout, WeighingRecordsTheSettledLoad) {
  struct Case {
    const char* what;
    std::vector<Time> presses;  // of the left button, from the touch on the product
    int recorded;               // which load of the generator is recorded: 1 the first
  };
  // The product's picture shows for 2 s, then the weighing screen. Each accepted press locks
  // the buttons out for a second; a load's ramp lasts a second, then 250 ms of settling.
  const std::vector<Case> cases = {
      {"placed on the weighing screen", {2500 * kMillisecond, 4000 * kMillisecond}, 1},
      // Taken off 50 ms after its ramp ended, before it settled: the next load counts.
      {"taken off before it settled",
       {2500 * kMillisecond, 3550 * kMillisecond, 4700 * kMillisecond, 6200 * kMillisecond}, 2},
      // Placed during the picture: settled by the time the weighing screen shows.
      {"already loaded", {500 * kMillisecond, 3000 * kMillisecond}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Generator loads = start_up();
    uint32_t weight = 0;
    for (int i = 0; i < c.recorded; ++i) weight = loads.next_load();
    const uint32_t coste = (catalogue_[3].precio * weight >> kQm) & 0xffff;

    f_->run_for(300 * kMillisecond);
    tap(160, 70);
    f_->run_for(2500 * kMillisecond);
    tap(kCellX[3], kCellY[3]);  // PERAS
    ASSERT_TRUE(f_->run_until_output("PERAS\t\t\t\t\t", kSecond));
    const Time touched = f_->now();
    for (Time t : c.presses) f_->button(Button::Left, touched + t, 100 * kMillisecond);
    if (c.presses.front() < 2 * kSecond) {
      // No further press: the settled load is taken as soon as the weighing screen shows (2 s
      // of picture), not after another 250 ms of readings.
      EXPECT_TRUE(f_->run_until_output(amount(weight) + "\t\t\t\t\t", 2150 * kMillisecond));
    }
    ASSERT_TRUE(f_->run_until_output(amount(coste) + "\n", 10 * kSecond));
    EXPECT_EQ(f_->uart0_output(), "1 PERAS\t\t\t\t\t" + amount(weight) + "\t\t\t\t\t" + amount(coste) + "\n");
  }
}

}  // namespace
}  // namespace ev40::host
