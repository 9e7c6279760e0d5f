// --coverage FILE and --profile FILE of a run: the observers attached to the board's machine
// for the run, with the image's symbols, and their files written at its end (the profile's
// top functions on standard error).
#pragma once

#include <memory>
#include <string>

#include "host/observe/coverage.h"
#include "host/observe/profile.h"
#include "host/observe/symbols.h"
#include "sim/machine.h"

namespace ev40::host {

struct ObserveChoice {
  std::string coverage;  // the lcov tracefile to write; empty: none
  // The profile to write: a flame graph when its name ends in .svg, else collapsed stacks;
  // empty: none.
  std::string profile;
  bool irq_root = false;  // exceptions' handlers as stacks of their own (Profile::Options)
  bool any() const { return !coverage.empty() || !profile.empty(); }
};

// Whether a profile named `path` is written as a flame graph (its name ends in .svg, in any case).
bool is_flame_graph(const std::string& path);

// The profile's file as `path` names it: a flame graph titled `title`, or collapsed stacks.
std::string profile_file(const Profile& profile, const std::string& path, const std::string& title);

// Whether the files can be written (checked before anything runs); false and one line.
bool check_observe_files(const ObserveChoice& choice, std::string& error);

// Whether coverage, if `choice` asks for it, can count the image's lines: false and one line
// for an image without a line table.
bool check_coverage(const std::string& image, const Symbols& symbols, const ObserveChoice& choice,
                    std::string& error);

constexpr size_t kTopFunctions = 15;

class RunObservers {
 public:
  // Reads the symbols of `image` and attaches what `choice` asks; nullptr and one line in
  // `error` when the image's symbols cannot be read, or coverage is asked of an image without
  // a line table.
  static std::unique_ptr<RunObservers> open(sim::Machine& machine, const std::string& image,
                                            const ObserveChoice& choice, std::string& error);
  ~RunObservers();
  RunObservers(const RunObservers&) = delete;
  RunObservers& operator=(const RunObservers&) = delete;

  // Detaches the observers, writes their files and the profile's top functions (on standard
  // error); false and one line in `error` when a file cannot be written.
  bool finish(const std::string& test_name, std::string& error);

  const Symbols& symbols() const { return *symbols_; }
  Coverage* coverage() { return coverage_.get(); }
  Profile* profile() { return profile_.get(); }

 private:
  RunObservers(sim::Machine& machine, ObserveChoice choice) : machine_(machine), choice_(std::move(choice)) {}
  void detach();

  sim::Machine& machine_;
  ObserveChoice choice_;
  std::unique_ptr<Symbols> symbols_;
  std::unique_ptr<Coverage> coverage_;
  std::unique_ptr<Profile> profile_;
};

}  // namespace ev40::host
