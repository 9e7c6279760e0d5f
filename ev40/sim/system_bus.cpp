/*
 * Serves loads, stores and fetches by searching the region list in mapping order, then copying
 * host memory or calling a device. From the same list it derives the whole-page spans of memory
 * that the core may reach directly, leaving out pages that hold a watchpoint or the overridden
 * fetch. A change to any of these inputs must end in rebuild_fast_regions(), or the core would
 * keep using a path that skips the checks in read() and write(). The debugger and loader entries
 * use the region list too, but pass by the watchpoints and the observer.
 */
#include "sim/system_bus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace ev40::sim {

namespace {
// One size serves both the rounding of the direct spans and the index into a region's dirty bytes.
constexpr uint32_t kPage = cpu::FastRegion::kFastPageSize;
}

// The bus keeps `host` and `dirty` as plain pointers and frees neither, so both buffers must
// outlive the mapping.
void SystemBus::map_memory(const char* name, uint32_t base, uint32_t size, uint8_t* host,
                           bool writable, WaitStates waits, uint8_t* dirty) {
  regions_.push_back({name, base, size, host, nullptr, writable, true, waits, dirty});
  rebuild_fast_regions();
}

void SystemBus::map_device(Device& device, uint32_t base, uint32_t size, WaitStates waits) {
  // No rebuild follows, because only regions with host memory enter the direct spans.
  regions_.push_back({device.name(), base, size, nullptr, &device, true, true, waits});
}

void SystemBus::set_enabled(const char* name, bool enabled) {
  for (Region& r : regions_)
    if (r.name == name && r.enabled != enabled) {
      r.enabled = enabled;
      rebuild_fast_regions();
    }
}

// Rebuilding takes the page of `address` off the direct path, without which the core could fetch
// there and `answer` would not be asked.
void SystemBus::set_fetch_override(uint32_t address,
                                   std::function<std::optional<uint32_t>()> answer) {
  fetch_override_address_ = address;
  fetch_override_ = std::move(answer);
  rebuild_fast_regions();
}

const SystemBus::Region* SystemBus::find(uint32_t address) const {
  // The unsigned subtraction tests both bounds: an address one below the base wraps to 0xffffffff
  // and fails. No end address is computed that could overflow. Where enabled regions overlap, the
  // one mapped first answers.
  for (const Region& r : regions_)
    if (r.enabled && address - r.base < r.size) return &r;
  return nullptr;
}

void SystemBus::rebuild_fast_regions() {
  fast_.clear();
  for (const Region& r : regions_) {
    if (!r.host || !r.enabled) continue;
    auto add = [&](uint32_t begin, uint32_t end) {
      // Only whole pages go direct; the rest of a region is served here.
      begin = (begin + kPage - 1) / kPage * kPage;
      end = end / kPage * kPage;
      if (end <= begin) return;
      cpu::FastRegion f;
      f.base = begin;
      f.size = end - begin;
      f.host = r.host + (begin - r.base);
      f.writable = r.writable;
      // Page 0 of the dirty bytes starts at the region's base, so a span that begins 0x3000 into
      // the region gets `dirty` + 3.
      f.dirty = r.dirty ? r.dirty + (begin - r.base) / kPage : nullptr;
      std::memcpy(f.waits, r.waits.cycles, sizeof f.waits);
      fast_.push_back(f);
    };
    // Pages that stay on this path: the one with the overridden fetch, and the watched ones,
    // as spans of whole pages (however large and many the watchpoints, one span each).
    const uint64_t end = uint64_t{r.base} + r.size;
    std::vector<std::pair<uint64_t, uint64_t>> slow;  // [first page, end of the last page)
    // Clips a range to this region, then widens it to whole pages. With 4096-byte pages, a 4-byte
    // watch at 0x1ffe gives [0x1000, 0x3000). The 64-bit ends keep a range that reaches the top of
    // the address space from wrapping to 0.
    auto keep_slow = [&](uint64_t first, uint64_t last) {
      first = std::max<uint64_t>(first, r.base);
      last = std::min(last, end);
      if (first < last) slow.emplace_back(first / kPage * kPage, (last + kPage - 1) / kPage * kPage);
    };
    if (fetch_override_) keep_slow(fetch_override_address_, uint64_t{fetch_override_address_} + 1);
    for (const Watchpoint& w : watchpoints_) keep_slow(w.address, uint64_t{w.address} + w.size);
    std::sort(slow.begin(), slow.end());
    uint64_t begin = r.base;
    for (const auto& [first, last] : slow) {
      // Sorted spans may still overlap or repeat; one that ends within what is already passed must
      // not move `begin` back.
      if (last <= begin) continue;
      if (first > begin) add(static_cast<uint32_t>(begin), static_cast<uint32_t>(first));
      begin = last;
    }
    if (begin < end) add(static_cast<uint32_t>(begin), static_cast<uint32_t>(end));
  }
  // Comes last, so that the callback finds the finished list; spans handed out earlier point into
  // storage that has just been rewritten.
  if (on_map_changed_) on_map_changed_();
}

void SystemBus::mark_dirty(const Region& r, uint32_t offset, size_t size) {
  // With size 0 at offset 0 the last page below would come from -1 wrapped to a huge number.
  // Otherwise both ends count: 4 bytes at 0xffe mark pages 0 and 1.
  if (!r.dirty || size == 0) return;
  for (size_t page = offset / kPage; page <= (offset + size - 1) / kPage; ++page) r.dirty[page] = 1;
}

bool SystemBus::take_dirty(uint32_t address, uint32_t size) {
  bool dirty = false;
  const uint64_t end = uint64_t{address} + size;
  for (const Region& r : regions_) {
    if (!r.host || !r.enabled || size == 0) continue;
    const uint64_t begin = std::max<uint64_t>(address, r.base);
    const uint64_t stop = std::min<uint64_t>(end, uint64_t{r.base} + r.size);
    if (begin >= stop) continue;
    if (!r.dirty) {
      dirty = true;
      continue;
    }
    for (uint64_t page = (begin - r.base) / kPage; page <= (stop - 1 - r.base) / kPage; ++page) {
      // No early exit at the first dirty page, since each page in the range has to be cleared. A
      // page covered only in part is cleared whole.
      dirty |= r.dirty[page] != 0;
      r.dirty[page] = 0;
    }
  }
  return dirty;
}

BusReply SystemBus::unmapped(uint32_t address, Width width, Access kind) {
  // The address is recorded only while an observer is attached, so one attached later still gets
  // its first report. Width and kind play no part: a store after a reported load at the same
  // address is silent.
  if (observer_ && reported_unmapped_.insert(address).second)
    observer_->on_unmapped_access(address, width, kind);
  return {0, 0, strict_};
}

void SystemBus::add_watchpoint(const Watchpoint& watchpoint) {
  // An empty range lying inside a wider access would pass the overlap test in check_watchpoints().
  if (watchpoint.size == 0) return;
  watchpoints_.push_back(watchpoint);
  rebuild_fast_regions();
}

bool SystemBus::remove_watchpoint(const Watchpoint& watchpoint) {
  // Equality takes in the address, size and both flags. Of identical watchpoints, one is removed
  // per call.
  const auto it = std::find(watchpoints_.begin(), watchpoints_.end(), watchpoint);
  if (it == watchpoints_.end()) return false;
  watchpoints_.erase(it);
  rebuild_fast_regions();
  return true;
}

void SystemBus::clear_watchpoints() {
  if (watchpoints_.empty()) return;
  watchpoints_.clear();
  rebuild_fast_regions();
}

void SystemBus::check_watchpoints(uint32_t address, Width width, bool store) {
  const uint64_t end = uint64_t{address} + static_cast<uint32_t>(width);
  for (const Watchpoint& w : watchpoints_) {
    if (!(store ? w.on_store : w.on_load)) continue;
    const uint64_t w_end = uint64_t{w.address} + w.size;
    if (address >= w_end || end <= w.address) continue;
    // A word access at 0x100 against a one-byte watch at 0x102 reports 0x102. Only the first match
    // in the order added is reported for an access.
    if (watch_listener_) watch_listener_({std::max(address, w.address), store, w});
    return;
  }
}

BusReply SystemBus::read(uint32_t address, Width width, Access kind, bool sequential) {
  // Checked before the lookup, so a watch also hits on unmapped addresses, and the listener runs
  // before a device read has its side effects.
  if (!watchpoints_.empty() && kind != Access::Fetch) [[unlikely]]
    check_watchpoints(address, width, false);
  if (kind == Access::Fetch && fetch_override_ && address == fetch_override_address_) {
    if (std::optional<uint32_t> word = fetch_override_()) return {*word, 0, false};
  }
  const Region* r = find(address);
  if (!r) return unmapped(address, width, kind);
  const uint32_t waits = r->waits.cycles[sequential][cpu::width_index(width)];
  const uint32_t offset = address - r->base;
  if (r->host) {
    uint32_t value = 0;
    // An access that runs past the region's end copies only the bytes that exist; the rest of
    // `value` stays 0.
    std::memcpy(&value, r->host + offset, std::min<size_t>(static_cast<size_t>(width), r->size - offset));
    return {value, waits, false};
  }
  const uint32_t value = r->device->read(offset, width);
  if (!r->device->register_name(offset)) [[unlikely]] ++no_register_accesses_;
  if (observer_) observer_->on_device_access(*r->device, address, offset, width, false, value);
  return {value, waits, false};
}

BusReply SystemBus::write(uint32_t address, Width width, uint32_t value, bool sequential) {
  if (!watchpoints_.empty()) [[unlikely]] check_watchpoints(address, width, true);
  const Region* r = find(address);
  if (!r) return unmapped(address, width, Access::Store);
  const uint32_t waits = r->waits.cycles[sequential][cpu::width_index(width)];
  const uint32_t offset = address - r->base;
  if (r->host) {
    // A store to read-only memory is dropped without an abort, even in strict mode, and still
    // costs its wait states.
    if (r->writable) {
      const size_t n = std::min<size_t>(static_cast<size_t>(width), r->size - offset);
      std::memcpy(r->host + offset, &value, n);
      mark_dirty(*r, offset, n);
      if (on_memory_written_) on_memory_written_(address, static_cast<uint32_t>(n));
    }
    return {0, waits, false};
  }
  if (!r->device->register_name(offset)) [[unlikely]] ++no_register_accesses_;
  // The observer hears of a store before the device acts on it; in read() it must come after, as
  // the value is not known sooner.
  if (observer_) observer_->on_device_access(*r->device, address, offset, width, true, value);
  r->device->write(offset, value, width);
  return {0, waits, false};
}

bool SystemBus::memory_waits(uint32_t address, uint8_t (&waits)[2][3]) const {
  const Region* r = find(address);
  if (!r || !r->host) return false;
  std::memcpy(waits, r->waits.cycles, sizeof waits);
  return true;
}

bool SystemBus::peek(uint32_t address, Width width, uint32_t& value) const {
  const Region* r = find(address);
  if (!r) return false;
  const uint32_t offset = address - r->base;
  value = 0;
  if (r->host)
    std::memcpy(&value, r->host + offset, std::min<size_t>(static_cast<size_t>(width), r->size - offset));
  else
    value = r->device->peek(offset, width);
  return true;
}

// The range must fit in one region, and comparing against the bytes left avoids overflow in
// address + size. `writable` is not consulted, so read-only memory can be filled this way. Pages
// are marked and the callback runs before the caller writes, so a pointer kept for later writes
// leaves those unmarked.
uint8_t* SystemBus::host_address(uint32_t address, size_t size) {
  for (Region& r : regions_)
    if (r.host && r.enabled && address - r.base < r.size && size <= r.size - (address - r.base)) {
      mark_dirty(r, address - r.base, size);
      if (on_memory_written_ && size) on_memory_written_(address, static_cast<uint32_t>(size));
      return r.host + (address - r.base);
    }
  return nullptr;
}

bool SystemBus::poke_memory(uint32_t address, const void* data, size_t size) {
  uint8_t* p = host_address(address, size);
  if (!p) return false;
  if (size) std::memcpy(p, data, size);  // nothing to copy: `data` may be null
  return true;
}

bool SystemBus::read_memory(uint32_t address, void* data, size_t size) const {
  for (const Region& r : regions_)
    if (r.host && r.enabled && address - r.base < r.size && size <= r.size - (address - r.base)) {
      std::memcpy(data, r.host + (address - r.base), size);
      return true;
    }
  return false;
}

std::vector<SystemBus::MappedRegion> SystemBus::mapped_regions() const {
  std::vector<MappedRegion> out;
  // Disabled regions are listed too.
  for (const Region& r : regions_) out.push_back({r.name, r.base, r.size, r.device});
  return out;
}

std::string SystemBus::describe(uint32_t address) const {
  const Region* r = find(address);
  // snprintf cuts a long region name to fit the buffer.
  char buf[96];
  if (!r) {
    std::snprintf(buf, sizeof buf, "unmapped 0x%08x", address);
    return buf;
  }
  if (r->device) {
    const char* reg = r->device->register_name(address - r->base);
    std::snprintf(buf, sizeof buf, "%s.%s", r->name.c_str(), reg ? reg : "?");
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%s+0x%x", r->name.c_str(), address - r->base);
  return buf;
}

}  // namespace ev40::sim
