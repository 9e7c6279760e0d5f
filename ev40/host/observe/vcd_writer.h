// A Value Change Dump (IEEE 1364, timescale 1 ns) written as a run goes: wires and vectors
// declared in scopes, then their changes at virtual times.
//
// Changes may be reported out of time order, each at or after the horizon of the last flush:
// a UART frame's bits are known when it starts, and an event's effects are dated at its due
// time while the machine notices them a little later. They wait here until flush(horizon)
// writes, in time order, every change dated in a nanosecond that is wholly before the horizon.
// A nanosecond's changes to one signal leave its last value; a value equal to the one written
// before is not written again. Past the size limit nothing more is written, and the file ends
// at the last complete time step. The text reaches the file in blocks of a megabyte, the last
// one at finish().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "files/output_file.h"
#include "sim/time.h"

namespace ev40::host {

class VcdWriter {
 public:
  using Signal = int;

  explicit VcdWriter(uint64_t limit_bytes) : limit_(limit_bytes) {}

  // Declarations, before open(): a wire (width 1) or a vector, with its value at the start.
  Signal declare(const std::string& scope, const std::string& name, int width, uint32_t initial);

  // Writes the header and the initial values at `start`; the bytes go to the temporary file of
  // `path` until finish() (files/output_file.h).
  bool open(const std::string& path, sim::Time start, std::string& why);

  void change(Signal signal, sim::Time at, uint32_t value) { pending_.push_back({at, signal, value}); }
  // Drops the changes of `signal` after `at` that are still waiting (a frame cut short).
  void drop_after(Signal signal, sim::Time at);
  size_t waiting() const { return pending_.size(); }
  void flush(sim::Time horizon);

  // Every change up to `end`, the end time, and the file renamed into place.
  bool finish(sim::Time end, std::string& why);

  // Told once, when the file reaches its size limit.
  void set_limit_listener(std::function<void(sim::Time at)> listener) { limit_listener_ = std::move(listener); }
  bool limit_reached() const { return stopped_; }

 private:
  struct Declared {
    std::string scope, name, id;
    int width;
    uint32_t value;  // the last written
  };
  struct Change {
    sim::Time at;
    Signal signal;
    uint32_t value;
  };
  void write_until(uint64_t end_ns);  // the waiting changes dated before nanosecond end_ns
  void append_value(std::string& out, const Declared& d, uint32_t value) const;
  // Takes the text appended to `buffer_` from `from` on as the step at `at_ns`, or drops it
  // past the limit.
  void emit_from(size_t from, uint64_t at_ns);
  void write_out();  // the buffer to the file

  uint64_t limit_;
  uint64_t written_ = 0;
  bool stopped_ = false;
  uint64_t last_ns_ = 0;
  std::vector<Declared> signals_;
  std::vector<Change> pending_;
  std::vector<uint32_t> step_values_;  // per signal during one time step
  std::vector<Signal> step_touched_;
  std::vector<bool> in_step_;  // per signal: in step_touched_
  std::vector<Change> due_;
  // What goes to the file, written in large blocks: a write per time step would cost more
  // than the run itself.
  std::string buffer_;
  files::OutputStream out_;
  std::function<void(sim::Time)> limit_listener_;
};

// "1G", "512M", "64K" (powers of 1024) or a number of bytes.
bool parse_size(const std::string& text, uint64_t& bytes);

}  // namespace ev40::host
