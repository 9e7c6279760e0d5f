// Snapshots of the whole board along the firmware's checkout: a board restored from a state
// saved at any point runs on exactly as the board it was saved from. The bench's scripted
// checkout is run once through the scenario runner to record its inputs with their times; then
// the inputs are replayed on a board cut into fixed slices, saving states at points of
// interest, and each state is restored on a new board that replays the rest of the inputs on
// the same slices. UART0's bytes with their times, the frame at each slice, the registers, the
// counts and the whole state at the end must be those of the straight run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "board/loader.h"
#include "board/s3cev40.h"
#include "host/scenario/runner.h"
#include "host/scenario/scenario.h"
#include "program_runner.h"

namespace ev40::host {
namespace {

// Both runs must stop at the same times for their frames to be compared one by one, so the slice
// length is fixed here.
constexpr sim::Time kSlice = sim::kMillisecond;

struct TimedInput {
  sim::Time time;
  board::BoardInput input;
};

// Plays one recorded input back through the board method for its kind: the value is the byte or
// the key, x and y place a touch, and button names a push button. A byte UART0 refuses fails the
// test, but the assertion returns only from this function, so the replay carries on.
void give(board::S3cev40& board, const board::BoardInput& in) {
  using Kind = board::BoardInput::Kind;
  switch (in.kind) {
    case Kind::Uart0Byte: ASSERT_TRUE(board.uart0_send(in.value)); break;
    case Kind::TouchDown: board.touch_down(in.x, in.y); break;
    case Kind::TouchMove: board.touch_move(in.x, in.y); break;
    case Kind::TouchUp: board.touch_up(); break;
    case Kind::KeyDown: board.key_down(in.value); break;
    case Kind::KeyUp: board.key_up(in.value); break;
    case Kind::ButtonDown: board.button_down(in.button); break;
    case Kind::ButtonUp: board.button_up(in.button); break;
  }
}

// What a run shows, from the slice it starts at.
struct Trace {
  std::vector<std::pair<sim::Time, uint8_t>> uart0;  // each byte with when it was sent
  // One entry for each slice run, changed or not, so entry k belongs to slice first + k.
  std::vector<uint64_t> frames;                      // a hash of the panel at each slice's end
};

// The bytes of the panel's levels are hashed in place, so the frame must live until the hash is
// taken. The lowest bit is flipped while video is on, which tells a panel switched off from a lit
// one with the same levels. std::hash need only agree within one process, which is enough here
// because the hashes are never stored.
uint64_t frame_hash(const board::S3cev40& board) {
  const soc::LcdFrame frame = board.lcd_frame();
  const std::string_view levels(reinterpret_cast<const char*>(frame.levels.data()), frame.levels.size());
  return std::hash<std::string_view>{}(levels) ^ (frame.video_on ? 1 : 0);
}

// The checkout's inputs as the scenario runner gave them, and the time its run ended.
struct Recording {
  // Taken from the recorded board, so that a board built later for a restore has the same options.
  board::BoardOptions options;
  std::vector<TimedInput> inputs;
  sim::Time end = 0;
};

// The static makes the scenario run once, on the first call; later calls return the same
// recording. The lambda returns a value, so it can use only the EXPECT forms: gtest's ASSERT
// macros need a void function.
const Recording& checkout() {
  static const Recording recording = [] {
    Recording r;
    std::string error;
    const auto scenario = scenario::load_scenario(BENCH_SCENARIOS "/checkout.yaml", error);
    EXPECT_TRUE(scenario) << error;
    auto prepared = scenario::prepare_board(*scenario, EV40_FIRMWARE_ELF, EV40_PICTURES_DIR, error);
    EXPECT_TRUE(prepared) << error;
    board::S3cev40& board = *prepared->board;
    r.options = board.options();
    // Stamps each input with the machine's time at the moment it is given, which later becomes the
    // end of a slice in the replay.
    board.set_input_listener([&](const board::BoardInput& in) { r.inputs.push_back({board.machine().now(), in}); });
    const auto result = scenario::run_scenario(board, *scenario, prepared->font);
    EXPECT_EQ(result.outcome, scenario::RunResult::Outcome::Passed);
    r.end = board.machine().now();
    return r;
  }();
  return recording;
}

// The replay's slices end at every kSlice and at each input's time; the inputs due are given
// after the slice that reaches their time. Before each slice `watch` may look at the board
// and at what the run has shown so far.
class Replay {
 public:
  explicit Replay(const Recording& recording) : recording_(recording) {
    // The last regular slice ends at or after the recording's end: an end of 2.5 ms gives 1, 2 and
    // 3 ms.
    for (sim::Time t = kSlice; t < recording.end + kSlice; t += kSlice) ends_.push_back(t);
    // Each input's time is a boundary too, so that no input waits for the next whole millisecond.
    // With an input at 1.4 ms the ends above become 1, 1.4, 2 and 3 ms.
    for (const TimedInput& in : recording.inputs) ends_.push_back(in.time);
    std::sort(ends_.begin(), ends_.end());
    // Several inputs may share a time, or fall on a whole millisecond; duplicates would make empty
    // slices. unique drops only neighbours that are equal, hence the sort before it.
    ends_.erase(std::unique(ends_.begin(), ends_.end()), ends_.end());
  }

  // Runs the slices from `first` on `board`, which must be where that slice begins.
  void run(board::S3cev40& board, size_t first, Trace& trace,
           const std::function<void(size_t slice)>& watch = {}) const {
    board.set_uart0_receiver([&](uint8_t byte) { trace.uart0.emplace_back(board.machine().now(), byte); });
    size_t next_input = 0;
    // Inputs up to the end of the previous slice were given before the state was saved, so their
    // effects are already in the board; giving them again would make the runs differ. At slice 0
    // there is no previous end to look up, and nothing is skipped.
    if (first > 0)
      while (next_input < recording_.inputs.size() && recording_.inputs[next_input].time <= ends_[first - 1])
        ++next_input;
    // All ones stands for no count seen yet, so the first slice hashes the panel even on a
    // restored board whose picture does not change again.
    uint64_t seen_changes = ~uint64_t{0};
    uint64_t hash = 0;
    for (size_t i = first; i < ends_.size(); ++i) {
      // The board now stands at the end of slice i - 1 with that slice's inputs given, so a state
      // saved here is resumed by running from slice i.
      if (watch) watch(i);
      board.machine().run_until(ends_[i]);
      // The same comparison with the slice's end as in the skip above, so that an input is given
      // on exactly one side of a cut.
      while (next_input < recording_.inputs.size() && recording_.inputs[next_input].time <= ends_[i])
        give(board, recording_.inputs[next_input++].input);
      // The panel's own test of a new picture: its change count.
      if (const uint64_t changes = board.lcd_changes(); changes != seen_changes) {
        seen_changes = changes;
        hash = frame_hash(board);
      }
      // Pushed even when the picture is unchanged, reusing the last hash, to keep the indices in
      // step with the slices.
      trace.frames.push_back(hash);
    }
    // The receiver refers to this call's trace and board, so it is taken off before they can go
    // out of scope.
    board.set_uart0_receiver(nullptr);
  }

 private:
  // Held by reference: the recording must outlive the Replay, as the static one in checkout()
  // does.
  const Recording& recording_;
  std::vector<sim::Time> ends_;
};

// Compares the core piece by piece, so that a failure names the register or count that differs,
// where the comparison of whole states can only say that something does.
void expect_same_core(sim::Machine& a, sim::Machine& b) {
  cpu::Arm7tdmi& x = a.cpu();
  cpu::Arm7tdmi& y = b.cpu();
  EXPECT_EQ(x.cycles(), y.cycles());
  EXPECT_EQ(x.instructions(), y.instructions());
  EXPECT_EQ(x.cpsr(), y.cpsr());
  // System mode is left out because on ARM it shares User's registers.
  for (cpu::Mode mode : {cpu::Mode::User, cpu::Mode::Fiq, cpu::Mode::Irq, cpu::Mode::Supervisor, cpu::Mode::Abort,
                         cpu::Mode::Undefined}) {
    for (int r = 0; r < 16; ++r) EXPECT_EQ(x.banked_reg(mode, r), y.banked_reg(mode, r)) << "r" << r;
    // User mode has no saved status register.
    if (mode != cpu::Mode::User) {
      EXPECT_EQ(x.banked_spsr(mode), y.banked_spsr(mode));
    }
  }
  EXPECT_EQ(a.now(), b.now());
}

TEST(Snapshots, ABoardRestoredAnywhereInTheCheckoutRunsOnAsTheStraightRun) {
  const Recording& recording = checkout();
  ASSERT_FALSE(recording.inputs.empty());
  const Replay replay(recording);

  std::string error;
  const auto scenario = scenario::load_scenario(BENCH_SCENARIOS "/checkout.yaml", error);
  ASSERT_TRUE(scenario) << error;
  // The recorded board has already run to its end, so the straight run needs a fresh one, prepared
  // from the same scenario, firmware and pictures.
  auto prepared = scenario::prepare_board(*scenario, EV40_FIRMWARE_ELF, EV40_PICTURES_DIR, error);
  ASSERT_TRUE(prepared) << error;
  board::S3cev40& straight = *prepared->board;
  sim::Machine& machine = straight.machine();
  sim::Time last_skip_end = 0;
  // Keeps only the end of the latest skip; the last of the points below compares it with the
  // present time.
  machine.set_skip_listener([&](sim::Time, sim::Time to) { last_skip_end = to; });

  using Kind = board::BoardInput::Kind;
  // Inputs were recorded in the order given, so the first match is the earliest. A kind that never
  // occurs yields kNever.
  auto first_input = [&](Kind kind) {
    for (const TimedInput& in : recording.inputs)
      if (in.input.kind == kind) return in.time;
    return sim::kNever;
  };
  const sim::Time calibration = first_input(Kind::TouchDown);
  const sim::Time weighing = first_input(Kind::ButtonDown) + 300 * sim::kMillisecond;
  Trace full;
  // Searches the straight run's bytes so far: replay.run fills `full` while the points' conditions
  // look at it. The text is rebuilt on each call, so a phrase is found however its bytes were
  // spread over slices.
  auto sent = [&](std::string_view text) {
    std::string bytes;
    for (const auto& [t, byte] : full.uart0) bytes += static_cast<char>(byte);
    return bytes.find(text) != std::string::npos;
  };
  // Bit 2 of UTRSTAT is set once the transmitter has run empty. A peek that fails counts as not
  // transmitting.
  auto transmitting = [&] {
    uint32_t utrstat = 0;
    return machine.bus().peek(soc::Uart::base(0) + soc::Uart::kUtrstat, cpu::Width::Word, utrstat) &&
           !(utrstat & 4);  // the transmitter is not empty
  };
  // Each state is saved at the first slice boundary where its condition holds.
  struct Point {
    const char* what;
    std::function<bool()> holds;
  };
  // The conditions are independent, so two points may be saved at the same boundary. Each is
  // checked only between slices: a state that comes and goes within a slice, such as a short
  // interrupt handler, is caught only if a boundary falls inside it.
  const std::vector<Point> points = {
      {"before the firmware starts", [] { return true; }},
      {"during calibration", [&] { return machine.now() > calibration; }},
      {"in a weighing ramp", [&] { return machine.now() > weighing; }},
      {"mid-receipt, a byte on UART0's line",
       [&] { return sent("Su pedido es el siguiente") && !sent("Total = ") && transmitting(); }},
      {"sending the first order's total", [&] { return sent("Total = ") && transmitting(); }},
      {"inside an interrupt handler",
       [&] { return machine.now() > calibration && machine.cpu().mode() == cpu::Mode::Irq; }},
      // The skip stops short of the slice's end, by the iteration the core executes last.
      {"during a skipped wait",
       [&] { return machine.now() > calibration && machine.now() - last_skip_end < sim::kMicrosecond; }},
  };
  struct Saved {
    size_t slice;        // the first slice after it
    size_t uart0_bytes;  // sent before it
    std::vector<uint8_t> state;
  };
  std::vector<std::optional<Saved>> saved(points.size());
  // The slice, the count of bytes and the state are taken at the same moment, before the slice
  // runs, so all three describe one cut. A point already saved is not tested again.
  replay.run(straight, 0, full, [&](size_t slice) {
    for (size_t p = 0; p < points.size(); ++p)
      if (!saved[p] && points[p].holds()) saved[p] = Saved{slice, full.uart0.size(), straight.save_state()};
  });
  ASSERT_TRUE(sent("Total = "));

  for (size_t p = 0; p < points.size(); ++p) {
    SCOPED_TRACE(points[p].what);
    ASSERT_TRUE(saved[p]) << "the run never came there";
    // Built from the options alone, with no firmware loaded here: what the board runs has to come
    // from the restored state.
    board::S3cev40 restored(recording.options);
    restored.restore_state(saved[p]->state);
    Trace rest;
    replay.run(restored, saved[p]->slice, rest);
    // Only the tail of the straight run is expected. A state saved before slice 500 with 1200
    // bytes sent is compared with the bytes from index 1200 and the frames from index 500.
    const std::vector<std::pair<sim::Time, uint8_t>> expected_uart0(full.uart0.begin() + saved[p]->uart0_bytes,
                                                                      full.uart0.end());
    EXPECT_EQ(rest.uart0, expected_uart0);
    const std::vector<uint64_t> expected_frames(full.frames.begin() + saved[p]->slice, full.frames.end());
    EXPECT_EQ(rest.frames, expected_frames);
    // The straight board is not run again after its replay, so every point is compared with the
    // same final state.
    expect_same_core(restored.machine(), machine);
    // Compared inside EXPECT_TRUE so that a failure does not print both buffers.
    EXPECT_TRUE(restored.save_state() == straight.save_state()) << "the whole state at the end differs";
  }
}

// A board saved while sys_init's PLL locks, MCLK held, runs on as the board it was saved from:
// the hold comes back from the lock's event and CLKSLOW.
TEST(Snapshots, ABoardSavedWhileThePllLocksRunsOnAsTheStraightRun) {
  board::BoardOptions options;
  std::tm power_on{};
  power_on.tm_mday = 1;
  power_on.tm_year = 113;
  options.rtc_time = power_on;
  board::S3cev40 straight(options);
  std::string error;
  ASSERT_TRUE(board::load_elf(straight, EV40_FIRMWARE_ELF, error)) << error;
  sim::Machine& machine = straight.machine();
  while (!machine.mclk_held() && machine.now() < 100 * sim::kMillisecond)
    machine.run_until(machine.now() + 10 * sim::kMicrosecond);
  machine.run_until(machine.now() + 100 * sim::kMicrosecond);  // well into the hold of 512 µs
  ASSERT_TRUE(machine.mclk_held());

  board::S3cev40 restored(options);
  restored.restore_state(straight.save_state());
  EXPECT_TRUE(restored.machine().mclk_held());
  board::S3cev40* const boards[] = {&straight, &restored};
  std::vector<std::pair<sim::Time, uint8_t>> sent[2];
  for (int i = 0; i < 2; ++i) {
    boards[i]->set_uart0_receiver([&, i](uint8_t byte) { sent[i].emplace_back(boards[i]->machine().now(), byte); });
    boards[i]->machine().run_until(50 * sim::kMillisecond);
    boards[i]->set_uart0_receiver(nullptr);
  }
  EXPECT_GT(sent[0].size(), 60u) << "the banner";
  EXPECT_EQ(sent[1], sent[0]);
  expect_same_core(restored.machine(), machine);
  EXPECT_TRUE(restored.save_state() == straight.save_state()) << "the whole state at the end differs";
}

// The damaged states come from 300 ms while the board stands at 600 ms, so a restore that took
// over even some sections before it failed could show as a change.
TEST(Snapshots, ABufferTheBoardCannotTakeLeavesItAsItWas) {
  board::BoardOptions options;
  std::tm power_on{};
  // A zeroed tm has day 0, which is no date; years count from 1900, so 113 is 2013.
  power_on.tm_mday = 1;
  power_on.tm_year = 113;
  options.rtc_time = power_on;
  board::S3cev40 board(options);
  std::string error;
  ASSERT_TRUE(board::load_elf(board, EV40_FIRMWARE_ELF, error)) << error;
  board.machine().run_until(300 * sim::kMillisecond);
  const std::vector<uint8_t> early = board.save_state();
  board.machine().run_until(600 * sim::kMillisecond);
  const std::vector<uint8_t> now = board.save_state();
  // If the two states were equal, a partial restore could not be noticed below.
  ASSERT_NE(early, now);

  std::vector<uint8_t> other_version = early;
  // Flipping all the bits of the byte gives another version whatever the present one is.
  other_version[8] ^= 0xff;  // after the tag "ev40" and its length
  std::vector<uint8_t> trailing = early;
  trailing.push_back(0);
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* says;
  } cases[] = {
      {"empty", {}, "no section 'ev40'"},
      {"cut in the middle", {early.begin(), early.begin() + early.size() / 2}, "cut short"},
      {"cut by a byte", {early.begin(), early.end() - 1}, "cut short"},
      {"another version", other_version, "version"},
      {"a byte too many", trailing, "bytes after the last section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      board.restore_state(c.bytes);
      // Records the failure without leaving the loop, so the board is still compared below.
      ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      // The message must fit the single line that the program prints for a bad snapshot.
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
    EXPECT_TRUE(board.save_state() == now) << "the board changed";
  }
}

// ev40 run --save and --restore, as a person uses them.
class SnapshotFiles : public testing::ProgramRunner {
 protected:
  static constexpr const char* kRun = "run --fast --serial none --no-panel";
  // Kept apart from kRun because --rtc is refused together with --restore.
  static std::string rtc() { return "--rtc '2013-01-01 12:34:56'"; }
};

// The straight run saves at 1.5 s and goes on; the second run starts from that file. Both then
// take a picture at 3 s and a snapshot at 3.5 s, which must match byte for byte.
TEST_F(SnapshotFiles, ARunRestoredFromItsSnapshotEndsAsTheStraightRun) {
  const testing::Outcome straight = ev40(std::string(kRun) + " " + rtc() +
                                         " --until 4s --save early.ev40@1.5s --save straight.ev40@3.5s --screenshot straight.png@3s");
  ASSERT_EQ(straight.code, 0) << straight.err;
  const testing::Outcome restored =
      ev40(std::string(kRun) + " --until 4s --restore early.ev40 --save restored.ev40@3.5s --screenshot restored.png@3s");
  ASSERT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(restored.err, "");
  EXPECT_EQ(testing::slurp(path("restored.png")), testing::slurp(path("straight.png")));
  const std::string a = testing::slurp(path("straight.ev40")), b = testing::slurp(path("restored.ev40"));
  // The sections start at byte 84, after the header, so a larger file holds some state; two empty
  // reads would also compare equal.
  EXPECT_GT(a.size(), 84u);
  EXPECT_TRUE(a == b) << "the snapshots at 3.5 s differ";
}

TEST_F(SnapshotFiles, ABadSnapshotIsOneLineAndExit2WithNothingRun) {
  ASSERT_EQ(ev40(std::string(kRun) + " " + rtc() + " --until 1s --save good.ev40@0.5s").code, 0);
  const std::string good = testing::slurp(path("good.ev40"));
  ASSERT_GT(good.size(), 200u);
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return name;
  };
  auto patched = [&](size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  std::string garbage(4096, '\0');
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_EQ(::mkfifo(path("fifo.ev40").c_str(), 0600), 0);
  std::filesystem::create_directory(path("folder.ev40"));
  const struct {
    const char* what;
    std::string file;
    std::string more;  // options
    const char* says;
  } cases[] = {
      {"truncated", write("cut.ev40", good.substr(0, good.size() / 2)), "", "should be"},
      {"truncated in its header", write("header.ev40", good.substr(0, 40)), "", "cut short in its header"},
      {"another image", "good.ev40", testing::quote(HOST_PROGRAMS "/hello.elf"), "another image"},
      {"other pictures", "good.ev40", "--pictures .", "other pictures"},
      {"another version", write("version.ev40", patched(8, std::string("\x07\0\0\0", 4))), "", "format version 7"},
      {"garbage", write("garbage.ev40", garbage), "", "not an ev40 snapshot"},
      {"a huge length in its header", write("huge.ev40", patched(76, std::string(8, '\xff'))), "", "should be"},
      {"a length of one byte in its header", write("one.ev40", patched(76, std::string("\x01\0\0\0\0\0\0\0", 8))), "",
       "should be 1 byte long,"},
      // The first section's length, after its tag: the state's own fields.
      {"a huge section length", write("section.ev40", patched(88, std::string(4, '\xff'))), "", "cut short"},
      {"a directory", "folder.ev40", "", "a directory"},
      {"a FIFO", "fifo.ev40", "", "a FIFO"},
      {"missing", "none.ev40", "", "no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::Outcome run =
        ev40(std::string(kRun) + " --until 1s --restore " + c.file + " --save after.ev40@0s " + c.more);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("ev40: --restore " + c.file + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "more than one line";
    EXPECT_FALSE(std::filesystem::exists(path("after.ev40"))) << "the run went";
  }
}

TEST_F(SnapshotFiles, ABadSaveOrRestoreOptionIsOneLineAndExit2) {
  std::filesystem::create_directory(path("folder"));
  // A good snapshot, so that the --restore cases are refused for the options beside it and not for
  // the file.
  ASSERT_EQ(ev40(std::string(kRun) + " " + rtc() + " --until 10ms --save good.ev40@0s").code, 0);
  const struct {
    std::string options;
    const char* says;
  } cases[] = {
      {"--save a.ev40", "--save expects FILE@TIME"},
      {"--save a.ev40@soon", "'soon' is not a virtual time"},
      {"--save @1s", "--save expects FILE@TIME"},
      {"--save nowhere/a.ev40@1s", "nowhere"},
      {"--save folder@1s", "a directory"},
      {"--save a.ev40@1s --save a.ev40@2s", "named twice"},
      {"--restore good.ev40 " + rtc(), "--rtc, --strict, --no-fast-forward and --record do not go with it"},
      {"--restore good.ev40 --strict", "do not go with it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const testing::Outcome run = ev40(std::string(kRun) + " --until 1s " + c.options);
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "more than one line";
  }
}

// A restored run starts at the snapshot's time: an end or an output before it is refused, not
// missed or taken late.
TEST_F(SnapshotFiles, TimesBeforeTheRestoredSnapshotAreRefused) {
  ASSERT_EQ(ev40(std::string(kRun) + " " + rtc() + " --until 1.5s --save one.ev40@1s").code, 0);
  const struct {
    std::string options;
    const char* says;
  } cases[] = {
      {"--until 0.5s", "--until 0.500000 s is before the snapshot's time, 1.0"},
      {"--until 2s --screenshot early.png@0.5s", "--screenshot early.png@0.500000 s is before the snapshot's time"},
      {"--until 2s --save early.ev40@200ms", "--save early.ev40@0.200000 s is before the snapshot's time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const testing::Outcome run = ev40(std::string(kRun) + " --restore one.ev40 " + c.options);
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "more than one line";
  }
  EXPECT_FALSE(std::filesystem::exists(path("early.png")));
  EXPECT_FALSE(std::filesystem::exists(path("early.ev40")));
  EXPECT_EQ(ev40(std::string(kRun) + " --restore one.ev40 --until 1.2s --screenshot later.png@1.1s").code, 0);
  EXPECT_TRUE(std::filesystem::exists(path("later.png")));
}

// The calibration and the time typed, then the rest of the start-up: a scenario that saves
// where the time's minute has been typed, and one that goes on from there.
constexpr const char* kUpToTheMinute =
    "rtc: \"2013-01-01 12:34:56\"\nsteps:\n"
    "  - calibrate: {}\n"
    "  - wait-serial: \"  - Hora: \"\n"
    "  - type: \"10\\n\"\n"
    "  - wait-serial: \"  - Minuto: \"\n"
    "  - type: \"20\\n\"\n";
constexpr const char* kFromTheMinute =
    "  - wait-serial: \"  - Segundo: \"\n"
    "  - type: \"0\\n\"\n"
    "  - wait-text: {at: [100, 65], text: \"FRUTAS\", size: 2}\n"
    "    timeout: 5s\n";

// save: and from: name a snapshot the same way, in the results folder: ev40 test runs the
// scenario that goes on from another's snapshot after that one, whatever their order and -j.
TEST_F(SnapshotFiles, ATestRunsAScenarioAfterTheOneThatSavesItsFromSnapshot) {
  std::filesystem::create_directory(path("flows"));
  // Named as save: writes it, or by an absolute path on both sides.
  const struct {
    std::string save, from;
  } names[] = {{path("minute.ev40"), path("minute.ev40")}, {"minute.ev40", "../whole/minute.ev40"}};
  for (const auto& name : names) {
    // "a_rest" comes first by name: it must wait for "whole", which saves the snapshot.
    std::ofstream(path("flows/whole.yaml")) << kUpToTheMinute << "  - save: " << name.save << "\n"
                                            << kFromTheMinute << "  - save: end.ev40\n";
    std::ofstream(path("flows/a_rest.yaml")) << "from: " << name.from << "\nsteps:\n"
                                             << kFromTheMinute << "  - save: end.ev40\n";
    for (const char* jobs : {"-j 4", "-j 1"}) {
      SCOPED_TRACE(name.from + " " + jobs);
      std::filesystem::remove_all(path("out"));
      std::filesystem::remove(path("minute.ev40"));
      const testing::Outcome run = ev40(std::string("test flows --output out ") + jobs);
      ASSERT_EQ(run.code, 0) << run.out << run.err;
      EXPECT_LT(run.out.find("PASS  flows/whole.yaml"), run.out.find("PASS  flows/a_rest.yaml")) << run.out;
      const std::string whole = testing::slurp(path("out/whole/end.ev40"));
      EXPECT_GT(whole.size(), 84u);
      EXPECT_TRUE(whole == testing::slurp(path("out/a_rest/end.ev40"))) << "the two runs end apart";
    }
  }
  // Run alone, each by ev40 run --script, one finds the snapshot where a save: of the name it
  // gives wrote it.
  const testing::Outcome saver = ev40("run --script flows/whole.yaml --serial none --output alone");
  ASSERT_EQ(saver.code, 0) << saver.err;
  const testing::Outcome alone = ev40("run --script flows/a_rest.yaml --serial none --output alone");
  EXPECT_EQ(alone.code, 0) << alone.err;

  std::ofstream(path("bad.yaml")) << "from: ../../flows/whole.yaml\nsteps:\n  - wait: 1s\n";
  const testing::Outcome bad = ev40("test bad.yaml --output out");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.out.find("bad.yaml: from flows/whole.yaml: not an ev40 snapshot"), std::string::npos) << bad.out;
}

// What cannot be ordered fails clearly, at once, and the rest of the run goes on.
TEST_F(SnapshotFiles, AFromSnapshotThatNoScenarioCanGiveFailsClearly) {
  const auto scenario = [&](const std::string& name, const std::string& text) {
    std::filesystem::create_directories(path(name).substr(0, path(name).rfind('/')));
    std::ofstream(path(name)) << text;
  };
  scenario("cycle/a.yaml", "from: ../b/one.ev40\nsteps:\n  - save: two.ev40\n");
  scenario("cycle/b.yaml", "from: ../a/two.ev40\nsteps:\n  - save: one.ev40\n");
  scenario("cycle/c.yaml", "from: ../a/two.ev40\nsteps:\n  - wait: 1ms\n");
  scenario("missing/a.yaml", "from: ../nobody/x.ev40\nsteps:\n  - wait: 1ms\n");
  scenario("failing/a.yaml", "from: ../b/x.ev40\nsteps:\n  - wait: 1ms\n");
  scenario("failing/b.yaml", "steps:\n  - expect-segments: 0x42\n  - save: x.ev40\n");
  scenario("twice/a.yaml", "from: " + path("x.ev40") + "\nsteps:\n  - wait: 1ms\n");
  scenario("twice/b.yaml", "steps:\n  - save: " + path("x.ev40") + "\n");
  scenario("twice/c.yaml", "steps:\n  - wait: 1ms\n  - save: " + path("x.ev40") + "\n");
  scenario("fine.yaml", "steps:\n  - wait: 1ms\n");
  const struct {
    const char* file;
    std::string says;
  } cases[] = {
      {"cycle/a.yaml", "cycle/a.yaml: a cycle of from: and save: (cycle/a.yaml goes on from cycle/b.yaml, which goes "
                       "on from cycle/a.yaml)"},
      {"cycle/b.yaml", "cycle/b.yaml: a cycle of from: and save:"},
      {"cycle/c.yaml", "cycle/c.yaml: not run: cycle/a.yaml, which saves its from: snapshot, failed"},
      {"missing/a.yaml", "missing/a.yaml: from out/missing/nobody/x.ev40: not there, and no scenario of this run saves it"},
      {"failing/a.yaml", "failing/a.yaml: not run: failing/b.yaml, which saves its from: snapshot, failed"},
      {"twice/a.yaml", "twice/a.yaml: from " + path("x.ev40") + ": saved by twice/b.yaml and by twice/c.yaml"},
  };
  for (const char* jobs : {"-j 4", "-j 1"}) {
    SCOPED_TRACE(jobs);
    const testing::Outcome run = ev40(std::string("test cycle missing failing twice fine.yaml --output out ") + jobs);
    EXPECT_EQ(run.code, 1);
    for (const auto& c : cases) {
      EXPECT_NE(run.out.find("FAIL  " + std::string(c.file)), std::string::npos) << c.file << "\n" << run.out;
      EXPECT_NE(run.out.find(c.says), std::string::npos) << c.says << "\n" << run.out;
    }
    EXPECT_NE(run.out.find("PASS  fine.yaml"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("3 passed, 7 failed"), std::string::npos) << run.out;
  }
}

// --save and --screenshot with --script: taken at their times whatever the steps do, and the run
// is the one it is without them.
TEST_F(SnapshotFiles, AScriptTakesSavesAndScreenshotsAtTheirTimes) {
  std::ofstream(path("s.yaml")) << kUpToTheMinute << "  - wait: 1ms\n"
                                << "  - save: " << path("step.ev40") << "\n"
                                << "  - screenshot: " << path("step.png") << "\n"
                                << kFromTheMinute << "  - save: " << path("end.ev40") << "\n";
  // The fast-forward's count of the cycles it skipped depends on how the run is cut into slices
  // (what the board does does not): every instruction is executed here, for whole files to compare.
  const std::string script = "run --script s.yaml --serial none --no-fast-forward";
  ASSERT_EQ(ev40(script).code, 0);
  const std::string plain_end = testing::slurp(path("end.ev40"));
  const std::string step = testing::slurp(path("step.ev40")), step_png = testing::slurp(path("step.png"));
  // Where the step's save: was taken, from the snapshot itself.
  const testing::Outcome info = ev40("snapshot info step.ev40");
  ASSERT_EQ(info.code, 0) << info.err;
  const size_t at = info.out.find("virtual time: ");
  ASSERT_NE(at, std::string::npos) << info.out;
  const std::string when = info.out.substr(at + 14, info.out.find(' ', at + 14) - at - 14) + "s";
  EXPECT_GT(when.size(), 10u) << "not to the picosecond: " << when;

  // At the step's time, and at times within slices and steps.
  const testing::Outcome captured = ev40(script + " --save at.ev40@" + when + " --screenshot at.png@" + when +
                                         " --save early.ev40@1.2345s --screenshot early.png@0.75s --save late.ev40@99s");
  ASSERT_EQ(captured.code, 0) << captured.err;
  EXPECT_NE(captured.err.find("warning: --save late.ev40 at 99.000000 s not taken: the run ended at"),
            std::string::npos)
      << captured.err;
  EXPECT_TRUE(testing::slurp(path("at.ev40")) == step) << "--save at " << when << " is not the step's snapshot";
  EXPECT_TRUE(testing::slurp(path("at.png")) == step_png);
  EXPECT_TRUE(testing::slurp(path("end.ev40")) == plain_end) << "the captures changed the run";
  EXPECT_FALSE(std::filesystem::exists(path("late.ev40")));
  const testing::Outcome early = ev40("snapshot info early.ev40");
  EXPECT_NE(early.out.find("virtual time: 1.2345"), std::string::npos) << early.out;
  EXPECT_GT(testing::slurp(path("early.png")).size(), 8u);

  // A scenario that goes on from a snapshot starts at its time.
  std::ofstream(path("later.yaml")) << "from: " << path("step.ev40") << "\nsteps:\n  - wait: 1ms\n";
  const testing::Outcome before = ev40("run --script later.yaml --serial none --save x.ev40@1s");
  EXPECT_EQ(before.code, 2);
  EXPECT_NE(before.err.find("--save x.ev40@1.000000 s is before the from: snapshot's time"), std::string::npos)
      << before.err;
  const testing::Outcome clash = ev40("run --script s.yaml --serial none --save " + path("end.ev40") + "@1s");
  EXPECT_EQ(clash.code, 2);
  EXPECT_NE(clash.err.find("--save " + path("end.ev40")), std::string::npos) << clash.err;
}

TEST_F(SnapshotFiles, InfoTellsWhatASnapshotBelongsTo) {
  ASSERT_EQ(ev40(std::string(kRun) + " " + rtc() + " --until 1.5s --save one.ev40@1.25s").code, 0);
  ASSERT_EQ(ev40(std::string(kRun) + " " + rtc() + " --until 10ms --strict --save strict.ev40@5ms").code, 0);
  const testing::Outcome info = ev40("snapshot info one.ev40");
  ASSERT_EQ(info.code, 0) << info.err;
  const std::string size = std::to_string(std::filesystem::file_size(path("one.ev40")));
  const std::vector<std::string> lines = {
      "one.ev40: an ev40 snapshot, format version 1, " + size + " bytes\n",
      "virtual time: 1.250000",  // the first instruction boundary at or after 1.25 s, to the picosecond
      "image: sha256 ",
      "(that of " EV40_FIRMWARE_ELF ")",
      "(those of " EV40_PICTURES_DIR ")",
      "board options: strict off, touch noise 0",
      "fast-forward on",
      "core: pc 0x0c",
      "sections: ev40 ",
      ", urt0 43, ",
      "memory: rom  1 page, sdrm ",
  };
  for (const std::string& says : lines)
    EXPECT_NE(info.out.find(says), std::string::npos) << says << "\n" << info.out;
  const testing::Outcome other =
      ev40("snapshot info one.ev40 --image " + testing::quote(HOST_PROGRAMS "/hello.elf") + " --pictures .");
  EXPECT_NE(other.out.find("(not that of " HOST_PROGRAMS "/hello.elf)"), std::string::npos) << other.out;
  EXPECT_NE(other.out.find("(not those of .)"), std::string::npos) << other.out;
  EXPECT_NE(ev40("snapshot info strict.ev40").out.find("board options: strict on"), std::string::npos);
  const testing::Outcome unbuilt = ev40("snapshot info one.ev40 --image none.elf");
  EXPECT_EQ(unbuilt.code, 0);
  EXPECT_NE(unbuilt.out.find("(cannot compare with none.elf: none.elf: no such file)"), std::string::npos)
      << unbuilt.out;
  EXPECT_NE(unbuilt.out.find("(those of " EV40_PICTURES_DIR ")"), std::string::npos) << unbuilt.out;

  for (const char* command : {"snapshot", "snapshot frob one.ev40", "snapshot info", "snapshot diff one.ev40"}) {
    SCOPED_TRACE(command);
    const testing::Outcome bad = ev40(command);
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.err.find('\n'), bad.err.size() - 1) << bad.err;
  }
  std::ofstream(path("text.ev40")) << "hello";
  for (const char* file : {"text.ev40", "none.ev40", "."}) {
    SCOPED_TRACE(file);
    const testing::Outcome bad = ev40(std::string("snapshot info ") + file);
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err.rfind(std::string("ev40: ") + file + ": ", 0), 0u) << bad.err;
    EXPECT_EQ(bad.err.find('\n'), bad.err.size() - 1) << "more than one line";
  }
}

TEST_F(SnapshotFiles, DiffNamesWhatDiffersAndExitsAsDiffDoes) {
  const std::string rtc2014 = "--rtc '2014-01-01 12:34:56'";
  ASSERT_EQ(ev40(std::string(kRun) + " " + rtc() + " --until 1.5s --save a.ev40@1s --save b.ev40@1.25s").code, 0);
  ASSERT_EQ(ev40(std::string(kRun) + " " + rtc() + " --until 1.1s --save again.ev40@1s").code, 0);
  ASSERT_EQ(ev40(std::string(kRun) + " " + rtc2014 + " --until 1.1s --save year.ev40@1s").code, 0);

  const testing::Outcome same = ev40("snapshot diff a.ev40 again.ev40");
  EXPECT_EQ(same.code, 0) << same.err;
  EXPECT_EQ(same.out + same.err, "");

  const testing::Outcome year = ev40("snapshot diff a.ev40 year.ev40");
  EXPECT_EQ(year.code, 1) << year.err;
  EXPECT_NE(year.out.find("rtc BCDYEAR (0x01d70088): 0x00000013 | 0x00000014\n"), std::string::npos) << year.out;
  EXPECT_NE(year.out.find("section rtc  (the RTC): "), std::string::npos) << year.out;
  EXPECT_EQ(year.out.find("virtual time"), std::string::npos) << year.out;

  const testing::Outcome later = ev40("snapshot diff a.ev40 b.ev40");
  EXPECT_EQ(later.code, 1) << later.err;
  for (const char* says : {"virtual time: 1.000000", " s | 1.250000", "core cycles: ", "core pc: 0x0c"})
    EXPECT_NE(later.out.find(says), std::string::npos) << says << "\n" << later.out;

  // Memory by the image's symbols, when the image is the snapshots'.
  ASSERT_EQ(ev40("run --script " + testing::quote(SCENARIOS_DIR "/shopping.yaml") +
                 " --serial none --save s1.ev40@20s --save s2.ev40@21s")
                .code,
            0);
  const testing::Outcome memory = ev40("snapshot diff s1.ev40 s2.ev40");
  EXPECT_EQ(memory.code, 1);
  EXPECT_NE(memory.out.find(" (sdram, lcd_buffer+0x"), std::string::npos) << memory.out;
  const testing::Outcome unnamed = ev40("snapshot diff s1.ev40 s2.ev40 --image " + testing::quote(HOST_PROGRAMS "/hello.elf"));
  EXPECT_EQ(unnamed.out.find("lcd_buffer"), std::string::npos) << unnamed.out;
  EXPECT_NE(unnamed.out.find(" (sdram): "), std::string::npos) << unnamed.out;

  std::ofstream(path("text.ev40")) << "hello";
  for (const char* files : {"a.ev40 text.ev40", "none.ev40 a.ev40"}) {
    SCOPED_TRACE(files);
    const testing::Outcome bad = ev40(std::string("snapshot diff ") + files);
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err.find('\n'), bad.err.size() - 1) << bad.err;
  }
}

}  // namespace
}  // namespace ev40::host
