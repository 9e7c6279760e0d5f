// The UART0 console on the virtual board: the number and string conversions on the wire, typed
// lines read back (carriage return, empty line, lone '-', lines longer than the buffers), and a
// receive FIFO that filled up before anyone read it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chip_registers.h"
#include "host/fixture/fixture.h"

namespace ev40::host {
namespace {

using sim::kMillisecond;

using chip_registers::kUfstat0;
constexpr uint32_t kRxFull = 1u << 8;
constexpr uint32_t kLineMax = 80;  // UART0_LINE_MAX: what uart0_gets keeps of a line
// The top of SDRAM: every processor mode's stack, the boot code's entry word, the handler table.
constexpr uint32_t kStacksBase = 0x0c7f0000;
constexpr uint32_t kSdramEnd = 0x0c800000;

// The image after sys_init, with the banner sent and cleared from the output.
std::unique_ptr<Fixture> started() {
  auto f = std::make_unique<Fixture>(EV40_FIRMWARE_ELF);
  EXPECT_TRUE(f->call("sys_init", {}, 100 * kMillisecond).returned);
  f->run_for(20 * kMillisecond);  // the banner leaves the transmitter
  f->clear_uart0();
  return f;
}

// A copy of chosen memory ranges, to find every byte a call changed outside the ones it may.
class MemoryWatch {
 public:
  struct Range {
    uint32_t begin, end;  // [begin, end)
  };
  MemoryWatch(const Fixture& f, std::vector<Range> ranges) : f_(f), ranges_(std::move(ranges)) {
    for (const Range& r : ranges_) copies_.push_back(f.read_bytes(r.begin, r.end - r.begin));
  }
  // The addresses that differ from the copy and lie in none of `allowed` (the first few).
  std::vector<uint32_t> changed_outside(const std::vector<Range>& allowed) const {
    std::vector<uint32_t> found;
    for (size_t i = 0; i < ranges_.size(); ++i) {
      const std::vector<uint8_t> now = f_.read_bytes(ranges_[i].begin, ranges_[i].end - ranges_[i].begin);
      for (uint32_t k = 0; k < now.size(); ++k) {
        const uint32_t address = ranges_[i].begin + k;
        bool ok = now[k] == copies_[i][k];
        for (const Range& a : allowed) ok = ok || (address >= a.begin && address < a.end);
        if (!ok && found.size() < 8) found.push_back(address);
      }
    }
    return found;
  }

 private:
  const Fixture& f_;
  std::vector<Range> ranges_;
  std::vector<std::vector<uint8_t>> copies_;
};

// Exactly five whole-word stores, each register once; sys_init's own uart0_init makes the
// same ones, so uart0_init is called again on the started image.
TEST(Uart0Init, WritesItsFiveRegisters) {
  auto f = started();
  f->clear_writes();
  ASSERT_TRUE(f->call("uart0_init", {}, kMillisecond).returned);
  struct Write {
    const char* name;
    uint32_t value;
  };
  const std::vector<Write> expected = {
      {"UFCON0", 1}, {"UMCON0", 0}, {"ULCON0", 3}, {"UBRDIV0", 34}, {"UCON0", 5},
  };
  const auto& writes = f->writes();
  ASSERT_EQ(writes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "write " << i << ", expected " << expected[i].name);
    EXPECT_EQ(f->writes_to(expected[i].name).size(), 1u);
    EXPECT_EQ(writes[i].device, "uart0");
    EXPECT_EQ(writes[i].name + "0", expected[i].name);
    EXPECT_EQ(writes[i].value, expected[i].value);
    EXPECT_EQ(writes[i].width, cpu::Width::Word);
  }
}

TEST(Uart0Output, SendsTheConversionsByteForByte) {
  struct Case {
    const char* function;
    uint32_t argument;     // the value, or unused for uart0_puts
    const char* text;      // uart0_puts: the string handed over
    std::string expected;  // exactly what goes out on the line
  };
  const std::vector<Case> cases = {
      {"uart0_putint", 0, nullptr, "0"},
      {"uart0_putint", static_cast<uint32_t>(-305), nullptr, "-305"},
      {"uart0_putint", 99999999, nullptr, "99999999"},
      {"uart0_putint", static_cast<uint32_t>(-9999999), nullptr, "-9999999"},
      // Beyond 8 characters the value still goes out whole.
      {"uart0_putint", 0x80000000u, nullptr, "-2147483648"},
      {"uart0_putint", 2147483647u, nullptr, "2147483647"},
      {"uart0_puthex", 0, nullptr, "0"},
      {"uart0_puthex", 255, nullptr, "ff"},
      {"uart0_puthex", 0xffffffffu, nullptr, "ffffffff"},
      {"uart0_puthex", 0x0a1b2c3du, nullptr, "a1b2c3d"},
      {"uart0_puthex", 0x456789e0u, nullptr, "456789e0"},  // with the line above, every digit
      {"uart0_putchar", 'K', nullptr, "K"},
      {"uart0_puts", 0, "Total:\n 12,50\r", "Total:\n 12,50\r"},  // no carriage return added
      {"uart0_puts", 0, "", ""},
  };
  auto f = started();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " -> \"" + c.expected + "\"");
    f->clear_uart0();
    f->clear_scratch();
    const uint32_t argument = c.text ? f->scratch_string(c.text) : c.argument;
    EXPECT_TRUE(f->call(c.function, {argument}, 10 * kMillisecond).returned);
    f->run_for(2 * kMillisecond);  // the FIFO drains at the line rate
    EXPECT_EQ(f->uart0_output(), c.expected);
  }
}

// Each line is typed (fed) just before the read starts, a byte a frame at the line rate, so a
// long line keeps arriving while the firmware reads it.
TEST(Uart0Input, ConvertsTypedLines) {
  struct Case {
    std::string typed;
    const char* function;
    uint32_t expected;
  };
  const std::string long_digits = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += static_cast<char>('1' + i % 9);
    return s;
  }();
  const std::vector<Case> cases = {
      {"-12\n", "uart0_getint", static_cast<uint32_t>(-12)},
      {"12\r\n", "uart0_getint", 85},  // the carriage return counts as 13 - 48
      {"\n", "uart0_getint", 0},
      {"-\n", "uart0_getint", 0},
      {"12345678\n", "uart0_getint", 12345678},
      {"-1234567\n", "uart0_getint", static_cast<uint32_t>(-1234567)},
      {"4294967295\n", "uart0_getint", 42949672},   // the first 8 characters only
      {"-99999999\n", "uart0_getint", static_cast<uint32_t>(-9999999)},  // '-' is one of the 8
      {long_digits + "\n", "uart0_getint", 12345678},
      {"1f\n", "uart0_gethex", 31},
      {"\n", "uart0_gethex", 0},
      {"ffffffff\n", "uart0_gethex", 0xffffffffu},
      {"c0ffee\n", "uart0_gethex", 0xc0ffee},
      {"F\n", "uart0_gethex", static_cast<uint32_t>('F' - 87)},  // upper case is not recognised
      {"0123456789abcdef\n", "uart0_gethex", 0x01234567},
      {long_digits + "\n", "uart0_gethex", 0x12345678},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " on a line of " + std::to_string(c.typed.size()) + " bytes");
    auto f = started();
    f->feed_uart0(c.typed);
    const auto r = f->call(c.function, {}, 200 * kMillisecond);
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.r0, c.expected);
  }
}

// A line far longer than the conversion buffer: nothing in the image, the stacks or the
// handler table changes beyond the reading function's own stack frame, and the next line is
// read on its own.
TEST(Uart0Input, AThousandByteLineChangesNothingOutsideTheBuffers) {
  struct Case {
    const char* function;
    uint32_t first_eight;  // the value of the long line's first 8 characters
    std::string next_line;
    uint32_t next_value;
  };
  const std::vector<Case> cases = {
      {"uart0_getint", 77777777u, "-42\n", static_cast<uint32_t>(-42)},
      {"uart0_gethex", 0x77777777u, "2a\n", 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    auto f = started();
    const uint32_t sp = f->machine().cpu().reg(13);  // where every call's stack starts
    const MemoryWatch watch(*f, {{f->symbol("__image_start"), f->symbol("__image_end")},
                                 {kStacksBase, kSdramEnd}});
    f->feed_uart0(std::string(1000, '7') + "\n" + c.next_line);
    const auto r = f->call(c.function, {}, 200 * kMillisecond);
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.r0, c.first_eight);
    // The function's frame lies just below the stack's start; its buffer holds 9 bytes.
    EXPECT_EQ(watch.changed_outside({{sp - 64, sp}}), std::vector<uint32_t>{});

    const auto next = f->call(c.function, {}, 10 * kMillisecond);
    ASSERT_TRUE(next.returned);
    EXPECT_EQ(next.r0, c.next_value);
  }
}

// uart0_gets keeps UART0_LINE_MAX bytes and the NUL in the caller's buffer and drops the rest
// of the line.
TEST(Uart0Input, GetsKeepsTheLineWithinItsLimit) {
  struct Case {
    std::string typed;
    std::string kept;
  };
  std::string long_line;
  for (int i = 0; i < 1000; ++i) long_line += static_cast<char>('a' + i % 26);
  const std::vector<Case> cases = {
      {"\n", ""},
      {"12:30\r\n", "12:30\r"},
      {"\b x\t\n", "\b x\t"},
      {std::string(kLineMax, 'z') + "\n", std::string(kLineMax, 'z')},
      {long_line + "\n", long_line.substr(0, kLineMax)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("a line of " + std::to_string(c.typed.size()) + " bytes");
    auto f = started();
    const uint32_t sp = f->machine().cpu().reg(13);
    // The caller's buffer, with guard bytes on either side.
    const uint32_t area = f->scratch(kLineMax + 1 + 128);
    f->write_bytes(area, std::string(kLineMax + 1 + 128, '\xa5'));
    const uint32_t buffer = area + 64;
    const MemoryWatch watch(*f, {{area, area + kLineMax + 1 + 128},
                                 {f->symbol("__image_start"), f->symbol("__image_end")},
                                 {kStacksBase, kSdramEnd}});
    f->feed_uart0(c.typed + "next\n");
    ASSERT_TRUE(f->call("uart0_gets", {buffer}, 200 * kMillisecond).returned);
    EXPECT_EQ(f->read_string(buffer, kLineMax + 1), c.kept);
    EXPECT_EQ(watch.changed_outside({{buffer, buffer + kLineMax + 1}, {sp - 64, sp}}),
              std::vector<uint32_t>{});

    ASSERT_TRUE(f->call("uart0_gets", {buffer}, 10 * kMillisecond).returned);
    EXPECT_EQ(f->read_string(buffer, kLineMax + 1), "next");
  }
}

// 16 bytes that arrive before anyone reads fill the receive FIFO, whose count then reads 0;
// the reads still see them, and the line is complete.
TEST(Uart0Input, AFullReceiveFifoDoesNotHangTheRead) {
  for (const char* function : {"uart0_getint", "uart0_getchar"}) {
    SCOPED_TRACE(function);
    auto f = started();
    f->feed_uart0("123456789012345\n");
    f->run_for(5 * kMillisecond);  // 16 frames of about 87.5 us, nobody reading
    ASSERT_EQ(f->read32(kUfstat0) & 0x1ff, kRxFull);
    const auto r = f->call(function, {}, 10 * kMillisecond);
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.r0, std::string(function) == "uart0_getint" ? 12345678u : static_cast<uint32_t>('1'));
  }
}

}  // namespace
}  // namespace ev40::host
