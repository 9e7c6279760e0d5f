// The lockstep run: sequences of generated instructions on two cores, compared after each.
#pragma once

#include <cstdint>
#include <ostream>

#include "generator.h"
#include "machine.h"

namespace ev40::difftest {

struct Options {
  uint64_t seed = 1;
  uint64_t count = 100000;      // instructions to compare in all
  States states = States::Both;
  uint32_t length = 2000;       // instructions per sequence (each starts from a fresh state)
  int64_t sequence = -1;        // run this sequence only (replays a reported divergence)
  uint32_t max_divergences = 5; // stop after this many
  bool stats = false;           // print how often each form ran
  bool trace = false;           // print every instruction as it runs
};

struct Summary {
  uint64_t instructions = 0;
  uint64_t sequences = 0;
  uint64_t divergences = 0;
  // By vector / 4 (undefined 1, SWI 2, prefetch abort 3, data abort 4, IRQ 6, FIQ 7): the
  // exceptions taken, and the sequences that took at least one.
  uint64_t entries[8] = {};
  uint64_t sequences_taking[8] = {};
};

// Runs `ours` against `reference`. A divergence is reported in full and ends its sequence;
// the run goes on with the next sequence (a fresh start state) until the count is reached or
// max_divergences have been found.
Summary run_lockstep(const Options& options, Core& ours, Core& reference, std::ostream& out);

}  // namespace ev40::difftest
