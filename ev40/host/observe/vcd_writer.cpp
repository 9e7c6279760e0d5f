/*
 * Collects value changes reported in any order and turns them into waveform text in time order.
 * open() builds the header from the declared signals; after that flush() and finish() both go
 * through write_until(), which picks the due changes, folds each nanosecond into one step and
 * appends it to buffer_. emit_from() then keeps or rolls back that text against the size limit,
 * and write_out() hands the buffer to the output stream. last_ns_ and each signal's last written
 * value carry over between calls, so repeated times and unchanged values are left out.
 */
#include "host/observe/vcd_writer.h"

#include <algorithm>
#include <charconv>

namespace ev40::host {

namespace {

// Identifier codes: printable ASCII from '!' to '~', least significant digit first.
std::string identifier(size_t index) {
  // The do loop gives index 0 one character: 0 is "!", 93 is "~", and 94 takes two, "!" then a
  // double quote.
  std::string id;
  do {
    id += static_cast<char>('!' + index % 94);
    index /= 94;
  } while (index != 0);
  return id;
}

// "#123\n": the line that opens a time step.
void append_time(std::string& out, uint64_t ns) {
  // A 64-bit number has at most 20 digits, so '#', the digits and the newline fit in 24 bytes.
  char line[24] = {'#'};
  char* end = std::to_chars(line + 1, line + sizeof line - 1, ns).ptr;
  *end++ = '\n';
  out.append(line, end);
}

// The file is written in blocks of about this size.
constexpr size_t kBlockBytes = size_t{1} << 20;

}  // namespace

VcdWriter::Signal VcdWriter::declare(const std::string& scope, const std::string& name, int width,
                                     uint32_t initial) {
  signals_.push_back({scope, name, identifier(signals_.size()), width, initial});
  return static_cast<Signal>(signals_.size() - 1);
}

void VcdWriter::append_value(std::string& out, const Declared& d, uint32_t value) const {
  // A wire's digit touches its identifier ("1!"), while a vector needs the space: the value 5 at
  // width 4 is "b0101 !".
  if (d.width == 1) {
    out += (value & 1) ? '1' : '0';
  } else {
    out += 'b';
    for (int bit = d.width - 1; bit >= 0; --bit) out += ((value >> bit) & 1) ? '1' : '0';
    out += ' ';
  }
  out += d.id;
  out += '\n';
}

bool VcdWriter::open(const std::string& path, sim::Time start, std::string& why) {
  if (!out_.open(path, why)) return false;
  std::string header = "$version ev40 $end\n$timescale 1 ns $end\n";
  // Scopes in the order they were first declared, each with its signals.
  std::vector<std::string> scopes;
  for (const Declared& d : signals_)
    if (std::find(scopes.begin(), scopes.end(), d.scope) == scopes.end()) scopes.push_back(d.scope);
  for (const std::string& scope : scopes) {
    header += "$scope module " + scope + " $end\n";
    for (const Declared& d : signals_) {
      if (d.scope != scope) continue;
      header += "$var wire " + std::to_string(d.width) + " " + d.id + " " + d.name;
      if (d.width > 1) header += " [" + std::to_string(d.width - 1) + ":0]";
      header += " $end\n";
    }
    header += "$upscope $end\n";
  }
  header += "$enddefinitions $end\n";
  last_ns_ = start / sim::kNanosecond;
  append_time(header, last_ns_);
  header += "$dumpvars\n";
  for (const Declared& d : signals_) append_value(header, d, d.value);
  header += "$end\n";
  // A file cut inside its header would be no waveform at all.
  if (header.size() > limit_) {
    why = "a size limit of " + std::to_string(limit_) + " bytes is below the waveform's header (" +
          std::to_string(header.size()) + " bytes)";
    return false;
  }
  // Both vectors are indexed by Signal and sized once here, so a signal declared later would have
  // no slot.
  step_values_.assign(signals_.size(), 0);
  in_step_.assign(signals_.size(), false);
  buffer_ = std::move(header);
  emit_from(0, last_ns_);
  return true;
}

void VcdWriter::drop_after(Signal signal, sim::Time at) {
  std::erase_if(pending_, [&](const Change& c) { return c.signal == signal && c.at > at; });
}

void VcdWriter::flush(sim::Time horizon) { write_until(horizon / sim::kNanosecond); }

void VcdWriter::write_until(uint64_t end_ns) {
  const auto due_end = std::stable_partition(pending_.begin(), pending_.end(), [&](const Change& c) {
    return c.at / sim::kNanosecond < end_ns;
  });
  due_.assign(pending_.begin(), due_end);
  pending_.erase(pending_.begin(), due_end);
  // Stable, like the partition above: of two changes at the same time, the one reported last is
  // applied last and wins.
  std::stable_sort(due_.begin(), due_.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
  for (size_t i = 0; i < due_.size();) {
    const uint64_t ns = due_[i].at / sim::kNanosecond;
    step_touched_.clear();
    for (; i < due_.size() && due_[i].at / sim::kNanosecond == ns; ++i) {
      const Signal s = due_[i].signal;
      if (!in_step_[s]) {
        in_step_[s] = true;
        step_touched_.push_back(s);
      }
      step_values_[s] = due_[i].value;
    }
    // The step's line comes first, unless the last step written is this very nanosecond.
    const size_t step_start = buffer_.size();
    // The time line is written before it is known whether anything changed; step_start lets it be
    // taken back.
    if (ns != last_ns_) append_time(buffer_, ns);
    bool any = false;
    for (const Signal s : step_touched_) {
      in_step_[s] = false;
      Declared& d = signals_[s];
      // The mask drops bits above the width before comparing; a shift by 32 would be undefined,
      // hence the separate case.
      const uint32_t value = step_values_[s] & (d.width >= 32 ? ~0u : (1u << d.width) - 1);
      if (value == d.value) continue;
      append_value(buffer_, d, value);
      d.value = value;
      any = true;
    }
    // A wire that goes 0, 1, 0 within one nanosecond ends equal to its last written value, so the
    // step leaves no text.
    if (any)
      emit_from(step_start, ns);
    else
      buffer_.resize(step_start);
  }
  if (buffer_.size() >= kBlockBytes) write_out();
}

void VcdWriter::emit_from(size_t from, uint64_t at_ns) {
  const size_t size = buffer_.size() - from;
  // written_ counts bytes still in the buffer too, so the limit holds before they reach the file.
  // A step goes in whole or not at all.
  if (stopped_ || written_ + size > limit_) {
    buffer_.resize(from);
    if (stopped_) return;
    stopped_ = true;
    if (limit_listener_) limit_listener_(at_ns * sim::kNanosecond);
    return;
  }
  written_ += size;
  last_ns_ = at_ns;
}

void VcdWriter::write_out() {
  out_.write(buffer_);
  buffer_.clear();
}

bool VcdWriter::finish(sim::Time end, std::string& why) {
  const uint64_t end_ns = end / sim::kNanosecond;
  // One past the end, because write_until() excludes its bound and changes in the end nanosecond
  // belong in the file.
  write_until(end_ns + 1);
  pending_.clear();
  if (end_ns > last_ns_) {
    const size_t step_start = buffer_.size();
    append_time(buffer_, end_ns);
    emit_from(step_start, end_ns);
  }
  write_out();
  return out_.commit(why);
}

bool parse_size(const std::string& text, uint64_t& bytes) {
  if (text.empty()) return false;
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Keeps value * 10 + 9 within 64 bits, so the next line can't wrap whatever the digit.
    if (value > (~uint64_t{0} - 9) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (i == 0) return false;
  int shift = 0;
  if (i < text.size()) {
    if (i + 1 != text.size()) return false;
    switch (text[i]) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      default: return false;
    }
  }
  // Checked before shifting, as high bits would be lost silently. "64K" passes and gives 64 << 10
  // = 65536.
  if (value > (~uint64_t{0} >> shift)) return false;
  bytes = value << shift;
  return true;
}

}  // namespace ev40::host
