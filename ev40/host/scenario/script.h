// `ev40 run --script FILE`: one scenario on the board as fast as the host allows, UART0's bytes
// on the serial port as they are sent (standard output by default), the runner's reports on
// standard error. Screenshots with relative paths, diff pictures and the failure report go to
// the scenario's folder in the output folder (host/scenario/suite.h); --screenshot and --save
// files go where the command line names them.
//
// Exit codes: 0 every step passed; 1 a step failed (its file and line, what was expected and
// what the board showed); 2 a malformed scenario or an image that cannot be used (one line,
// nothing run); 128 + n after stop signal n; 1 after Ctrl-C on the terminal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/gdb/gdb_server.h"
#include "host/observe/logic_analyzer.h"
#include "host/observe/run_observers.h"
#include "host/options.h"
#include "host/scenario/suite.h"
#include "host/session/session.h"

namespace ev40::host::scenario {

struct ScriptCommand {
  std::string file;
  SerialChoice serial;
  std::optional<TraceChoice> trace;
  ObserveChoice observe;  // --coverage, --profile
  bool strict = false;  // besides the scenario's own strict:
  std::string default_image;
  std::string default_pictures;
  bool fast_forward = true;  // --no-fast-forward: false
  std::string output = kDefaultOutput;  // --output DIR
  std::vector<FrontEnd*> front_ends;
  // --gdb: a debugger may hold the board (and the scenario's virtual time with it) at its
  // breakpoints; with gdb_wait it holds it before the image's first instruction.
  std::optional<gdb::GdbAddress> gdb;
  bool gdb_wait = false;
  uint64_t gdb_history = gdb::History::kDefaultLimit;  // --history
  // --vcd: the board's lines, in place of the scenario's own vcd: file.
  std::optional<VcdChoice> vcd;
  // --screenshot and --save at virtual times of the run (RunHooks), checked as ev40 run checks
  // them; none may come before the from: snapshot's time.
  std::vector<ScreenshotRequest> screenshots;
  std::vector<SnapshotRequest> snapshots;
};

int run_script(const ScriptCommand& command);

}  // namespace ev40::host::scenario
