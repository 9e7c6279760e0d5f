// --trace on a program of known shape (observed.cpp: ten calls of plus_seven, a delay loop, timer
// 0's interrupt at 1 kHz): each instruction's line with the registers it changed, the exception
// entries with where they resume, named, and the filter's terms, each line checked against the
// term that chose it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board/loader.h"
#include "board/s3cev40.h"
#include "host/observe/symbols.h"
#include "host/observe/trace.h"
#include "host/options.h"
#include "std_regex.h"

namespace ev40::host {
namespace {

const std::string kProgram = std::string(HOST_PROGRAMS) + "/observed.elf";

// One line of a trace, its time and the words after it.
struct Line {
  sim::Time at = 0;
  std::string text;  // "cpu: ...", "io: ...", "irq: ..."
  bool is(const char* kind) const { return text.starts_with(kind); }
  uint32_t address() const { return static_cast<uint32_t>(std::stoul(text.substr(5, 8), nullptr, 16)); }
};

struct Traced {
  std::vector<Line> lines;
  std::unique_ptr<Symbols> symbols;
};

// observed.elf traced for 3 ms of virtual time: three ticks of the timer, the calls, the delay.
Traced trace(const std::string& kinds, const std::string& filter = "") {
  Traced t;
  board::S3cev40 board{board::BoardOptions{}};
  std::string error;
  const auto image = board::load_elf(board, kProgram, error);
  t.symbols = Symbols::load(kProgram, error);
  EXPECT_TRUE(image && t.symbols) << error;
  if (!image || !t.symbols) return t;
  board::set_entry(board, image->entry);
  auto choice = parse_trace(kinds, error);
  EXPECT_TRUE(choice) << error;
  if (!filter.empty()) {
    EXPECT_TRUE(parse_trace_filter(filter, choice->filter, error)) << error;
  }
  EXPECT_TRUE(Trace::check_filter(choice->filter, t.symbols.get(), error)) << error;
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  {
    Trace tracer(board.machine(), board.intc(), *choice, out, t.symbols.get());
    board.machine().run_until(3 * sim::kMillisecond);
  }
  std::fclose(out);
  std::istringstream in(std::string(text, size));
  std::free(text);
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    const size_t dot = line.find('.');
    t.lines.push_back({std::stoull(line.substr(0, dot)) * sim::kSecond + std::stoull(line.substr(dot + 1, space - dot - 1)) * sim::kNanosecond,
                       line.substr(space + 1)});
  }
  return t;
}

const Symbols::Function& function(const Symbols& symbols, const std::string& name) {
  for (const Symbols::Function& f : symbols.functions())
    if (f.name == name) return f;
  ADD_FAILURE() << "no function " << name;
  return symbols.functions().front();
}

TEST(Trace, EachInstructionsLineEndsWithTheRegistersItChangedBeforeTheLinesOfItsAccesses) {
  const Traced t = trace("cpu,io,irq");
  ASSERT_FALSE(t.lines.empty());
  // plus_seven(i) for i = 0..9: its add leaves i + 7 in r0.
  std::vector<std::string> sums;
  const std::regex add(R"(add r0, r0, #7 <plus_seven\+0x0> observed\.cpp:21 ; r0=0x([0-9a-f]{8})$)");
  for (const Line& line : t.lines)
    if (std::smatch m; std::regex_search(line.text, m, add)) sums.push_back(m[1]);
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", i + 7);
    expected.push_back(hex);
  }
  EXPECT_EQ(sums, expected);

  int accesses = 0, entries = 0;
  for (size_t i = 0; i < t.lines.size(); ++i) {
    const Line& line = t.lines[i];
    // An access comes after the line of the instruction that made it, which began then.
    if (line.is("io: R") || line.is("io: W")) {
      size_t j = i;
      while (j > 0 && !t.lines[j].is("cpu:")) --j;
      ASSERT_TRUE(t.lines[j].is("cpu:")) << line.text;
      EXPECT_EQ(t.lines[j].at, line.at) << line.text;
      ++accesses;
    }
    if (!line.is("irq: IRQ entry")) continue;
    ++entries;
    // The interrupted instruction's changes are those of its own mode: not the entry's switch
    // to the IRQ bank (sp, lr, cpsr), which the entry's line gives.
    size_t before = i - 1;
    while (!t.lines[before].is("cpu:")) --before;
    EXPECT_EQ(t.lines[before].text.find(" sp="), std::string::npos) << t.lines[before].text;
    EXPECT_EQ(t.lines[before].text.find(" lr="), std::string::npos) << t.lines[before].text;
    EXPECT_EQ(t.lines[before].text.find(" cpsr="), std::string::npos) << t.lines[before].text;
    // Where it resumes is named, and the handler's return goes there: after the instruction
    // that restores the supervisor's CPSR, the next one is at that address.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line.text, m, std::regex(R"(\(resumes at 0x([0-9a-f]{8}) <[a-z_]+\+0x[0-9a-f]+> observed\.cpp:\d+\))")))
        << line.text;
    const uint32_t resume = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    const std::regex to_supervisor(" cpsr=0x[0-9a-f]{6}53");
    size_t back = i + 1;
    while (back < t.lines.size() && !(t.lines[back].is("cpu:") && std::regex_search(t.lines[back].text, to_supervisor))) ++back;
    do ++back;
    while (back < t.lines.size() && !t.lines[back].is("cpu:"));
    ASSERT_LT(back, t.lines.size()) << line.text;
    EXPECT_EQ(t.lines[back].address(), resume) << t.lines[back].text;
  }
  EXPECT_GT(accesses, 10);
  EXPECT_EQ(entries, 2) << "the timer's ticks at 1.7 and 2.7 ms";
}

// Every line a filter keeps matches it, and it keeps some: each case with the predicate its
// lines must meet.
TEST(Trace, TheFilterKeepsTheLinesOfItsTimeWindowFunctionsAddressesAndRegisters) {
  std::string error;
  const auto symbols = Symbols::load(kProgram, error);
  ASSERT_TRUE(symbols) << error;
  const Symbols::Function& isr = function(*symbols, "timer0_isr");
  char isr_range[64];
  std::snprintf(isr_range, sizeof isr_range, "pc=0x%x..0x%x", isr.begin, isr.end - 1);
  const auto in = [](const Line& line, const char* name) {
    std::string named = "<";  // appended piece by piece: GCC 12 warns falsely of an overlap in "<" + string
    named += name;
    named += '+';
    return line.text.find(named) != std::string::npos;
  };
  const auto boot_code = [](const Line& l) { return l.is("cpu:") && l.address() < 0x1000; };  // in no function
  struct Case {
    std::string kinds, filter;
    std::function<bool(const Line&)> keeps;
    size_t at_least;
    std::function<bool(const Line&)> among = nullptr;  // one of the lines kept, if given
  } const cases[] = {
      {"cpu,io", "fn=plus_seven", [&](const Line& l) { return l.is("cpu:") && in(l, "plus_seven"); }, 20},
      {"cpu", "fn=plus_*,fn=sum", [&](const Line& l) { return in(l, "plus_seven") || in(l, "sum"); }, 40},
      {"cpu", "fn!=delay,fn!=main", [&](const Line& l) { return !in(l, "delay") && !in(l, "main"); }, 40, boot_code},
      {"cpu,io", isr_range,
       [&](const Line& l) { return l.is("cpu:") ? in(l, "timer0_isr") : l.text.find(" in timer0_isr+") != std::string::npos; }, 20},
      {"io", "reg=intc.I_ISPC", [](const Line& l) { return l.text.find(" intc.I_ISPC <- ") != std::string::npos; }, 3},
      {"io", "reg=tcon", [](const Line& l) { return l.text.find(" pwm_timers.TCON <- ") != std::string::npos; }, 2},
      {"io", "reg!=intc.*", [](const Line& l) { return l.text.find(" intc.") == std::string::npos; }, 5},
      {"io", "addr=0x01d50000..0x01d5004f", [](const Line& l) { return l.text.find(" pwm_timers.") != std::string::npos; }, 6},
      {"cpu,irq", "from=1ms,until=1.01ms",
       [](const Line& l) { return l.at >= sim::kMillisecond && l.at < sim::kMillisecond + 10 * sim::kMicrosecond; }, 50},
  };
  for (const Case& c : cases) {
    const Traced t = trace(c.kinds, c.filter);
    EXPECT_GE(t.lines.size(), c.at_least) << c.filter;
    for (const Line& line : t.lines) EXPECT_TRUE(c.keeps(line)) << c.filter << ": " << line.text;
    if (c.among) {
      EXPECT_TRUE(std::any_of(t.lines.begin(), t.lines.end(), c.among)) << c.filter;
    }
  }
  // The first tick's IRQ entry and line changes, at 1.7465 ms, are in its window.
  const Traced window = trace("irq", "from=1.74ms,until=1.75ms");
  ASSERT_EQ(window.lines.size(), 3u);
  EXPECT_EQ(window.lines[0].text, "irq: IRQ line asserted");
  EXPECT_TRUE(window.lines[1].is("irq: IRQ entry"));
  EXPECT_EQ(window.lines[2].text, "irq: IRQ line released");
}

TEST(Trace, AFilterThatCannotMeanWhatItSaysIsRefusedInOneLine) {
  const struct {
    std::string text, says;
  } cases[] = {
      {"fn", "a term is KEY=VALUE or KEY!=VALUE"},
      {"fn=", "no value after '='"},
      {"line=3", "unknown key 'line'"},
      {"from!=1s", "a time window is not negated"},
      {"from=soon", "'soon' is not a virtual time"},
      {"pc=0x20..0x10", "the range ends before it starts"},
      {"addr=0x10..", "is not an address or ADDRESS..LAST"},
      {"from=2s,until=1s", "the window from 2.000000 s until 1.000000 s is empty"},
  };
  for (const auto& c : cases) {
    TraceFilter filter;
    std::string error;
    EXPECT_FALSE(parse_trace_filter(c.text, filter, error)) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
    EXPECT_TRUE(error.starts_with("--trace-filter")) << error;
  }
  // A function the image does not have, or an image without symbols: no filter at all.
  std::string error;
  const auto symbols = Symbols::load(kProgram, error);
  ASSERT_TRUE(symbols) << error;
  TraceFilter filter;
  ASSERT_TRUE(parse_trace_filter("fn=plus_eight", filter, error)) << error;
  EXPECT_FALSE(Trace::check_filter(filter, symbols.get(), error));
  EXPECT_EQ(error, "--trace-filter fn=plus_eight: no function of the image is named so");
  EXPECT_FALSE(Trace::check_filter(filter, nullptr, error));
  EXPECT_EQ(error, "--trace-filter fn=plus_eight: the image has no symbols to name functions by");
}

}  // namespace
}  // namespace ev40::host
