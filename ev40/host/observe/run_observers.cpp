/*
 * Attaches a coverage counter and a cycle profile to a machine for one run and writes their
 * results to files at its end. The free functions check the choice and pick the profile's format;
 * open() loads the symbols, then creates and attaches the observers asked for. The machine is
 * given raw pointers to observers owned here, so it must outlive the RunObservers object. Once the
 * run is over, finish() detaches them and writes the files; without that call nothing is written.
 */
#include "host/observe/run_observers.h"

#include <cctype>
#include <cstdio>

#include "files/output_file.h"
#include "host/observe/flame_graph.h"
#include "host/terminal.h"

namespace ev40::host {

bool is_flame_graph(const std::string& path) {
  // Without this, size() - 4 would wrap around for a shorter path and substr would throw.
  if (path.size() < 4) return false;
  std::string suffix = path.substr(path.size() - 4);
  // The cast to unsigned char matters: tolower is undefined for a negative char, as bytes of a
  // non-ASCII name can be.
  for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return suffix == ".svg";
}

std::string profile_file(const Profile& profile, const std::string& path, const std::string& title) {
  return is_flame_graph(path) ? flame_graph_svg(profile.collapsed(), title + ": cycles per call stack")
                              : profile.collapsed();
}

bool check_observe_files(const ObserveChoice& choice, std::string& error) {
  std::string why;
  if (!choice.coverage.empty() && !files::check_output_file(choice.coverage, why)) {
    error = "--coverage " + choice.coverage + ": " + why;
    return false;
  }
  if (!choice.profile.empty() && !files::check_output_file(choice.profile, why)) {
    error = "--profile " + choice.profile + ": " + why;
    return false;
  }
  return true;
}

bool check_coverage(const std::string& image, const Symbols& symbols, const ObserveChoice& choice,
                    std::string& error) {
  if (choice.coverage.empty() || !symbols.lines().empty()) return true;
  error = "--coverage: " + image + " has no line table (no DWARF debug information), so no line of it can be counted";
  return false;
}

std::unique_ptr<RunObservers> RunObservers::open(sim::Machine& machine, const std::string& image,
                                                 const ObserveChoice& choice, std::string& error) {
  std::unique_ptr<RunObservers> observers(new RunObservers(machine, choice));
  observers->symbols_ = Symbols::load(image, error);
  // Returning here destroys an object whose coverage_ and profile_ are still null, so its detach()
  // does nothing.
  if (!observers->symbols_ || !check_coverage(image, *observers->symbols_, choice, error)) return nullptr;
  if (!choice.coverage.empty()) {
    observers->coverage_ = std::make_unique<Coverage>(*observers->symbols_);
    machine.add_execution_observer(observers->coverage_.get());
  }
  if (!choice.profile.empty()) {
    observers->profile_ = std::make_unique<Profile>(*observers->symbols_, machine,
                                                  Profile::Options{.irq_root = choice.irq_root});
    machine.add_execution_observer(observers->profile_.get());
  }
  return observers;
}

// The body runs before the members are destroyed, so the machine drops its pointers while the
// observers still exist.
RunObservers::~RunObservers() { detach(); }

// The pointers stay set, so after finish() the destructor removes the same observers a second
// time.
void RunObservers::detach() {
  if (coverage_) machine_.remove_execution_observer(coverage_.get());
  if (profile_) machine_.remove_execution_observer(profile_.get());
}

bool RunObservers::finish(const std::string& test_name, std::string& error) {
  detach();
  std::string why;
  // A failure here returns before the profile is written, so that file and its summary are left
  // out too.
  if (coverage_ && !files::write_output_file(choice_.coverage, coverage_->tracefile(test_name), why)) {
    error = "--coverage " + choice_.coverage + ": " + why;
    return false;
  }
  if (profile_) {
    if (!files::write_output_file(choice_.profile, profile_file(*profile_, choice_.profile, test_name), why)) {
      error = "--profile " + choice_.profile + ": " + why;
      return false;
    }
    print_note("profile: " + std::to_string(profile_->total_cycles()) + " cycles in " + choice_.profile +
               "; the " + std::to_string(kTopFunctions) + " functions with the most self cycles:");
    std::fputs(profile_->top(kTopFunctions).c_str(), stderr);
  }
  return true;
}

}  // namespace ev40::host
