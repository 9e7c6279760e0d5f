// The touch-screen driver on the virtual board: the calibration dialogue of ts_init (targets,
// the centre test that repeats every target when it fails), the conversion of readings into
// pixels with its clamping, the reads' timing and the time-limited read's expiry.
//
// Most tests choose the panel's readings themselves: the converter's AIN1 and AIN0 answer the
// counts a test sets (X and Y), while the board's touch panel still works the touch line. One
// test calibrates on the board's own panel and reads touches at pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chip_registers.h"
#include "input_test_util.h"

namespace ev40::host {
namespace {

using namespace input_test;

using chip_registers::kLcdcon1;
constexpr uint32_t kTsOk = 1, kTsTimeout = 0xfe, kTsOff = 1;

// The counts the converter reads while the panel is touched.
struct Readings {
  uint16_t x = 0, y = 0;
};

class TouchScreen : public testing::Test {
 protected:
  void SetUp() override {
    f_ = started();
    f_->board().adc().set_input_source([this](int channel) -> uint16_t {
      return channel == 1 ? readings_.x : channel == 0 ? readings_.y : 0;
    });
  }

  // A touch with these readings at `when`, held `length`.
  void touch(Time when, Readings r, Time length = 200 * kMillisecond) {
    f_->at(when, [this, r] {
      readings_ = r;
      f_->board().touch_down(160, 120);
    });
    f_->at(when + length, [this] { f_->board().touch_up(); });
  }

  // The three targets of one round, a second apart from `first`.
  void round(Time first, Readings centre) {
    touch(first, {100, 850});
    touch(first + kSecond, {900, 150});
    touch(first + 2 * kSecond, centre);
  }

  // ts_init through one round that passes: Vxmin 100, Vxmax 900, Vymin 150, Vymax 850.
  void calibrate() {
    round(f_->now() + kSecond, {500, 500});
    ASSERT_TRUE(f_->call("ts_init", {}, 5 * kSecond).returned);
  }

  // ts_getpos of a touch with these readings: the pixel.
  std::pair<uint32_t, uint32_t> position(Readings r) {
    const uint32_t xy = f_->scratch(4);
    touch(f_->now() + 10 * kMillisecond, r, 100 * kMillisecond);
    EXPECT_TRUE(f_->call("ts_getpos", {xy, xy + 2}, kSecond).returned);
    return {f_->read16(xy), f_->read16(xy + 2)};
  }

  // The driver's file-static calibration values, by their symbols (internal linkage: _ZL...).
  uint32_t calibration(const std::string& name) { return f_->symbol("_ZL5" + name); }

  uint8_t pixel(int x, int y) { return f_->board().lcd_frame().at(x, y); }

  std::unique_ptr<Fixture> f_;
  Readings readings_;
};

TEST_F(TouchScreen, InitCalibratesOnTheThreeTargetsAndLeavesTheDisplayOnTheConverterAsleep) {
  const Time start = f_->now();
  round(start + kSecond, {500, 500});
  // Each target is on the lit screen just before its touch; the prompt sits at (20, 16).
  struct Target {
    Time at;
    int x, y;
  };
  std::vector<std::string> seen;
  for (const Target& t : {Target{start + kSecond - kMillisecond, 1, 1},
                          Target{start + 2 * kSecond - kMillisecond, 318, 238},
                          Target{start + 3 * kSecond - kMillisecond, 160, 120}}) {
    f_->at(t.at, [this, t, &seen] {
      const soc::LcdFrame frame = f_->board().lcd_frame();
      int prompt = 0;
      for (int y = 16; y < 32; ++y)
        for (int x = 20; x < 300; ++x) prompt += frame.at(x, y) == 0xf;
      seen.push_back(std::to_string(frame.video_on) + " " + std::to_string(frame.at(t.x, t.y)) + " " +
                     std::to_string(prompt > 100));
    });
  }
  ASSERT_TRUE(f_->call("ts_init", {}, 5 * kSecond).returned);
  EXPECT_EQ(seen, (std::vector<std::string>{"1 15 1", "1 15 1", "1 15 1"}));

  EXPECT_EQ(f_->read16(calibration("Vxmin")), 100);
  EXPECT_EQ(f_->read16(calibration("Vxmax")), 900);
  EXPECT_EQ(f_->read16(calibration("Vymin")), 150);
  EXPECT_EQ(f_->read16(calibration("Vymax")), 850);
  EXPECT_EQ(f_->call("ts_status", {}, kMillisecond).r0, kTsOff);
  EXPECT_EQ(f_->read32(kAdccon) & (1u << 5), 1u << 5);
  EXPECT_EQ(f_->read32(kPdate) & 0xf0, 0xb0u);  // the idle drive on PE7..PE4
  EXPECT_EQ(f_->read32(kLcdcon1) & 1, 1u);
  const soc::LcdFrame frame = f_->board().lcd_frame();
  int dark = 0;
  for (uint8_t level : frame.levels) dark += level != 0;
  EXPECT_EQ(dark, 0) << "the screen is left cleared";
}

// Vxmin 100, Vxmax 900, Vymin 150, Vymax 850: x = (Vx - 100) * 320 / 800, y = (850 - Vy) * 240 / 700.
TEST_F(TouchScreen, ACentreOutsideFivePixelsRepeatsEveryTarget) {
  struct Case {
    Readings centre;
    const char* maps_to;
    bool passes;
  };
  const std::vector<Case> cases = {
      {{488, 485}, "(155, 125)", true},
      {{513, 514}, "(165, 115)", true},
      {{485, 500}, "(154, 120)", false},
      {{500, 482}, "(160, 126)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maps_to);
    SetUp();
    const Time start = f_->now();
    round(start + kSecond, c.centre);
    const auto r = f_->call("ts_init", {}, 4 * kSecond);
    EXPECT_EQ(r.returned, c.passes);
    if (c.passes) continue;
    // The top-left target is back; a good round ends the calibration with its readings.
    EXPECT_EQ(pixel(0, 0), 0xf);
    EXPECT_EQ(pixel(160, 120), 0x0);
    round(f_->now() + 100 * kMillisecond, {500, 500});
    f_->run_for(3 * kSecond);
    EXPECT_EQ(f_->call("ts_status", {}, kMillisecond).r0, kTsOff) << "ts_init has returned";
  }
}

TEST_F(TouchScreen, GetposConvertsReadingsAndClampsAtTheEdges) {
  calibrate();
  struct Case {
    Readings r;
    uint32_t x, y;
  };
  const std::vector<Case> cases = {
      {{500, 500}, 160, 120}, {{100, 850}, 0, 0},   {{900, 150}, 319, 239},
      {{99, 851}, 0, 0},      {{950, 100}, 319, 239}, {{899, 151}, 319, 239},
      {{300, 675}, 80, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("readings " + std::to_string(c.r.x) + ", " + std::to_string(c.r.y));
    const auto [x, y] = position(c.r);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
}

TEST_F(TouchScreen, ADegenerateCalibrationSendsThatAxisToItsEdgesWithoutDividing) {
  calibrate();
  f_->write16(calibration("Vxmin"), 500);
  f_->write16(calibration("Vxmax"), 500);
  EXPECT_EQ(position({499, 500}).first, 0u);
  EXPECT_EQ(position({500, 500}).first, 319u);
  EXPECT_EQ(position({700, 500}).first, 319u);
  EXPECT_EQ(position({700, 500}).second, 120u);
}

TEST_F(TouchScreen, ReadsReturnAtTheReleaseAndTimeTheTouch) {
  calibrate();
  const uint32_t out = f_->scratch(8);
  // ts_wait_up with the panel free: a whole touch and its release.
  touch(f_->now() + 50 * kMillisecond, {500, 500}, 300 * kMillisecond);
  auto r = f_->call("ts_wait_up", {}, 2 * kSecond);
  ASSERT_TRUE(r.returned);
  EXPECT_NEAR(ms(r.elapsed), 350, 1.0);

  touch(f_->now() + 50 * kMillisecond, {500, 500}, 300 * kMillisecond);
  r = f_->call("ts_wait_down", {}, 2 * kSecond);
  ASSERT_TRUE(r.returned);
  EXPECT_NEAR(ms(r.elapsed), 70, 1.0);
  f_->run_for(kSecond);

  touch(f_->now() + 50 * kMillisecond, {500, 500}, 300 * kMillisecond);
  r = f_->call("ts_getpos", {out, out + 2}, 2 * kSecond);
  ASSERT_TRUE(r.returned);
  EXPECT_NEAR(ms(r.elapsed), 350, 1.0);

  // Held 1000 ms: timed from 20 ms after the touch was seen.
  touch(f_->now() + 50 * kMillisecond, {300, 675}, 1000 * kMillisecond);
  r = f_->call("ts_getpostime", {out, out + 2, out + 4}, 2 * kSecond);
  ASSERT_TRUE(r.returned);
  EXPECT_EQ(f_->read16(out), 80);
  EXPECT_EQ(f_->read16(out + 2), 60);
  EXPECT_NEAR(f_->read16(out + 4), 980, 2);
}

// A touch let go before its scan ends (a tap, a bounce) is not read, and the read goes on
// waiting: the next touch is the one read, and each read returns at that touch's release.
TEST_F(TouchScreen, ATouchLetGoBeforeItsScanEndedIsDroppedAndTheNextOneRead) {
  calibrate();
  const uint32_t out = f_->scratch(8);
  auto read = [&](const std::string& name) {
    if (name == "ts_getpos") return f_->call(name, {out, out + 2}, 2 * kSecond);
    if (name == "ts_getpostime") return f_->call(name, {out, out + 2, out + 4}, 2 * kSecond);
    return f_->call(name, {out, out + 2, 20000}, 2 * kSecond);  // a time-out of 2 s
  };
  for (const std::string name : {"ts_getpos", "ts_getpostime", "ts_timeout_getpos"})
    for (Time tap : {10 * kMillisecond, 30 * kMillisecond, 50 * kMillisecond}) {
      SCOPED_TRACE(name + ", a tap of " + std::to_string(ms(tap)) + " ms");
      f_->run_for(kSecond);
      touch(f_->now() + 20 * kMillisecond, {100, 850}, tap);                  // would read (0, 0)
      touch(f_->now() + 300 * kMillisecond, {300, 675}, 400 * kMillisecond);  // (80, 60)
      const auto r = read(name);
      ASSERT_TRUE(r.returned);
      EXPECT_NEAR(ms(r.elapsed), 700, 1.0);
      EXPECT_EQ(f_->read16(out), 80);
      EXPECT_EQ(f_->read16(out + 2), 60);
      if (name == "ts_getpostime") {
        EXPECT_NEAR(f_->read16(out + 4), 380, 2);
      }
      if (name == "ts_timeout_getpos") {
        EXPECT_EQ(r.r0, kTsOk);
      }
    }
  // A tap alone within the time-out: the read still gives up when the time-out is over.
  f_->run_for(kSecond);
  touch(f_->now() + 20 * kMillisecond, {100, 850}, 30 * kMillisecond);
  const auto r = f_->call("ts_timeout_getpos", {out, out + 2, 1000}, 2 * kSecond);
  ASSERT_TRUE(r.returned);
  EXPECT_EQ(r.r0, kTsTimeout);
  EXPECT_NEAR(ms(r.elapsed), 120, 1.5);
}

// Time-out of 1000 tenths of a millisecond: 100 ms.
TEST_F(TouchScreen, TimeoutGetposGivesUpTwentyMillisecondsAfterTheTimeOutLeavingThePositionAlone) {
  calibrate();
  struct Case {
    const char* what;
    Time down;  // from the call; 0: no touch
    uint32_t expected;
    double expected_ms;
  };
  const std::vector<Case> cases = {
      {"no touch", 0, kTsTimeout, 120},
      {"touch 10 ms before the expiry", 90 * kMillisecond, kTsTimeout, 110},
      {"touch in time", 30 * kMillisecond, kTsOk, 230},  // held 200 ms: released at 230
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f_->run_for(kSecond);
    const uint32_t xy = f_->scratch(4);
    f_->write16(xy, 0x1234);
    f_->write16(xy + 2, 0x5678);
    if (c.down != 0) touch(f_->now() + c.down, {300, 675});
    const auto r = f_->call("ts_timeout_getpos", {xy, xy + 2, 1000}, 2 * kSecond);
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.r0, c.expected);
    EXPECT_NEAR(ms(r.elapsed), c.expected_ms, 1.5);
    EXPECT_EQ(f_->read16(xy), c.expected == kTsOk ? 80 : 0x1234);
    EXPECT_EQ(f_->read16(xy + 2), c.expected == kTsOk ? 60 : 0x5678);
  }
}

// The board's own panel: calibrated on the true targets, touches come back at their pixels.
TEST(TouchScreenOnThePanel, CalibratedOnTheTargetsReadsTouchesAtTheirPixels) {
  auto f = started();
  const Time start = f->now();
  f->touch(0, 0, start + kSecond, 200 * kMillisecond);
  f->touch(319, 239, start + 2 * kSecond, 200 * kMillisecond);
  f->touch(160, 120, start + 3 * kSecond, 200 * kMillisecond);
  ASSERT_TRUE(f->call("ts_init", {}, 5 * kSecond).returned);
  const uint32_t xy = f->scratch(4);
  for (const auto& [px, py] : std::vector<std::pair<int, int>>{{20, 20}, {100, 65}, {310, 230}, {160, 121}, {5, 234}}) {
    SCOPED_TRACE(std::to_string(px) + ", " + std::to_string(py));
    f->touch(px, py, f->now() + 10 * kMillisecond, 100 * kMillisecond);
    ASSERT_TRUE(f->call("ts_getpos", {xy, xy + 2}, kSecond).returned);
    EXPECT_NEAR(f->read16(xy), px, 1);
    EXPECT_NEAR(f->read16(xy + 2), py, 1);
  }
}

}  // namespace
}  // namespace ev40::host
