// Reverse execution on the scale's firmware through the gdb stub's packets: the bench's
// scripted checkout runs with a client attached (touches, keys and typed lines logged as they
// come), the client stops it 10 s in and steps forward, then back, then forward again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host/gdb/gdb_stub.h"
#include "host/scenario/runner.h"
#include "host/scenario/scenario.h"

namespace ev40::host::testing {
namespace {

// A client of the stub in one piece: each packet framed, its answer's payload returned.
class Client : public FrontEnd {
 public:
  explicit Client(board::S3cev40& board, uint64_t history_limit = gdb::History::kDefaultLimit)
      : stub_(board, [this](std::string_view bytes) { sent_ += bytes; }, history_limit) {
    stub_.attach();
    ask("c");
  }
  std::string ask(const std::string& packet) {
    unsigned sum = 0;
    for (char c : packet) sum += static_cast<unsigned char>(c);
    char checksum[3];
    std::snprintf(checksum, sizeof checksum, "%02x", sum & 0xff);
    sent_.clear();
    stub_.receive("$" + packet + "#" + checksum);
    const size_t begin = sent_.rfind('$'), end = sent_.rfind('#');
    return begin == std::string::npos || end < begin ? "" : sent_.substr(begin + 1, end - begin - 1);
  }
  void service(board::S3cev40& board) override {
    stub_.service();
    if (!stopped_ && board.machine().now() >= 10 * sim::kSecond) {
      stub_.receive("\x03");
      stopped_ = true;
    }
  }
  bool stopped() const { return stopped_; }
  const gdb::History& history() const { return stub_.history(); }

 private:
  gdb::GdbStub stub_;
  std::string sent_;
  bool stopped_ = false;
};

// The bench's checkout up to 10 s with `client` attached from the start.
void run_checkout_to_10s(scenario::PreparedBoard& prepared, const scenario::Scenario& scenario, Client& client) {
  scenario::RunHooks hooks;
  hooks.front_ends = {&client};
  hooks.keep_going = [&] { return !client.stopped(); };
  scenario::run_scenario(*prepared.board, scenario, prepared.font, hooks);
}

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    scenario_ = scenario::load_scenario(BENCH_SCENARIOS "/checkout.yaml", error);
    ASSERT_TRUE(scenario_) << error;
    prepared_ = scenario::prepare_board(*scenario_, EV40_FIRMWARE_ELF, EV40_PICTURES_DIR, error);
    ASSERT_TRUE(prepared_) << error;
  }
  std::optional<scenario::Scenario> scenario_;
  std::optional<scenario::PreparedBoard> prepared_;
};

TEST_F(History, StepsBackThroughTheCheckoutRetraceEveryRegisterOfTheStepsForward) {
  Client client(*prepared_->board);
  run_checkout_to_10s(*prepared_, *scenario_, client);
  ASSERT_TRUE(client.stopped());
  EXPECT_GT(client.history().snapshots(), 100u);
  // Its snapshots' times: the oldest and the newest, or all of them.
  const std::string brief = client.history().describe(), all = client.history().describe(true);
  EXPECT_NE(brief.find("snapshots at:\n  0.0"), std::string::npos) << brief;
  EXPECT_NE(brief.find(" more: monitor history all) ...\n"), std::string::npos) << brief;
  const auto times = [](const std::string& text) {
    return static_cast<size_t>(std::count(text.begin() + text.find("snapshots at:"), text.end(), ',')) + 1;
  };
  EXPECT_EQ(times(brief), 24u);
  EXPECT_EQ(times(all), client.history().snapshots());

  // Enough steps for more than one window of steps found back.
  constexpr int kSteps = 2000;
  std::vector<std::string> forward{client.ask("g")};
  for (int i = 0; i < kSteps; ++i) {
    ASSERT_EQ(client.ask("s"), "T05");
    forward.push_back(client.ask("g"));
  }
  for (int i = kSteps - 1; i >= 0; --i) {
    ASSERT_EQ(client.ask("bs"), "T05") << i;
    ASSERT_EQ(client.ask("g"), forward[i]) << "step " << i;
  }
  // Forward again from the past: the same steps, replayed with the inputs as they came.
  for (int i = 1; i <= kSteps; ++i) {
    ASSERT_EQ(client.ask("s"), "T05");
    ASSERT_EQ(client.ask("g"), forward[i]) << "step " << i;
  }
}

// A history of at most 1 MiB: the oldest snapshots went, and going back ends at the oldest kept.
TEST_F(History, KeepsToItsLimitDroppingTheOldestFirst) {
  constexpr uint64_t kLimit = 1 << 20;
  Client client(*prepared_->board, kLimit);
  run_checkout_to_10s(*prepared_, *scenario_, client);
  ASSERT_TRUE(client.stopped());
  EXPECT_LE(client.history().bytes(), kLimit);
  EXPECT_GT(client.history().snapshots(), 1u);
  EXPECT_EQ(client.ask("bs"), "T05");
  EXPECT_EQ(client.ask("bc"), "T05replaylog:begin;");  // no breakpoint: back to the oldest kept
  EXPECT_GT(prepared_->board->machine().now(), sim::kSecond) << "the first snapshots were dropped";
  EXPECT_EQ(client.ask("bs"), "T05replaylog:begin;");
}

}  // namespace
}  // namespace ev40::host::testing
