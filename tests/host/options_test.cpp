// The option values of ev40 run that CLI11 does not check itself, and the Enter-key
// translation of the serial console.
#include <gtest/gtest.h>

#include "host/options.h"
#include "host/session/serial_port.h"

namespace ev40::host {
namespace {

// The text holds no weekday, so the parser has to work it out. The tm fields keep the C
// convention: years count from 1900 and months from 0, so 2024-02 reads back as 124 and 1.
TEST(RtcOption, AcceptsRealDatesAndFillsTheWeekday) {
  std::string error;
  const auto tm = parse_rtc_time("2024-02-29 23:59:58", error);
  ASSERT_TRUE(tm) << error;
  EXPECT_EQ(tm->tm_year, 124);
  EXPECT_EQ(tm->tm_mon, 1);
  EXPECT_EQ(tm->tm_mday, 29);
  EXPECT_EQ(tm->tm_hour, 23);
  EXPECT_EQ(tm->tm_min, 59);
  EXPECT_EQ(tm->tm_sec, 58);
  EXPECT_EQ(tm->tm_wday, 4);  // a Thursday
}

// The bad texts sit just past a limit: 24 hours, 60 minutes, 60 seconds, a 29 February outside a
// leap year, and the years on either side of 2000 to 2099. A missing zero or a trailing space is
// refused too. The message has to name the option and stay on one line.
TEST(RtcOption, RefusesWhatIsNotADateAndTime) {
  for (const char* text : {"2023-02-29 10:00:00", "2024-13-01 10:00:00", "2024-04-31 10:00:00",
                           "2024-01-01 24:00:00", "2024-01-01 10:60:00", "2024-01-01 10:00:60",
                           "1999-12-31 23:59:59", "2100-01-01 00:00:00", "2024-1-01 10:00:00",
                           "2024-01-01T10:00:00", "2024-01-01 10:00:00 ", "", "yesterday"}) {
    std::string error;
    EXPECT_FALSE(parse_rtc_time(text, error)) << text;
    EXPECT_NE(error.find("--rtc"), std::string::npos) << text;
    EXPECT_EQ(error.find('\n'), std::string::npos) << text;
  }
}

TEST(LoadOption, SplitsAtTheLastAt) {
  struct Case {
    const char* text;
    const char* path;
    uint32_t address;
  } const cases[] = {
      {"pic.bmp@0x0c210000", "pic.bmp", 0x0c210000},
      {"a@b.bin@4096", "a@b.bin", 4096},
      {"x@0XFFFFFFFF", "x", 0xffffffff},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto load = parse_raw_load(c.text, error);
    ASSERT_TRUE(load) << c.text << ": " << error;
    EXPECT_EQ(load->path, c.path);
    EXPECT_EQ(load->address, c.address);
  }
  for (const char* bad : {"file.bin", "@0x100", "file@", "file@0x", "file@0x100000000", "file@12ab"}) {
    std::string error;
    EXPECT_FALSE(parse_raw_load(bad, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(SerialOption, KnowsItsFourKinds) {
  std::string error;
  EXPECT_EQ(parse_serial("stdio", error)->kind, SerialChoice::Stdio);
  EXPECT_EQ(parse_serial("pty", error)->kind, SerialChoice::Pty);
  EXPECT_EQ(parse_serial("none", error)->kind, SerialChoice::None);
  const auto tcp = parse_serial("tcp:5555", error);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->kind, SerialChoice::Tcp);
  EXPECT_EQ(tcp->port, 5555);
  for (const char* bad : {"tcp:", "tcp:65536", "tcp:-1", "tcp:0x50", "serial", "TCP:1"})
    EXPECT_FALSE(parse_serial(bad, error)) << bad;
}

// Without an = the file stays empty, but an = with nothing after it is refused, as is an empty
// kind beside a comma.
TEST(TraceOption, TakesKindsAndAFile) {
  std::string error;
  const auto all = parse_trace("cpu,io,irq=trace.txt", error);
  ASSERT_TRUE(all) << error;
  EXPECT_TRUE(all->cpu && all->io && all->irq);
  EXPECT_EQ(all->file, "trace.txt");
  const auto io = parse_trace("io", error);
  ASSERT_TRUE(io);
  EXPECT_TRUE(io->io && !io->cpu && !io->irq);
  EXPECT_EQ(io->file, "");
  for (const char* bad : {"", "mem", "cpu,", ",io", "io=", "cpu,dma=x"}) EXPECT_FALSE(parse_trace(bad, error)) << bad;
}

TEST(LineEnds, EnterBecomesOneLineFeed) {
  struct Case {
    std::vector<std::string> reads;
    std::string out;
  } const cases[] = {
      {{"12\r"}, "12\n"},
      {{"12\r\n"}, "12\n"},          // a telnet-like client
      {{"12\r", "\n34\r"}, "12\n34\n"},  // CR LF split between two reads
      {{"12\n\n"}, "12\n\n"},        // line feeds alone pass
      {{"\r\r"}, "\n\n"},
      {{"a\tb\x7f"}, "a\tb\x7f"},
  };
  // One translator serves a whole case because it must remember a closing CR between reads: after
  // "12\r" has given "12\n", the line feed that opens the next read is dropped. feed appends to
  // out.
  for (const Case& c : cases) {
    LineEndTranslator t;
    std::string out;
    for (const std::string& r : c.reads) t.feed(r.data(), r.size(), out);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace ev40::host
