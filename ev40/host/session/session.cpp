#include "host/session/session.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "host/display/screenshot.h"
#include "host/terminal.h"

namespace ev40::host {

namespace {
constexpr uint32_t kUtrstat0 = 0x01d00010;
constexpr uint32_t kTransmitterEmpty = 1u << 2;
constexpr sim::Time kDrainLimit = 200 * sim::kMillisecond;
}  // namespace

SessionEnd run_session(board::S3cev40& board, SerialPort& port, const SessionConfig& config,
                       sim::Time* halted_at, std::vector<std::string>* notes) {
  using Clock = std::chrono::steady_clock;
  sim::Machine& machine = board.machine();
  board.set_uart0_receiver([&port, &config](uint8_t byte) {
    port.write(byte);
    for (FrontEnd* front_end : config.front_ends) front_end->uart0_output(byte);
  });
  bool halt_seen = false;  // the halt has been reported (halted_at, the drain, the screenshots)
  auto board_stopped = [&board] { return board.state() == board::MachineState::Stopped; };

  const sim::Time slice = config.fast ? kFastSlice : kRealTimeSlice;
  Clock::time_point wall_origin = Clock::now();
  sim::Time virtual_origin = machine.now();

  // Input moves from the port to UART0 only as the line has room for it (a byte each frame
  // time): the port reads no more than that, so a faster sender is held back at its source.
  std::string input;
  auto exchange = [&](int64_t wait_ns) {
    const size_t room = board.uart0_room() > input.size() ? board.uart0_room() - input.size() : 0;
    if (!port.poll(wait_ns, input, room)) return false;
    size_t sent = 0;
    while (sent < input.size() && board.uart0_send(static_cast<uint8_t>(input[sent]))) ++sent;
    if (sent > 0)
      for (FrontEnd* front_end : config.front_ends) front_end->uart0_input(std::string_view(input).substr(0, sent));
    input.erase(0, sent);
    return true;
  };

  // The screenshots in time order; those due are taken between slices, which end at their times.
  std::vector<ScreenshotRequest> shots = config.screenshots;
  std::stable_sort(shots.begin(), shots.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  size_t next_shot = 0;
  auto take_shots = [&](bool all) {
    while (next_shot < shots.size() && (all || shots[next_shot].time <= machine.now())) {
      std::string error;
      if (!write_screenshot(shots[next_shot].path, board.lcd_frame(), error) && notes)
        notes->push_back("warning: --screenshot: " + error);
      ++next_shot;
    }
  };
  take_shots(false);
  std::vector<SnapshotRequest> saves = config.snapshots;
  std::stable_sort(saves.begin(), saves.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  size_t next_save = 0;
  auto take_saves = [&] {
    for (; next_save < saves.size() && saves[next_save].time <= machine.now(); ++next_save)
      if (std::string error; !write_snapshot(saves[next_save].path, board, config.origin, error) && notes)
        notes->push_back("warning: --save " + saves[next_save].path + ": " + error);
  };
  take_saves();

  for (;;) {
    const bool stopped = board.state() == board::MachineState::Stopped;
    if (!stopped) {
      sim::Time end = machine.now() + slice;
      if (config.until) end = std::min(end, *config.until);
      if (next_shot < shots.size()) end = std::min(end, std::max(machine.now(), shots[next_shot].time));
      if (next_save < saves.size()) end = std::min(end, std::max(machine.now(), saves[next_save].time));
      machine.run_until(end);
      take_shots(false);
      take_saves();
    }

    const bool halted = machine.halted();
    if (halted && !halt_seen) {
      halt_seen = true;
      if (halted_at) *halted_at = machine.now();
      // A fatal message is usually still in the transmitter: let it out first (unless a
      // front end holds the board: then time stands still).
      const sim::Time limit = machine.now() + kDrainLimit;
      uint32_t utrstat = 0;
      while (!board_stopped() && machine.now() < limit && machine.bus().peek(kUtrstat0, cpu::Width::Word, utrstat) &&
             !(utrstat & kTransmitterEmpty))
        machine.run_until(std::min(limit, machine.now() + sim::kMillisecond));
      take_shots(true);
    }
    if (!halted) halt_seen = false;  // a front end reset the board

    SessionEnd result;
    bool done = true;
    const bool kept = std::any_of(config.front_ends.begin(), config.front_ends.end(),
                                  [](const FrontEnd* front_end) { return front_end->keeps_halted(); });
    if (halted && !kept)
      result = SessionEnd::Halted;
    else if (config.until && machine.now() >= *config.until)
      result = halted ? SessionEnd::Halted : SessionEnd::Until;
    else if (stop_signal())
      result = SessionEnd::Signal;
    else
      done = false;
    if (done) {
      for (; next_shot < shots.size(); ++next_shot)
        if (notes)
          notes->push_back("warning: --screenshot " + shots[next_shot].path + " at " +
                           sim::format_time(shots[next_shot].time) + " not taken: the run ended at " +
                           sim::format_time(machine.now()));
      for (; next_save < saves.size(); ++next_save)
        if (notes)
          notes->push_back("warning: --save " + saves[next_save].path + " at " +
                           sim::format_time(saves[next_save].time) + " not taken: the run ended at " +
                           sim::format_time(machine.now()));
      port.flush();
      return result;
    }

    const sim::Time before_front_ends = machine.now();
    for (FrontEnd* front_end : config.front_ends) front_end->service(board);
    // A front end that took the board to another time (gdb's reverse steps, a rewind, a restore)
    // takes the pace's origin with it: measured from the old one, a board sent back would wait
    // for ever and one sent ahead would wait out the jump.
    if (machine.now() != before_front_ends) {
      wall_origin = Clock::now();
      virtual_origin = machine.now();
    }
    if (std::any_of(config.front_ends.begin(), config.front_ends.end(),
                    [](const FrontEnd* front_end) { return front_end->wants_quit(); })) {
      port.flush();
      return machine.halted() ? SessionEnd::Halted : SessionEnd::Quit;
    }
    if (board.state() == board::MachineState::Stopped) {
      // Held: virtual time stands still, the wall clock's origin follows it.
      if (!exchange(kRealTimeSlice / sim::kNanosecond)) {
        port.flush();
        return machine.halted() ? SessionEnd::Halted : SessionEnd::Quit;
      }
      wall_origin = Clock::now();
      virtual_origin = machine.now();
      continue;
    }

    int64_t wait_ns = 0;
    if (!config.fast) {
      const int64_t wall_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wall_origin).count();
      const int64_t virtual_ns =
          static_cast<int64_t>((machine.now() - virtual_origin) / sim::kNanosecond);
      wait_ns = virtual_ns - wall_ns;
      if (-wait_ns > static_cast<int64_t>(kMaxLag / sim::kNanosecond)) {
        // Too slow to keep up: carry on from here rather than rushing to catch up.
        wall_origin = Clock::now();
        virtual_origin = machine.now();
        wait_ns = 0;
      }
    }
    if (!exchange(wait_ns)) {
      port.flush();
      return machine.halted() ? SessionEnd::Halted : SessionEnd::Quit;
    }
  }
}

}  // namespace ev40::host
