// memcpy, memmove, memset and memcmp of the board support, on bytes in scratch memory: every
// length and alignment of a small range, overlaps both ways, the fill's low byte, and
// comparisons that need unsigned bytes. Guard bytes around each destination must not change.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/fixture/fixture.h"

namespace ev40::host {
namespace {

using sim::kMillisecond;

constexpr uint32_t kArea = 96;

std::vector<uint8_t> pattern(uint32_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (uint32_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + 37 * i);
  return v;
}

class MemoryOps : public testing::Test {
 protected:
  void SetUp() override { f_ = std::make_unique<Fixture>(EV40_FIRMWARE_ELF); }
  // Runs `function` on an area holding `before`; returns r0 and leaves the area in `after`.
  uint32_t run(const std::string& function, const std::vector<uint8_t>& before, uint32_t a, uint32_t b, uint32_t n,
               std::vector<uint8_t>& after, bool a_is_address = true, bool b_is_address = true) {
    f_->clear_scratch();
    const uint32_t base = f_->scratch(kArea);
    f_->write_bytes(base, before);
    const auto r = f_->call(function, {a_is_address ? base + a : a, b_is_address ? base + b : b, n}, kMillisecond);
    EXPECT_TRUE(r.returned);
    after = f_->read_bytes(base, kArea);
    return r.returned ? r.r0 - (a_is_address ? base : 0) : 0;
  }
  std::unique_ptr<Fixture> f_;
};

TEST_F(MemoryOps, CopyAndMoveEveryLengthAndAlignmentIncludingOverlaps) {
  const std::vector<uint8_t> before = pattern(kArea, 1);
  for (const char* function : {"memcpy", "memmove"})
    for (uint32_t dst = 0; dst < 4; ++dst)
      for (uint32_t src = 48; src < 52; ++src)
        for (uint32_t n : {0u, 1u, 3u, 4u, 7u, 16u, 33u}) {
          SCOPED_TRACE(testing::Message() << function << " dst " << dst << " src " << src << " n " << n);
          std::vector<uint8_t> after, expected = before;
          std::memcpy(expected.data() + dst + 8, before.data() + src, n);
          EXPECT_EQ(run(function, before, dst + 8, src, n, after), dst + 8) << "returns dst";
          EXPECT_EQ(after, expected);
        }
  // Overlapping moves, up and down: the result of a move through a temporary buffer.
  for (int shift : {-5, -1, 1, 4, 13}) {
    const uint32_t src = 40, dst = static_cast<uint32_t>(40 + shift), n = 30;
    SCOPED_TRACE(testing::Message() << "memmove by " << shift);
    std::vector<uint8_t> after, expected = before;
    std::memmove(expected.data() + dst, before.data() + src, n);
    run("memmove", before, dst, src, n, after);
    EXPECT_EQ(after, expected);
  }
  std::vector<uint8_t> after;
  run("memmove", before, 20, 20, 10, after);  // onto itself
  EXPECT_EQ(after, before);
}

TEST_F(MemoryOps, SetFillsWithTheLowByteOnlyWithinItsLength) {
  const std::vector<uint8_t> before = pattern(kArea, 9);
  for (uint32_t dst = 8; dst < 12; ++dst)
    for (uint32_t n : {0u, 1u, 5u, 8u, 41u})
      for (uint32_t c : {0u, 0xa5u, 0x1234u, 0xffffffffu}) {
        SCOPED_TRACE(testing::Message() << "dst " << dst << " n " << n << " c " << c);
        std::vector<uint8_t> after, expected = before;
        std::memset(expected.data() + dst, static_cast<int>(c & 0xff), n);
        EXPECT_EQ(run("memset", before, dst, c, n, after, true, false), dst);
        EXPECT_EQ(after, expected);
      }
}

TEST_F(MemoryOps, CompareByUnsignedBytesUpToTheLength) {
  struct Case {
    std::vector<uint8_t> a, b;
    uint32_t n;
    int sign;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3}, {1, 2, 3}, 3, 0},
      {{1, 2, 3}, {1, 2, 4}, 3, -1},
      {{1, 2, 4}, {1, 2, 3}, 3, 1},
      {{1, 2, 4}, {1, 2, 3}, 2, 0},           // the difference lies past n
      {{0x80}, {0x7f}, 1, 1},                 // 0x80 is larger: bytes are unsigned
      {{0x00, 0xff}, {0x00, 0x01}, 2, 1},
      {{9}, {1}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " sign " << c.sign);
    std::vector<uint8_t> area(kArea, 0);
    std::copy(c.a.begin(), c.a.end(), area.begin() + 1);
    std::copy(c.b.begin(), c.b.end(), area.begin() + 50);
    f_->clear_scratch();
    const uint32_t base = f_->scratch(kArea);
    f_->write_bytes(base, area);
    const auto r = f_->call("memcmp", {base + 1, base + 50, c.n}, kMillisecond);
    ASSERT_TRUE(r.returned);
    const int result = static_cast<int32_t>(r.r0);
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
  }
}

}  // namespace
}  // namespace ev40::host
