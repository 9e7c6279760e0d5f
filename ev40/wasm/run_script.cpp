// `ev40-node run --script FILE [--output DIR] [--strict] [--no-fast-forward] [--transcript OUT]`:
// one scenario on the board in WebAssembly, by the same runner as `ev40 run --script`
// (host/scenario/script.h), with its exit codes: UART0's bytes on standard output as they are
// sent, the runner's reports on standard error. --transcript writes to OUT, a line each, with its
// virtual time in picoseconds: "T serial BYTE" for each byte UART0 sent, "T lcd HASH" for each
// new LCD frame the runner's slices end on (FNV-1a of its levels), "T leds LEFT RIGHT" for each
// change of the LEDs, and "T end CYCLES INSTRUCTIONS" (the same program builds natively, so that
// the two builds can be compared). The image and pictures a scenario names none of are the native build's
// firmware and firmware/pictures. What the native command has beyond this (a serial port, a
// debugger, traces, coverage, waveforms, a panel) is not here.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "host/scenario/runner.h"
#include "host/terminal.h"

namespace {

using namespace ev40;
using namespace ev40::host::scenario;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int usage_error(const std::string& line) {
  host::print_note(line);
  return kExitUsage;
}

// The --transcript file, written as the run goes.
class Transcript final : public host::FrontEnd {
 public:
  Transcript(std::FILE* out, board::S3cev40& board) : out_(out), board_(board) {
    board.set_leds_listener([this](board::LedState leds) {
      line("leds %d %d", leds.left, leds.right);
    });
  }
  ~Transcript() override {
    line("end %llu %llu", static_cast<unsigned long long>(board_.machine().cpu().cycles()),
         static_cast<unsigned long long>(board_.machine().cpu().instructions()));
    std::fclose(out_);
  }
  void serial(uint8_t byte) { line("serial %u", byte); }
  void service(board::S3cev40& board) override {
    if (board.lcd_changes() == changes_) return;
    changes_ = board.lcd_changes();
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t level : board.lcd_frame().levels) h = (h ^ level) * 0x100000001b3ull;
    if (h != hash_) line("lcd %016llx", static_cast<unsigned long long>(hash_ = h));
  }

 private:
  template <typename... Args>
  void line(const char* format, Args... args) {
    std::fprintf(out_, "%llu ", static_cast<unsigned long long>(board_.machine().now()));
    std::fprintf(out_, format, args...);
    std::fputc('\n', out_);
  }
  std::FILE* out_;
  board::S3cev40& board_;
  uint64_t changes_ = ~uint64_t{0}, hash_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string file, output = host::scenario::kDefaultOutput, transcript;
  bool strict = false, fast_forward = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--output" && i + 1 < argc) output = argv[++i];
    else if (arg == "--strict") strict = true;
    else if (arg == "--no-fast-forward") fast_forward = false;
    else if (arg == "--transcript" && i + 1 < argc) transcript = argv[++i];
    else if (file.empty() && !arg.starts_with("-")) file = arg;
    else
      return usage_error("usage: ev40-node run --script FILE [--output DIR] [--strict] [--no-fast-forward] "
                         "[--transcript OUT]");
  }
  if (file.empty()) return usage_error("--script: no scenario");
  const std::string default_image = EV40_FIRMWARE_ELF, default_pictures = EV40_PICTURES_DIR;

  std::string error;
  if (!check_output_folder(output, error)) return usage_error(error);
  auto scenario = load_scenario(file, error);
  if (!scenario) return usage_error(error);
  board::RunFiles files;
  if (!scenario_files(*scenario, output, default_image, default_pictures, true, files, error) || !files.check(error))
    return usage_error(error);
  scenario->strict |= strict;
  auto prepared = prepare_board(*scenario, default_image, default_pictures, error, output);
  if (!prepared) return usage_error(error);
  prepared->board->machine().set_fast_forward(fast_forward);

  RunHooks hooks;
  hooks.origin = prepared->origin;
  hooks.output = output;
  std::unique_ptr<Transcript> recorder;
  if (!transcript.empty()) {
    std::FILE* out = std::fopen(transcript.c_str(), "w");
    if (!out) return usage_error("--transcript " + transcript + ": cannot be written");
    recorder = std::make_unique<Transcript>(out, *prepared->board);
    hooks.front_ends.push_back(recorder.get());
  }
  hooks.uart_out = [&recorder](uint8_t byte) {
    std::putchar(byte);
    if (recorder) recorder->serial(byte);
  };
  const RunResult result = run_scenario(*prepared->board, *scenario, prepared->font, hooks);
  std::fflush(stdout);
  recorder.reset();
  for (const std::string& line : result.report) {
    if (line.starts_with("  "))
      std::fprintf(stderr, "%s\n", line.c_str());
    else
      host::print_note(line);
  }
  if (result.outcome != RunResult::Outcome::Passed) return kExitFailed;
  host::print_note(scenario->file + " passed: " + std::to_string(scenario->steps.size()) + " steps in " +
                   sim::format_time(result.virtual_time) + " of virtual time");
  return 0;
}
