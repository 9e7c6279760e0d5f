// `ev40 test DIR|FILE... [--junit FILE] [-j N] [--shard K/N] [--output DIR]`: many scenarios,
// each on a board of its own, N at a time (default: the host's hardware threads). A folder
// stands for every *.yaml and *.yml file under it, in name order; a scenario named twice runs
// once. One line per scenario as it ends (PASS or FAIL, its file and name, virtual and wall
// time; a failure's report below it), then "N passed, N failed". A malformed scenario fails
// with its error line. A signal (Ctrl-C, a CI job's time-out) skips the scenarios not yet
// begun and ends those under way, which count as skipped (SKIP), not failed ("N passed, N
// failed, N skipped (interrupted)"). --junit writes the results as JUnit XML, which CI systems
// read: the suite with its counts (skipped among them), timestamp and hostname; each scenario a
// testcase named by its path, its name: as the testcase's property "name".
// --shard runs only the scenarios of one share of the suite (suite.h), for the jobs of a CI
// matrix; a share may hold none. What the runs write goes to the output folder (suite.h).
// --coverage FILE writes the line coverage of all the scenarios, merged, as one lcov
// tracefile; --profile writes each scenario's cycles per call stack (collapsed stacks) to
// profile.folded in its results folder, --profile-svg as a flame graph to profile.svg.
//
// Exit codes: 0 all passed; 1 any failed; 2 a bad command line, a path that is not there, no
// scenario found, a JUnit file that cannot be written, or, with --coverage or --profile, an image
// whose symbols cannot be read (its line table damaged) or, with --coverage, that has no line
// table: the images' symbols are read before any scenario runs; 128 + the signal when one ended
// the suite.
#pragma once

#include <string>
#include <vector>

#include "host/command.h"
#include "host/scenario/suite.h"

namespace ev40::host::scenario {

struct TestCommand {
  std::vector<std::string> paths;
  std::string junit;  // empty: none
  int jobs = 0;       // 0: the host's hardware threads
  std::string default_image;
  std::string default_pictures;
  bool fast_forward = true;  // --no-fast-forward: false
  std::string shard;         // --shard K/N; empty: the whole suite
  std::string output = kDefaultOutput;
  std::string coverage;      // empty: none
  bool profile = false;       // profile.folded
  bool profile_svg = false;   // profile.svg, a flame graph
  bool profile_irq_root = false;
  bool profiles() const { return profile || profile_svg; }
  // The profiles' names in a scenario's results folder.
  std::vector<std::string> profile_names() const;
};

int run_tests(const TestCommand& command);

// `ev40 test` with its options on `program`; its run is run_tests.
Command add_test_command(CLI::App& program, const BuiltFiles& built);

// The help of --output, which ev40 run --script takes as well.
std::string output_option_help();

}  // namespace ev40::host::scenario
