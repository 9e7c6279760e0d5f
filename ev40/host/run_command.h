// ev40 run: one run of an image on the board, in named steps: the options checked (all of them
// before anything is made), the board made and loaded, the front ends opened, the session, the
// report. A new option or front end touches its own step.
//
// Exit codes: 0 when the run ends normally (--until reached, Ctrl-C on the terminal); 1 when
// it did but the --record file could not be written at the end (the reason on standard
// error); 2 for a bad command line or an image, file or port that cannot be used (one line on
// standard error, nothing run); 3 when the firmware halts for good (an endless loop with IRQ and FIQ
// disabled, as its fatal handlers end), in --fast and in real-time runs alike: there is
// nothing left to watch then, and the line on standard error says where it stopped and what
// the segment display shows (read through --segments) — unless gdb is attached (--gdb), which
// is told of the halt and keeps the board for a look; 128 + n after stop signal n (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT).
#pragma once

#include <string>
#include <vector>

#include "host/command.h"

namespace ev40::host {

constexpr int kExitFailed = 1;  // the run went, but its recording could not be written
constexpr int kExitUsage = 2;
constexpr int kExitHalted = 3;

// The values of ev40 run's command line, as given.
struct RunArgs {
  std::string image;
  std::vector<std::string> loads;
  std::string pictures;  // the default folder unless given
  bool pictures_given = false;
  std::string serial = "stdio";
  std::string local_echo;
  std::string line_editing;
  bool fast = false;
  bool no_fast_forward = false;
  std::string rtc;
  std::string until;
  bool strict = false;
  std::vector<std::string> traces;
  std::vector<std::string> trace_filters;  // --trace-filter TERM,...
  std::string coverage;  // --coverage FILE
  std::string profile;   // --profile FILE
  bool profile_irq_root = false;  // --profile-irq-root
  std::vector<std::string> screenshots;
  std::vector<std::string> saves;  // --save FILE@TIME
  std::string restore;             // --restore FILE
  std::string segments;
  bool segments_given = false;
  std::string script;  // --script FILE
  std::string output;  // --output DIR, with --script; empty: the default
  std::string record;  // --record FILE
  std::string vcd;     // --vcd FILE, with --vcd-lines, --vcd-limit and --vcd-vectors
  std::string vcd_lines;
  std::string vcd_limit;
  bool vcd_vectors = false;
  std::string panel;
  bool panel_given = false;
  bool no_panel = false;
  std::string panel_token;
  std::string gdb;
  bool gdb_wait = false;
  std::string history;  // --history SIZE
  std::string default_image;  // the built firmware
};

// The whole of ev40 run (with --script, one scenario: host/scenario/script.h). Returns the
// exit code.
int run_command(const RunArgs& args);

// `ev40 run` with its options on `program`; its run is run_command.
Command add_run_command(CLI::App& program, const BuiltFiles& built);

// One line on standard error; returns kExitUsage.
int fail(const std::string& line);

}  // namespace ev40::host
