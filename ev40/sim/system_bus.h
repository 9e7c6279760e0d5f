// The board's address map: memories with direct access and devices with handlers, each with
// its wait states. An access that reaches nothing reads 0 and writes nowhere; it is reported
// once through the I/O observer and, in strict mode, aborts. An access within a device's window
// at an offset where it has no register (Device::register_name gives none) reaches the device,
// which reads 0 there and ignores the write, as the chip's undecoded offsets do; the observer
// sees it like any other (--trace io names it "(no register)") and the bus counts it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cpu/bus.h"
#include "sim/device.h"

namespace ev40::sim {

using cpu::Access;
using cpu::BusReply;

// Wait states of a region by access kind: [0] non-sequential, [1] sequential; by width
// (byte, half, word). A word on a 16-bit bus counts its second half here.
struct WaitStates {
  uint8_t cycles[2][3] = {};
  static WaitStates uniform(uint8_t n, uint8_t s) {
    WaitStates w;
    for (int i = 0; i < 3; ++i) {
      w.cycles[0][i] = n;
      w.cycles[1][i] = s;
    }
    return w;
  }
};

// What --trace io sees.
class IoObserver {
 public:
  virtual ~IoObserver() = default;
  virtual void on_device_access(const Device& device, uint32_t address, uint32_t offset,
                                Width width, bool write, uint32_t value) = 0;
  virtual void on_unmapped_access(uint32_t address, Width width, Access kind) = 0;
};

// A debugger's watch on data accesses to [address, address + size): loads, stores or both.
struct Watchpoint {
  uint32_t address = 0;
  uint32_t size = 1;
  bool on_load = false;
  bool on_store = true;
  bool operator==(const Watchpoint&) const = default;
};

// One data access that a watchpoint saw: where (clamped into the watched range, as a debugger
// matches it), whether it was a store, and the watchpoint itself.
struct WatchHit {
  uint32_t address = 0;
  bool store = false;
  Watchpoint watchpoint;
};

class SystemBus : public cpu::Bus {
 public:
  // `dirty`, if given, holds one byte per 4096-byte page of the region (base page-aligned):
  // every write to the region sets its page's byte, by the core's direct path, through this
  // bus, by poke_memory, and by host_address (which hands out a writable pointer).
  void map_memory(const char* name, uint32_t base, uint32_t size, uint8_t* host, bool writable,
                  WaitStates waits, uint8_t* dirty = nullptr);
  void map_device(Device& device, uint32_t base, uint32_t size, WaitStates waits);
  // Turns a mapped region on or off (the internal SRAM follows SYSCFG).
  void set_enabled(const char* name, bool enabled);
  // Called with every change to the direct regions (the core re-reads them).
  void set_on_map_changed(std::function<void()> callback) { on_map_changed_ = std::move(callback); }
  // Called with every write to memory that does not come from the core's direct path: through
  // this bus, poke_memory, host_address (the core forgets the code it decoded there).
  void set_on_memory_written(std::function<void(uint32_t address, uint32_t size)> callback) {
    on_memory_written_ = std::move(callback);
  }
  // An instruction fetch at `address` may be answered by someone else (the interrupt
  // controller's vectored entry at 0x18): nullopt lets memory answer.
  void set_fetch_override(uint32_t address, std::function<std::optional<uint32_t>()> answer);
  void set_strict(bool strict) { strict_ = strict; }
  void set_observer(IoObserver* observer) { observer_ = observer; }
  IoObserver* observer() const { return observer_; }

  BusReply read(uint32_t address, Width width, Access kind, bool sequential) override;
  BusReply write(uint32_t address, Width width, uint32_t value, bool sequential) override;
  std::span<const cpu::FastRegion> fast_regions() override { return fast_; }

  // Debugger access: no side effects on devices. False where nothing is mapped.
  bool peek(uint32_t address, Width width, uint32_t& value) const;
  // Writes memory only (loader, debugger); false outside memory.
  bool poke_memory(uint32_t address, const void* data, size_t size);
  bool read_memory(uint32_t address, void* data, size_t size) const;
  uint8_t* host_address(uint32_t address, size_t size);
  // Whether memory in [address, address + size) may have been written since the last call
  // that covered it: clears the dirty bytes of the pages it reads. A memory region without
  // dirty bytes always answers true; what is not memory never counts. (One reader, the LCD
  // controller, owns the clearing.)
  bool take_dirty(uint32_t address, uint32_t size);
  // Watchpoints. The pages they cover leave the core's direct regions while they are set, so
  // every load and store there comes through read() and write(), where they are checked; the
  // other pages, and every page when there are none, keep the direct path. Instruction fetches
  // are not data accesses and never hit. The listener is called during the access, before
  // the instruction that makes it has finished.
  void add_watchpoint(const Watchpoint& watchpoint);
  bool remove_watchpoint(const Watchpoint& watchpoint);  // false: no such watchpoint
  void clear_watchpoints();
  size_t watchpoint_count() const { return watchpoints_.size(); }
  const std::vector<Watchpoint>& watchpoints() const { return watchpoints_; }
  bool memory_waits(uint32_t address, uint8_t (&waits)[2][3]) const override;
  void set_watch_listener(std::function<void(const WatchHit&)> listener) { watch_listener_ = std::move(listener); }
  // How many device accesses so far reached an offset where the device has no register.
  uint64_t no_register_accesses() const { return no_register_accesses_; }
  // The device and register at an address, for traces.
  std::string describe(uint32_t address) const;
  // The map as mapped, for a view of the whole board (a comparison of two snapshots).
  struct MappedRegion {
    std::string name;
    uint32_t base, size;
    const Device* device;  // nullptr: memory
  };
  std::vector<MappedRegion> mapped_regions() const;

 private:
  struct Region {
    std::string name;
    uint32_t base, size;
    uint8_t* host;  // memory, or nullptr for a device
    Device* device;
    bool writable;
    bool enabled = true;
    WaitStates waits;
    uint8_t* dirty = nullptr;  // one byte per page, or nullptr
  };
  static void mark_dirty(const Region& r, uint32_t offset, size_t size);
  const Region* find(uint32_t address) const;
  BusReply unmapped(uint32_t address, Width width, Access kind);
  void rebuild_fast_regions();
  void check_watchpoints(uint32_t address, Width width, bool store);

  std::vector<Region> regions_;
  std::vector<cpu::FastRegion> fast_;
  std::function<void()> on_map_changed_;
  std::function<void(uint32_t, uint32_t)> on_memory_written_;
  uint32_t fetch_override_address_ = 0;
  std::function<std::optional<uint32_t>()> fetch_override_;
  bool strict_ = false;
  IoObserver* observer_ = nullptr;
  std::set<uint32_t> reported_unmapped_;
  uint64_t no_register_accesses_ = 0;
  std::vector<Watchpoint> watchpoints_;
  std::function<void(const WatchHit&)> watch_listener_;
};

}  // namespace ev40::sim
