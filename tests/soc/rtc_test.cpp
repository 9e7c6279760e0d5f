// The real-time clock on its registers under virtual time: the BCD calendar's carries, access
// gating by RTCCON, the tick interrupt's period, the alarm, the round reset and the divider.
#include "soc/rtc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>
#include <vector>

#include "sim/machine.h"
#include "soc/interrupt_controller.h"

namespace ev40::soc {
namespace {

using cpu::Width;
using sim::kSecond;
using sim::Time;

constexpr uint32_t bit(unsigned source) { return 1u << source; }

// A calendar as the BCD registers hold it.
struct Bcd {
  // Each field holds two decimal digits as nibbles, so 59 is 0x59, except wday, which runs 1 to 7
  // with 1 for Sunday. The order is that of the brace initializers in the tests: date, day of
  // week, then time.
  uint8_t year, mon, mday, wday, hour, min, sec;
  bool operator==(const Bcd&) const = default;
};
// gtest prints a failed comparison through this. Hex formatting shows BCD as its decimal digits,
// so 0x13 appears as 13.
std::ostream& operator<<(std::ostream& os, const Bcd& b) {
  char text[40];
  std::snprintf(text, sizeof text, "%02x-%02x-%02x (%x) %02x:%02x:%02x", b.year, b.mon, b.mday,
                b.wday, b.hour, b.min, b.sec);
  return os << text;
}

class RtcTest : public ::testing::Test {
 protected:
  RtcTest() {
    // The core spins on "b ." with IRQ and FIQ disabled, so time passes for the devices only.
    for (size_t i = 0; i < ram_.size(); i += 4) std::memcpy(&ram_[i], "\xfe\xff\xff\xea", 4);
    // The loop stores the instruction 0xeafffffe in little-endian byte order, and the core meets
    // it from address 0 on. The bus gets a raw pointer into ram_, so the vector must not be
    // resized afterwards.
    machine_.bus().map_memory("ram", 0, static_cast<uint32_t>(ram_.size()), ram_.data(), false, {});
  }
  uint32_t r(uint32_t offset) { return rtc_.read(offset, Width::Word); }
  void w(uint32_t offset, uint32_t value) { rtc_.write(offset, value, Width::Word); }
  // As the firmware's rtc_puttime: RTCEN on, the seven counters, RTCCON cleared.
  void put(const Bcd& b) {
    // RTCEN has to be set before the counters are written, or they would ignore the writes. No
    // virtual time passes between these writes, so no carry can fall in the middle of them.
    w(Rtc::kRtccon, 1);
    w(Rtc::kBcdyear, b.year);
    w(Rtc::kBcdmon, b.mon);
    w(Rtc::kBcdday, b.mday);
    w(Rtc::kBcddate, b.wday);
    w(Rtc::kBcdhour, b.hour);
    w(Rtc::kBcdmin, b.min);
    w(Rtc::kBcdsec, b.sec);
    w(Rtc::kRtccon, 0);
  }
  // All seven reads happen at one virtual instant, so the result cannot be torn by a carry. It
  // works with RTCEN clear, as put() leaves it.
  Bcd get() {
    return {static_cast<uint8_t>(r(Rtc::kBcdyear)), static_cast<uint8_t>(r(Rtc::kBcdmon)),
            static_cast<uint8_t>(r(Rtc::kBcdday)),  static_cast<uint8_t>(r(Rtc::kBcddate)),
            static_cast<uint8_t>(r(Rtc::kBcdhour)), static_cast<uint8_t>(r(Rtc::kBcdmin)),
            static_cast<uint8_t>(r(Rtc::kBcdsec))};
  }
  // The time is absolute, counted from the machine's start, not a duration. Tests that run several
  // cases therefore keep a running t or take machine_.now() as their base.
  void run_to(Time t) { machine_.run_until(t); }
  bool pending(unsigned source) { return intc_.pending() & bit(source); }
  // Writing a 1 to IISPC clears that source alone. Tests call it between checks because a request
  // stays pending until it is cleared, and an old one would hide a missing new one.
  void clear_pending(unsigned source) {
    intc_.write(InterruptController::kIIspc, bit(source), Width::Word);
  }

  // Declaration order matters: ram_ is destroyed after machine_, which was given its address, and
  // machine_ is built before the two devices that take a reference to it.
  std::vector<uint8_t> ram_ = std::vector<uint8_t>(0x1000);
  sim::Machine machine_;
  InterruptController intc_{machine_};
  Rtc rtc_{machine_, intc_};
};

TEST_F(RtcTest, OneSecondCarriesThroughTheCalendar) {
  struct Case {
    const char* what;
    Bcd before, after;
  };
  const Case cases[] = {
      {"second", {0x13, 0x01, 0x15, 3, 0x12, 0x34, 0x08}, {0x13, 0x01, 0x15, 3, 0x12, 0x34, 0x09}},
      {"tens of seconds", {0x13, 0x01, 0x15, 3, 0x12, 0x34, 0x19}, {0x13, 0x01, 0x15, 3, 0x12, 0x34, 0x20}},
      {"minute", {0x13, 0x01, 0x15, 3, 0x12, 0x34, 0x59}, {0x13, 0x01, 0x15, 3, 0x12, 0x35, 0x00}},
      {"hour", {0x13, 0x01, 0x15, 3, 0x09, 0x59, 0x59}, {0x13, 0x01, 0x15, 3, 0x10, 0x00, 0x00}},
      {"midnight", {0x13, 0x01, 0x15, 3, 0x23, 0x59, 0x59}, {0x13, 0x01, 0x16, 4, 0x00, 0x00, 0x00}},
      {"week", {0x13, 0x01, 0x19, 7, 0x23, 0x59, 0x59}, {0x13, 0x01, 0x20, 1, 0x00, 0x00, 0x00}},
      {"30-day month, not its end", {0x13, 0x09, 0x29, 1, 0x23, 0x59, 0x59}, {0x13, 0x09, 0x30, 2, 0x00, 0x00, 0x00}},
      {"28 February, leap year", {0x12, 0x02, 0x28, 3, 0x23, 0x59, 0x59}, {0x12, 0x02, 0x29, 4, 0x00, 0x00, 0x00}},
      {"28 February, year 00", {0x00, 0x02, 0x28, 2, 0x23, 0x59, 0x59}, {0x00, 0x02, 0x29, 3, 0x00, 0x00, 0x00}},
      {"year", {0x13, 0x12, 0x31, 3, 0x23, 0x59, 0x59}, {0x14, 0x01, 0x01, 4, 0x00, 0x00, 0x00}},
      {"year 99 to 00", {0x99, 0x12, 0x31, 5, 0x23, 0x59, 0x59}, {0x00, 0x01, 0x01, 6, 0x00, 0x00, 0x00}},
      // Values out of range count on and wrap at the next carry into them.
      {"hour 25", {0x13, 0x01, 0x01, 2, 0x25, 0x59, 0x59}, {0x13, 0x01, 0x02, 3, 0x00, 0x00, 0x00}},
      {"day of week 0", {0x13, 0x01, 0x01, 0, 0x23, 0x59, 0x59}, {0x13, 0x01, 0x02, 1, 0x00, 0x00, 0x00}},
  };
  // Cases share one machine. Each starts on a whole second, after that second's carry has been
  // handled, so running one second further gives exactly one increment.
  Time t = 0;
  for (const Case& c : cases) {
    put(c.before);
    EXPECT_EQ(get(), c.before) << c.what;
    t += kSecond;
    run_to(t);
    EXPECT_EQ(get(), c.after) << c.what;
  }
}

TEST_F(RtcTest, EveryMonthEndsOnItsLastDay) {
  struct Year {
    uint8_t year;
    // BCD last days indexed by month minus one. The two years differ in February alone, 0x28
    // against 0x29.
    uint8_t last_day[12];
  };
  const Year years[] = {
      {0x13, {0x31, 0x28, 0x31, 0x30, 0x31, 0x30, 0x31, 0x31, 0x30, 0x31, 0x30, 0x31}},
      {0x12, {0x31, 0x29, 0x31, 0x30, 0x31, 0x30, 0x31, 0x31, 0x30, 0x31, 0x30, 0x31}},
  };
  Time t = 0;
  for (const Year& y : years) {
    for (uint8_t m = 1; m <= 12; ++m) {
      // Month 9 stays 0x09, while 10 becomes 0x10 and 12 becomes 0x12.
      const uint8_t mon = m < 10 ? m : 0x10 + m - 10;
      // The day of week is 2 for every month, whatever the real date: the clock counts it
      // separately, so the expected value is simply 3.
      put({y.year, mon, y.last_day[m - 1], 2, 0x23, 0x59, 0x59});
      t += kSecond;
      run_to(t);
      // Adding 1 to 0x09 would give 0x0a, which is not BCD, so September is a case of its own.
      // October and November can add 1 directly.
      const uint8_t next_mon = m == 9 ? 0x10 : (m == 12 ? 0x01 : mon + 1);
      // A plain increment is enough for 0x12 and 0x13. A year ending in 9 would need a carry into
      // the tens digit.
      const uint8_t next_year = m == 12 ? y.year + 1 : y.year;
      EXPECT_EQ(get(), (Bcd{next_year, next_mon, 0x01, 3, 0x00, 0x00, 0x00}))
          << "month " << int{m} << " of year " << std::hex << int{y.year};
    }
  }
}

TEST_F(RtcTest, LongRunsAgreeWithTheGregorianCalendar) {
  // Two-digit years stand for 2000..2099, where the leap rule is the Gregorian one (1999 to
  // 2000 is the same carry as 2099 to 2000). Virtual time spans about 213 days, so each run
  // starts from its own date and lasts 40 days.
  struct Case {
    int year, mon, mday;
  };
  const Case starts[] = {{2013, 1, 1}, {2016, 1, 20}, {1999, 12, 20}, {2000, 2, 1}, {2023, 2, 1}};
  // Offsets from the start of the run, not steps, so they must ascend. The last is 40 days and
  // 44,000 seconds: from 20 January 2016 it lands on 29 February at 12:13:20.
  const uint64_t elapsed[] = {1, 59, 3'600, 86'399, 86'400 * 31 + 7, 3'500'000};
  auto bcd = [](int v) { return static_cast<uint8_t>((v / 10) << 4 | v % 10); };
  for (const Case& c : starts) {
    // Every offset is a whole number of seconds, so the next run also begins on a second boundary
    // and its first increment comes a full second later.
    const Time t0 = machine_.now();
    std::tm start{};
    start.tm_year = c.year - 1900;
    start.tm_mon = c.mon - 1;
    start.tm_mday = c.mday;
    // timegm and gmtime_r work in UTC, so the host's time zone and daylight saving cannot shift
    // the expected values. It must come before set_time, which needs the weekday.
    const time_t start_epoch = timegm(&start);  // also fills tm_wday
    rtc_.set_time(start);
    for (uint64_t s : elapsed) {
      run_to(t0 + s * kSecond);
      const time_t now = start_epoch + static_cast<time_t>(s);
      std::tm g{};
      gmtime_r(&now, &g);
      // The host's fields differ from the registers: years count from 1900, so 2000 is 100 and
      // becomes 00, months start at 0, and Sunday is 0 where the register has 1.
      const Bcd expected{bcd(g.tm_year % 100), bcd(g.tm_mon + 1), bcd(g.tm_mday),
                         static_cast<uint8_t>(g.tm_wday + 1), bcd(g.tm_hour), bcd(g.tm_min),
                         bcd(g.tm_sec)};
      EXPECT_EQ(get(), expected) << s << " s after " << c.year << "-" << c.mon << "-" << c.mday;
    }
  }
}

TEST_F(RtcTest, SecondsAdvanceOnTheDividersWholeSecondsNotFromTheWrite) {
  // The write falls halfway through a second. The next increment still comes at 1 s, half a second
  // later, so writing the counters does not restart the divider.
  run_to(kSecond / 2);
  put({0x13, 0x01, 0x01, 3, 0x10, 0x00, 0x00});
  run_to(kSecond - 1);
  EXPECT_EQ(r(Rtc::kBcdsec), 0x00u);
  run_to(kSecond);
  EXPECT_EQ(r(Rtc::kBcdsec), 0x01u);
}

TEST_F(RtcTest, CountersIgnoreWritesWhileRtcenIsClearButAlwaysRead) {
  put({0x13, 0x01, 0x01, 3, 0x10, 0x20, 0x30});
  // put() left RTCEN clear, so none of these writes may stick. The seconds read 0x32 below because
  // the clock itself ran on for two seconds from 0x30.
  for (uint32_t offset : {Rtc::kBcdsec, Rtc::kBcdmin, Rtc::kBcdhour, Rtc::kBcdday, Rtc::kBcddate,
                          Rtc::kBcdmon, Rtc::kBcdyear})
    w(offset, 0x05);
  run_to(2 * kSecond);
  EXPECT_EQ(get(), (Bcd{0x13, 0x01, 0x01, 3, 0x10, 0x20, 0x32}));
  // The other registers are not gated.
  w(Rtc::kAlmsec, 0x42);
  w(Rtc::kTicnt, 0x7f);
  EXPECT_EQ(r(Rtc::kAlmsec), 0x42u);
  EXPECT_EQ(r(Rtc::kTicnt), 0x7fu);
  // Fields keep only their bits: the firmware's "day of week 9" is 1.
  put({0x13, 0x01, 0x01, 9, 0x10, 0x20, 0x30});
  // 9 is binary 1001, and the three bits kept leave 001.
  EXPECT_EQ(r(Rtc::kBcddate), 1u);
}

TEST_F(RtcTest, TickInterruptComesEveryCountPlusOneOver128Seconds) {
  struct Case {
    uint32_t ticnt;
    Time period;
  };
  // Bit 7 enables the tick and the low seven bits are the count n, for a period of (n + 1) / 128
  // s: 0xff has n = 127 and gives 1 s, 0xbf has n = 63 and gives 64/128 s.
  const Case cases[] = {{0xff, kSecond}, {0x80, kSecond / 128}, {0xbf, kSecond / 2}};
  for (const Case& c : cases) {
    // Starting 3 ms off the second shows that the period is counted from the write to TICNT, not
    // from the calendar's second boundaries.
    const Time start = machine_.now() + 3 * sim::kMillisecond;  // not on a second
    run_to(start);
    w(Rtc::kTicnt, c.ticnt);
    for (uint64_t k = 1; k <= 20; ++k) {
      run_to(start + k * c.period - 1);
      EXPECT_FALSE(pending(irq::kTick)) << "TICNT " << c.ticnt << " tick " << k;
      run_to(start + k * c.period);
      EXPECT_TRUE(pending(irq::kTick)) << "TICNT " << c.ticnt << " tick " << k;
      clear_pending(irq::kTick);
    }
    w(Rtc::kTicnt, c.ticnt & 0x7f);  // enable off: no more ticks
    // Two seconds is longer than the longest period in the table, so a tick that was still enabled
    // would show.
    run_to(machine_.now() + 2 * kSecond);
    EXPECT_FALSE(pending(irq::kTick));
  }
}

TEST_F(RtcTest, AlarmFiresWhenTheEnabledFieldsMatch) {
  // Written at time 0, so virtual second n is 12:00:00 plus n.
  put({0x13, 0x01, 0x01, 3, 0x12, 0x00, 0x00});
  w(Rtc::kAlmsec, 0x05);
  w(Rtc::kAlmmin, 0x00);
  w(Rtc::kAlmhour, 0x07);  // not enabled: does not matter
  // 0x40 is the global enable, 0x02 compares the minutes and 0x01 the seconds, so the match is at
  // 12:00:05.
  w(Rtc::kRtcalm, 0x40 | 0x02 | 0x01);
  run_to(5 * kSecond - 1);
  EXPECT_FALSE(pending(irq::kRtc));
  run_to(5 * kSecond);
  EXPECT_TRUE(pending(irq::kRtc));
  clear_pending(irq::kRtc);
  run_to(70 * kSecond);  // 12:01:05: the minutes differ
  EXPECT_FALSE(pending(irq::kRtc));
  // Without the global enable, nothing.
  w(Rtc::kRtcalm, 0x01);
  // The seconds pass 05 at 125 s within this stretch, so the missing global enable is what keeps
  // the alarm quiet.
  run_to(130 * kSecond);
  EXPECT_FALSE(pending(irq::kRtc));
  // Seconds alone: once a minute.
  w(Rtc::kRtcalm, 0x41);
  // 185 s is 12:03:05, the first match after the write at 130 s.
  run_to(185 * kSecond);
  EXPECT_TRUE(pending(irq::kRtc));
}

TEST_F(RtcTest, RoundResetRoundsTheSecondsAtItsBoundary) {
  struct Case {
    uint8_t sec;
    uint32_t rtcrst;
    uint8_t min_after, sec_after;
  };
  // Bit 3 of RTCRST enables the rounding and the low three bits choose the boundary: 3, 4 and 5
  // for 30, 40 and 50 s. Every case starts at minute 0x37.
  const Case cases[] = {
      {0x47, 0x0c, 0x38, 0x00},  // 40 s boundary, past it: next minute
      {0x35, 0x0c, 0x37, 0x00},  // below it: back to 0
      {0x30, 0x0b, 0x38, 0x00},  // 30 s, at the boundary
      {0x49, 0x0d, 0x37, 0x00},  // 50 s, below
      {0x47, 0x04, 0x37, 0x47},  // not enabled
      {0x47, 0x0a, 0x37, 0x47},  // no such boundary
  };
  for (const Case& c : cases) {
    put({0x13, 0x01, 0x01, 3, 0x23, 0x37, c.sec});
    w(Rtc::kRtcrst, c.rtcrst);
    // No time is run between the write and these reads: the rounding happens in the write itself.
    EXPECT_EQ(r(Rtc::kBcdmin), c.min_after) << "RTCRST " << c.rtcrst;
    EXPECT_EQ(r(Rtc::kBcdsec), c.sec_after) << "RTCRST " << c.rtcrst;
    EXPECT_EQ(r(Rtc::kRtcrst), c.rtcrst);
    w(Rtc::kRtcrst, 0);
  }
}

TEST_F(RtcTest, DividerResetStopsTheCalendarUntilReleased) {
  put({0x13, 0x01, 0x01, 3, 0x10, 0x00, 0x00});
  run_to(kSecond + kSecond / 4);
  w(Rtc::kRtccon, 0x8);
  run_to(5 * kSecond);
  EXPECT_EQ(r(Rtc::kBcdsec), 0x01u);
  w(Rtc::kRtccon, 0);
  // The quarter second gathered before the reset is dropped. Had it been kept, the increment would
  // come 0.75 s after the release at 5 s, and this check would see 0x02.
  run_to(6 * kSecond - 1);
  EXPECT_EQ(r(Rtc::kBcdsec), 0x01u);
  run_to(6 * kSecond);
  EXPECT_EQ(r(Rtc::kBcdsec), 0x02u);
}

TEST_F(RtcTest, RegistersAreBytesWithNamesAndResetValues) {
  const struct {
    uint32_t offset;
    const char* name;
    uint32_t reset;
  } registers[] = {
      {Rtc::kRtccon, "RTCCON", 0},   {Rtc::kRtcalm, "RTCALM", 0},   {Rtc::kAlmsec, "ALMSEC", 0},
      {Rtc::kAlmmin, "ALMMIN", 0},   {Rtc::kAlmhour, "ALMHOUR", 0}, {Rtc::kAlmday, "ALMDAY", 1},
      {Rtc::kAlmmon, "ALMMON", 1},   {Rtc::kAlmyear, "ALMYEAR", 0}, {Rtc::kRtcrst, "RTCRST", 0},
      {Rtc::kTicnt, "TICNT", 0},
  };
  // The first round checks the values after construction and then overwrites them with 0x03, which
  // differs from every reset value. The second round proves that reset() restores them.
  for (int round = 0; round < 2; ++round) {
    for (const auto& reg : registers) {
      EXPECT_STREQ(rtc_.register_name(reg.offset), reg.name);
      EXPECT_EQ(r(reg.offset), reg.reset) << reg.name;
      w(reg.offset, 0x03);
    }
    rtc_.reset();
  }
  for (uint32_t offset : {Rtc::kBcdsec, Rtc::kBcdmin, Rtc::kBcdhour, Rtc::kBcdday, Rtc::kBcddate,
                          Rtc::kBcdmon, Rtc::kBcdyear})
    EXPECT_NE(rtc_.register_name(offset), nullptr);
  EXPECT_EQ(rtc_.register_name(0x04), nullptr);
  EXPECT_EQ(Rtc::kBase + Rtc::kTicnt, 0x01d7008cu);

  // The register is the low byte of its word: byte and word accesses agree, the rest is 0.
  w(Rtc::kRtccon, 1);
  // The upper byte, 0x59, falls outside the register and is dropped. RTCEN was set just above,
  // since BCDMIN is a gated counter.
  rtc_.write(Rtc::kBcdmin, 0x5945, Width::Half);
  EXPECT_EQ(rtc_.read(Rtc::kBcdmin, Width::Byte), 0x45u);
  EXPECT_EQ(r(Rtc::kBcdmin), 0x45u);
  rtc_.write(Rtc::kBcdmin + 1, 0x12, Width::Byte);
  EXPECT_EQ(rtc_.read(Rtc::kBcdmin + 1, Width::Byte), 0u);
  EXPECT_EQ(r(Rtc::kBcdmin), 0x45u);
}

TEST_F(RtcTest, SetTimeHoldsTheHostsDateAndKeepsRunning) {
  std::tm t{};
  t.tm_year = 124;  // 2024-02-29 23:59:58, a Thursday
  t.tm_mon = 1;
  t.tm_mday = 29;
  t.tm_wday = 4;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 58;
  rtc_.set_time(t);  // not gated by RTCEN
  EXPECT_EQ(get(), (Bcd{0x24, 0x02, 0x29, 5, 0x23, 0x59, 0x58}));
  // Two seconds cross midnight at the end of the leap day, so day, month and weekday all carry at
  // once.
  run_to(2 * kSecond);
  EXPECT_EQ(get(), (Bcd{0x24, 0x03, 0x01, 6, 0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace ev40::soc
