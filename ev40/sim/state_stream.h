// The board's saved state as bytes: a writer and a reader of little-endian fields grouped in
// sections, one per part of the board. A section is a four-letter tag and the length of what
// follows, so a reader checks each part's bytes are all there (and no more) before it trusts
// them. The reader never reads past its buffer and checks every count against a limit and
// against the bytes left before anything is allocated: a damaged buffer is a one-line
// std::runtime_error, never a crash or a huge allocation.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ev40::sim {

class StateWriter {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void flag(bool v) { u8(v ? 1 : 0); }
  void u16(uint16_t v) { little_endian(v, 2); }
  void u32(uint32_t v) { little_endian(v, 4); }
  void u64(uint64_t v) { little_endian(v, 8); }
  void bytes(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

  // A section: `tag` (four letters) and the length of what is written until end_section().
  void begin_section(const char (&tag)[5]) {
    out_.insert(out_.end(), tag, tag + 4);
    section_start_ = out_.size();
    u32(0);
  }
  void end_section() {
    const uint64_t length = out_.size() - section_start_ - 4;
    for (int i = 0; i < 4; ++i) out_[section_start_ + i] = static_cast<uint8_t>(length >> (8 * i));
  }

  const std::vector<uint8_t>& data() const { return out_; }
  std::vector<uint8_t> take() { return std::move(out_); }

 private:
  void little_endian(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t> out_;
  size_t section_start_ = 0;
};

class StateReader {
 public:
  explicit StateReader(std::span<const uint8_t> bytes) : bytes_(bytes), end_(bytes.size()) {}

  uint8_t u8() { return static_cast<uint8_t>(little_endian(1)); }
  bool flag() {
    const uint8_t v = u8();
    if (v > 1) fail("a flag holds " + std::to_string(v));
    return v;
  }
  uint16_t u16() { return static_cast<uint16_t>(little_endian(2)); }
  uint32_t u32() { return static_cast<uint32_t>(little_endian(4)); }
  uint64_t u64() { return little_endian(8); }
  void bytes(std::span<uint8_t> out) {
    need(out.size());
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + pos_, out.size());
    pos_ += out.size();
  }
  // A count of items of `item_size` bytes each that follow: at most `limit`, and no more than
  // the section has bytes for.
  size_t count(size_t limit, size_t item_size = 1) {
    const uint32_t n = u32();
    if (n > limit) fail("a count of " + std::to_string(n) + " where at most " + std::to_string(limit) + " fit");
    if (item_size && n > (end_ - pos_) / item_size) fail("a count of " + std::to_string(n) + " beyond the data");
    return n;
  }
  // A value that must lie in [0, limit].
  uint32_t at_most(uint32_t limit) {
    const uint32_t v = u32();
    if (v > limit) fail("a value of " + std::to_string(v) + " where at most " + std::to_string(limit) + " is valid");
    return v;
  }

  void begin_section(const char (&tag)[5]) {
    if (section_) fail("a section inside a section");
    tag_ = std::string(tag, 4);
    section_ = true;
    need(4, "no section '" + tag_ + "'");
    if (std::memcmp(bytes_.data() + pos_, tag, 4) != 0) fail("section '" + tag_ + "' missing");
    pos_ += 4;
    const uint32_t length = u32();
    if (length > end_ - pos_) fail("section '" + tag_ + "' cut short");
    outer_end_ = end_;
    end_ = pos_ + length;
  }
  void end_section() {
    if (pos_ != end_) fail("section '" + tag_ + "' holds " + std::to_string(end_ - pos_) + " bytes too many");
    end_ = outer_end_;
    section_ = false;
  }
  bool at_end() const { return pos_ == end_; }
  size_t remaining() const { return end_ - pos_; }

  [[noreturn]] void fail(const std::string& why) const {
    throw std::runtime_error(section_ ? "state: " + tag_ + ": " + why : "state: " + why);
  }

 private:
  void need(size_t n, const std::string& why = "") {
    if (n > end_ - pos_) fail(why.empty() ? "cut short" : why);
  }
  uint64_t little_endian(int n) {
    need(n);
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t{bytes_[pos_ + i]} << (8 * i);
    pos_ += n;
    return v;
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  size_t end_;
  size_t outer_end_ = 0;
  bool section_ = false;
  std::string tag_;
};

}  // namespace ev40::sim
