// ev40: the virtual S3CEV40 board.
//
//   ev40 run [IMAGE] [options]
//   ev40 run --script FILE [options]      one scenario (host/scenario/script.h)
//   ev40 test DIR|FILE... [options]      many (host/scenario/test_command.h)
//   ev40 picture IN OUT.bmp               a picture as a wallpaper image (host/display/picture.h)
//   ev40 snapshot info FILE | diff A B    a snapshot file looked at (host/snapshot_command.h)
//
// Each command declares its own options (host/command.h); here they are added, the command line
// parsed and checked, and the command named run. The exit codes of ev40 run: host/run_command.h.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "host/command.h"
#include "host/picture_command.h"
#include "host/run_command.h"
#include "host/scenario/test_command.h"
#include "host/snapshot_command.h"
#include "host/terminal.h"

namespace {

using namespace ev40;
using host::kExitUsage;

// "a, b and c"
std::string names_of(const std::vector<CLI::App*>& commands) {
  std::string names;
  for (size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) names += i + 1 == commands.size() ? " and " : ", ";
    names += commands[i]->get_name();
  }
  return names;
}

// The commands named on the command line, outermost first: {run}, {snapshot, info}.
std::vector<CLI::App*> parsed_chain(CLI::App& app) {
  std::vector<CLI::App*> chain;
  for (CLI::App* at = &app;;) {
    const auto parsed = at->get_subcommands([](CLI::App* command) { return command->parsed(); });
    if (parsed.empty()) return chain;
    at = parsed.front();
    chain.push_back(at);
  }
}

// "snapshot info": a command's name under ev40.
std::string path_of(const std::vector<CLI::App*>& chain) {
  std::string path;
  for (const CLI::App* command : chain) path += (path.empty() ? "" : " ") + command->get_name();
  return path;
}

// A word where a command is expected that names none: one line and exit code 2, before CLI11
// would take it for an argument of something else.
bool unknown_command(CLI::App& app, int argc, char** argv) {
  CLI::App* parent = &app;
  std::string path;
  for (int i = 1; i < argc && argv[i][0] != '-'; ++i) {
    const auto commands = parent->get_subcommands([](CLI::App*) { return true; });
    if (commands.empty()) return false;
    CLI::App* named = nullptr;
    for (CLI::App* command : commands)
      if (command->get_name() == argv[i]) named = command;
    if (!named) {
      if (path.empty())
        std::fprintf(stderr, "ev40: unknown command '%s'; the commands are %s (see ev40 --help)\n",
                     argv[i], names_of(commands).c_str());
      else
        std::fprintf(stderr, "ev40: unknown %s command '%s'; they are %s (see ev40 %s --help)\n",
                     path.c_str(), argv[i], names_of(commands).c_str(), path.c_str());
      return true;
    }
    path += (path.empty() ? "" : " ") + named->get_name();
    parent = named;
  }
  return false;
}

// An empty value is a bad value, not a missing one (--until "" would otherwise run for ever,
// --rtc "" take the host's clock, run "" the default image, test --junit "" write nothing).
bool empty_value(const std::vector<CLI::App*>& chain) {
  for (const CLI::App* command : chain)
    for (const CLI::Option* option : command->get_options()) {
      if (option->get_items_expected_min() == 0) continue;  // flags
      for (const std::string& value : option->results())
        if (value.empty()) {
          std::fprintf(stderr, "ev40: %s: the value is empty (see ev40 %s --help)\n",
                       option->get_name().c_str(), path_of(chain).c_str());
          return true;
        }
    }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  host::install_signal_handlers();

  CLI::App app{"ev40: the virtual S3CEV40 board (S3C44B0X, ARM7TDMI) running a firmware image."};
  app.require_subcommand(1);
  app.set_version_flag("--version", "ev40 " EV40_VERSION, "Print ev40's version and exit");
  const host::BuiltFiles built{EV40_FIRMWARE_ELF, EV40_PICTURES_DIR};
  const std::vector<host::Command> commands = {
      host::add_run_command(app, built),
      host::scenario::add_test_command(app, built),
      host::add_picture_command(app),
      host::add_snapshot_command(app, built),
  };

  if (unknown_command(app, argc, argv)) return kExitUsage;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    const std::vector<CLI::App*> chain = parsed_chain(app);
    const std::string where = chain.empty() ? "ev40 --help" : "ev40 " + path_of(chain) + " --help";
    std::fprintf(stderr, "ev40: %s (see %s)\n", e.what(), where.c_str());
    return kExitUsage;
  }
  if (empty_value(parsed_chain(app))) return kExitUsage;
  try {
    for (const host::Command& command : commands)
      if (command.app->parsed()) return command.run();
    return 0;
  } catch (const std::exception& e) {  // nothing should throw; if it does, one line all the same
    host::leave_raw_mode();
    return host::fail(std::string("internal error: ") + e.what());
  }
}
