#include "board/s3cev40.h"

#include <algorithm>
#include <cstring>

#include "board/boot_rom.h"

namespace ev40::board {

namespace {

using sim::WaitStates;

// Wait states by access kind and width: non-sequential byte, half, word, then sequential.
constexpr WaitStates waits(uint8_t nb, uint8_t nh, uint8_t nw, uint8_t sb, uint8_t sh, uint8_t sw) {
  WaitStates w;
  w.cycles[0][0] = nb;
  w.cycles[0][1] = nh;
  w.cycles[0][2] = nw;
  w.cycles[1][0] = sb;
  w.cycles[1][1] = sh;
  w.cycles[1][2] = sw;
  return w;
}

// The wait states, with the cache off as the firmware runs it. Each access costs one cycle plus
// these; a word on a 16-bit bus is two accesses, on the 8-bit bus four. They follow the timing
// the boot code gives the memory controller (boot_rom.S):
// - Boot flash, bank 0, 16 bits wide, Tacc 6 clocks and no page mode: 6 cycles a halfword, 12 a
//   word, sequential or not.
// - SDRAM, bank 6, 16 bits wide, Trcd 2, CAS latency 2, bursts of one: a non-sequential access
//   opens its row (Trcd) and waits the CAS latency, 4 cycles for the first halfword; a
//   sequential one stays in the open row, 2 cycles a halfword. A non-sequential word is
//   4 + 2 cycles, a sequential word 2 + 2.
// - The internal SRAM (cache memory) answers in the core's own cycle.
// - The special registers: the blocks on the system bus (system configuration, bus priority,
//   memory controller, interrupt and clock control) take one wait state; those behind the
//   bridge to the peripheral bus (UART, ports, watchdog, timers, RTC) two.
// - The segment latch, bank 1, 8 bits wide, Tacc 4 clocks: 4 cycles a byte.
// - The keypad's buffer, bank 3, timed like bank 1.
constexpr WaitStates kRomWaits = waits(5, 5, 11, 5, 5, 11);
constexpr WaitStates kSdramWaits = waits(3, 3, 5, 1, 1, 3);
constexpr WaitStates kSramWaits = waits(0, 0, 0, 0, 0, 0);
constexpr WaitStates kSystemBusWaits = waits(1, 1, 1, 1, 1, 1);
constexpr WaitStates kPeripheralBusWaits = waits(2, 2, 2, 2, 2, 2);
constexpr WaitStates kBank1Waits = waits(3, 7, 15, 3, 7, 15);
constexpr WaitStates kBank3Waits = kBank1Waits;

// Erased flash reads all ones beyond the boot code.
constexpr uint8_t kErasedFlash = 0xff;

}  // namespace

S3cev40::S3cev40(const BoardOptions& options)
    : options_(options),
      rom_(kRomSize, kErasedFlash),
      sdram_(kSdramSize),
      sram_(kSramSize),
      sdram_dirty_(kSdramSize / cpu::FastRegion::kFastPageSize, 0),
      sram_dirty_(kSramSize / cpu::FastRegion::kFastPageSize, 0),
      intc_(machine_),
      system_control_(machine_),
      clock_(machine_),
      ports_(machine_, intc_),
      timers_(machine_, intc_),
      watchdog_(machine_, intc_, [this] { machine_.scheduler().schedule(reset_event_, machine_.now()); }),
      uart0_(machine_, intc_, 0),
      uart1_(machine_, intc_, 1),
      rtc_(machine_, intc_),
      lcd_(machine_),
      adc_(machine_, intc_),
      touch_(ports_),
      keypad_(ports_),
      buttons_(ports_),
      leds_(ports_),
      reset_event_("board reset", [this](sim::Time) { power_on(); }) {
  std::memcpy(rom_.data(), boot_rom::kImage, std::min<size_t>(boot_rom::kImageSize, rom_.size()));
  // The board's wiring between the chip's pins and its parts.
  adc_.set_input_source([this](int channel) { return touch_.sample(channel); });
  ports_.set_output_listener([this](char port) {
    if (port == 'E') touch_.drive_changed();
    if (port == 'B') leds_.update();
    parts_changed();
  });
  touch_.set_noise(options_.touch_noise, options_.touch_noise_seed);
  components_ = component_table();
  map();
  machine_.bus().set_strict(options_.strict);
  machine_.set_fast_forward(options_.fast_forward);
  std::tm now{};
  if (options_.rtc_time) {
    now = *options_.rtc_time;
  } else {
    const std::time_t t = std::time(nullptr);
    localtime_r(&t, &now);
  }
  rtc_.set_time(now);
  reset();
}

S3cev40::~S3cev40() = default;

// The board's components, in one table: each block of the chip and each part of the board,
// and where it answers on the bus (base and size from its own header) with its wait states.
// Blocks of the chip the board does not model yet (DMA, IIC, IIS, SIO) have no row: an access
// there reaches nothing. The table's order is that of reset, of a saved state's sections and of
// the events' places in it: the interrupt controller first, so that the level sources the
// others assert on their reset stay asserted; the clock next, so that the others schedule at
// the crystal's rate; then the blocks that depend on those.
std::vector<S3cev40::Row> S3cev40::component_table() {
  using namespace soc;  // the blocks' classes, for their bases and sizes
  const Row rows[] = {
      // component          base                        size                        waits
      {&intc_,              InterruptController::kBase, InterruptController::kSize, kSystemBusWaits},
      {&clock_,             ClockPower::kBase,          ClockPower::kSize,          kSystemBusWaits},
      {&system_control_,    SystemControl::kBase,       SystemControl::kSize,       kSystemBusWaits},
      {&bus_priority_,      BusPriority::kBase,         BusPriority::kSize,         kSystemBusWaits},
      {&memory_controller_, MemoryController::kBase,    MemoryController::kSize,    kSystemBusWaits},
      {&ports_,             IoPorts::kBase,             IoPorts::kSize,             kPeripheralBusWaits},
      {&timers_,            PwmTimers::kBase,           PwmTimers::kSize,           kPeripheralBusWaits},
      {&watchdog_,          Watchdog::kBase,            Watchdog::kSize,            kPeripheralBusWaits},
      {&uart0_,             Uart::base(0),              Uart::kSize,                kPeripheralBusWaits},
      {&uart1_,             Uart::base(1),              Uart::kSize,                kPeripheralBusWaits},
      {&rtc_,               Rtc::kBase,                 Rtc::kSize,                 kPeripheralBusWaits},
      {&lcd_,               LcdController::kBase,       LcdController::kSize,       kSystemBusWaits},
      {&adc_,               Adc::kBase,                 Adc::kSize,                 kPeripheralBusWaits},
      {&segments_,          SegmentDisplay::kBase,      SegmentDisplay::kSize,      kBank1Waits},
      {&touch_},  // wired to the ports and the ADC, not on the bus
      {&keypad_,            Keypad::kBase,              Keypad::kSize,              kBank3Waits},
      {&buttons_},
      {&leds_},
  };
  return {std::begin(rows), std::end(rows)};
}

// The board's memories, mapped first (the bus looks regions up in the order they are mapped,
// and most accesses are theirs) and saved last, each in a section of its own. Erased flash
// reads all ones, RAM comes up zeroed; a saved state leaves out the pages that hold that value.
std::array<S3cev40::MemoryRow, 3> S3cev40::memory_table() {
  return {{
      // name   tag     base        size        memory         writable waits        erased        dirty
      {"rom",   "rom ", kRomBase,   kRomSize,   rom_.data(),   false,   kRomWaits,   kErasedFlash, nullptr},
      {"sdram", "sdrm", kSdramBase, kSdramSize, sdram_.data(), true,    kSdramWaits, 0,            sdram_dirty_.data()},
      {"sram",  "sram", kSramBase,  kSramSize,  sram_.data(),  true,    kSramWaits,  0,            sram_dirty_.data()},
  }};
}

void S3cev40::map() {
  sim::SystemBus& bus = machine_.bus();
  for (const MemoryRow& m : memory_table())
    bus.map_memory(m.name, m.base, m.size, m.data, m.writable, m.waits, m.dirty);
  // The devices by address: the bus looks them up in the order they are mapped.
  std::vector<Row> devices;
  for (const Row& row : components_)
    if (row.device) devices.push_back(row);
  std::sort(devices.begin(), devices.end(), [](const Row& a, const Row& b) { return a.base < b.base; });
  for (const Row& row : devices) bus.map_device(*row.device, row.base, row.size, row.waits);
}

void S3cev40::reset() {
  ++resets_;
  power_on();
}

void S3cev40::power_on() {
  machine_.scheduler().cancel(reset_event_);
  for (const Row& row : components_) row.component->reset();
  machine_.set_idle(false);
  machine_.cpu().reset();
}

MachineState S3cev40::state() const {
  if (stopped_) return MachineState::Stopped;
  return machine_.halted() ? MachineState::Halted : MachineState::Running;
}

void S3cev40::stop() {
  stopped_ = true;
  machine_.request_stop();
}

bool S3cev40::uart0_send(uint8_t byte) {
  if (!uart0_room()) return false;
  give({.kind = BoardInput::Kind::Uart0Byte, .value = byte});
  return true;
}

void S3cev40::touch_down(int x, int y) { give({.kind = BoardInput::Kind::TouchDown, .x = x, .y = y}); }
void S3cev40::touch_move(int x, int y) { give({.kind = BoardInput::Kind::TouchMove, .x = x, .y = y}); }
void S3cev40::touch_up() { give({.kind = BoardInput::Kind::TouchUp}); }
void S3cev40::key_down(uint8_t scancode) { give({.kind = BoardInput::Kind::KeyDown, .value = scancode}); }
void S3cev40::key_up(uint8_t scancode) { give({.kind = BoardInput::Kind::KeyUp, .value = scancode}); }
void S3cev40::button_down(Button button) { give({.kind = BoardInput::Kind::ButtonDown, .button = button}); }
void S3cev40::button_up(Button button) { give({.kind = BoardInput::Kind::ButtonUp, .button = button}); }

void S3cev40::give(const BoardInput& input) {
  if (replaying_) {
    held_inputs_.push_back(input);
    return;
  }
  if (input_listener_) input_listener_(input);
  if (input_log_) input_log_(input);
  apply(input);
}

bool S3cev40::apply(const BoardInput& input) {
  using Kind = BoardInput::Kind;
  switch (input.kind) {
    case Kind::Uart0Byte:
      return uart0_.host_send(input.value);  // UART0's end, not a board part
    case Kind::TouchDown:
      touch_.press(input.x, input.y);
      break;
    case Kind::TouchMove:
      touch_.move(input.x, input.y);
      break;
    case Kind::TouchUp:
      touch_.release();
      break;
    case Kind::KeyDown:
      keypad_.press(input.value);
      break;
    case Kind::KeyUp:
      keypad_.release(input.value);
      break;
    case Kind::ButtonDown:
      buttons_.press(input.button);
      break;
    case Kind::ButtonUp:
      buttons_.release(input.button);
      break;
  }
  parts_changed();
  return true;
}

void S3cev40::set_replaying(bool on) {
  replaying_ = on;
  if (on) return;
  // The live inputs held meanwhile come in now, in the order they were given.
  std::vector<BoardInput> held;
  held.swap(held_inputs_);
  for (const BoardInput& input : held) give(input);
}

void S3cev40::set_parts_listener(std::function<void()> fn) {
  parts_listener_ = std::move(fn);
  segments_.set_write_listener(parts_listener_);
}

void S3cev40::set_uart0_receiver(std::function<void(uint8_t)> fn) {
  uart0_receiver_ = std::move(fn);
  uart0_.set_host_receiver([this](uint8_t byte) {
    if (uart0_receiver_ && !replaying_) uart0_receiver_(byte);
  });
}

namespace {

constexpr uint32_t kPage = cpu::FastRegion::kFastPageSize;

// A memory's pages, those that do not hold `erased` in every byte: their count, then each
// page's number and bytes, in increasing order.
void save_memory(sim::StateWriter& w, const char (&tag)[5], std::span<const uint8_t> memory, uint8_t erased) {
  w.begin_section(tag);
  std::vector<uint32_t> kept;
  for (uint32_t page = 0; page < memory.size() / kPage; ++page) {
    // Every byte is erased when the first is and each equals the next: one memcmp a page, far
    // faster than a loop over its bytes, above all in a build instrumented for fuzzing.
    const uint8_t* bytes = memory.data() + size_t{page} * kPage;
    if (bytes[0] != erased || std::memcmp(bytes, bytes + 1, kPage - 1) != 0) kept.push_back(page);
  }
  w.u32(static_cast<uint32_t>(kept.size()));
  for (uint32_t page : kept) {
    w.u32(page);
    w.bytes(memory.subspan(page * kPage, kPage));
  }
  w.end_section();
}

void restore_memory(sim::StateReader& r, const char (&tag)[5], std::span<uint8_t> memory, uint8_t erased) {
  r.begin_section(tag);
  const size_t pages = memory.size() / kPage;
  const size_t count = r.count(pages, 4 + kPage);
  uint32_t next = 0;  // pages before it are done
  for (size_t i = 0; i < count; ++i) {
    const uint32_t page = r.u32();
    if (page < next || page >= pages) r.fail("page " + std::to_string(page) + " out of order or beyond the memory");
    std::fill(memory.begin() + next * kPage, memory.begin() + page * kPage, erased);
    r.bytes(memory.subspan(page * kPage, kPage));
    next = page + 1;
  }
  std::fill(memory.begin() + next * kPage, memory.end(), erased);
  r.end_section();
}

}  // namespace

std::vector<sim::Event*> S3cev40::events() {
  std::vector<sim::Event*> out{&reset_event_};
  for (const Row& row : components_) row.component->add_events(out);
  return out;
}

std::vector<uint8_t> S3cev40::save_state() const {
  // The event list holds pointers to the board's own members; saving changes none of them.
  S3cev40& self = const_cast<S3cev40&>(*this);
  sim::StateWriter w;
  w.begin_section("ev40");
  w.u32(kStateVersion);
  w.flag(options_.strict);
  w.u32(static_cast<uint32_t>(options_.touch_noise));
  w.u64(options_.touch_noise_seed);
  w.end_section();
  machine_.save(w);
  self.machine_.scheduler().save(w, self.events());
  for (const Row& row : components_) row.component->save(w);
  for (const MemoryRow& m : self.memory_table()) save_memory(w, m.tag, {m.data, m.size}, m.erased);
  return w.take();
}

void S3cev40::restore_state(const std::vector<uint8_t>& bytes) {
  // A bad buffer may be found half-way: the board goes back to what it was.
  const std::vector<uint8_t> before = save_state();
  try {
    apply_state(bytes);
  } catch (const std::runtime_error&) {
    apply_state(before);
    throw;
  }
  ++restores_;
}

void S3cev40::apply_state(std::span<const uint8_t> bytes) {
  sim::StateReader r(bytes);
  r.begin_section("ev40");
  if (const uint32_t version = r.u32(); version != kStateVersion)
    r.fail("version " + std::to_string(version) + ", this board reads version " + std::to_string(kStateVersion));
  options_.strict = r.flag();
  options_.touch_noise = static_cast<int>(r.at_most(0x7fffffff));
  options_.touch_noise_seed = r.u64();
  r.end_section();
  machine_.restore(r);
  machine_.scheduler().restore(r, events());
  for (const Row& row : components_) row.component->restore(r);
  for (const MemoryRow& m : memory_table()) restore_memory(r, m.tag, {m.data, m.size}, m.erased);
  if (!r.at_end()) r.fail(std::to_string(r.remaining()) + " bytes after the last section");
  options_.fast_forward = machine_.fast_forward();
  machine_.bus().set_strict(options_.strict);
  // Memory changed behind the core and the LCD's scan: the decoded code goes, and every page
  // counts as written.
  std::fill(sdram_dirty_.begin(), sdram_dirty_.end(), 1);
  std::fill(sram_dirty_.begin(), sram_dirty_.end(), 1);
  machine_.cpu().invalidate_fast_regions();
}

}  // namespace ev40::board
