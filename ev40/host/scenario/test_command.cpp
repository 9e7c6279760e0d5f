/*
 * Runs a suite of scenarios on parallel threads and reports the results as text, JUnit XML, merged
 * coverage and profiles. run_tests does the groundwork on one thread: it collects the files, names
 * their results folders, selects the shard, checks the outputs, reads the symbols and finds which
 * scenario waits for another's snapshot. Workers then take scenarios one at a time, and run_one
 * fills the Outcome that belongs to each; merged coverage and write errors are shared under the
 * mutex in Observed. Once the threads are joined, the totals, the files and the exit code are made
 * from the outcomes.
 */
#include "host/scenario/test_command.h"

#include <CLI/CLI.hpp>
#include <pugixml.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "board/run_files.h"
#include "files/input_file.h"
#include "files/output_file.h"
#include "host/number_option.h"
#include "host/observe/logic_analyzer.h"
#include "host/observe/run_observers.h"
#include "host/scenario/runner.h"
#include "host/scenario/scenario.h"
#include "host/terminal.h"

namespace ev40::host::scenario {

// The one source of these file names: run_one uses the list both to register the outputs before
// the run and to write them after it, so the two cannot drift apart.
std::vector<std::string> TestCommand::profile_names() const {
  std::vector<std::string> names;
  if (profile) names.push_back("profile.folded");
  if (profile_svg) names.push_back("profile.svg");
  return names;
}

namespace {

namespace fs = std::filesystem;
constexpr int kExitUsage = 2;

// Written by the one worker that took the scenario. Others read it only after that scenario is
// marked ended, or after the threads are joined.
struct Outcome {
  std::string file;
  std::string results;  // its results folder's name (suite.h)
  std::string name;     // the scenario's name:, or its file's stem
  // Skipped: not run, or stopped part way, by a signal (Ctrl-C, a CI job's time-out).
  enum class Kind { Passed, Failed, Malformed, Skipped } kind = Kind::Passed;
  std::vector<std::string> report;
  sim::Time virtual_time = 0;
  double wall = 0;
  std::string uart_output;
};

// Case counts, so "A.YAML" is passed over. Only files found by scanning a folder are judged this
// way; a file named on the command line is taken whatever its extension.
bool is_scenario(const fs::path& path) { return path.extension() == ".yaml" || path.extension() == ".yml"; }

// The scenario files under `folder`, into `found`; a folder that cannot be read is named in
// `warnings` and skipped. Links to folders are not followed (they may lead in a circle).
void scan(const fs::path& folder, std::vector<std::string>& found, std::vector<std::string>& warnings) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // Advancing with increment(ec) ends the loop on an error instead of throwing; what was found
  // until then stays in `found`.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    // Kept apart from `ec`, so that one entry whose kind cannot be read does not end the listing
    // of the whole folder.
    std::error_code kind_ec;
    // A link to a regular file still counts as a scenario, because is_regular_file follows links.
    if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec))
      scan(entry, found, warnings);
    else if (is_scenario(entry) && it->is_regular_file(kind_ec))
      found.push_back(entry.string());
  }
  if (ec) warnings.push_back("warning: " + folder.string() + ": cannot read the folder (" + ec.message() + "), skipped");
}

// Every scenario file the paths name, with the path that found it in `given`; false and `error`
// for a path that is not there or is neither a folder nor a regular file.
bool collect(const std::vector<std::string>& paths, std::vector<std::string>& files, std::vector<std::string>& given,
             std::vector<std::string>& warnings, std::string& error) {
  for (const std::string& path : paths) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      // Collected apart so that the sort covers this folder's files only: directory order is
      // unspecified, while the order of the paths on the command line is kept.
      std::vector<std::string> found;
      scan(path, found, warnings);
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
      // Keeps `given` in step with `files`, one entry a file, as results_names needs.
      given.insert(given.end(), found.size(), path);
    } else if (std::string why; files::check_input_file(path, why)) {
      files.push_back(path);
      // A file named directly is its own `given`, which makes results_names use its bare file
      // name.
      given.push_back(path);
    } else {
      error = path + ": " + (why == "no such file" ? "no such file or folder" : why);
      return false;
    }
  }
  return true;
}

// Bytes for an XML text: printable ASCII, line ends and tabs as they are, the rest escaped.
std::string xml_text(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    // Without the cast, a byte above 0x7f would be negative where char is signed and would be
    // printed with leading ff digits.
    const auto b = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\t' || (b >= 0x20 && b < 0x7f)) {
      out += c;
    } else {
      // An escape byte becomes the four characters \x1b, and a carriage return \x0d. Markup
      // characters such as & and < pass through here and are escaped by pugixml when it saves.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
  }
  return out;
}

std::string seconds(double wall) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", wall);
  return text;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// The suite's start as JUnit writes it: local time, "2027-01-03T17:28:32".
std::string junit_timestamp(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

std::string host_name() {
  // Zeroed, with the last byte withheld from gethostname, so the name ends in a null even when it
  // is cut short.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// Each scenario is a testcase named by its path (suite.h's scenario_name), which stays when its
// name: changes and differs from every other's; the name: is its property "name".
bool write_junit(const std::string& path, const std::vector<Outcome>& outcomes, double wall,
                 std::chrono::system_clock::time_point started, std::string& error) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  const auto count = [&](Outcome::Kind kind) {
    return std::count_if(outcomes.begin(), outcomes.end(), [kind](const Outcome& o) { return o.kind == kind; });
  };
  pugi::xml_node suites = doc.append_child("testsuites");
  pugi::xml_node suite = suites.append_child("testsuite");
  // There is a single suite, so the outer and the inner element carry the same totals.
  for (pugi::xml_node node : {suites, suite}) {
    node.append_attribute("name") = "ev40 scenarios";
    node.append_attribute("tests") = static_cast<long long>(outcomes.size());
    node.append_attribute("failures") = static_cast<long long>(count(Outcome::Kind::Failed));
    node.append_attribute("errors") = static_cast<long long>(count(Outcome::Kind::Malformed));
    node.append_attribute("skipped") = static_cast<long long>(count(Outcome::Kind::Skipped));
    node.append_attribute("time") = seconds(wall).c_str();
  }
  suite.append_attribute("timestamp") = junit_timestamp(started).c_str();
  suite.append_attribute("hostname") = xml_text(host_name()).c_str();
  for (const Outcome& o : outcomes) {
    const std::string name = scenario_name(o.file);
    pugi::xml_node test = suite.append_child("testcase");
    test.append_attribute("name") = xml_text(name).c_str();
    // The folder part of the name: tests/a/shop.yaml gets tests/a, and a scenario in the current
    // folder an empty classname.
    test.append_attribute("classname") = xml_text(fs::path(name).parent_path().string()).c_str();
    test.append_attribute("file") = xml_text(o.file).c_str();
    test.append_attribute("time") = seconds(o.wall).c_str();
    pugi::xml_node property = test.append_child("properties").append_child("property");
    property.append_attribute("name") = "name";
    property.append_attribute("value") = xml_text(o.name).c_str();
    if (o.kind != Outcome::Kind::Passed) {
      const char* element = o.kind == Outcome::Kind::Failed      ? "failure"
                            : o.kind == Outcome::Kind::Malformed ? "error"
                                                                 : "skipped";
      // The first report line becomes the message and the full report the element's text; a
      // skipped scenario gets the message alone.
      pugi::xml_node failure = test.append_child(element);
      failure.append_attribute("message") = xml_text(o.report.empty() ? "" : o.report.front()).c_str();
      if (o.kind != Outcome::Kind::Skipped) failure.text() = xml_text(join(o.report)).c_str();
    }
    if (!o.uart_output.empty()) test.append_child("system-out").text() = xml_text(o.uart_output).c_str();
  }
  // Built in memory and then handed over as one string, so that write_output_file is the one place
  // where writing can fail.
  std::ostringstream text;
  doc.save(text, "  ");
  std::string why;
  if (!files::write_output_file(path, text.str(), why)) {
    error = "--junit " + path + ": " + why;
    return false;
  }
  return true;
}

// What the scenarios of a run observe: the symbols of each image they run, read before any
// runs, and the coverage of each, merged.
struct Observed {
  std::mutex mutex;  // errors, and the merged coverage
  // The coverage is built on the symbols, so it is declared after them and destroyed before them.
  // It stays null when only profiles are asked for.
  struct Image {
    std::unique_ptr<Symbols> symbols;
    std::unique_ptr<Coverage> coverage;
  };
  // Filled by read_symbols before the threads start and only looked up afterwards, which is why
  // the lookups take no lock; merging into an entry's coverage does.
  std::map<std::string, Image> images;
  std::vector<std::string> errors;
};

// The symbols of the images of the scenarios `files`, into `observed`; false and one line when
// one cannot be read or, for coverage, has no line table. A scenario that cannot be read, or
// whose image is not there, is left to fail when it runs.
bool read_symbols(const std::vector<std::string>& files, const TestCommand& command, Observed& observed,
                  std::string& error) {
  for (const std::string& file : files) {
    // The reason is dropped here because the same scenario is loaded again, and its problem
    // reported, when its turn comes.
    std::string ignored;
    const auto scenario = load_scenario(file, ignored);
    if (!scenario) continue;
    const std::string image = image_of(*scenario, command.default_image);
    std::error_code ec;
    // Scenarios often share an image; its symbols are read once, at the first scenario that names
    // it.
    if (observed.images.count(image) || !fs::exists(image, ec)) continue;
    Observed::Image& read = observed.images[image];
    read.symbols = Symbols::load(image, error);
    if (!read.symbols || !check_coverage(image, *read.symbols, {command.coverage, ""}, error)) return false;
    if (!command.coverage.empty()) read.coverage = std::make_unique<Coverage>(*read.symbols);
  }
  return true;
}

// The scenario of `o.file`, read, prepared and run on a board of its own.
void run_one(Outcome& o, const TestCommand& command, std::mutex& prepare_mutex, Observed& observed) {
  // Holds the reason of the first step that fails. Each such step leaves `prepared` empty, so that
  // all of them end in the one branch below.
  std::string problem;
  auto scenario = load_scenario(o.file, problem);
  // Set before the scenario is passed on, so that the calls below see the folder name chosen for
  // the whole suite.
  if (scenario) scenario->results = o.results;
  std::optional<PreparedBoard> prepared;
  board::RunFiles files;
  if (scenario) {
    // Replaces the file's stem, which the worker put there in case the scenario cannot be read.
    o.name = scenario->name;
    if (scenario_files(*scenario, command.output, command.default_image, command.default_pictures, true, files,
                       problem)) {
      for (const std::string& name : command.profile_names()) {
        const std::string path = results_file(command.output, o.file, name, o.results);
        files.add_output(path, "--profile " + path);
      }
      if (files.check(problem)) {
        // Held for the preparation only; the runs themselves go on side by side.
        std::lock_guard lock(prepare_mutex);  // the ELF library's set-up is not thread-safe
        prepared = prepare_board(*scenario, command.default_image, command.default_pictures, problem, command.output);
      }
    }
  }
  if (!prepared) {
    o.kind = Outcome::Kind::Malformed;
    o.report = {problem};
    // A report that cannot be written adds a line to the outcome but does not change its kind.
    if (std::string why; !write_failure_report(results_folder(command.output, o.file, o.results), o.report, "", why))
      o.report.push_back("  failure report not written: " + why);
    return;
  }
  sim::Machine& machine = prepared->board->machine();
  machine.set_fast_forward(command.fast_forward);
  Observed::Image* image = nullptr;
  // The key must be the path under which read_symbols stored the image. A missing one makes at()
  // throw, which the worker turns into a malformed scenario.
  if (!command.coverage.empty() || command.profiles()) image = &observed.images.at(prepared->image_path);
  const Symbols* symbols = image ? image->symbols.get() : nullptr;
  // Each run counts into objects of its own, so that observing instructions needs no lock; the
  // coverage is merged once, after the run.
  std::optional<Coverage> coverage;
  std::optional<Profile> profile;
  // The machine is given the address of the object inside the optional, so it must stay in place
  // until the observer is removed after the run.
  if (!command.coverage.empty()) machine.add_execution_observer(&coverage.emplace(*symbols));
  if (command.profiles())
    machine.add_execution_observer(
        &profile.emplace(*symbols, machine, Profile::Options{.irq_root = command.profile_irq_root}));
  RunHooks hooks;
  // No serial port is open here, so a stop signal is the only thing that ends a run through this
  // hook.
  hooks.keep_going = [] { return stop_signal() == 0; };
  hooks.output = command.output;
  hooks.origin = prepared->origin;
  std::unique_ptr<LogicAnalyzer> analyzer;
  if (!scenario->vcd.empty()) {
    VcdChoice vcd;
    vcd.path = results_file(command.output, o.file, scenario->vcd, o.results);
    // If the folder cannot be made, the analyzer stays null and `problem` has the reason, so both
    // failures are handled by the one test below.
    if (make_folders_for(vcd.path, problem)) analyzer = LogicAnalyzer::open(*prepared->board, vcd, nullptr, problem);
    if (!analyzer) {
      o.kind = Outcome::Kind::Malformed;
      o.report = {o.file + ": vcd " + scenario->vcd + ": " + problem};
      return;
    }
  }
  RunResult result = run_scenario(*prepared->board, *scenario, prepared->font, hooks);
  if (coverage) {
    machine.remove_execution_observer(&*coverage);
    // Coverage is merged whatever the outcome: a failed or interrupted run still adds the lines it
    // executed.
    std::lock_guard lock(observed.mutex);
    image->coverage->merge(*coverage);
  }
  if (profile) {
    machine.remove_execution_observer(&*profile);
    // A profile that cannot be written leaves the scenario's verdict alone; it is listed in
    // observed.errors, which makes the suite's exit code 1.
    for (const std::string& name : command.profile_names()) {
      const std::string path = results_file(command.output, o.file, name, o.results);
      if (std::string why; !make_folders_for(path, why) ||
                           !files::write_output_file(path, profile_file(*profile, path, o.name), why)) {
        std::lock_guard lock(observed.mutex);
        observed.errors.push_back("--profile " + path + ": " + why);
      }
    }
  }
  // Anything that neither passed nor was interrupted counts as failed.
  o.kind = result.outcome == RunResult::Outcome::Passed        ? Outcome::Kind::Passed
           : result.outcome == RunResult::Outcome::Interrupted ? Outcome::Kind::Skipped
                                                               : Outcome::Kind::Failed;
  o.report = std::move(result.report);
  // Comes after the outcome is mapped, because a VCD file that cannot be finished overrides even a
  // pass.
  if (analyzer && !analyzer->finish(problem)) {
    o.kind = Outcome::Kind::Failed;
    o.report.push_back(o.file + ": vcd " + scenario->vcd + ": " + problem);
  }
  o.virtual_time = result.virtual_time;
  o.uart_output = std::move(result.uart_output);
}

// --junit and --coverage, checked against each other and against every file of every scenario
// (those that cannot be read are told of when they run); false and one line in `error`.
bool check_suite_files(const TestCommand& command, const std::vector<std::string>& files,
                       const std::map<std::string, std::string>& results, std::string& error) {
  // The suite's own files are first checked among themselves and then against one scenario at a
  // time; scenarios are not compared with each other here.
  board::RunFiles suite;
  if (!command.junit.empty()) suite.add_output(command.junit, "--junit " + command.junit);
  if (!command.coverage.empty()) suite.add_output(command.coverage, "--coverage " + command.coverage);
  if (!suite.check(error)) return false;
  // With neither file asked for there is nothing to compare, and loading the scenarios is spared.
  if (command.junit.empty() && command.coverage.empty()) return true;
  for (const std::string& file : files) {
    board::RunFiles one;
    std::string ignored;
    if (auto scenario = load_scenario(file, ignored)) {
      scenario->results = results.at(file);
      scenario_files(*scenario, command.output, command.default_image, command.default_pictures, true, one, ignored);
    } else
      one.add_input(file, "the scenario " + file);
    if (!suite.check_against(one, error)) return false;
  }
  return true;
}

// Which scenario of the run writes each one's from: snapshot, so that it runs first: a scenario
// goes on from a snapshot another saves only once that one has ended, and passed.
struct Order {
  // An entry with a problem has no producer once order_by_snapshots returns, so following
  // producers always comes to an end. take_next relies on this not to wait forever.
  std::vector<std::optional<size_t>> producer;  // by index into the run's files
  std::vector<std::string> problem;             // why it cannot run at all; empty: it can
};

// The order of the run's `files`, whose snapshots are found among those the whole `suite` saves
// (a producer in another share is named as such). A from: that no scenario saves must be there
// already; one that two save, or a cycle of from: and save:, is a problem of each scenario it
// concerns.
Order order_by_snapshots(const std::vector<std::string>& files, const std::vector<std::string>& suite,
                         const std::map<std::string, std::string>& results, const std::string& output) {
  struct Saver {
    std::string file;
    std::vector<std::string> saved;
  };
  // Taken from the whole suite and not just this share, so that a snapshot saved in another share
  // can be explained by naming its scenario.
  std::vector<Saver> savers;  // the suite's scenarios that save anything
  for (const std::string& file : suite) {
    std::string ignored;
    if (auto scenario = load_scenario(file, ignored)) {
      scenario->results = results.at(file);
      if (auto saved = saved_snapshots(*scenario, output); !saved.empty()) savers.push_back({file, std::move(saved)});
    }
  }
  Order order;
  order.producer.resize(files.size());
  order.problem.resize(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    std::string ignored;
    auto scenario = load_scenario(files[i], ignored);
    if (scenario) scenario->results = results.at(files[i]);
    // Empty when the scenario has no from: or cannot be read; either way it waits for nothing, and
    // the load error appears when it runs.
    const std::string from = scenario ? from_snapshot(*scenario, output) : "";
    if (from.empty()) continue;
    std::vector<std::string> writers;
    for (const Saver& saver : savers)
      if (std::any_of(saver.saved.begin(), saver.saved.end(), [&](const auto& p) { return board::same_file(p, from); }))
        writers.push_back(saver.file);
    const std::string what = files[i] + ": from " + from + ": ";
    std::error_code ec;
    // Two writers are refused even when the snapshot already exists, since the result would depend
    // on which of them ran last.
    if (writers.size() > 1) {
      order.problem[i] = what + "saved by " + writers[0] + " and by " + writers[1] + "; which one to go on from?";
    } else if (writers.size() == 1) {
      // The writer was found in the suite, so its position in this share has to be looked up; that
      // index is what take_next waits on.
      const auto in_run = std::find_if(files.begin(), files.end(),
                                       [&](const std::string& f) { return scenario_name(f) == scenario_name(writers[0]); });
      // When the writer is in another share but its snapshot is already on disk, neither field is
      // set and the scenario starts without waiting.
      if (in_run != files.end())
        order.producer[i] = static_cast<size_t>(in_run - files.begin());
      else if (!fs::exists(from, ec))
        order.problem[i] = what + "not there; " + writers[0] + " saves it, in another share (--shard)";
    } else if (!fs::exists(from, ec)) {
      order.problem[i] = what + "not there, and no scenario of this run saves it";
    }
  }
  // A cycle: following the producers from a scenario comes back to it.
  for (size_t i = 0; i < files.size(); ++i) {
    std::vector<size_t> chain;
    auto p = order.producer[i];
    // The length limit ends a walk that enters a cycle without i in it: if 0 goes on from 1, and 1
    // and 2 from each other, the walk from 0 would circle between 1 and 2. Scenario 0 is then not
    // marked itself, but is refused later because its producer did not pass.
    for (; p && *p != i && chain.size() < files.size(); p = order.producer[*p]) chain.push_back(*p);
    if (!p || *p != i) continue;
    std::string cycle = files[i];
    // For A and B that go on from each other, A's text reads "A goes on from B, which goes on from
    // A".
    for (size_t c : chain) cycle += " goes on from " + files[c] + ", which";
    order.problem[i] = files[i] + ": a cycle of from: and save: (" + cycle + " goes on from " + files[i] + ")";
  }
  // A pass of its own: clearing a producer while cycles are still being looked for would break the
  // chain for the cycle's other members.
  for (size_t i = 0; i < files.size(); ++i)
    if (!order.problem[i].empty()) order.producer[i].reset();
  return order;
}

// The scenarios of `shard`, each once.
std::vector<std::string> select(const std::vector<std::string>& files, const Shard& shard) {
  std::vector<std::string> selected;
  // insert() reports whether the name is new, so of two paths to one scenario the first is kept.
  std::set<std::string> names;
  for (const std::string& file : files)
    if (in_shard(file, shard) && names.insert(scenario_name(file)).second) selected.push_back(file);
  return selected;
}

}  // namespace

int run_tests(const TestCommand& command) {
  std::string error;
  // The default, 1/1, takes every scenario, since any CRC modulo 1 is 0.
  Shard shard;
  if (!command.shard.empty()) {
    const auto parsed = parse_shard(command.shard, error);
    if (!parsed) {
      std::fprintf(stderr, "ev40: %s\n", error.c_str());
      return kExitUsage;
    }
    shard = *parsed;
  }
  if (!check_output_folder(command.output, error)) {
    std::fprintf(stderr, "ev40: %s\n", error.c_str());
    return kExitUsage;
  }
  std::vector<std::string> files, given, warnings;
  const bool collected = collect(command.paths, files, given, warnings, error);
  // Printed before the result is looked at, so that folders already skipped are told of even when
  // a later path is refused.
  for (const std::string& warning : warnings) std::fprintf(stderr, "ev40: %s\n", warning.c_str());
  if (!collected) {
    std::fprintf(stderr, "ev40: %s\n", error.c_str());
    return kExitUsage;
  }
  if (files.empty()) {
    std::fprintf(stderr, "ev40: no scenarios (*.yaml, *.yml) found\n");
    return kExitUsage;
  }
  // Looked at now so that an unusable path is refused before the suite runs and not after it.
  if (std::string why; !command.junit.empty() && !files::check_output_file(command.junit, why)) {
    std::fprintf(stderr, "ev40: --junit %s: %s\n", command.junit.c_str(), why.c_str());
    return kExitUsage;
  }
  const size_t suite_size = files.size();
  // Copied before `files` is cut down to the share: order_by_snapshots needs both lists.
  const std::vector<std::string> suite = files;
  // The results folders' names, of the whole suite whichever the share.
  std::map<std::string, std::string> results;
  const std::vector<std::string> names = results_names(files, given);
  // emplace keeps the first name when the same path comes twice.
  for (size_t i = 0; i < files.size(); ++i) results.emplace(files[i], names[i]);
  files = select(files, shard);
  // An empty share is not an error: no thread starts, the totals are zero, the asked-for files are
  // still written and the exit code is 0. A CI job with more shares than scenarios therefore
  // passes.
  if (files.empty())
    std::fprintf(stderr, "ev40: --shard %s: none of the %zu scenarios is in this share\n", command.shard.c_str(),
                 suite_size);
  if (!check_observe_files({command.coverage, ""}, error) || !check_suite_files(command, files, results, error)) {
    std::fprintf(stderr, "ev40: %s\n", error.c_str());
    return kExitUsage;
  }
  if (command.profile_irq_root && !command.profiles()) {
    std::fprintf(stderr, "ev40: --profile-irq-root goes with --profile or --profile-svg\n");
    return kExitUsage;
  }
  Observed observed;
  // Has to come before the threads start, because it fills the image map they then read without a
  // lock.
  if ((!command.coverage.empty() || command.profiles()) && !read_symbols(files, command, observed, error)) {
    std::fprintf(stderr, "ev40: %s\n", error.c_str());
    return kExitUsage;
  }

  const Order order = order_by_snapshots(files, suite, results, command.output);
  // Sized once and never resized, since workers hold references and pointers to its elements while
  // others are still running.
  std::vector<Outcome> outcomes(files.size());
  enum class Progress { Waiting, Running, Ended };
  // Read and changed only under order_mutex. Each entry moves from Waiting to Running to Ended.
  std::vector<Progress> progress(files.size(), Progress::Waiting);
  // No thread takes one of these while holding another, nor together with the mutex in Observed,
  // so they cannot deadlock among themselves.
  std::mutex order_mutex, print_mutex, prepare_mutex;
  std::condition_variable ended;
  // The next scenario whose from: snapshot's scenario has ended, in the files' order; nullopt
  // when every one has begun. Waits while those left wait for others.
  auto take_next = [&]() -> std::optional<size_t> {
    std::unique_lock lock(order_mutex);
    for (;;) {
      bool waiting = false;
      // Each search starts from the front, so a scenario that was blocked gets its turn as soon as
      // it can run, while those behind it need not wait for it.
      for (size_t i = 0; i < files.size(); ++i) {
        if (progress[i] != Progress::Waiting) continue;
        waiting = true;
        // Ended is enough here, whatever the verdict: a producer that failed must also release its
        // dependents, and the worker then refuses them.
        if (order.producer[i] && progress[*order.producer[i]] != Progress::Ended) continue;
        // Claimed while the lock is held, so no other worker can take the same scenario.
        progress[i] = Progress::Running;
        return i;
      }
      if (!waiting) return std::nullopt;
      // The lock is held from the search until the wait begins, so an ending in between cannot be
      // missed. Producers form no cycle, so whenever all that is left is blocked, some scenario is
      // still running and will wake this one.
      ended.wait(lock);
    }
  };
  // A scenario that has ended, however, lets those waiting for its snapshot go on.
  auto mark_ended = [&](size_t i) {
    {
      std::lock_guard lock(order_mutex);
      progress[i] = Progress::Ended;
    }
    // All are woken, because several scenarios may wait for one snapshot, and idle workers have to
    // see that nothing is left and return.
    ended.notify_all();
  };
  const auto started = std::chrono::steady_clock::now();
  const auto started_at = std::chrono::system_clock::now();
  auto worker = [&] {
    while (const auto next = take_next()) {
      const size_t i = *next;
      Outcome& o = outcomes[i];
      o.file = files[i];
      o.results = results.at(o.file);
      o.name = fs::path(o.file).stem().string();
      // After a signal the remaining scenarios are still taken one by one, but only marked as
      // skipped. They get no line of their own on standard output, yet count in the totals and
      // appear in the JUnit file.
      if (stop_signal()) {
        o.kind = Outcome::Kind::Skipped;
        o.report = {"not run: the suite was interrupted"};
        std::string ignored;
        if (const auto scenario = load_scenario(o.file, ignored)) o.name = scenario->name;
        // Needed on this path too: a worker waiting for this scenario would otherwise never wake.
        mark_ended(i);
        continue;
      }
      const auto begun = std::chrono::steady_clock::now();
      // Its outcome is complete by now: its worker marked it ended as the last step, and take_next
      // saw that under the same mutex.
      const Outcome* producer = order.producer[i] ? &outcomes[*order.producer[i]] : nullptr;
      if (!order.problem[i].empty() || (producer && producer->kind != Outcome::Kind::Passed)) {
        o.kind = Outcome::Kind::Malformed;
        o.report = {!order.problem[i].empty()
                        ? order.problem[i]
                        : o.file + ": not run: " + producer->file + ", which saves its from: snapshot, failed"};
      } else {
        // An exception that leaves a thread's function ends the whole process; caught here, it
        // costs one scenario, and mark_ended below is still reached.
        try {
          run_one(o, command, prepare_mutex, observed);
        } catch (const std::exception& e) {  // nothing should throw; if it does, this scenario fails
          o.kind = Outcome::Kind::Malformed;
          o.report = {"internal error: " + std::string(e.what())};
        }
      }
      o.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
      {
        // One lock for the verdict and its report lines, so that the lines of two scenarios do not
        // mix.
        std::lock_guard lock(print_mutex);
        // A malformed scenario also prints FAIL; only the JUnit file sets it apart, as an error.
        const char* verdict = o.kind == Outcome::Kind::Passed ? "PASS" : o.kind == Outcome::Kind::Skipped ? "SKIP" : "FAIL";
        std::printf("%s  %s  (%s)  %s virtual, %.2f s wall\n", verdict,
                    o.file.c_str(), o.name.c_str(), sim::format_time(o.virtual_time).c_str(), o.wall);
        for (const std::string& line : o.report) std::printf("    %s\n", line.c_str());
        std::fflush(stdout);
      }
      // Comes after the printing, so a producer's verdict stands above those of the scenarios that
      // waited for it.
      mark_ended(i);
    }
  };
  // hardware_concurrency may return 0 when the number is not known; at least one worker is then
  // still asked for.
  size_t jobs = command.jobs > 0 ? static_cast<size_t>(command.jobs) : std::max(1u, std::thread::hardware_concurrency());
  // With 8 hardware threads and 3 scenarios, 3 workers start.
  jobs = std::min(jobs, files.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < jobs; ++t) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const auto count = [&](auto pick) { return static_cast<long>(std::count_if(outcomes.begin(), outcomes.end(), pick)); };
  const long passed = count([](const Outcome& o) { return o.kind == Outcome::Kind::Passed; });
  const long skipped = count([](const Outcome& o) { return o.kind == Outcome::Kind::Skipped; });
  // Malformed ones are included: of 10 outcomes with 7 passed and 1 skipped, 2 count as failed.
  const long failed = static_cast<long>(outcomes.size()) - passed - skipped;
  if (skipped)
    std::printf("%ld passed, %ld failed, %ld skipped (interrupted)\n", passed, failed, skipped);
  else
    std::printf("%ld passed, %ld failed\n", passed, failed);
  std::fflush(stdout);
  // Written after an interrupted suite as well, with the scenarios not run listed as skipped.
  if (!command.junit.empty() && !write_junit(command.junit, outcomes, wall, started_at, error)) {
    std::fprintf(stderr, "ev40: %s\n", error.c_str());
    return kExitUsage;
  }
  bool observed_all = observed.errors.empty();
  for (const std::string& line : observed.errors) std::fprintf(stderr, "ev40: %s\n", line.c_str());
  if (!command.coverage.empty()) {
    std::string tracefile;
    // The map is sorted by image path, so the order of the records does not depend on which thread
    // finished first.
    for (const auto& [path, image] : observed.images) tracefile += image.coverage->tracefile("ev40_test");
    if (std::string why; !files::write_output_file(command.coverage, tracefile, why)) {
      std::fprintf(stderr, "ev40: --coverage %s: %s\n", command.coverage.c_str(), why.c_str());
      observed_all = false;
    }
  }
  // A signal outranks the verdicts: SIGTERM, 15, gives 143 even when the scenarios that ran all
  // passed.
  if (stop_signal()) return 128 + stop_signal();
  return failed || !observed_all ? 1 : 0;
}

std::string output_option_help() {
  return std::string("Where the scenarios' screenshots, diff pictures and failure reports go, "
                     "in a folder for each by its path (default: ") +
         kDefaultOutput + "/ in the current folder)";
}

Command add_test_command(CLI::App& program, const BuiltFiles& built) {
  struct Values {
    TestCommand command;
    bool no_fast_forward = false;
  };
  // CLI11 keeps references to these fields and fills them while parsing, after this function has
  // returned. The closure returned below holds the shared pointer and so keeps them alive.
  const auto values = std::make_shared<Values>();
  TestCommand& test_args = values->command;
  // The built files are set as defaults here; none of the options below changes them.
  test_args.default_image = built.firmware;
  test_args.default_pictures = built.pictures;
  CLI::App* test_cmd = program.add_subcommand("test", "Run scenarios, each on a board of its own, in parallel.");
  test_cmd->add_option("PATHS", test_args.paths, "Scenario files, or folders of them (*.yaml, *.yml)")
      ->required();
  test_cmd->add_option("--junit", test_args.junit, "Write the results as JUnit XML")->type_name("FILE");
  test_cmd->add_option("-j,--jobs", test_args.jobs, "Scenarios at a time (default: the host's hardware threads)")
      ->type_name("N")
      ->transform(host::whole_number(1, 1024));
  test_cmd->add_option("--shard", test_args.shard,
                       "Run only the K-th of N shares of the scenarios (each always in the same share, by its path)")
      ->type_name("K/N");
  test_cmd->add_option("--output", test_args.output, output_option_help())->type_name("DIR");
  test_cmd->add_option("--coverage", test_args.coverage,
                       "Write the line coverage of every scenario, merged, as an lcov tracefile")
      ->type_name("FILE");
  test_cmd->add_flag("--profile", test_args.profile,
                     "Write each scenario's cycles per call stack (collapsed stacks) to profile.folded "
                     "in its results' folder");
  test_cmd->add_flag("--profile-svg", test_args.profile_svg,
                     "Write each scenario's cycles per call stack as a flame graph, profile.svg, in its "
                     "results' folder");
  test_cmd->add_flag("--profile-irq-root", test_args.profile_irq_root,
                     "With --profile or --profile-svg: an exception's handler a stack of its own under "
                     "[irq] (or [swi], ...)");
  test_cmd->add_flag("--no-fast-forward", values->no_fast_forward,
                     "Execute every iteration of the firmware's idle loops");
  test_cmd->footer("Exit codes: 0 all passed, 1 any failed, 2 bad command line or no scenarios.");

  return {test_cmd, [values] {
            // Turned round here and not above, because the flag has its value only after the
            // command line is parsed.
            values->command.fast_forward = !values->no_fast_forward;
            return run_tests(values->command);
          }};
}

}  // namespace ev40::host::scenario
