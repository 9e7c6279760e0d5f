// The S3CEV40's 16-key keypad: four rows of four keys behind a buffer on chip select 3
// (0x06000000, 8 bits wide), and the key-down line on PG1 (EINT1).
//
// A read selects the rows whose address bit (1..4) is 0 and returns, in bits 3..0, the keys of
// those rows, 0 for a held key (the selected rows pull their held keys' columns low together).
// The rows, their addresses as the firmware reads them, and the scancodes by data bit:
//
//   address        row   bit 3  bit 2  bit 1  bit 0
//   0x0600001c     A1=0    0      1      2      3
//   0x0600001a     A2=0    4      5      6      7
//   0x06000016     A3=0    8      9      a      b
//   0x0600000e     A4=0    c      d      e      f
//
// so key k is row k / 4, data bit 3 - k % 4. Bits 7..4 are not driven by the buffer and read 1.
// The board decodes A1..A4 only within the 32-byte window mapped here (A0 is the byte within
// a halfword); a halfword or word read is that many byte reads, each decoded on its own
// address. Writes do nothing. PG1 reads low while any key is held.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/device.h"
#include "sim/state_stream.h"

namespace ev40::soc {
class IoPorts;
}

namespace ev40::board {

class Keypad : public sim::Device {
 public:
  static constexpr uint32_t kBase = 0x06000000;
  static constexpr uint32_t kSize = 0x20;
  static constexpr int kKeys = 16;
  static constexpr uint32_t kRowOffsets[4] = {0x1c, 0x1a, 0x16, 0x0e};

  explicit Keypad(soc::IoPorts& ports);

  const char* name() const override { return "keypad"; }
  uint32_t read(uint32_t offset, sim::Width width) override;
  // A read drives its rows: while someone watches the lines, that is a side effect.
  sim::Time read_steady_until(uint32_t, sim::Width) const override {
    return read_listener_ ? 0 : sim::kNever;
  }
  void write(uint32_t, uint32_t, sim::Width) override {}
  uint32_t peek(uint32_t offset, sim::Width width) const override;
  const char* register_name(uint32_t offset) const override;
  // The keys are under a person's fingers: a board reset leaves them as they are.

  // Scancodes 0x0..0xf; others are ignored.
  void press(uint8_t scancode);
  void release(uint8_t scancode);
  uint16_t held() const { return held_; }  // bit k: key k held
  void save(sim::StateWriter& w) const override;
  void restore(sim::StateReader& r) override;

  // The byte a read at `offset` returns.
  uint8_t row_byte(uint32_t offset) const;
  // Told of each byte the firmware reads, with its offset (the rows it drives), as it reads.
  void set_read_listener(std::function<void(uint32_t offset)> listener) { read_listener_ = std::move(listener); }

 private:
  void update_key_line();

  soc::IoPorts& ports_;
  uint16_t held_ = 0;
  std::function<void(uint32_t)> read_listener_;
};

}  // namespace ev40::board
