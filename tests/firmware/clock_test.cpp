// The clock in the screen's top-right corner: isr_tick installed with rtc_open(isr_tick, 127)
// draws the RTC's time once a second in virtual time, over whatever the screen shows, at its
// fixed cells and without leading zeros.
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
using testing_screen::font_of;
using testing_screen::Screen;

using chip_registers::kBitTick;
constexpr uint8_t kBlack = 0xf, kPicture = 0x9;

struct ClockTime {
  int hour, min, sec;
};

int from_bcd(uint8_t v) { return 10 * (v >> 4) + (v & 0xf); }

// The image with the display and the clock set up as main does, the time set to `t`, the
// screen a grey picture; rtc_open not yet called.
std::unique_ptr<Fixture> ready(ClockTime t) {
  board::BoardOptions options;
  options.rtc_time = std::tm{};
  auto f = std::make_unique<Fixture>(EV40_FIRMWARE_ELF, options);
  EXPECT_TRUE(f->call("sys_init", {}, 100 * kMillisecond).returned);
  EXPECT_TRUE(f->call("lcd_init", {}, kMillisecond).returned);
  EXPECT_TRUE(f->call("rtc_init", {}, kMillisecond).returned);
  const uint32_t record = f->scratch(8);
  const uint8_t bytes[7] = {static_cast<uint8_t>(t.sec), static_cast<uint8_t>(t.min), static_cast<uint8_t>(t.hour),
                            1, 1, 1, 13};
  f->write_bytes(record, bytes);
  EXPECT_TRUE(f->call("rtc_puttime", {record}, kMillisecond).returned);
  Screen::fill(*f, kPicture);
  f->clear_writes();
  return f;
}

// Runs in steps of a millisecond until the next tick has been acknowledged (true) or `limit`
// has passed.
bool run_to_next_tick(Fixture& f, sim::Time limit) {
  const size_t acks = f.writes_to("I_ISPC").size();
  for (sim::Time spent = 0; spent < limit; spent += kMillisecond) {
    f.run_for(kMillisecond);
    if (f.writes_to("I_ISPC").size() > acks) return true;
  }
  return false;
}

// The picture with the clock drawn on it: the strip from 220 to 319 white over the cells' 16
// lines, then the numbers in their cells.
Screen with_clock(const std::vector<uint8_t>& font, ClockTime t) {
  Screen s = Screen::filled(kPicture);
  s.box(220, 0, 319, 15, 0);
  s.text(font, 240, 0, kBlack, std::to_string(t.hour));
  s.glyph(font, 260, 0, kBlack, ':');
  s.text(font, 270, 0, kBlack, std::to_string(t.min));
  s.glyph(font, 290, 0, kBlack, ':');
  s.text(font, 300, 0, kBlack, std::to_string(t.sec));
  return s;
}

ClockTime rtc_now(Fixture& f) {
  const soc::Rtc::Calendar c = f.board().rtc().calendar();
  return {from_bcd(c.hour), from_bcd(c.min), from_bcd(c.sec)};
}

TEST(Clock, DrawsTheTimeAtItsCellsAtTheFirstTickWithinASecond) {
  auto f = ready({7, 5, 9});
  const std::vector<uint8_t> font = font_of(*f);
  ASSERT_TRUE(f->call("rtc_open", {f->symbol("isr_tick"), 127}, kMillisecond).returned);
  EXPECT_EQ(f->read8(0x01d7008c), 0xff);  // TICNT: enabled, 127
  const sim::Time opened = f->now();
  f->run_for(990 * kMillisecond);
  EXPECT_EQ(Screen::read(*f).differences(Screen::filled(kPicture)), "") << "nothing before the first tick";
  ASSERT_TRUE(run_to_next_tick(*f, 20 * kMillisecond));
  // The tick a second after the open; its acknowledgement after the drawing (the strip's 1600
  // pixels and eight cells: about 6.5 ms), well within 10 ms.
  const auto ack = f->writes_to("I_ISPC").back();
  EXPECT_EQ(ack.value, kBitTick);
  EXPECT_GT(ack.time - opened, kSecond);
  EXPECT_LT(ack.time - opened, kSecond + 10 * kMillisecond);

  const ClockTime t = rtc_now(*f);
  ASSERT_EQ(t.hour, 7);
  ASSERT_EQ(t.min, 5);
  ASSERT_TRUE(t.sec == 9 || t.sec == 10) << t.sec;
  EXPECT_EQ(Screen::read(*f).differences(with_clock(font, t)), "");
  // The strip ends at 219 and below line 15.
  const Screen s = Screen::read(*f);
  EXPECT_EQ(s.at(219, 5), kPicture);
  EXPECT_EQ(s.at(300, 16), kPicture);
}

TEST(Clock, IsRedrawnOnceASecondOverTheScreenAsTheSecondsGoOn) {
  auto f = ready({23, 59, 57});
  const std::vector<uint8_t> font = font_of(*f);
  ASSERT_TRUE(f->call("rtc_open", {f->symbol("isr_tick"), 127}, kMillisecond).returned);
  std::vector<sim::Time> ticks;
  std::vector<int> seconds;
  for (int i = 0; i < 4; ++i) {
    Screen::fill(*f, kPicture);  // the flow shows a picture again: the clock is gone until the tick
    ASSERT_TRUE(run_to_next_tick(*f, kSecond + 20 * kMillisecond)) << "tick " << i;
    ticks.push_back(f->now());
    const ClockTime t = rtc_now(*f);
    seconds.push_back(t.sec);
    EXPECT_EQ(Screen::read(*f).differences(with_clock(font, t)), "") << "tick " << i;
  }
  for (size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(ticks[i] - ticks[i - 1]), static_cast<double>(kSecond),
                static_cast<double>(2 * kMillisecond));
    EXPECT_EQ(seconds[i], (seconds[i - 1] + 1) % 60);
  }
  EXPECT_FALSE(f->machine().halted());
}

// The screen is left as it is between ticks (a screen that waits for a touch): when a number
// loses a digit (59 to 0, 23 to 0, 14:32:59 to 14:33:0) its old second digit must not stay.
TEST(Clock, ReadsTheRightTimeEverySecondAcrossAMinuteAnHourAndMidnight) {
  struct Span {
    ClockTime from;
    int seconds;
  };
  const Span spans[] = {{{23, 59, 55}, 10}, {{14, 32, 58}, 14}, {{9, 59, 59}, 2}};
  for (const Span& span : spans) {
    SCOPED_TRACE(testing::Message() << "from " << span.from.hour << ":" << span.from.min << ":" << span.from.sec);
    auto f = ready(span.from);
    const std::vector<uint8_t> font = font_of(*f);
    ASSERT_TRUE(f->call("rtc_open", {f->symbol("isr_tick"), 127}, kMillisecond).returned);
    const int start = (span.from.hour * 60 + span.from.min) * 60 + span.from.sec;
    int first = -1;
    for (int i = 0; i <= span.seconds; ++i) {
      ASSERT_TRUE(run_to_next_tick(*f, kSecond + 20 * kMillisecond)) << "tick " << i;
      const ClockTime t = rtc_now(*f);
      const int now = (t.hour * 60 + t.min) * 60 + t.sec;
      if (i == 0) {
        first = now;  // the tick a second after the open: the set time or the one after it
        ASSERT_TRUE(now == start || now == (start + 1) % 86400) << now;
      }
      ASSERT_EQ(now, (first + i) % 86400) << "tick " << i;
      EXPECT_EQ(Screen::read(*f).differences(with_clock(font, t)), "")
          << "tick " << i << " at " << t.hour << ":" << t.min << ":" << t.sec;
    }
  }
}

}  // namespace
}  // namespace ev40::host
