// The RTC module on the virtual board: rtc_init's stores, the calendar written and read in BCD
// (and read twice when the seconds read 0), and the tick handler's installation, rate and
// removal.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "chip_registers.h"
#include "host/fixture/fixture.h"

namespace ev40::host {
namespace {

using sim::kMillisecond;
using sim::kSecond;

using chip_registers::kRtccon;
using chip_registers::kTicnt;
using chip_registers::kIntmsk;
using chip_registers::kIIspc;
// The word in RAM that holds the tick handler's address: index 28 times 4 bytes is 0x70, so
// 0x0c7fff70. RtcTick reads it back after rtc_open and after rtc_close.
constexpr uint32_t kPisrTick = 0x0c7fff00 + 4 * (8 + 20);
using chip_registers::kBitTick;
using chip_registers::kBitGlobal;

// stmfd sp!, {r0, r1}; mov r0, #0x01e00000; orr r0, r0, #0x24; mov r1, #0x100000;
// str r1, [r0]; ldmfd sp!, {r0, r1}; subs pc, lr, #4  -- clears BIT_TICK and returns
constexpr uint32_t kTickHandler[] = {0xe92d0003, 0xe3a0061e, 0xe3800024, 0xe3a01601,
                                     0xe5801000, 0xe8bd0003, 0xe25ef004};

// The log of writes is emptied last, so expect_writes sees nothing of sys_init's own stores. The
// 20 ms let its UART0 output leave before that is cleared too.
std::unique_ptr<Fixture> ready(board::BoardOptions options = {}) {
  // An all-zero tm gives the tests that set no time the same starting calendar.
  if (!options.rtc_time) options.rtc_time = std::tm{};
  auto f = std::make_unique<Fixture>(EV40_FIRMWARE_ELF, options);
  EXPECT_TRUE(f->call("sys_init", {}, 100 * kMillisecond).returned);
  f->run_for(20 * kMillisecond);
  f->clear_uart0();
  f->clear_writes();
  return f;
}

// rtc_time_t: sec, min, hour, mday, wday, mon, year.
struct Time {
  // The order is that of the bytes in memory: put_record and read_record both rely on it, so a
  // field moved here must move there as well.
  uint8_t sec, min, hour, mday, wday, mon, year;
  bool operator==(const Time&) const = default;
};
// Each field goes through int, because a uint8_t would be streamed as a character.
std::ostream& operator<<(std::ostream& out, const Time& t) {
  return out << int{t.year} << "-" << int{t.mon} << "-" << int{t.mday} << " (" << int{t.wday} << ") "
             << int{t.hour} << ":" << int{t.min} << ":" << int{t.sec};
}

// Returns the address to hand to rtc_puttime. Seven of the eight scratch bytes are filled.
uint32_t put_record(Fixture& f, const Time& t) {
  const uint32_t at = f.scratch(8);
  const uint8_t bytes[7] = {t.sec, t.min, t.hour, t.mday, t.wday, t.mon, t.year};
  f.write_bytes(at, bytes);
  return at;
}

Time read_record(const Fixture& f, uint32_t at) {
  const std::vector<uint8_t> b = f.read_bytes(at, 7);
  return {b[0], b[1], b[2], b[3], b[4], b[5], b[6]};
}

Time gettime(Fixture& f) {
  const uint32_t at = f.scratch(8);
  EXPECT_TRUE(f.call("rtc_gettime", {at}, kMillisecond).returned);
  return read_record(f, at);
}

struct Expected {
  const char* name;
  uint32_t value;
};

// Compares the whole log, so one extra, lacking or reordered store fails; callers clear the log
// first. The size is asserted before the loop to keep the index in range, and a failure there
// leaves this helper but not the test that called it.
void expect_writes(const Fixture& f, const std::vector<Expected>& expected) {
  const auto& writes = f.writes();
  ASSERT_EQ(writes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "write " << i);
    EXPECT_EQ(writes[i].name, expected[i].name);
    EXPECT_EQ(writes[i].value, expected[i].value);
  }
}

TEST(RtcInit, WritesTheDefaultsInOrderAndKeepsTheTickCount) {
  auto f = ready();
  // Set on the device itself, so this write is not among those expected below. rtc_init must clear
  // the enable bit and keep the count: 0x85 & 0x7f = 0x05.
  f->board().rtc().write(0x4c, 0x85, cpu::Width::Byte);  // TICNT: enabled, count 5
  ASSERT_TRUE(f->call("rtc_init", {}, kMillisecond).returned);
  expect_writes(*f, {{"TICNT", 0x05}, {"RTCALM", 0},     {"RTCRST", 0},     {"RTCCON", 1},
                     {"BCDYEAR", 0x13}, {"BCDMON", 0x01}, {"BCDDAY", 0x01}, {"BCDDATE", 0x09},
                     {"BCDHOUR", 0},    {"BCDMIN", 0},    {"BCDSEC", 0},    {"ALMYEAR", 0},
                     {"ALMMON", 0},     {"ALMDAY", 0},    {"ALMHOUR", 0},   {"ALMMIN", 0},
                     {"ALMSEC", 0},     {"RTCCON", 0}});
  EXPECT_EQ(f->read8(kTicnt), 0x05);
  EXPECT_EQ(f->read8(kRtccon), 0);
  // BCDDATE holds three bits: the 9 written reads back as 1.
  EXPECT_EQ(gettime(*f), (Time{0, 0, 0, 1, 1, 1, 13}));
}

TEST(RtcTime, IsWrittenInBcdAndReadBackAsPlainNumbers) {
  const std::vector<Time> times = {
      {59, 59, 23, 31, 5, 1, 13},
      {7, 5, 7, 9, 2, 12, 99},
      {30, 0, 0, 1, 1, 1, 0},
  };
  auto f = ready();
  for (const Time& t : times) {
    SCOPED_TRACE(testing::Message() << t);
    // Drops the previous round's stores, which would otherwise be compared along with this
    // round's.
    f->clear_writes();
    ASSERT_TRUE(f->call("rtc_puttime", {put_record(*f, t)}, kMillisecond).returned);
    // Tens in the high nibble, units in the low one: 59 gives 5 << 4 | 9 = 0x59.
    auto bcd = [](uint8_t v) { return static_cast<uint32_t>((v / 10) << 4 | (v % 10)); };
    expect_writes(*f, {{"RTCCON", 1},
                       {"BCDYEAR", bcd(t.year)},
                       {"BCDMON", bcd(t.mon)},
                       {"BCDDAY", bcd(t.mday)},
                       {"BCDDATE", bcd(t.wday)},
                       {"BCDHOUR", bcd(t.hour)},
                       {"BCDMIN", bcd(t.min)},
                       {"BCDSEC", bcd(t.sec)},
                       {"RTCCON", 0}});
    // Looks at the device's own BCD digits, so that errors in rtc_puttime and rtc_gettime that
    // cancel each other out would still show.
    const soc::Rtc::Calendar c = f->board().rtc().calendar();
    EXPECT_EQ(c.hour, bcd(t.hour));
    EXPECT_EQ(c.mday, bcd(t.mday));
    EXPECT_EQ(c.wday, bcd(t.wday));
    EXPECT_EQ(gettime(*f), t);  // well within the second
    EXPECT_EQ(f->read8(kRtccon), 0);
  }
}

TEST(RtcTime, ReadsTheBoardsPowerOnTime) {
  board::BoardOptions options;
  std::tm tm{};
  // A tm counts years from 1900, and months and weekdays from 0, while the record has two-digit
  // years and counts both from 1: 124, 1 and 4 become 24, 2 and 5.
  tm.tm_year = 124, tm.tm_mon = 1, tm.tm_mday = 29, tm.tm_wday = 4;
  tm.tm_hour = 23, tm.tm_min = 7, tm.tm_sec = 41;
  options.rtc_time = tm;
  auto f = ready(options);
  EXPECT_EQ(gettime(*f), (Time{41, 7, 23, 29, 5, 2, 24}));
}

// The calendar's loads during one rtc_gettime, by register name.
std::vector<std::string> calendar_reads(Fixture& f) {
  // Reads are logged during the one gettime call alone, and RTCCON is left out, so the names are
  // just the calendar registers in the order they were loaded.
  f.clear_reads();
  f.log_reads(true);
  gettime(f);
  f.log_reads(false);
  std::vector<std::string> names;
  for (const auto& r : f.reads())
    if (r.device == "rtc" && r.name != "RTCCON") names.push_back(r.name);
  return names;
}

// The seconds are loaded last, so a 0 may mean that the minute turned during the pass: 10:59:59
// turning to 11:00:00 after the minutes were read would give 10:59:00. A second pass settles it;
// with the seconds at 1 a single pass of seven loads is enough.
TEST(RtcTime, IsReadASecondTimeWhenTheSecondsReadZero) {
  const std::vector<std::string> pass = {"BCDYEAR", "BCDMON", "BCDDAY", "BCDDATE", "BCDHOUR", "BCDMIN", "BCDSEC"};
  std::vector<std::string> twice = pass;
  twice.insert(twice.end(), pass.begin(), pass.end());
  auto f = ready();
  const Time at_zero{0, 0, 10, 1, 1, 1, 13};
  ASSERT_TRUE(f->call("rtc_puttime", {put_record(*f, at_zero)}, kMillisecond).returned);
  EXPECT_EQ(calendar_reads(*f), twice);
  EXPECT_EQ(gettime(*f), at_zero);  // zero again the second time: that reading is kept
  const Time later{1, 0, 10, 1, 1, 1, 13};
  ASSERT_TRUE(f->call("rtc_puttime", {put_record(*f, later)}, kMillisecond).returned);
  EXPECT_EQ(calendar_reads(*f), pass);
}

TEST(RtcTick, OpenInterruptsOnceASecondAndCloseStopsIt) {
  auto f = ready();
  const uint32_t isr = f->scratch(sizeof kTickHandler);
  // The handler's seven words are copied into scratch memory, as rtc_open takes the address of
  // code on the board.
  for (size_t i = 0; i < std::size(kTickHandler); ++i) f->write32(isr + static_cast<uint32_t>(4 * i), kTickHandler[i]);
  ASSERT_TRUE(f->call("rtc_open", {isr, 127}, kMillisecond).returned);
  // The stale request is cleared before the interrupt is unmasked, and the tick is enabled last.
  // 0xff is the enable bit 0x80 with the count 127, for a period of (127 + 1) / 128 s, one second.
  expect_writes(*f, {{"I_ISPC", kBitTick}, {"INTMSK", 0x07ffffff & ~(kBitGlobal | kBitTick)}, {"TICNT", 0xff}});
  EXPECT_EQ(f->read32(kPisrTick), isr);

  // rtc_open's own I_ISPC store must go, or it would count as a fourth acknowledgement.
  f->clear_writes();
  const sim::Time opened = f->now();
  // Ending half-way between the third and the fourth tick keeps the count of three clear of small
  // shifts in time.
  f->run_for(3 * kSecond + kSecond / 2);
  const auto acks = f->writes_to("I_ISPC");
  ASSERT_EQ(acks.size(), 3u);
  for (size_t i = 0; i < acks.size(); ++i) {
    EXPECT_EQ(acks[i].value, kBitTick);
    EXPECT_NEAR(static_cast<double>(acks[i].time - opened), static_cast<double>((i + 1) * kSecond),
                static_cast<double>(10 * kMillisecond));
  }

  f->clear_writes();
  ASSERT_TRUE(f->call("rtc_close", {}, kMillisecond).returned);
  // The count 127 stays and the enable bit goes, 0xff to 0x7f. The tick is then masked again while
  // the global bit stays open for other interrupts.
  expect_writes(*f, {{"TICNT", 0x7f}, {"INTMSK", 0x07ffffff & ~kBitGlobal}});
  EXPECT_EQ(f->read32(kPisrTick), f->symbol("isr_TICK_dummy"));
  EXPECT_EQ(f->read32(kIntmsk) & kBitGlobal, 0u);
  f->clear_writes();
  // Long enough for two more ticks, had the timer or its interrupt stayed on.
  f->run_for(2 * kSecond);
  EXPECT_TRUE(f->writes_to("I_ISPC").empty());
  EXPECT_FALSE(f->machine().halted());
}

}  // namespace
}  // namespace ev40::host
