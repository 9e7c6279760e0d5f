#include "host/scenario/test_command.h"

#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "board/input_file.h"
#include "board/output_file.h"
#include "board/run_files.h"
#include "host/logic_analyzer.h"
#include "host/observe/run_observers.h"
#include "host/scenario/runner.h"
#include "host/scenario/scenario.h"
#include "host/terminal.h"

namespace ev40::host::scenario {

std::vector<std::string> TestCommand::profile_names() const {
  std::vector<std::string> names;
  if (profile) names.push_back("profile.folded");
  if (profile_svg) names.push_back("profile.svg");
  return names;
}

namespace {

namespace fs = std::filesystem;
constexpr int kExitUsage = 2;

struct Outcome {
  std::string file;
  std::string name;
  enum class Kind { Passed, Failed, Malformed } kind = Kind::Passed;
  std::vector<std::string> report;
  sim::Time virtual_time = 0;
  double wall = 0;
  std::string uart_output;
};

bool is_scenario(const fs::path& path) { return path.extension() == ".yaml" || path.extension() == ".yml"; }

// The scenario files under `folder`, into `found`; a folder that cannot be read is named in
// `warnings` and skipped. Links to folders are not followed (they may lead in a circle).
void scan(const fs::path& folder, std::vector<std::string>& found, std::vector<std::string>& warnings) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    std::error_code kind_ec;
    if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec))
      scan(entry, found, warnings);
    else if (is_scenario(entry) && it->is_regular_file(kind_ec))
      found.push_back(entry.string());
  }
  if (ec) warnings.push_back("warning: " + folder.string() + ": cannot read the folder (" + ec.message() + "), skipped");
}

// Every scenario file the paths name; false and `error` for a path that is not there or is
// neither a folder nor a regular file.
bool collect(const std::vector<std::string>& paths, std::vector<std::string>& files,
             std::vector<std::string>& warnings, std::string& error) {
  for (const std::string& path : paths) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
      std::vector<std::string> found;
      scan(path, found, warnings);
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else if (std::string why; board::check_input_file(path, why)) {
      files.push_back(path);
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
    const auto b = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\t' || (b >= 0x20 && b < 0x7f)) {
      out += c;
    } else {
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

bool write_junit(const std::string& path, const std::vector<Outcome>& outcomes, double wall, std::string& error) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  const auto count = [&](Outcome::Kind kind) {
    return std::count_if(outcomes.begin(), outcomes.end(), [kind](const Outcome& o) { return o.kind == kind; });
  };
  pugi::xml_node suites = doc.append_child("testsuites");
  pugi::xml_node suite = suites.append_child("testsuite");
  for (pugi::xml_node node : {suites, suite}) {
    node.append_attribute("name") = "ev40 scenarios";
    node.append_attribute("tests") = static_cast<long long>(outcomes.size());
    node.append_attribute("failures") = static_cast<long long>(count(Outcome::Kind::Failed));
    node.append_attribute("errors") = static_cast<long long>(count(Outcome::Kind::Malformed));
    node.append_attribute("time") = seconds(wall).c_str();
  }
  for (const Outcome& o : outcomes) {
    pugi::xml_node test = suite.append_child("testcase");
    test.append_attribute("name") = xml_text(o.name).c_str();
    test.append_attribute("classname") = xml_text(fs::path(o.file).parent_path().string()).c_str();
    test.append_attribute("file") = xml_text(o.file).c_str();
    test.append_attribute("time") = seconds(o.wall).c_str();
    if (o.kind != Outcome::Kind::Passed) {
      pugi::xml_node failure = test.append_child(o.kind == Outcome::Kind::Failed ? "failure" : "error");
      failure.append_attribute("message") = xml_text(o.report.empty() ? "" : o.report.front()).c_str();
      failure.text() = xml_text(join(o.report)).c_str();
    }
    if (!o.uart_output.empty()) test.append_child("system-out").text() = xml_text(o.uart_output).c_str();
  }
  std::ostringstream text;
  doc.save(text, "  ");
  std::string why;
  if (!board::write_output_file(path, text.str(), why)) {
    error = "--junit " + path + ": " + why;
    return false;
  }
  return true;
}

// What the scenarios of a run observe: the symbols of each image they run, read before any
// runs, and the coverage of each, merged.
struct Observed {
  std::mutex mutex;  // errors, and the merged coverage
  struct Image {
    std::unique_ptr<Symbols> symbols;
    std::unique_ptr<Coverage> coverage;
  };
  std::map<std::string, Image> images;
  std::vector<std::string> errors;
};

// The symbols of the images of the scenarios `files`, into `observed`; false and one line when
// one cannot be read or, for coverage, has no line table. A scenario that cannot be read, or
// whose image is not there, is left to fail when it runs.
bool read_symbols(const std::vector<std::string>& files, const TestCommand& command, Observed& observed,
                  std::string& error) {
  for (const std::string& file : files) {
    std::string ignored;
    const auto scenario = load_scenario(file, ignored);
    if (!scenario) continue;
    const std::string image = image_of(*scenario, command.default_image);
    std::error_code ec;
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
  std::string problem;
  auto scenario = load_scenario(o.file, problem);
  std::optional<PreparedBoard> prepared;
  board::RunFiles files;
  if (scenario) {
    o.name = scenario->name;
    if (scenario_files(*scenario, command.output, command.default_image, command.default_pictures, true, files,
                       problem)) {
      for (const std::string& name : command.profile_names()) {
        const std::string path = results_file(command.output, o.file, name);
        files.add_output(path, "--profile " + path);
      }
      if (files.check(problem)) {
        std::lock_guard lock(prepare_mutex);  // the ELF library's set-up is not thread-safe
        prepared = prepare_board(*scenario, command.default_image, command.default_pictures, problem);
      }
    }
  }
  if (!prepared) {
    o.kind = Outcome::Kind::Malformed;
    o.report = {problem};
    if (std::string why; !write_failure_report(results_folder(command.output, o.file), o.report, "", why))
      o.report.push_back("  failure report not written: " + why);
    return;
  }
  sim::Machine& machine = prepared->board->machine();
  machine.set_fast_forward(command.fast_forward);
  Observed::Image* image = nullptr;
  if (!command.coverage.empty() || command.profiles()) image = &observed.images.at(prepared->image_path);
  const Symbols* symbols = image ? image->symbols.get() : nullptr;
  std::optional<Coverage> coverage;
  std::optional<Profile> profile;
  if (!command.coverage.empty()) machine.add_execution_observer(&coverage.emplace(*symbols));
  if (command.profiles())
    machine.add_execution_observer(
        &profile.emplace(*symbols, machine, Profile::Options{.irq_root = command.profile_irq_root}));
  RunHooks hooks;
  hooks.keep_going = [] { return stop_signal() == 0; };
  hooks.output = command.output;
  hooks.origin = prepared->origin;
  std::unique_ptr<LogicAnalyzer> analyzer;
  if (!scenario->vcd.empty()) {
    VcdChoice vcd;
    vcd.path = results_file(command.output, o.file, scenario->vcd);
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
    std::lock_guard lock(observed.mutex);
    image->coverage->merge(*coverage);
  }
  if (profile) {
    machine.remove_execution_observer(&*profile);
    for (const std::string& name : command.profile_names()) {
      const std::string path = results_file(command.output, o.file, name);
      if (std::string why; !make_folders_for(path, why) ||
                           !board::write_output_file(path, profile_file(*profile, path, o.name), why)) {
        std::lock_guard lock(observed.mutex);
        observed.errors.push_back("--profile " + path + ": " + why);
      }
    }
  }
  o.kind = result.outcome == RunResult::Outcome::Passed ? Outcome::Kind::Passed : Outcome::Kind::Failed;
  o.report = std::move(result.report);
  if (analyzer && !analyzer->finish(problem)) {
    o.kind = Outcome::Kind::Failed;
    o.report.push_back(o.file + ": vcd " + scenario->vcd + ": " + problem);
  }
  o.virtual_time = result.virtual_time;
  o.uart_output = std::move(result.uart_output);
}

// --junit and --coverage, checked against each other and against every file of every scenario
// (those that cannot be read are told of when they run); false and one line in `error`.
bool check_suite_files(const TestCommand& command, const std::vector<std::string>& files, std::string& error) {
  board::RunFiles suite;
  if (!command.junit.empty()) suite.add_output(command.junit, "--junit " + command.junit);
  if (!command.coverage.empty()) suite.add_output(command.coverage, "--coverage " + command.coverage);
  if (!suite.check(error)) return false;
  if (command.junit.empty() && command.coverage.empty()) return true;
  for (const std::string& file : files) {
    board::RunFiles one;
    std::string ignored;
    if (const auto scenario = load_scenario(file, ignored))
      scenario_files(*scenario, command.output, command.default_image, command.default_pictures, true, one, ignored);
    else
      one.add_input(file, "the scenario " + file);
    if (!suite.check_against(one, error)) return false;
  }
  return true;
}

// The scenarios of `shard`, each once.
std::vector<std::string> select(const std::vector<std::string>& files, const Shard& shard) {
  std::vector<std::string> selected;
  std::set<std::string> names;
  for (const std::string& file : files)
    if (in_shard(file, shard) && names.insert(scenario_name(file)).second) selected.push_back(file);
  return selected;
}

}  // namespace

int run_tests(const TestCommand& command) {
  std::string error;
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
  std::vector<std::string> files, warnings;
  const bool collected = collect(command.paths, files, warnings, error);
  for (const std::string& warning : warnings) std::fprintf(stderr, "ev40: %s\n", warning.c_str());
  if (!collected) {
    std::fprintf(stderr, "ev40: %s\n", error.c_str());
    return kExitUsage;
  }
  if (files.empty()) {
    std::fprintf(stderr, "ev40: no scenarios (*.yaml, *.yml) found\n");
    return kExitUsage;
  }
  if (std::string why; !command.junit.empty() && !board::check_output_file(command.junit, why)) {
    std::fprintf(stderr, "ev40: --junit %s: %s\n", command.junit.c_str(), why.c_str());
    return kExitUsage;
  }
  const size_t suite_size = files.size();
  files = select(files, shard);
  if (files.empty())
    std::fprintf(stderr, "ev40: --shard %s: none of the %zu scenarios is in this share\n", command.shard.c_str(),
                 suite_size);
  if (!check_observe_files({command.coverage, ""}, error) || !check_suite_files(command, files, error)) {
    std::fprintf(stderr, "ev40: %s\n", error.c_str());
    return kExitUsage;
  }
  if (command.profile_irq_root && !command.profiles()) {
    std::fprintf(stderr, "ev40: --profile-irq-root goes with --profile or --profile-svg\n");
    return kExitUsage;
  }
  Observed observed;
  if ((!command.coverage.empty() || command.profiles()) && !read_symbols(files, command, observed, error)) {
    std::fprintf(stderr, "ev40: %s\n", error.c_str());
    return kExitUsage;
  }

  std::vector<Outcome> outcomes(files.size());
  std::atomic<size_t> next{0};
  std::mutex print_mutex, prepare_mutex;
  const auto started = std::chrono::steady_clock::now();
  auto worker = [&] {
    for (size_t i; (i = next++) < files.size();) {
      Outcome& o = outcomes[i];
      o.file = files[i];
      o.name = fs::path(o.file).stem().string();
      const auto begun = std::chrono::steady_clock::now();
      try {
        run_one(o, command, prepare_mutex, observed);
      } catch (const std::exception& e) {  // nothing should throw; if it does, this scenario fails
        o.kind = Outcome::Kind::Malformed;
        o.report = {"internal error: " + std::string(e.what())};
      }
      o.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
      std::lock_guard lock(print_mutex);
      std::printf("%s  %s  (%s)  %s virtual, %.2f s wall\n", o.kind == Outcome::Kind::Passed ? "PASS" : "FAIL",
                  o.file.c_str(), o.name.c_str(), sim::format_time(o.virtual_time).c_str(), o.wall);
      for (const std::string& line : o.report) std::printf("    %s\n", line.c_str());
      std::fflush(stdout);
    }
  };
  size_t jobs = command.jobs > 0 ? static_cast<size_t>(command.jobs) : std::max(1u, std::thread::hardware_concurrency());
  jobs = std::min(jobs, files.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < jobs; ++t) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  const auto passed = std::count_if(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.kind == Outcome::Kind::Passed; });
  const auto failed = static_cast<long>(outcomes.size()) - passed;
  std::printf("%ld passed, %ld failed\n", static_cast<long>(passed), failed);
  std::fflush(stdout);
  if (!command.junit.empty() && !write_junit(command.junit, outcomes, wall, error)) {
    std::fprintf(stderr, "ev40: %s\n", error.c_str());
    return kExitUsage;
  }
  bool observed_all = observed.errors.empty();
  for (const std::string& line : observed.errors) std::fprintf(stderr, "ev40: %s\n", line.c_str());
  if (!command.coverage.empty()) {
    std::string tracefile;
    for (const auto& [path, image] : observed.images) tracefile += image.coverage->tracefile("ev40_test");
    if (std::string why; !board::write_output_file(command.coverage, tracefile, why)) {
      std::fprintf(stderr, "ev40: --coverage %s: %s\n", command.coverage.c_str(), why.c_str());
      observed_all = false;
    }
  }
  if (stop_signal()) return 128 + stop_signal();
  return failed || !observed_all ? 1 : 0;
}

}  // namespace ev40::host::scenario
