// `ev40 run --record FILE`: the inputs of a run (UART0 bytes, touches, keys, buttons), from any
// front end that gives them, written as a scenario with their virtual times, so that replaying
// it (ev40 run --script FILE) gives the same UART0 bytes and the same screens. It listens
// through the board's input listener.
//
// Each input becomes a step after a wait from the one before; bytes given at the same time are
// one `type`; a touch, key or button that goes down and up with no other input between is one
// `touch`, `key` or `press` held for as long as it was; other ones are their parts
// (touch-down, touch-move, touch-up, key-down, ...). A last wait reaches the end of the run.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "board/s3cev40.h"
#include "sim/time.h"

namespace ev40::host::scenario {

// What the scenario names besides its steps: a replay needs the same image, pictures, RTC and
// strictness.
struct RecordingSetup {
  std::string name;
  std::string image;     // as the run found it; written relative to the scenario's folder
  std::string pictures;  // empty: none named
  std::tm rtc{};         // the RTC's power-on time (a recorded run needs a known one)
  bool strict = false;
};

class Recorder {
 public:
  // Listens to `board`'s inputs from now on, until destroyed.
  explicit Recorder(board::S3cev40& board);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The scenario of the inputs so far, for a file at `path`, its last wait reaching `end`.
  std::string scenario_text(const RecordingSetup& setup, const std::string& path, sim::Time end) const;
  // Writes it; false and one line in `error` when the file cannot be written.
  bool write(const RecordingSetup& setup, const std::string& path, sim::Time end, std::string& error) const;

 private:
  struct Input {
    sim::Time at;
    board::BoardInput input;
  };
  board::S3cev40& board_;
  sim::Time start_;
  std::vector<Input> inputs_;
};

// The host's local time now, as a recorded run's RTC when none was given.
std::tm local_time_now();

}  // namespace ev40::host::scenario
