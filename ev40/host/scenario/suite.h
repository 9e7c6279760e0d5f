// The names of a suite's scenarios, their shares among CI jobs, and the output folder where
// their runs leave files.
//
// A scenario's name is its path relative to the current folder, normalised ("./a/../b.yaml" is
// "b.yaml"); one outside the current folder is named by its absolute path without the root.
// The name, not the order or company it comes in, decides the scenario's shard and its
// results folder.
//
// The output folder (--output, default ev40-results/ in the current folder) holds a folder for
// each scenario that leaves something. For `ev40 test`, its path relative to the folder on the
// command line that holds it (a scenario named there itself: its file name), without the
// extension (ev40 test tests/scenarios: tests/scenarios/shopping.yaml writes into
// ev40-results/shopping/), wherever that folder is (results_names); two scenarios that would
// share one, found in two folders given, each take their name instead. For ev40 run --script,
// its name without the extension (tests/scenarios/shopping.yaml: ev40-results/tests/scenarios/
// shopping/). So scenarios of one file name in different folders do not meet. In it: the scenario's relative
// screenshots, the diff pictures of its failing checks (lineN.diff.png, and lineN.actual.png
// for the screen a golden one was compared with) and its failure report (failure.txt). The
// scenario's own folder gets nothing written, save golden screens under EV40_REBLESS.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ev40::host::scenario {

constexpr const char* kDefaultOutput = "ev40-results";

std::string scenario_name(const std::string& scenario_file);

// The results folders' names for `ev40 test`'s scenarios `files`, each found in `given[i]` (a
// folder, or the file itself), as above; one a file.
std::vector<std::string> results_names(const std::vector<std::string>& files, const std::vector<std::string>& given);

// The scenario's folder in `output`, `results` (results_names) or, when that is empty, by its
// name; nothing is made until a file goes there.
std::string results_folder(const std::string& output, const std::string& scenario_file, const std::string& results = "");

// A file a scenario writes (its `vcd:`): an absolute path as it is, a relative one in the
// scenario's results folder.
std::string results_file(const std::string& output, const std::string& scenario_file, const std::string& path,
                         const std::string& results = "");

// Whether `output` can be the output folder: a folder, or nothing yet (not even a link). False
// and one line in `error` ("--output FILE: not a folder", "--output LOOP: Too many levels of
// symbolic links") otherwise.
bool check_output_folder(const std::string& output, std::string& error);

// The folders above `file`, made as needed; false and the reason in `why`.
bool make_folders_for(const std::string& file, std::string& why);

// --shard K/N: the K-th of N shares of a suite, from 1. A scenario's share follows from its name
// alone (a CRC-32 of it, modulo N): it stays in its shard whatever else the suite holds, and
// every scenario is in exactly one of the N.
struct Shard {
  unsigned index = 1, count = 1;
};
// "K/N" with 1 <= K <= N; nullopt and one line in `error` otherwise.
std::optional<Shard> parse_shard(std::string_view text, std::string& error);
bool in_shard(const std::string& scenario_file, const Shard& shard);

}  // namespace ev40::host::scenario
