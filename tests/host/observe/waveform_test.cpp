// The VCD waveform of the board's lines (ev40 run --vcd), read by real clients: sigrok-cli's
// UART decoder and GTKWave's vcd2fst; its lines beside the trace's; and the VCD writer on its own.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>

#include "host/observe/vcd_writer.h"
#include "program_runner.h"
#include "soc/interrupt_controller.h"
#include "std_regex.h"

namespace ev40::host {
namespace {

using testing::Outcome;
using testing::quote;
using testing::slurp;

using Changes = std::vector<std::pair<uint64_t, std::string>>;

// The changes of every wire of a VCD file, by its name, as (time in ns, value).
std::map<std::string, Changes> read_vcd(const std::string& text) {
  std::map<std::string, std::string> names;  // identifier -> name
  std::map<std::string, Changes> changes;
  std::istringstream in(text);
  std::string line;
  uint64_t now = 0;
  bool initial = false;  // $dumpvars: the values at the start, not changes
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "$dumpvars" || (initial && first == "$end")) {
      initial = first == "$dumpvars";
    } else if (initial) {
      continue;
    } else if (first == "$var") {
      std::string kind, width, id, name;
      words >> kind >> width >> id >> name;
      names[id] = name;
    } else if (first.starts_with("#")) {
      now = std::stoull(first.substr(1));
    } else if (first.starts_with("b")) {
      std::string id;
      words >> id;
      changes[names[id]].push_back({now, first.substr(1)});
    } else if (!first.empty() && (first[0] == '0' || first[0] == '1')) {
      changes[names[first.substr(1)]].push_back({now, first.substr(0, 1)});
    }
  }
  return changes;
}

// The level of a wire just before `at` (0 before its first change).
std::string level_before(const Changes& changes, uint64_t at) {
  std::string level = "0";
  for (const auto& [t, value] : changes)
    if (t < at) level = value;
  return level;
}

class Waveform : public testing::ProgramRunner {
 protected:
  // The purchase scenario with its waveform; UART0's bytes come back in `uart`.
  std::string record(const std::string& options, std::string& uart) {
    const std::string vcd = path("run.vcd");
    const Outcome run = ev40("run --script " + quote(SCENARIOS_DIR_HOST "/one_purchase.yaml") + " --vcd " +
                             quote(vcd) + " " + options);
    EXPECT_EQ(run.code, 0) << run.err;
    uart = run.out;
    return slurp(vcd);
  }
};

// sigrok-cli (libsigrok 0.5, PulseView's too) reads no file with a vector: the default file,
// every group, has none.
TEST_F(Waveform, SigrokDecodesUart0sBytesFromTheDefaultFileAndLedsFollowTheButtons) {
  std::string uart;
  const std::string vcd = record("", uart);
  ASSERT_NE(uart.find("Total = "), std::string::npos);
  EXPECT_FALSE(std::regex_search(vcd, std::regex(R"(\$var wire ([02-9]|1\d))"))) << "a vector";

  // 115200 8N1; the line is sampled at 10 MHz (115200 baud is 87 samples a bit).
  const std::string decoded = path("decoded");
  const int status = std::system(("sigrok-cli -I vcd:downsample=100 -i " + quote(path("run.vcd")) +
                                  " -P uart:rx=txd:baudrate=115200 -B uart=rx >" + quote(decoded))
                                     .c_str());
  ASSERT_EQ(status, 0);
  // From the banner's first byte on, sent once the PLL has locked, the line carries UART0's
  // bytes exactly.
  ASSERT_GT(uart.size(), 100u);
  EXPECT_EQ(slurp(decoded), uart);

  // Each LED edge follows a button press (the firmware's EINT handler), within a millisecond.
  const auto changes = read_vcd(vcd);
  std::vector<uint64_t> presses;
  for (const char* button : {"left_button", "right_button"})
    for (const auto& [at, value] : changes.at(button))
      if (value == "1") presses.push_back(at);
  std::sort(presses.begin(), presses.end());
  ASSERT_EQ(presses.size(), 2u);
  const auto& led = changes.at("left_led");
  ASSERT_EQ(led.size(), 2u);  // lit by the first press, dark after the second
  for (size_t i = 0; i < led.size(); ++i) {
    EXPECT_GT(led[i].first, presses[i]);
    EXPECT_LT(led[i].first, presses[i] + 1'000'000) << "press at " << presses[i] << " ns";
  }
}

// For GTKWave, --vcd-vectors writes the registers as buses too, which agree with their bits.
TEST_F(Waveform, Vcd2fstConvertsTheWholeFileWithoutWarningsWithItsVectorsOrWithout) {
  for (const char* options : {"", "--vcd-vectors"}) {
    std::string uart;
    const std::string vcd = record(options, uart);
    const std::string out = path("vcd2fst.out");
    const int status = std::system(
        ("vcd2fst " + quote(path("run.vcd")) + " " + quote(path("run.fst")) + " >" + quote(out) + " 2>&1").c_str());
    EXPECT_EQ(status, 0) << options;
    EXPECT_EQ(slurp(out), "") << options;
    EXPECT_GT(std::filesystem::file_size(path("run.fst")), 0u);
    if (*options == 0) continue;
    for (const char* bus : {" latch [7:0] ", " pending [25:0] ", " mask [26:0] ", " mode [4:0] "})
      EXPECT_NE(vcd.find(bus), std::string::npos) << bus;
    // INTPND's value at each of its changes is its wires' then, one per source; the mode's, the
    // one of its wires that is high.
    const auto changes = read_vcd(vcd);
    ASSERT_TRUE(changes.count("pending"));
    for (const auto& [at, value] : changes.at("pending")) {
      std::string bits;
      for (int bit = soc::irq::kSourceCount - 1; bit >= 0; --bit) {
        std::string wire = "pending_";
        for (const char* c = soc::InterruptController::source_name(bit); *c; ++c) wire += static_cast<char>(std::tolower(*c));
        bits += changes.count(wire) ? level_before(changes.at(wire), at + 1) : "0";
      }
      EXPECT_EQ(value, bits) << at;
    }
    const std::map<std::string, const char*> modes = {{"10000", "mode_usr"}, {"10001", "mode_fiq"}, {"10010", "mode_irq"},
                                                      {"10011", "mode_svc"}, {"10111", "mode_abt"}, {"11011", "mode_und"},
                                                      {"11111", "mode_sys"}};
    ASSERT_TRUE(changes.count("mode"));
    for (const auto& [at, value] : changes.at("mode")) {
      ASSERT_TRUE(modes.count(value)) << value;
      EXPECT_EQ(level_before(changes.at(modes.at(value)), at + 1), "1") << value << " at " << at;
    }
  }
}

// One event, one time: the irq wire and the trace's IRQ line changes are the same list.
TEST_F(Waveform, TheIrqWireChangesWhenTheTraceSaysTheIrqLineDoes) {
  std::string uart;
  const auto changes = read_vcd(record("--trace irq=" + quote(path("trace.txt")), uart));
  Changes traced;
  std::istringstream trace(slurp(path("trace.txt")));
  for (std::string line; std::getline(trace, line);) {
    const bool asserted = line.ends_with(" irq: IRQ line asserted"), released = line.ends_with(" irq: IRQ line released");
    if (!asserted && !released) continue;
    const size_t dot = line.find('.');
    traced.push_back({std::stoull(line.substr(0, dot)) * 1'000'000'000 + std::stoull(line.substr(dot + 1, 9)), asserted ? "1" : "0"});
  }
  ASSERT_GT(traced.size(), 10u);
  EXPECT_EQ(changes.at("irq"), traced);
}

// The keypad's key is held as the buttons are, for the step's whole hold; a timer's counting
// line is high around each of its output's toggles.
TEST_F(Waveform, TheKeypadsHoldAndTheTimersCountingAreLevels) {
  std::string uart;
  const auto changes = read_vcd(record("", uart));
  const Changes& held = changes.at("key_held");
  // Held 100 ms of virtual time, up to the end of the instruction under way then.
  const auto lasts_the_hold = [](const Changes& changes) {
    return changes.size() == 2 && changes[0].second == "1" && changes[1].first - changes[0].first >= 100'000'000 &&
           changes[1].first - changes[0].first < 100'001'000;
  };
  EXPECT_TRUE(lasts_the_hold(held)) << "key: 0";
  for (const char* button : {"left_button", "right_button"}) EXPECT_TRUE(lasts_the_hold(changes.at(button))) << button;
  // A column is pulled only while the key is held.
  for (const auto& [at, value] : changes.at("col0")) EXPECT_EQ(level_before(held, at + 1), "1") << at;
  size_t toggles = 0, stops = 0;
  for (int n = 0; n < 6; ++n) {
    const std::string t = {'t', static_cast<char>('0' + n)};
    if (!changes.count(t)) continue;
    for (const auto& [at, value] : changes.at(t)) {
      EXPECT_EQ(level_before(changes.at(t + "_counting"), at), "1") << t << " toggles at " << at;
      ++toggles;
    }
    for (const auto& [at, value] : changes.at(t + "_counting")) stops += value == "0";
  }
  EXPECT_GT(toggles, 0u);
  EXPECT_GT(stops, 0u) << "a level, not a constant";
}

// The fast-forward skips idle loops but not a change of any line: only the wire that shows the
// skips differs.
TEST_F(Waveform, TheFastForwardLeavesEveryLineAsWithoutIt) {
  std::string uart, uart_slow;
  auto skipped = read_vcd(record("", uart));
  auto executed = read_vcd(record("--no-fast-forward", uart_slow));
  EXPECT_FALSE(skipped.at("waiting").empty());
  EXPECT_EQ(executed.count("waiting"), 0u);  // never changes
  skipped.erase("waiting");
  EXPECT_EQ(skipped.size(), executed.size());
  for (const auto& [name, changes] : skipped) EXPECT_EQ(changes, executed[name]) << name;
  EXPECT_EQ(uart, uart_slow);
}

TEST_F(Waveform, BadVcdOptionsAreRefusedBeforeAnythingRuns) {
  std::filesystem::create_directory(path("folder"));
  const struct {
    std::string options, said;
  } cases[] = {
      {"--vcd " + quote(path("folder")), "a directory, not a regular file"},
      {"--vcd " + quote(path("x.vcd")) + " --vcd-lines uart0,nose", "'nose' is not a group of lines"},
      {"--vcd " + quote(path("x.vcd")) + " --vcd-limit 12T", "--vcd-limit expects a size"},
      // Below the header's size, the file would be no waveform.
      {"--vcd " + quote(path("x.vcd")) + " --vcd-limit 0", "a size limit of 0 bytes is below the waveform's header ("},
      {"--vcd " + quote(path("x.vcd")) + " --vcd-limit 1K", "a size limit of 1024 bytes is below the waveform's header"},
      {"--vcd-lines uart0", "go with --vcd FILE"},
      {"--vcd-vectors", "go with --vcd FILE"},
  };
  for (const auto& c : cases) {
    const Outcome run = ev40("run --fast --until 1ms " + c.options);
    EXPECT_EQ(run.code, 2) << c.options;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(path("x.vcd")));
}

TEST_F(Waveform, AtItsSizeLimitTheFileStopsAtAWholeStepAndSaysSoOnce) {
  const Outcome run = ev40("run --fast --until 2s --rtc '2013-01-01 12:00:00' --vcd " + quote(path("small.vcd")) +
                           " --vcd-limit 4K");
  EXPECT_EQ(run.code, 0) << run.err;
  const std::string text = slurp(path("small.vcd"));
  EXPECT_LE(text.size(), 4096u);
  EXPECT_TRUE(text.ends_with("\n"));
  const size_t said = run.err.find("reached its size limit");
  ASSERT_NE(said, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("reached its size limit", said + 1), std::string::npos);
}

// The writer orders what is reported out of order, keeps the last value of a nanosecond and
// writes no change that changes nothing.
TEST(VcdWriter, WritesChangesInTimeOrderOncePerNanosecond) {
  const auto file = std::filesystem::temp_directory_path() / ("ev40-vcd-" + std::to_string(::getpid()) + ".vcd");
  VcdWriter w(1 << 20);
  const auto a = w.declare("top", "a", 1, 1);
  const auto v = w.declare("top", "v", 4, 0);
  std::string why;
  ASSERT_TRUE(w.open(file.string(), 0, why)) << why;
  w.change(a, 5'000, 0);   // a frame's bits, known ahead
  w.change(a, 9'000, 1);
  w.change(v, 3'200, 7);   // reported later, dated earlier
  w.change(v, 3'900, 2);   // the same nanosecond: the last value stands
  w.change(a, 12'000, 1);  // no change
  w.change(a, 20'000, 0);
  w.drop_after(a, 15'000);  // the frame cut short
  w.flush(6'000);
  EXPECT_EQ(w.waiting(), 2u);  // from 9 ns on
  ASSERT_TRUE(w.finish(30'000, why)) << why;
  const std::string text = slurp(file);
  std::filesystem::remove(file);
  const std::string body = text.substr(text.find("$enddefinitions"));
  EXPECT_EQ(body, "$enddefinitions $end\n#0\n$dumpvars\n1!\nb0000 \"\n$end\n#3\nb0010 \"\n#5\n0!\n#9\n1!\n#30\n");
}

// Some megabytes of changes, flushed as a run flushes them: the file goes out in blocks, and
// each step is there once, in order.
TEST(VcdWriter, ALongRunKeepsEveryStepAcrossTheFilesBlocks) {
  const auto file = std::filesystem::temp_directory_path() / ("ev40-vcd-long-" + std::to_string(::getpid()) + ".vcd");
  VcdWriter w(1 << 30);
  const auto a = w.declare("top", "a", 1, 0);
  std::string why;
  ASSERT_TRUE(w.open(file.string(), 0, why)) << why;
  constexpr uint64_t kSteps = 400'000;
  std::string expected;
  for (uint64_t ns = 1; ns <= kSteps; ++ns) {
    w.change(a, ns * 1'000, ns & 1);
    expected.append(1, '#').append(std::to_string(ns)).append(1, '\n').append(ns & 1 ? "1!\n" : "0!\n");
    if (ns % 8192 == 0) w.flush(ns * 1'000 + 1'000);
  }
  ASSERT_TRUE(w.finish(kSteps * 1'000, why)) << why;
  const std::string text = slurp(file);
  std::filesystem::remove(file);
  ASSERT_GT(text.size(), size_t{4} << 20);
  EXPECT_EQ(text.substr(text.find("$end\n", text.find("$dumpvars")) + 5), expected);
}

TEST(VcdWriter, SizesReadAsBytesOrPowersOf1024) {
  uint64_t bytes = 0;
  EXPECT_TRUE(parse_size("1G", bytes));
  EXPECT_EQ(bytes, uint64_t{1} << 30);
  EXPECT_TRUE(parse_size("4096", bytes));
  EXPECT_EQ(bytes, 4096u);
  for (const char* bad : {"", "K", "1.5M", "2MB", "99999999999999999999"}) EXPECT_FALSE(parse_size(bad, bytes)) << bad;
}

}  // namespace
}  // namespace ev40::host
