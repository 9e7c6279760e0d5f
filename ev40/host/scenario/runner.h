// Runs a scenario's steps on a board, in virtual time, through the board API only.
//
// The machine runs in slices between the checks: up to 10 ms while time passes or UART0 is
// awaited (a byte from the firmware ends the slice at once, so a wait-serial reacts at the
// byte), 5 ms while the screen is awaited. A wait on a halted firmware (an endless loop with
// IRQ and FIQ off) fails 200 ms after the halt, once its last message has had time to leave
// UART0. Runs are deterministic: the same scenario and image give the same bytes, screens
// and times.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/loader.h"
#include "board/run_files.h"
#include "board/s3cev40.h"
#include "host/scenario/scenario.h"
#include "host/scenario/screen_text.h"
#include "host/scenario/suite.h"
#include "host/session/session.h"
#include "host/session/snapshot_file.h"
#include "sim/time.h"

namespace ev40::host::scenario {

// A board set up for a scenario: its RTC and strictness, the pictures, the image loaded and
// started at its entry, and the image's font when a step reads text.
constexpr const char* kDefaultRtc = "2000-01-01 00:00:00";
struct PreparedBoard {
  std::unique_ptr<board::S3cev40> board;
  board::Image image;
  std::string image_path;  // the ELF it was loaded from
  std::optional<Font> font;
  SnapshotOrigin origin;  // what the image and pictures were, for snapshots of the board
};
// A scenario with `from:` goes on from that snapshot (from_snapshot() in `output`), which must be
// of the same image and pictures. A scenario without `rtc:` starts its RTC at kDefaultRtc.
// `default_image` and `default_pictures` stand in for what the scenario does not name. A
// missing image or font is one line in `error` ("FILE: ...", "FILE:LINE: ...").
std::optional<PreparedBoard> prepare_board(const Scenario& scenario, const std::string& default_image,
                                           const std::string& default_pictures, std::string& error,
                                           const std::string& output = kDefaultOutput);
// The file of the scenario's from: snapshot when the output folder is `output`, where a save:
// step of the same name would write it; empty when it has none.
std::string from_snapshot(const Scenario& scenario, const std::string& output);
// The files the scenario's save: steps write, in the same way.
std::vector<std::string> saved_snapshots(const Scenario& scenario, const std::string& output);
// The image prepare_board() loads for the scenario.
std::string image_of(const Scenario& scenario, const std::string& default_image);

// The files a run of `scenario` reads (the scenario, its image and pictures, its from: snapshot,
// its golden screens) and writes (its vcd: unless `own_vcd` is false, its save: and screenshot:
// files, the failure report), added to `files`, the image and pictures being the defaults where it
// names none. Each output is checked on its own as files/output_file.h checks it, the folders of
// the results folder being made as needed; false and one line in `error` for the first that cannot
// be written ("FILE:LINE: save: PATH: a FIFO, not a regular file"). The outputs are checked
// against the inputs and each other by files.check(), once the caller has added its own.
bool scenario_files(const Scenario& scenario, const std::string& output, const std::string& default_image,
                    const std::string& default_pictures, bool own_vcd, board::RunFiles& files, std::string& error);

struct RunHooks {
  std::function<void(uint8_t)> uart_out;  // each byte the firmware sends on UART0
  std::function<bool()> keep_going;       // asked between slices; false ends the run (Ctrl-C)
  std::vector<FrontEnd*> front_ends;      // served between slices (a panel watching)
  // The output folder: the scenario's results (suite.h) go in its folder there.
  std::string output = kDefaultOutput;
  // What the board was loaded from (PreparedBoard::origin), written into save: steps' snapshots.
  SnapshotOrigin origin;
  // ev40 run --script's --screenshot and --save: each taken at the first instruction boundary at
  // or after its time (the run's virtual time, not the steps'), whatever the steps do then; one
  // still to come when the run ends is not taken, with a note.
  std::vector<ScreenshotRequest> screenshots;
  std::vector<SnapshotRequest> snapshots;
};

struct RunResult {
  enum class Outcome { Passed, Failed, Interrupted };
  Outcome outcome = Outcome::Passed;
  // On failure: "FILE:LINE: step: what went wrong", then indented lines of what was expected
  // and what the board showed.
  std::vector<std::string> report;
  sim::Time virtual_time = 0;  // when the run ended
  std::string uart_output;     // every byte UART0 sent
  // Lines for standard error: a --screenshot or --save that was not taken or not written.
  std::vector<std::string> notes;
};

// A failed run leaves its report and UART0's bytes in `folder`/failure.txt as well.
RunResult run_scenario(board::S3cev40& board, const Scenario& scenario, const std::optional<Font>& font,
                       const RunHooks& hooks = {});

// failure.txt in `folder` (made as needed): the report's lines, then every byte UART0 sent.
// False and the reason in `why` when it cannot be written.
bool write_failure_report(const std::string& folder, const std::vector<std::string>& report,
                          const std::string& uart_output, std::string& why);

// The last `count` bytes of `bytes`, escaped as in a scenario (quote_bytes).
std::string tail(const std::string& bytes, size_t count = 200);

}  // namespace ev40::host::scenario
