// The core's only window on the world: a bus that answers each access with its data, its wait
// states, or an abort. The core knows no addresses; whoever builds a machine (the board, a
// test, a benchmark) supplies the bus.
#pragma once

#include <cstdint>
#include <span>

namespace ev40::cpu {

enum class Width : uint8_t { Byte = 1, Half = 2, Word = 4 };

enum class Access : uint8_t {
  Fetch,  // instruction fetch (opcode)
  Load,   // data read
  Store,  // data write
};

// Index of a width in per-width tables: Byte 0, Half 1, Word 2.
constexpr int width_index(Width w) { return w == Width::Byte ? 0 : (w == Width::Half ? 1 : 2); }

// What the bus answers. `waits` are the cycles the access costs beyond its own one cycle (a
// word on a 16-bit bus is two accesses: the bus counts the second one in `waits`).
struct BusReply {
  uint32_t data = 0;
  uint32_t waits = 0;
  bool abort = false;
};

// A block of plain memory that the core may read (and, if writable, write) directly, without
// calling the bus. `base` and `size` are multiples of kFastPageSize. `waits[seq][width]` gives
// the wait states of a non-sequential (seq 0) or sequential (seq 1) access of each width.
// When `dirty` is set, every direct write sets the byte of its page: dirty[(addr-base)/page].
struct FastRegion {
  static constexpr uint32_t kFastPageSize = 4096;
  uint32_t base = 0;
  uint32_t size = 0;
  uint8_t* host = nullptr;
  bool writable = false;
  uint8_t waits[2][3] = {};
  uint8_t* dirty = nullptr;
};

class Bus {
 public:
  virtual ~Bus() = default;

  // `sequential`: the address follows the previous access of the same stream (an S cycle);
  // otherwise an N cycle. For Store, `value` holds the data in its low `width` bytes; the
  // reply's data is ignored. Addresses are aligned to the width by the core.
  virtual BusReply read(uint32_t address, Width width, Access kind, bool sequential) = 0;
  virtual BusReply write(uint32_t address, Width width, uint32_t value, bool sequential) = 0;

  // The regions the core may access directly. Asked again whenever the core is told that the
  // map changed (Arm7tdmi::invalidate_fast_regions). Regions must not overlap.
  virtual std::span<const FastRegion> fast_regions() { return {}; }
  // The wait states of plain memory at `address` kept off the direct path (a debugger's
  // watchpoint on its page), as FastRegion::waits: code there costs what it costs direct, so
  // that watching memory does not change the timing of what runs. False: not such memory.
  virtual bool memory_waits(uint32_t /*address*/, uint8_t (&/*waits*/)[2][3]) const { return false; }
};

}  // namespace ev40::cpu
