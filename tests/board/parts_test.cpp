// The board's human interface on the registers, as the firmware's drivers reach it, with no
// guest code: the touch panel through port E's drive and the ADC, the keypad's rows on bank 3
// and its key line, the push-buttons' edges into EXTINTPND, the LEDs following PDATB, and the
// machine's state.
#include <gtest/gtest.h>

#include <vector>

#include "board_test_util.h"
#include "chip_registers.h"
#include "soc/interrupt_sources.h"

namespace ev40::board {
namespace {

using cpu::Access;
using cpu::Width;
using sim::kMicrosecond;
using sim::kMillisecond;

namespace chip = chip_registers;
constexpr uint32_t PCONB = chip::kPconb, PDATB = chip::kPdatb;
constexpr uint32_t PCONE = chip::kPcone, PDATE = chip::kPdate;
constexpr uint32_t PCONG = chip::kPcong, PDATG = chip::kPdatg;
constexpr uint32_t EXTINT = chip::kExtint, EXTINTPND = chip::kExtintpnd;
constexpr uint32_t ADCCON = chip::kAdccon, ADCPSR = chip::kAdcpsr, ADCDAT = chip::kAdcdat;
constexpr uint32_t INTPND = chip::kIntpnd, I_ISPC = chip::kIIspc;
constexpr uint32_t kKeypad = 0x06000000;

// A board whose core sleeps (nothing wakes it: the interrupt lines are off after reset), so
// that time passes for the devices only; its registers are read and written on the bus.
class Board : public ::testing::Test {
 protected:
  Board() { board_.machine().set_idle(true); }
  uint32_t r(uint32_t address, Width width = Width::Word) {
    return board_.machine().bus().read(address, width, Access::Load, false).data;
  }
  void w(uint32_t address, uint32_t value) { board_.machine().bus().write(address, Width::Word, value, false); }
  void run_for(sim::Time t) { board_.machine().run_until(board_.machine().now() + t); }
  // The firmware's port_init for the pins of these parts.
  void ports_as_the_firmware_sets_them() {
    w(PDATB, 0xffffffff);
    w(PCONB, 0x14f);
    w(PDATE, 0xffffffff);
    w(PCONE, 0x255a9);
    w(PDATG, 0xffffffff);
    w(PCONG, 0xf5ff);
    w(EXTINT, 0x22000220);
    w(EXTINTPND, 0xf);
    w(I_ISPC, 0x03ffffff);
  }
  // adc_getSample: select, settle, five conversions, their mean.
  uint32_t sample(uint32_t channel) {
    w(ADCCON, channel << 2);
    run_for(10 * kMillisecond);
    uint32_t sum = 0;
    for (int i = 0; i < 5; ++i) {
      w(ADCCON, r(ADCCON) | 1);
      for (int n = 0; n < 100 && !(r(ADCCON) & (1u << 6)); ++n) run_for(kMicrosecond);
      EXPECT_TRUE(r(ADCCON) & (1u << 6)) << "conversion " << i << " of AIN" << channel << " never ended";
      sum += r(ADCDAT) & 0x3ff;
    }
    return sum / 5;
  }
  struct Reading {
    uint32_t x, y;
  };
  // ts_scan: X under 0x60 on AIN1, Y under 0x90 on AIN0, back to the idle 0xb0.
  Reading scan() {
    w(PDATE, 0x60);
    const uint32_t x = sample(1);
    w(PDATE, 0x90);
    const uint32_t y = sample(0);
    w(PDATE, 0xb0);
    return {x, y};
  }
  bool touch_line() { return r(PDATG) & (1u << 2); }
  bool pending(unsigned source) { return r(INTPND) & (1u << source); }

  S3cev40 board_{testing::options()};
};

class TouchPanelBoard : public Board {
 protected:
  TouchPanelBoard() {
    ports_as_the_firmware_sets_them();
    w(ADCPSR, 19);
    w(PDATE, 0xb0);
  }
};

struct TouchCase {
  int x, y;
  uint32_t vx, vy;
};
// X grows from left to right, Y from bottom to top; neither reaches 0 or 1023.
const TouchCase kTouchCases[] = {
    {0, 0, 81, 898},     // top left
    {319, 0, 939, 898},  // top right
    {0, 239, 81, 112},   // bottom left
    {319, 239, 939, 112},
    {160, 120, 511, 503},  // centre
};

class TouchReadings : public TouchPanelBoard, public ::testing::WithParamInterface<TouchCase> {};

TEST_P(TouchReadings, FollowThePixelTouched) {
  const TouchCase& c = GetParam();
  board_.touch_down(c.x, c.y);
  const Reading v = scan();
  EXPECT_EQ(v.x, c.vx);
  EXPECT_EQ(v.y, c.vy);
}

INSTANTIATE_TEST_SUITE_P(CornersAndCentre, TouchReadings, ::testing::ValuesIn(kTouchCases));

// The firmware's two-corner calibration with these readings maps every touch back to its
// pixel within one pixel, so its centre test (5 pixels) passes.
TEST_F(TouchPanelBoard, TheFirmwaresCalibrationMapsTouchesBackToTheirPixels) {
  auto read_at = [&](int x, int y) {
    board_.touch_down(x, y);
    const Reading v = scan();
    board_.touch_up();
    return v;
  };
  const Reading top_left = read_at(0, 0), bottom_right = read_at(319, 239);
  const int vxmin = top_left.x, vymax = top_left.y, vxmax = bottom_right.x, vymin = bottom_right.y;
  for (int x : {0, 1, 40, 159, 160, 161, 250, 318, 319}) {
    for (int y : {0, 1, 60, 119, 120, 121, 200, 238, 239}) {
      const Reading v = read_at(x, y);
      const int vx = v.x, vy = v.y;
      const int mx = vx < vxmin ? 0 : vx >= vxmax ? 319 : (vx - vxmin) * 320 / (vxmax - vxmin);
      const int my = vy <= vymin ? 239 : vy > vymax ? 0 : (vymax - vy) * 240 / (vymax - vymin);
      EXPECT_NEAR(mx, x, 1) << x << "," << y;
      EXPECT_NEAR(my, y, 1) << x << "," << y;
    }
  }
}

TEST_F(TouchPanelBoard, TheTouchLineFallsOnlyUnderTheIdleDriveAndItsEdgeReachesEint2) {
  EXPECT_TRUE(touch_line());
  board_.touch_down(100, 100);
  EXPECT_FALSE(touch_line());
  EXPECT_TRUE(pending(soc::irq::kEint2)) << "the falling edge of PG2";
  w(I_ISPC, 1u << soc::irq::kEint2);
  w(PDATE, 0x60);
  EXPECT_TRUE(touch_line()) << "measuring X";
  w(PDATE, 0x90);
  EXPECT_TRUE(touch_line()) << "measuring Y";
  w(PDATE, 0xb0);
  EXPECT_FALSE(touch_line());
  board_.touch_up();
  EXPECT_TRUE(touch_line());
  // Before the firmware sets port E up, the drive's pins are inputs: nothing pulls PG2 low.
  w(PCONE, 0);
  board_.touch_down(100, 100);
  EXPECT_TRUE(touch_line());
}

TEST_F(TouchPanelBoard, AMoveChangesTheReadingsAndALiftedPanelReadsNothing) {
  board_.touch_move(10, 10);
  EXPECT_TRUE(touch_line()) << "a move without a touch does nothing";
  board_.touch_down(0, 0);
  board_.touch_move(319, 239);
  Reading v = scan();
  EXPECT_EQ(v.x, 939u);
  EXPECT_EQ(v.y, 112u);
  board_.touch_move(-50, 1000);  // off the glass: held at its edge
  v = scan();
  EXPECT_EQ(v.x, 81u);
  EXPECT_EQ(v.y, 112u);
  board_.touch_up();
  v = scan();
  EXPECT_EQ(v.x, 0u);
  EXPECT_EQ(v.y, 0u);
}

TEST(TouchPanelNoise, StaysWithinItsAmplitudeAndRepeatsWithItsSeed) {
  auto readings = [](uint64_t seed) {
    BoardOptions o = testing::options();
    o.touch_noise = 3;
    o.touch_noise_seed = seed;
    S3cev40 board(o);
    board.ports().write(0x28, 0x255a9, Width::Word);  // PCONE: the drive's pins outputs
    board.ports().write(0x2c, 0x60, Width::Word);     // PDATE: measuring X
    board.touch_down(160, 120);
    std::vector<int> v;
    for (int i = 0; i < 200; ++i) v.push_back(board.touch_panel().sample(1));
    return v;
  };
  const std::vector<int> a = readings(7), b = readings(7), c = readings(8);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  int low = 1023, high = 0;
  for (int v : a) {
    low = std::min(low, v);
    high = std::max(high, v);
  }
  EXPECT_EQ(low, 511 - 3);
  EXPECT_EQ(high, 511 + 3);
}

// --- Keypad -----------------------------------------------------------------------------------

// The keys of each row by data bit 3, 2, 1, 0.
constexpr uint32_t kRowOffset[4] = {0x1c, 0x1a, 0x16, 0x0e};
constexpr uint8_t kRowKeys[4][4] = {{0x0, 0x1, 0x2, 0x3}, {0x4, 0x5, 0x6, 0x7}, {0x8, 0x9, 0xa, 0xb}, {0xc, 0xd, 0xe, 0xf}};

uint8_t expected_row(int row, std::initializer_list<uint8_t> held) {
  uint8_t value = 0xff;
  for (int bit = 0; bit < 4; ++bit)
    for (uint8_t k : held)
      if (kRowKeys[row][bit] == k) value &= static_cast<uint8_t>(~(8u >> bit));
  return value;
}

TEST_F(Board, EachKeyReadsLowInItsOwnRowAndColumnOnly) {
  for (uint8_t key = 0; key < 16; ++key) {
    board_.key_down(key);
    for (int row = 0; row < 4; ++row)
      EXPECT_EQ(r(kKeypad + kRowOffset[row], Width::Byte), expected_row(row, {key}))
          << "key " << int{key} << ", row at " << std::hex << kRowOffset[row];
    board_.key_up(key);
  }
  for (int row = 0; row < 4; ++row) EXPECT_EQ(r(kKeypad + kRowOffset[row], Width::Byte), 0xffu);
}

TEST_F(Board, TwoKeysHeldReadInTheirRows) {
  struct Case {
    uint8_t a, b;
  };
  for (const Case c : {Case{5, 2}, Case{7, 4}, Case{0, 0xf}, Case{0xa, 0xb}}) {
    board_.key_down(c.a);
    board_.key_down(c.b);
    for (int row = 0; row < 4; ++row)
      EXPECT_EQ(r(kKeypad + kRowOffset[row], Width::Byte), expected_row(row, {c.a, c.b}))
          << int{c.a} << "+" << int{c.b} << ", row " << row;
    board_.key_up(c.a);
    board_.key_up(c.b);
  }
  // Keys 5 and 2 in the firmware's table: row 0 reads 0xfd (bit 1), row 1 0xfb (bit 2).
  board_.key_down(5);
  board_.key_down(2);
  EXPECT_EQ(r(kKeypad + 0x1c, Width::Byte), 0xfdu);
  EXPECT_EQ(r(kKeypad + 0x1a, Width::Byte), 0xfbu);
  // An address with several row bits low selects those rows together; a halfword is two
  // byte reads with the same rows, a word four (A1 changes within it).
  EXPECT_EQ(r(kKeypad + 0x18, Width::Byte), 0xf9u);  // rows 0 and 1
  EXPECT_EQ(r(kKeypad + 0x1c, Width::Half), 0xfdfdu);
  EXPECT_EQ(r(kKeypad + 0x18, Width::Word), 0xfbfbf9f9u);
}

TEST_F(Board, TheKeyLineIsLowWhileAnyKeyIsHeldAndItsEdgeReachesEint1) {
  ports_as_the_firmware_sets_them();
  EXPECT_TRUE(r(PDATG) & (1u << 1));
  board_.key_down(3);
  EXPECT_FALSE(r(PDATG) & (1u << 1));
  EXPECT_TRUE(pending(soc::irq::kEint1));
  board_.key_down(9);
  board_.key_up(3);
  EXPECT_FALSE(r(PDATG) & (1u << 1)) << "key 9 still held";
  board_.key_up(9);
  EXPECT_TRUE(r(PDATG) & (1u << 1));
  board_.key_down(0x10);  // no such key
  EXPECT_TRUE(r(PDATG) & (1u << 1));
}

// --- Push-buttons and LEDs --------------------------------------------------------------------

TEST_F(Board, ButtonPressesAreFallingEdgesInExtintpnd) {
  board_.button_down(Button::Left);
  EXPECT_EQ(r(PDATG) & 0xc0, 0x80u) << "PG6 low while pressed";
  EXPECT_EQ(r(EXTINTPND), 0u) << "PG6 is not yet an EINT pin";
  board_.button_up(Button::Left);

  ports_as_the_firmware_sets_them();
  board_.button_down(Button::Left);
  EXPECT_EQ(r(EXTINTPND), 0x4u);
  EXPECT_TRUE(pending(soc::irq::kEint4567));
  w(EXTINTPND, 0xc);
  w(I_ISPC, 1u << soc::irq::kEint4567);
  board_.button_up(Button::Left);
  EXPECT_EQ(r(EXTINTPND), 0u) << "the release is a rising edge";
  EXPECT_FALSE(pending(soc::irq::kEint4567));
  board_.button_down(Button::Right);
  EXPECT_EQ(r(PDATG) & 0xc0, 0x40u);
  EXPECT_EQ(r(EXTINTPND), 0x8u);
  board_.button_down(Button::Left);
  EXPECT_EQ(r(EXTINTPND), 0xcu);
}

TEST_F(Board, LedsAreLitWhileTheirPinsDriveZero) {
  std::vector<LedState> seen;
  board_.set_leds_listener([&](LedState s) { seen.push_back(s); });
  w(PDATB, 0);
  EXPECT_EQ(board_.leds(), LedState{}) << "after reset PB9 and PB10 are chip selects";
  ports_as_the_firmware_sets_them();
  EXPECT_EQ(board_.leds(), LedState{}) << "outputs start high";
  w(PDATB, r(PDATB) & ~0x600u);
  EXPECT_EQ(board_.leds(), (LedState{true, true}));
  w(PDATB, r(PDATB) | 0x400u);
  EXPECT_EQ(board_.leds(), (LedState{true, false}));
  w(PDATB, r(PDATB) ^ 0x600u);
  EXPECT_EQ(board_.leds(), (LedState{false, true}));
  w(PDATB, r(PDATB) ^ 0x1ffu);  // other pins: no change
  w(PCONB, 0x7ff);              // both back to their chip selects
  EXPECT_EQ(board_.leds(), LedState{});
  EXPECT_EQ(seen, (std::vector<LedState>{{true, true}, {true, false}, {false, true}, {}}));
  EXPECT_EQ(board_.leds_changes(), 4u);
}

TEST_F(Board, ABoardResetKeepsWhatIsHeldAndDarkensTheLeds) {
  ports_as_the_firmware_sets_them();
  w(PDATB, 0);
  board_.key_down(1);
  board_.button_down(Button::Right);
  board_.reset();
  board_.machine().set_idle(true);
  EXPECT_EQ(board_.leds(), LedState{});
  EXPECT_EQ(r(PDATG) & 0xc2, 0x40u) << "key line and right button still low";
  EXPECT_EQ(r(kKeypad + 0x1c, Width::Byte), 0xfbu);
}

TEST_F(Board, MachineStateIsRunningStoppedOrHalted) {
  EXPECT_EQ(board_.state(), MachineState::Running);
  board_.stop();
  EXPECT_EQ(board_.state(), MachineState::Stopped);
  board_.resume();
  EXPECT_EQ(board_.state(), MachineState::Running);
  // "b ." with IRQ and FIQ off, as a fatal handler ends.
  testing::put_code(board_, testing::kImageBase, {0xe321f0d3 /* msr cpsr_c, #0xd3 */, testing::kBranchToSelf});
  board_.machine().set_idle(false);
  board_.machine().run_until(board_.machine().now() + 10 * kMillisecond);
  EXPECT_EQ(board_.state(), MachineState::Halted);
}

}  // namespace
}  // namespace ev40::board
