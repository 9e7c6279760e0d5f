/*
 * Answers bus reads of the key matrix from a mask of held keys, and drives the key line from the
 * same mask. Presses and releases change the mask first, then refresh the line. A bus read
 * notifies the listener, then takes its value from peek, which has no side effects.
 */
#include "board/keypad.h"

#include "soc/io_ports.h"

namespace ev40::board {

Keypad::Keypad(soc::IoPorts& ports) : ports_(ports) { update_key_line(); }

uint8_t Keypad::row_byte(uint32_t offset) const {
  uint8_t columns = 0x0f;
  for (int row = 0; row < 4; ++row) {
    if (offset & (2u << row)) continue;  // address bit row + 1 high: row not selected
    // Key 5 held, offset 0x1a: row 1 gives keys = 2, so c = 1 clears bit 2 and the byte is 0xfb.
    const unsigned keys = (held_ >> (4 * row)) & 0xf;  // bit c: key 4 row + c
    for (int c = 0; c < 4; ++c)
      if (keys & (1u << c)) columns &= static_cast<uint8_t>(~(1u << (3 - c)));
  }
  return static_cast<uint8_t>(0xf0 | columns);
}

uint32_t Keypad::peek(uint32_t offset, sim::Width width) const {
  const unsigned bytes = static_cast<unsigned>(width);
  // The width serves as a byte count; the mask aligns the offset down, and the lowest address
  // fills the lowest byte.
  const uint32_t first = offset & ~(bytes - 1);
  uint32_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) value |= uint32_t{row_byte((first + i) % kSize)} << (8 * i);
  return value;
}

uint32_t Keypad::read(uint32_t offset, sim::Width width) {
  if (read_listener_) {
    const unsigned bytes = static_cast<unsigned>(width);
    for (unsigned i = 0; i < bytes; ++i) read_listener_(((offset & ~(bytes - 1)) + i) % kSize);
  }
  return peek(offset, width);
}

const char* Keypad::register_name(uint32_t offset) const {
  switch (offset) {
    case 0x1c: return "KEYPAD_ROW0";
    case 0x1a: return "KEYPAD_ROW1";
    case 0x16: return "KEYPAD_ROW2";
    case 0x0e: return "KEYPAD_ROW3";
  }
  return offset < kSize ? "KEYPAD" : nullptr;
}

void Keypad::press(uint8_t scancode) {
  // Keeps the shift within the 16-bit mask.
  if (scancode >= kKeys) return;
  held_ = static_cast<uint16_t>(held_ | (1u << scancode));
  update_key_line();
}

void Keypad::release(uint8_t scancode) {
  if (scancode >= kKeys) return;
  held_ = static_cast<uint16_t>(held_ & ~(1u << scancode));
  update_key_line();
}

void Keypad::update_key_line() { ports_.set_input('G', 1, held_ == 0); }

void Keypad::save(sim::StateWriter& w) const {
  w.begin_section("kpad");
  w.u16(held_);
  w.end_section();
}

void Keypad::restore(sim::StateReader& r) {
  r.begin_section("kpad");
  held_ = r.u16();
  r.end_section();
}

}  // namespace ev40::board
