// ev40_difftest: our ARM7TDMI core against Unicorn, instruction by instruction.
//
//   ev40_difftest --seed N --count M [--state arm|thumb|both] [--bus direct|callbacks]
//                 [--sequence K] [--stats] [--trace]
//
// Runs M generated instructions from seed N (in sequences of --length instructions, each from
// a fresh random state) and ends with the exceptions taken (how many, and the share of
// sequences that took each at least once) and the line "divergences D"; exits with 0 when D
// is 0.
// Each divergence is printed with the instruction, the state before it, both cores' registers
// and the instructions before it, and ends its sequence; --sequence K replays one sequence.
#include <CLI/CLI.hpp>

#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <map>

#include "ev40_core.h"
#include "host/number_option.h"
#include "lockstep.h"
#include "unicorn_core.h"

int main(int argc, char** argv) {
  using namespace ev40::difftest;
  Options o;
  CLI::App app{"Lockstep differential test of the ev40 ARM7TDMI core against Unicorn"};
  constexpr uint64_t kMax64 = ~uint64_t{0};
  app.add_option("--seed", o.seed, "seed of the run")->transform(ev40::host::whole_number(0, kMax64));
  app.add_option("--count", o.count, "instructions to compare")->transform(ev40::host::whole_number(1, kMax64));
  std::map<std::string, States> states{
      {"arm", States::Arm}, {"thumb", States::Thumb}, {"both", States::Both}};
  app.add_option("--state", o.states, "arm, thumb or both (ARM and Thumb, switching)")
      ->transform(CLI::CheckedTransformer(states, CLI::ignore_case));
  app.add_option("--length", o.length, "instructions per sequence")
      ->transform(ev40::host::whole_number(1, 0xffffffffu));
  app.add_option("--sequence", o.sequence, "run only this sequence of the seed")
      ->transform(ev40::host::whole_number(0, INT64_MAX));
  app.add_option("--max-divergences", o.max_divergences, "stop after this many divergences")
      ->transform(ev40::host::whole_number(1, 0xffffffffu));
  bool direct = true;
  std::map<std::string, bool> buses{{"direct", true}, {"callbacks", false}};
  app.add_option("--bus", direct,
                 "direct: the core reaches RAM as direct regions; callbacks: through Bus calls")
      ->transform(CLI::CheckedTransformer(buses, CLI::ignore_case));
  app.add_flag("--stats", o.stats, "print how many instructions of each form ran");
  app.add_flag("--trace", o.trace, "print every instruction as it runs");
  CLI11_PARSE(app, argc, argv);

  Ev40Core ours(direct);
  UnicornCore reference;
  Summary s = run_lockstep(o, ours, reference, std::cout);
  std::cout << "instructions " << s.instructions << " sequences " << s.sequences << "\n";
  static constexpr const char* kExceptions[8] = {nullptr, "undefined", "swi", "prefetch-abort",
                                                 "data-abort", nullptr, "irq", "fiq"};
  std::cout << "exceptions (taken, share of sequences):";
  for (int k = 0; k < 8; ++k) {
    if (!kExceptions[k]) continue;
    char b[96];
    std::snprintf(b, sizeof b, " %s %" PRIu64 " %.1f%%", kExceptions[k], s.entries[k],
                  s.sequences ? 100.0 * static_cast<double>(s.sequences_taking[k]) /
                                    static_cast<double>(s.sequences)
                              : 0.0);
    std::cout << b;
  }
  std::cout << "\n";
  std::cout << "divergences " << s.divergences << std::endl;
  return s.divergences == 0 ? 0 : 1;
}
