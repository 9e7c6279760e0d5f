// The session's front ends and the board's input listener: a front end that holds the board
// keeps virtual time still until it lets go, and every input reaches the listener in order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board/loader.h"
#include "board/s3cev40.h"
#include "host/session/serial_port.h"
#include "host/session/session.h"
#include "host/session/snapshot_file.h"

namespace {

using namespace ev40;

const std::string kHello = std::string(HOST_PROGRAMS) + "/hello.elf";

// hello.elf loaded on `board`, started at its entry; a serial port that goes nowhere (null, and a
// failure, when either cannot be had).
std::unique_ptr<host::SerialPort> start_hello(board::S3cev40& board) {
  std::string error;
  const auto image = board::load_elf(board, kHello, error);
  if (!image) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  board::set_entry(board, image->entry);
  auto port = host::open_serial_port({.kind = host::SerialChoice::None}, error);
  if (!port) ADD_FAILURE() << error;
  return port;
}

// Holds the board at its first service for `held` services, then lets it run and asks to quit
// once `quit_at` is reached.
struct Holder : host::FrontEnd {
  int held;
  sim::Time quit_at;
  int services = 0;
  std::vector<sim::Time> times;
  Holder(int held, sim::Time quit_at) : held(held), quit_at(quit_at) {}
  void service(board::S3cev40& board) override {
    times.push_back(board.machine().now());
    if (++services == 1) board.stop();
    if (services == held + 1) board.resume();
  }
  bool wants_quit() const override { return !times.empty() && times.back() >= quit_at; }
};

TEST(FrontEnd, HoldingTheBoardStopsVirtualTimeAndQuitEndsTheRun) {
  board::S3cev40 board;
  const auto port = start_hello(board);
  ASSERT_TRUE(port);

  Holder holder(3, 50 * sim::kMillisecond);
  host::SessionConfig config;
  config.fast = true;
  config.until = sim::kSecond;
  config.front_ends = {&holder};
  EXPECT_EQ(host::run_session(board, *port, config), host::SessionEnd::Quit);
  ASSERT_GE(holder.times.size(), 5u);
  // Stopped at the first service: the next three see the same virtual time.
  EXPECT_EQ(holder.times[1], holder.times[0]);
  EXPECT_EQ(holder.times[3], holder.times[0]);
  EXPECT_GT(holder.times[4], holder.times[3]);
  EXPECT_GE(board.machine().now(), 50 * sim::kMillisecond);
  EXPECT_LT(board.machine().now(), sim::kSecond);
}

// Holds the board at its third service and lets it go at its fifth, back in time (a snapshot of
// its second service restored, as gdb's reverse steps then a detach in one service do), then
// asks to quit once `quit_at` is reached.
struct TimeTraveller : host::FrontEnd {
  sim::Time quit_at;
  int services = 0;
  std::vector<uint8_t> snapshot;
  std::vector<sim::Time> times;
  sim::Time restored_to = 0;
  explicit TimeTraveller(sim::Time quit_at) : quit_at(quit_at) {}
  void service(board::S3cev40& board) override {
    times.push_back(board.machine().now());
    ++services;
    if (services == 2) snapshot = host::snapshot_bytes(board, {});
    if (services == 3) board.stop();
    if (services == 5) {
      std::string why;
      EXPECT_TRUE(host::restore_snapshot_bytes(snapshot, board, {}, why)) << why;
      restored_to = board.machine().now();
      board.resume();
    }
  }
  bool wants_quit() const override { return !times.empty() && times.back() >= quit_at; }
};

// At the real-time pace, a board a front end took back in time goes on from there at once (the
// pace measured from the time it left waited for ever).
TEST(FrontEnd, ABoardTakenBackInTimeGoesOnAtTheRealTimePace) {
  board::S3cev40 board;
  const auto port = start_hello(board);
  ASSERT_TRUE(port);

  TimeTraveller traveller(40 * sim::kMillisecond);
  host::SessionConfig config;
  config.until = sim::kSecond;
  config.front_ends = {&traveller};
  EXPECT_EQ(host::run_session(board, *port, config), host::SessionEnd::Quit);
  ASSERT_GE(traveller.times.size(), 6u);
  EXPECT_EQ(traveller.times[4], traveller.times[2]);  // held
  EXPECT_LT(traveller.restored_to, traveller.times[4]);  // then back in time
  EXPECT_GE(board.machine().now(), 40 * sim::kMillisecond);
}

TEST(FrontEnd, TheInputListenerSeesEveryInputInOrder) {
  board::S3cev40 board;
  std::vector<board::BoardInput> seen;
  board.set_input_listener([&](const board::BoardInput& input) { seen.push_back(input); });
  board.uart0_send('x');
  board.touch_down(10, 20);
  board.touch_move(400, -5);
  board.touch_up();
  board.key_down(0xc);
  board.key_up(0xc);
  board.button_down(board::Button::Right);
  board.button_up(board::Button::Right);
  using K = board::BoardInput::Kind;
  const std::vector<K> kinds = {K::Uart0Byte, K::TouchDown, K::TouchMove, K::TouchUp,
                                K::KeyDown,   K::KeyUp,     K::ButtonDown, K::ButtonUp};
  ASSERT_EQ(seen.size(), kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(seen[i].kind, kinds[i]) << i;
  EXPECT_EQ(seen[0].value, 'x');
  EXPECT_EQ(seen[2].x, 400);  // as given: the panel clamps, the listener sees the request
  EXPECT_EQ(seen[2].y, -5);
  EXPECT_EQ(seen[4].value, 0xc);
  EXPECT_EQ(seen[6].button, board::Button::Right);
}

}  // namespace
