// The catalogue and the price arithmetic of the application: the product table as it lies in
// memory, the price of a purchase, a running total that no real order wraps, and the amounts
// printed with two truncated decimals on UART0 and on the LCD.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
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

constexpr uint32_t kQm = 10;
constexpr uint8_t kBlack = 0xf, kLightGray = 5;

std::unique_ptr<Fixture> ready() {
  auto f = std::make_unique<Fixture>(EV40_FIRMWARE_ELF);
  EXPECT_TRUE(f->call("sys_init", {}, 100 * kMillisecond).returned);
  EXPECT_TRUE(f->call("lcd_init", {}, kMillisecond).returned);
  f->run_for(20 * kMillisecond);  // the banner leaves
  f->clear_uart0();
  return f;
}

std::string putfix(Fixture& f, uint32_t value) {
  f.clear_uart0();
  EXPECT_TRUE(f.call("uart0_putfix", {value, kQm}, 10 * kMillisecond).returned);
  f.run_for(5 * kMillisecond);
  return f.uart0_output();
}

struct Product {
  std::string name;
  uint16_t precio;
  std::string printed;
};
const std::vector<Product> kProducts = {
    {"FRESAS", 2160, "2.10"},    {"PLATANOS", 3276, "3.19"},  {"NARANJAS", 4249, "4.14"},
    {"PERAS", 5529, "5.39"},     {"GUISANTES", 2048, "2.00"}, {"PIMIENTOS", 3174, "3.09"},
    {"TOMATES", 4454, "4.34"},   {"BERENJENAS", 1177, "1.14"},
};

TEST(Productos, HoldsTheEightProductsAsRecordsOfNameAndQ10Price) {
  auto f = ready();
  const uint32_t table = f->symbol("productos");
  constexpr uint32_t kRecord = 22;  // char[20], then the ufix16
  for (size_t i = 0; i < kProducts.size(); ++i) {
    SCOPED_TRACE(kProducts[i].name);
    const uint32_t at = table + kRecord * static_cast<uint32_t>(i);
    const std::vector<uint8_t> name = f->read_bytes(at, 20);
    std::vector<uint8_t> expected(20, 0);  // NUL-padded
    std::copy(kProducts[i].name.begin(), kProducts[i].name.end(), expected.begin());
    EXPECT_EQ(name, expected);
    EXPECT_EQ(f->read16(at + 20), kProducts[i].precio);
    EXPECT_EQ(putfix(*f, kProducts[i].precio), kProducts[i].printed);
  }
}

TEST(Prices, ArePriceTimesWeightTruncatedToQ10) {
  struct Case {
    uint32_t precio, peso, coste;
  };
  auto f = ready();
  for (const Case c : {Case{2160, 1024, 2160}, Case{2160, 512, 1080}, Case{2160, 1, 2}, Case{5529, 4095, 22110},
                       Case{1177, 0, 0}, Case{2048, 3000, 6000}}) {
    EXPECT_EQ(f->call("calculoPrecio", {c.precio, c.peso}, kMillisecond).r0, c.coste)
        << c.precio << " x " << c.peso;
  }
}

// The running total is 32 bits: two or three of the dearest purchases (21.59 each) add up
// instead of wrapping at 64.00.
TEST(Totals, AddUpWithoutWrappingAndPrintAsTheyAre) {
  auto f = ready();
  EXPECT_EQ(f->call("calculoTotal", {2160, 1177}, kMillisecond).r0, 3337u);
  EXPECT_EQ(f->call("calculoTotal", {65000, 1000}, kMillisecond).r0, 66000u);
  uint32_t total = 0;
  const std::vector<std::string> printed = {"21.59", "43.18", "64.77", "86.36"};
  for (const std::string& text : printed) {
    total = f->call("calculoTotal", {total, 22110}, kMillisecond).r0;
    EXPECT_EQ(putfix(*f, total), text);
  }
  EXPECT_EQ(total, 4 * 22110u);
}

TEST(Amounts, PrintOnUart0WithTwoTruncatedDecimals) {
  struct Case {
    uint32_t value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "0.00"},         {1, "0.00"},           {1023, "0.99"},      {1024, "1.00"},
      {2160, "2.10"},      {3337, "3.25"},        {22110, "21.59"},    {32767, "31.99"},
      {32768, "32.00"},    {40000, "39.06"},      {65535, "63.99"},    {102912, "100.50"},
      {0xffffffff, "4194303.99"},
  };
  auto f = ready();
  for (const Case& c : cases) EXPECT_EQ(putfix(*f, c.value), c.text) << c.value;
}

// The decimals keep ten fraction bits, the QM of every amount, whatever qm is given: with
// qm = 8, 511 (1 and 255/256) prints its integer part 1, then (511 x 10) >> 8 = 19 and
// ((5110 & 0x3ff) x 10) >> 8 = 39.
TEST(Amounts, TakeTheirDecimalsFromTenFractionBitsWhateverQm) {
  auto f = ready();
  EXPECT_TRUE(f->call("uart0_putfix", {511, 8}, 10 * kMillisecond).returned);
  f->run_for(5 * kMillisecond);
  EXPECT_EQ(f->uart0_output(), "1.1939");
}

// The LCD's digits at x, x + 8 (the point), x + 15 and x + 25 for a one-digit integer part;
// each further digit moves the point and the decimals 9 pixels right.
TEST(Amounts, DrawOnTheLcdAtTheirPlaces) {
  struct Cell {
    int dx;
    char c;
  };
  struct Case {
    uint32_t value;
    std::vector<Cell> cells;
  };
  const std::vector<Case> cases = {
      {2160, {{0, '2'}, {8, '.'}, {15, '1'}, {25, '0'}}},
      {1023, {{0, '0'}, {8, '.'}, {15, '9'}, {25, '9'}}},
      {22110, {{0, '2'}, {9, '1'}, {17, '.'}, {24, '5'}, {34, '9'}}},
      {102912, {{0, '1'}, {9, '0'}, {18, '0'}, {26, '.'}, {33, '5'}, {43, '0'}}},
  };
  auto f = ready();
  const std::vector<uint8_t> font = font_of(*f);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "value " << c.value);
    Screen::fill(*f, kLightGray);
    const uint32_t x = 61, y = 150;
    ASSERT_TRUE(f->call("lcd_putfix", {c.value, kQm, x, y}, kSecond).returned);
    Screen expected = Screen::filled(kLightGray);
    for (const Cell& cell : c.cells) expected.glyph(font, x + cell.dx, y, kBlack, static_cast<uint8_t>(cell.c));
    EXPECT_EQ(Screen::read(*f).differences(expected), "");
  }
}

}  // namespace
}  // namespace ev40::host
