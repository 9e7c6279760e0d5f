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
      reset_event_("board reset", [this](sim::Time) { reset(); }) {
  std::memcpy(rom_.data(), boot_rom::kImage, std::min<size_t>(boot_rom::kImageSize, rom_.size()));
  // The board's wiring between the chip's pins and its parts.
  adc_.set_input_source([this](int channel) { return touch_.sample(channel); });
  ports_.set_output_listener([this](char port) {
    if (port == 'E') touch_.drive_changed();
    if (port == 'B') leds_.update();
    parts_changed();
  });
  touch_.set_noise(options_.touch_noise, options_.touch_noise_seed);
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

// The board's address map, in one table. Blocks of the chip the board does not model yet
// (DMA, IIC, IIS, SIO) have no row: an access there reaches nothing.
void S3cev40::map() {
  struct Row {
    const char* name;
    uint32_t base, size;
    sim::Device* device;  // or memory:
    uint8_t* memory;
    bool writable;
    WaitStates waits;
    uint8_t* dirty = nullptr;  // memory whose writes the LCD's scan notices
  };
  const Row rows[] = {
      // name               base        size        device               memory         writable
      {"rom",               0x00000000, kRomSize,   nullptr,             rom_.data(),   false, kRomWaits},
      {"sdram",             0x0c000000, kSdramSize, nullptr,             sdram_.data(), true,  kSdramWaits, sdram_dirty_.data()},
      {"sram",              0x10000000, kSramSize,  nullptr,             sram_.data(),  true,  kSramWaits, sram_dirty_.data()},
      {"system_control",    0x01c00000, 0x0c,       &system_control_,    nullptr, true, kSystemBusWaits},
      {"bus_priority",      0x01c40000, 0x04,       &bus_priority_,      nullptr, true, kSystemBusWaits},
      {"memory_controller", 0x01c80000, 0x34,       &memory_controller_, nullptr, true, kSystemBusWaits},
      {"uart0",             0x01d00000, 0x2c,       &uart0_,             nullptr, true, kPeripheralBusWaits},
      {"uart1",             0x01d04000, 0x2c,       &uart1_,             nullptr, true, kPeripheralBusWaits},
      {"ports",             0x01d20000, 0x58,       &ports_,             nullptr, true, kPeripheralBusWaits},
      {"watchdog",          0x01d30000, 0x0c,       &watchdog_,          nullptr, true, kPeripheralBusWaits},
      {"adc",               0x01d40000, 0x0c,       &adc_,               nullptr, true, kPeripheralBusWaits},
      {"pwm_timers",        0x01d50000, 0x50,       &timers_,            nullptr, true, kPeripheralBusWaits},
      {"rtc",               0x01d70040, 0x50,       &rtc_,               nullptr, true, kPeripheralBusWaits},
      {"clock_power",       0x01d80000, 0x10,       &clock_,             nullptr, true, kSystemBusWaits},
      {"intc",              0x01e00000, 0x40,       &intc_,              nullptr, true, kSystemBusWaits},
      {"lcd",               0x01f00000, 0x48,       &lcd_,               nullptr, true, kSystemBusWaits},
      {"segments",          0x02140000, 0x04,       &segments_,          nullptr, true, kBank1Waits},
      {"keypad",            0x06000000, 0x20,       &keypad_,            nullptr, true, kBank3Waits},
  };
  sim::SystemBus& bus = machine_.bus();
  for (const Row& row : rows) {
    if (row.device)
      bus.map_device(*row.device, row.base, row.size, row.waits);
    else
      bus.map_memory(row.name, row.base, row.size, row.memory, row.writable, row.waits, row.dirty);
  }
}

void S3cev40::reset() {
  machine_.scheduler().cancel(reset_event_);
  // The interrupt controller first, so that the level sources the others assert on their
  // reset stay asserted; the clock next, so that the others schedule at the crystal's rate.
  sim::Device* const devices[] = {
      &intc_, &clock_, &system_control_, &bus_priority_, &memory_controller_, &ports_,
      &timers_, &watchdog_, &uart0_, &uart1_, &rtc_, &lcd_, &adc_, &segments_, &keypad_,
  };
  for (sim::Device* device : devices) device->reset();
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

}  // namespace ev40::board
