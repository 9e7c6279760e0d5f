// ev40_monkey: random customers for the real firmware on the virtual board, for hours of
// virtual time, under the checks of FlowChecker.
//
//   ev40_monkey --hours 24 --seed 7           a day: the scale switched on, calibrated and set
//                                             to the time at each start, then customers
//   ev40_monkey --replay FILE                 a recorded run, under the same checks
//
// The hours are spread over starts of the scale: each a new board, its RTC at a random power-on
// time, running from 20 minutes to 8 hours. A failure prints the seed, the start and the virtual
// time, and writes the start's inputs as a scenario (ev40 run --record's format) that replays it:
// `ev40 run --script FILE` shows the same bytes and screens, `ev40_monkey --replay FILE` checks
// them again. Host memory is sampled every virtual hour: it must stay within 64 MB of what it was
// after the first half hour, and grow by no more than 4 MB over the second half of a run of 4
// hours or more. Built for WebAssembly (build-wasm/ev40-monkey.js, under node) the samples are the
// module's memory instead: the top of its heap, what its linear memory must hold. At the end: the
// virtual hours per wall minute, the starts, the orders and the purchases completed.
#include <malloc.h>
#include <unistd.h>
#ifdef __EMSCRIPTEN__
#include <emscripten/heap.h>
#endif

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "host/number_option.h"
#include "host/scenario/recorder.h"
#include "host/scenario/runner.h"
#include "host/scenario/scenario.h"
#include "host/session/session.h"
#include "tests/monkey/customers.h"
#include "tests/monkey/flow_checker.h"

namespace ev40::monkey {
namespace {

using sim::kMillisecond;
using sim::kSecond;

constexpr Time kHour = 3600 * kSecond;
constexpr long kMemoryGrowth = 64l << 20;
constexpr long kLateGrowth = 4l << 20;

struct Options {
  double hours = 0.25;
  uint64_t seed = 1;
  std::string out = ".";
  std::string replay;
  std::string record;       // the last start's inputs, whatever the outcome
  std::string uart;         // the last start's UART0 bytes
  std::string uart_expect;  // with --replay: the bytes it must send
  std::string image = EV40_FIRMWARE_ELF;
  std::string pictures = FIRMWARE_PICTURES_DIR;
};

#ifdef __EMSCRIPTEN__
constexpr const char* kMemory = "the module's memory";
// The heap's top: the static data, the stack and all that malloc has taken.
long memory_bytes() { return static_cast<long>(reinterpret_cast<uintptr_t>(sbrk(0))); }
#else
constexpr const char* kMemory = "host memory";
long memory_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}
#endif

struct Totals {
  uint64_t starts = 0, orders = 0, purchases = 0;
  Time virtual_time = 0;
  Time next_memory_check = kHour / 2;
  long memory_baseline = 0, memory_peak = 0;
  std::vector<long> memory;  // every virtual hour's sample
};

uint64_t mix(uint64_t z) {  // SplitMix64's finaliser: one seed per start
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::string rtc_text(const std::tm& t) {
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
  return text;
}

struct Board {
  scenario::PreparedBoard prepared;
  scenario::Font font;
};

std::optional<Board> make_board(const scenario::Scenario& sc, const Options& o) {
  std::string error;
  auto prepared = scenario::prepare_board(sc, o.image, o.pictures, error);
  if (!prepared) {
    std::fprintf(stderr, "ev40_monkey: %s\n", error.c_str());
    return std::nullopt;
  }
  auto font = scenario::read_font(*prepared->board, prepared->image, error);
  if (!font || !prepared->image.symbols.count("productos")) {
    std::fprintf(stderr, "ev40_monkey: %s\n", font ? "the image has no catalogue 'productos'" : error.c_str());
    return std::nullopt;
  }
  return Board{std::move(*prepared), *font};
}

FlowChecker make_checker(Board& b, const std::vector<PictureLevels>& pictures, const std::tm& power_on) {
  board::S3cev40& board = *b.prepared.board;
  return FlowChecker(board, b.font, pictures, read_catalogue(board, b.prepared.image.symbols.at("productos")), power_on);
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

// One start of the scale: `length` of virtual time. False on a failure, reported.
bool run_start(const Options& o, const std::vector<PictureLevels>& pictures, uint64_t index, Time length, Totals& totals) {
  Random random(mix(o.seed * 1000003 + index));
  std::tm power_on{};
  power_on.tm_year = 100 + static_cast<int>(random.below(30));
  power_on.tm_mon = static_cast<int>(random.below(12));
  power_on.tm_mday = 1 + static_cast<int>(random.below(28));
  power_on.tm_hour = static_cast<int>(random.below(24));
  power_on.tm_min = static_cast<int>(random.below(60));
  power_on.tm_sec = static_cast<int>(random.below(60));
  scenario::Scenario sc;
  sc.file = "monkey";
  sc.rtc = power_on;
  auto made = make_board(sc, o);
  if (!made) return false;
  board::S3cev40& board = *made->prepared.board;
  sim::Machine& machine = board.machine();
  FlowChecker checker = make_checker(*made, pictures, power_on);
  scenario::Recorder recorder(board);
  std::string uart;
  board.set_uart0_receiver([&](uint8_t byte) {
    if (!o.uart.empty()) uart += static_cast<char>(byte);
    checker.uart_byte(byte, machine.now());
  });
  board.set_leds_listener([&](board::LedState state) { checker.leds(state, machine.now()); });

  Customers customers(random.below(~uint64_t{0}));
  std::deque<TimedInput> queue;
  std::optional<std::string> refused;
  auto give = [&](const board::BoardInput& in) {
    checker.input(in, machine.now());
    using Kind = board::BoardInput::Kind;
    switch (in.kind) {
      case Kind::Uart0Byte:
        if (!board.uart0_send(in.value) && board.uart0_room() > 0) refused = "UART0 refused a byte with room for it";
        break;
      case Kind::TouchDown: board.touch_down(in.x, in.y); break;
      case Kind::TouchMove: board.touch_move(in.x, in.y); break;
      case Kind::TouchUp: board.touch_up(); break;
      case Kind::KeyDown: board.key_down(in.value); break;
      case Kind::KeyUp: board.key_up(in.value); break;
      case Kind::ButtonDown: board.button_down(in.button); break;
      case Kind::ButtonUp: board.button_up(in.button); break;
    }
  };

  const Time start_total = totals.virtual_time;
  std::string failure;
  while (machine.now() < length) {
    if (queue.empty()) {
      std::vector<TimedInput> planned;
      customers.next(machine.now(), checker, planned);
      std::stable_sort(planned.begin(), planned.end(), [](const TimedInput& a, const TimedInput& b) { return a.at < b.at; });
      queue.assign(planned.begin(), planned.end());
    }
    Time next = std::min(length, checker.next_poll());
    if (!queue.empty()) next = std::min(next, queue.front().at);
    if (next > machine.now()) machine.run_until(next);
    while (!queue.empty() && queue.front().at <= machine.now()) {
      if (queue.front().input) give(*queue.front().input);
      queue.pop_front();
    }
    checker.poll(machine.now());
    if (refused) failure = "at " + sim::format_time(machine.now()) + ": " + *refused;
    if (checker.failure()) failure = *checker.failure();
    const Time total = start_total + machine.now();
    if (failure.empty() && total >= totals.next_memory_check) {
      const long resident = memory_bytes();
      if (totals.memory_baseline == 0) totals.memory_baseline = resident;
      totals.memory_peak = std::max(totals.memory_peak, resident);
      totals.memory.push_back(resident);
      if (resident > totals.memory_baseline + kMemoryGrowth)
        failure = std::string(kMemory) + " grew from " + std::to_string(totals.memory_baseline >> 20) + " MB to " +
                  std::to_string(resident >> 20) + " MB";
      totals.next_memory_check += kHour;
    }
    if (!failure.empty()) break;
  }
  totals.virtual_time += machine.now();
  totals.orders += checker.orders();
  totals.purchases += checker.purchases();
  ++totals.starts;

  scenario::RecordingSetup setup;
  setup.image = o.image;
  setup.pictures = o.pictures;
  setup.rtc = power_on;
  std::string error;
  if (!o.uart.empty() && !write_file(o.uart, uart)) std::fprintf(stderr, "ev40_monkey: cannot write %s\n", o.uart.c_str());
  if (!o.record.empty()) {
    setup.name = "monkey seed " + std::to_string(o.seed) + ", start " + std::to_string(index + 1);
    if (!recorder.write(setup, o.record, machine.now(), error)) std::fprintf(stderr, "ev40_monkey: %s\n", error.c_str());
  }
  if (failure.empty()) return true;

  const std::string file = o.out + "/monkey-seed" + std::to_string(o.seed) + "-start" + std::to_string(index + 1) + ".yaml";
  setup.name = "monkey seed " + std::to_string(o.seed) + ", start " + std::to_string(index + 1) + ": " + failure;
  std::printf("monkey: FAILED with seed %llu, start %llu (RTC at power-on %s), at virtual time %s of the start (%s of the run):\n  %s\n",
              static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(index + 1), rtc_text(power_on).c_str(),
              sim::format_time(machine.now()).c_str(), sim::format_time(totals.virtual_time).c_str(), failure.c_str());
  // A second more than the run took, so that the replay sees what stayed wrong.
  if (recorder.write(setup, file, machine.now() + kSecond, error))
    std::printf("  the start's inputs: %s (replay: ev40_monkey --replay %s, or ev40 run --script %s)\n", file.c_str(),
                file.c_str(), file.c_str());
  else
    std::printf("  %s\n", error.c_str());
  return false;
}

int run_monkey(const Options& o) {
  const auto pictures = read_pictures(o.pictures);
  if (pictures.size() != 10) {
    std::fprintf(stderr, "ev40_monkey: the ten pictures are not all in %s\n", o.pictures.c_str());
    return 2;
  }
  Random lengths(mix(o.seed));
  const Time wanted = static_cast<Time>(o.hours * static_cast<double>(kHour));
  Totals totals;
  const auto wall_start = std::chrono::steady_clock::now();
  for (uint64_t index = 0; totals.virtual_time < wanted; ++index) {
    const Time length = std::min(wanted - totals.virtual_time, lengths.log_uniform(kHour / 3, 8 * kHour));
    if (!run_start(o, pictures, index, length, totals)) return 1;
  }
  // Flat: what the allocator keeps settles within the first hours; a leak goes on growing.
  const std::vector<long>& m = totals.memory;
  if (m.size() >= 4 && m.back() > m[m.size() / 2] + kLateGrowth) {
    std::printf("monkey: FAILED with seed %llu: %s grew from %ld MB at %zu virtual hours to %ld MB at the end\n",
                static_cast<unsigned long long>(o.seed), kMemory, m[m.size() / 2] >> 20, m.size() / 2, m.back() >> 20);
    return 1;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double hours = static_cast<double>(totals.virtual_time) / static_cast<double>(kHour);
  std::printf("monkey: seed %llu: %.2f virtual hours in %.1f s of wall time (%.2f virtual hours per wall minute); "
              "%llu starts, %llu orders and %llu purchases completed; %s %ld MB at the end",
              static_cast<unsigned long long>(o.seed), hours, wall, wall > 0 ? hours / (wall / 60) : 0.0,
              static_cast<unsigned long long>(totals.starts), static_cast<unsigned long long>(totals.orders),
              static_cast<unsigned long long>(totals.purchases), kMemory, memory_bytes() >> 20);
  if (!m.empty())
    std::printf(", %ld MB after the first half hour, %ld MB half way, at most %ld MB", totals.memory_baseline >> 20,
                m[m.size() / 2] >> 20, totals.memory_peak >> 20);
#ifdef __EMSCRIPTEN__
  std::printf(" (its linear memory %zu MB)", emscripten_get_heap_size() >> 20);
#endif
  std::printf("\n");
  return 0;
}

// The checker polled between the runner's slices; a failure ends the replay.
class Poller : public host::FrontEnd {
 public:
  explicit Poller(FlowChecker& checker) : checker_(checker) {}
  void service(board::S3cev40& board) override { checker_.poll(board.machine().now()); }
  bool wants_quit() const override { return checker_.failure().has_value(); }

 private:
  FlowChecker& checker_;
};

int replay(const Options& o) {
  std::string error;
  const auto sc = scenario::load_scenario(o.replay, error);
  if (!sc) {
    std::fprintf(stderr, "ev40_monkey: %s\n", error.c_str());
    return 2;
  }
  Options options = o;
  if (!sc->pictures.empty()) options.pictures = sc->pictures;
  const auto pictures = read_pictures(options.pictures);
  auto made = make_board(*sc, options);
  if (!made || pictures.size() != 10 || !sc->rtc) {
    if (made) std::fprintf(stderr, "ev40_monkey: %s: no RTC power-on time, or the pictures are missing\n", o.replay.c_str());
    return 2;
  }
  board::S3cev40& board = *made->prepared.board;
  FlowChecker checker = make_checker(*made, pictures, *sc->rtc);
  board.set_input_listener([&](const board::BoardInput& in) { checker.input(in, board.machine().now()); });
  board.set_leds_listener([&](board::LedState state) { checker.leds(state, board.machine().now()); });
  Poller poller(checker);
  std::string uart;
  scenario::RunHooks hooks;
  hooks.uart_out = [&](uint8_t byte) {
    uart += static_cast<char>(byte);
    checker.uart_byte(byte, board.machine().now());
  };
  hooks.front_ends = {&poller};
  const scenario::RunResult result = scenario::run_scenario(board, *sc, made->font, hooks);
  checker.poll(board.machine().now());
  if (checker.failure()) {
    std::printf("monkey: the replay of %s FAILED %s\n", o.replay.c_str(), checker.failure()->c_str());
    return 1;
  }
  if (result.outcome == scenario::RunResult::Outcome::Failed) {
    for (const std::string& line : result.report) std::printf("%s\n", line.c_str());
    return 1;
  }
  if (!o.uart_expect.empty()) {
    std::ifstream in(o.uart_expect, std::ios::binary);
    const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (expected != uart) {
      size_t at = 0;
      while (at < expected.size() && at < uart.size() && expected[at] == uart[at]) ++at;
      std::printf("monkey: the replay of %s sent other UART0 bytes than the run (%zu and %zu bytes, the first "
                  "difference at byte %zu)\n",
                  o.replay.c_str(), uart.size(), expected.size(), at);
      return 1;
    }
  }
  std::printf("monkey: the replay of %s passed: %s of virtual time, %llu orders and %llu purchases completed\n",
              o.replay.c_str(), sim::format_time(board.machine().now()).c_str(),
              static_cast<unsigned long long>(checker.orders()), static_cast<unsigned long long>(checker.purchases()));
  return 0;
}

}  // namespace
}  // namespace ev40::monkey

int main(int argc, char** argv) {
  // Each start's board comes and goes: its memories (megabytes) are mapped and given back whole
  // every time, rather than kept in the heap once the allocator's own threshold has moved, so
  // that the memory sampled is what the program holds.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ev40::monkey::Options o;
  // Virtual time counts picoseconds in 64 bits, some 5124 hours: a run stays well within it.
  constexpr int kMaxHours = 1000;
  CLI::App app{"Random customers for the scale's firmware on the virtual board"};
  app.add_option("--hours", o.hours, "virtual hours of customers (default 0.25)")
      ->transform(ev40::host::decimal_number(0, kMaxHours, "0", std::to_string(kMaxHours)));
  app.add_option("--seed", o.seed, "the seed (default 1)")->transform(ev40::host::whole_number(0, ~uint64_t{0}));
  app.add_option("--out", o.out, "the folder for a failure's scenario (default .)")->check(CLI::ExistingDirectory);
  app.add_option("--record", o.record, "write the last start's inputs as a scenario");
  app.add_option("--uart", o.uart, "write the last start's UART0 bytes");
  app.add_option("--replay", o.replay, "replay a recorded run under the checks instead")->check(CLI::ExistingFile);
  app.add_option("--uart-expect", o.uart_expect, "with --replay: the UART0 bytes it must send")->check(CLI::ExistingFile);
  app.add_option("--image", o.image, "the firmware image (default the built one)");
  app.add_option("--pictures", o.pictures, "the pictures' folder (default firmware/pictures)");
  CLI11_PARSE(app, argc, argv);
  return o.replay.empty() ? ev40::monkey::run_monkey(o) : ev40::monkey::replay(o);
}
