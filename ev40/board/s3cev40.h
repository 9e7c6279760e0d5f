// The S3CEV40 board: the S3C44B0X's core and blocks on one machine, the board's memories (boot
// ROM, SDRAM, the chip's internal SRAM), its segment display, and the board API that every front
// end and test uses. Its components, where they sit on the bus and their wait states are one
// table in s3cev40.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "board/keypad.h"
#include "board/leds.h"
#include "board/push_buttons.h"
#include "board/segment_display.h"
#include "board/touch_panel.h"
#include "sim/machine.h"
#include "soc/adc.h"
#include "soc/clock_power.h"
#include "soc/interrupt_controller.h"
#include "soc/io_ports.h"
#include "soc/lcd_controller.h"
#include "soc/pwm_timers.h"
#include "soc/rtc.h"
#include "soc/system_control.h"
#include "soc/uart.h"
#include "soc/watchdog.h"

namespace ev40::board {

struct BoardOptions {
  bool strict = false;              // an access to nothing is a data abort
  std::optional<std::tm> rtc_time;  // power-on time of the RTC; default: host's local time
  // Noise on the touch panel's readings, in ADC counts (0: none), and its generator's seed
  // (TouchPanel::set_noise): the same seed gives the same readings.
  int touch_noise = 0;
  uint64_t touch_noise_seed = 0x5eed;
  // Idle loops skipped at once (sim/fast_forward.h): the same results, sooner.
  bool fast_forward = true;
};

// One input through the board API, as a recorder sees it: what it was and its arguments.
struct BoardInput {
  enum class Kind { Uart0Byte, TouchDown, TouchMove, TouchUp, KeyDown, KeyUp, ButtonDown, ButtonUp };
  Kind kind;
  int x = 0, y = 0;     // touches: the screen pixel as given (before clamping)
  uint8_t value = 0;    // the UART0 byte or the key's scancode
  Button button = Button::Left;
};

// What the machine is doing, as the front ends show it.
enum class MachineState {
  Running,  // executing, or asleep in IDLE until an interrupt
  Halted,   // in an endless loop with IRQ and FIQ off (a fatal handler): only a reset helps
  Stopped,  // stopped by a front end (stop()): a debugger, a pause
};
// As the panel's status message names it: "running", "halted", "paused".
inline const char* state_name(MachineState state) {
  switch (state) {
    case MachineState::Running: return "running";
    case MachineState::Halted: return "halted";
    case MachineState::Stopped: return "paused";
  }
  return "running";
}

class S3cev40 {
 public:
  static constexpr uint32_t kRomBase = 0x00000000;
  static constexpr uint32_t kRomSize = 2u << 20;
  static constexpr uint32_t kSdramBase = 0x0c000000;
  static constexpr uint32_t kSdramSize = 8u << 20;
  static constexpr uint32_t kSramBase = 0x10000000;
  static constexpr uint32_t kSramSize = 8u << 10;
  static constexpr int kLcdWidth = 320;  // the panel: 320 x 240, 16 grey levels
  static constexpr int kLcdHeight = 240;

  explicit S3cev40(const BoardOptions& options = {});
  S3cev40(const S3cev40&) = delete;
  S3cev40& operator=(const S3cev40&) = delete;
  ~S3cev40();

  sim::Machine& machine() { return machine_; }
  soc::InterruptController& intc() { return intc_; }
  soc::IoPorts& ports() { return ports_; }
  soc::PwmTimers& timers() { return timers_; }
  soc::Uart& uart0() { return uart0_; }
  soc::Uart& uart1() { return uart1_; }
  soc::Rtc& rtc() { return rtc_; }
  soc::ClockPower& clock() { return clock_; }
  soc::Watchdog& watchdog() { return watchdog_; }
  soc::LcdController& lcd() { return lcd_; }
  soc::Adc& adc() { return adc_; }
  TouchPanel& touch_panel() { return touch_; }
  Keypad& keypad() { return keypad_; }
  const BoardOptions& options() const { return options_; }

  uint8_t segments() const { return segments_.value(); }           // last value written at 0x02140000
  uint64_t segments_writes() const { return segments_.writes(); }  // how many times it was written

  // The LCD panel as it shows now (blank while video is off), and a count that moves on
  // whenever that image may have changed.
  soc::LcdFrame lcd_frame() const { return lcd_.frame(kLcdWidth, kLcdHeight); }
  uint64_t lcd_changes() { return lcd_.changes(); }

  // Power-on state of every part; the core restarts the boot code at 0. Memory keeps its
  // contents (the loaded image stays), and the RTC's calendar runs on (its battery).
  void reset();
  // How many times the board's state was changed from outside its run, by reset() (from a
  // front end, not the watchdog's) and by restore_state(): a history of the run sees by them
  // that its past no longer leads to the present.
  uint64_t resets() const { return resets_; }
  uint64_t restores() const { return restores_; }

  // UART0 as the host sees it.
  // Into the firmware's receiver, at the line's rate. False (the byte not taken, the listener
  // not told) while UART0's host end is full: uart0_room() bytes fit now.
  bool uart0_send(uint8_t byte);
  size_t uart0_room() const { return replaying_ ? 0 : uart0_.host_room(); }
  void set_uart0_receiver(std::function<void(uint8_t)> fn);  // bytes the firmware sent

  // A finger on the touch panel at screen pixel (x, y), 0..319 from the left, 0..239 from the
  // top (clamped); moved while down (a move without a touch does nothing); lifted.
  void touch_down(int x, int y);
  void touch_move(int x, int y);
  void touch_up();
  // Keypad keys by scancode 0x0..0xf (Keypad's table); others are ignored.
  void key_down(uint8_t scancode);
  void key_up(uint8_t scancode);
  void button_down(Button button);
  void button_up(Button button);
  // Sees every input above as it is given, at machine().now() (a recorder of the session).
  void set_input_listener(std::function<void(const BoardInput&)> fn) { input_listener_ = std::move(fn); }

  // Reverse debugging (host/gdb/history) replays the board's past from a snapshot with the
  // inputs it took then. While it replays, the front ends' inputs wait: UART0 has no room, and
  // touches, keys and buttons are kept in order and given when the replay ends; what the
  // firmware sends on UART0 goes nowhere, having gone out once already. replay_input() gives a
  // logged input meanwhile. The input log sees every input the board takes, but replayed ones,
  // at machine().now() (the recorder's listener above sees the same).
  void set_replaying(bool on);
  bool replaying() const { return replaying_; }
  void replay_input(const BoardInput& input) { apply(input); }
  void set_input_log(std::function<void(const BoardInput&)> fn) { input_log_ = std::move(fn); }

  // The LEDs as they are lit now, and a count of their changes.
  LedState leds() const { return leds_.state(); }
  uint64_t leds_changes() const { return leds_.changes(); }
  void set_leds_listener(std::function<void(LedState)> fn) { leds_.set_listener(std::move(fn)); }

  // For a logic analyzer: the push-buttons held, and a listener told after every change the
  // board's parts may see (port outputs, inputs given through this API, a segment latch write),
  // at machine().now(). The keypad and the touch panel are reached through their accessors.
  bool button_pressed(Button button) const { return buttons_.pressed(button); }
  void set_parts_listener(std::function<void()> fn);

  // The board's whole state as bytes, and back: the core (every bank, the SPSRs, the next
  // instruction), the clock and the fast-forward, every block's registers and internal state,
  // the pending events with their times, memory (pages that hold their erased value are left
  // out), the parts and the inputs held on them, UART0's host end, virtual time and the counts.
  // A board restored from the bytes of another with the same options and memory map runs on
  // exactly as that one would have. Listeners, the tracer, observers, breakpoints and the
  // events of front ends are not state: restoring keeps the first ones and cancels the
  // others' events. Call both between runs (at an instruction boundary).
  // The bytes begin with kStateVersion; restore_state throws std::runtime_error with one line
  // saying what is wrong with bytes it cannot take, and then leaves the board as it was.
  static constexpr uint32_t kStateVersion = 1;
  std::vector<uint8_t> save_state() const;
  void restore_state(const std::vector<uint8_t>& bytes);

  MachineState state() const;
  // A front end stops the board (the run under way ends after the current instruction) and
  // lets it go on; the board only records it, the front ends do not run it meanwhile.
  void stop();
  void resume() { stopped_ = false; }

 private:
  // A row of the board's table of components (component_table() in s3cev40.cpp).
  struct Row {
    Row(sim::Device* device, uint32_t base, uint32_t size, sim::WaitStates waits)
        : component(device), device(device), base(base), size(size), waits(waits) {}
    Row(sim::Component* component) : component(component) {}  // a part off the bus
    sim::Component* component;
    sim::Device* device = nullptr;  // the same component, where it answers on the bus
    uint32_t base = 0, size = 0;
    sim::WaitStates waits{};
  };
  std::vector<Row> component_table();
  struct MemoryRow {
    const char* name;
    char tag[5];  // of its section in a saved state
    uint32_t base, size;
    uint8_t* data;
    bool writable;
    sim::WaitStates waits;
    uint8_t erased;  // what its bytes hold after power-on
    uint8_t* dirty;  // a byte per page written, which the LCD's scan reads (SystemBus::map_memory)
  };
  std::array<MemoryRow, 3> memory_table();
  void map();
  void power_on();  // reset()'s work, also the watchdog's
  uint64_t resets_ = 0, restores_ = 0;
  void give(const BoardInput& input);  // from a front end: taken, or held while replaying
  bool apply(const BoardInput& input);
  // Every event of the board's own, in a fixed order: a saved state names them by their place.
  std::vector<sim::Event*> events();
  std::vector<Row> components_;
  void apply_state(std::span<const uint8_t> bytes);

  BoardOptions options_;
  sim::Machine machine_;
  std::vector<uint8_t> rom_;  // erased flash reads 0xff: written whole
  cpu::ZeroedArray<uint8_t> sdram_, sram_;
  std::vector<uint8_t> sdram_dirty_, sram_dirty_;  // a byte per 4 KB page written (the LCD's scan)
  // The chip's blocks, in the order they depend on each other.
  soc::InterruptController intc_;
  soc::SystemControl system_control_;
  soc::BusPriority bus_priority_;
  soc::MemoryController memory_controller_;
  soc::ClockPower clock_;
  soc::IoPorts ports_;
  soc::PwmTimers timers_;
  soc::Watchdog watchdog_;
  soc::Uart uart0_, uart1_;
  soc::Rtc rtc_;
  soc::LcdController lcd_;
  soc::Adc adc_;
  // The board's parts.
  SegmentDisplay segments_;
  TouchPanel touch_;
  Keypad keypad_;
  PushButtons buttons_;
  Leds leds_;
  bool stopped_ = false;
  std::function<void(const BoardInput&)> input_listener_;
  std::function<void(const BoardInput&)> input_log_;
  std::function<void(uint8_t)> uart0_receiver_;
  bool replaying_ = false;
  std::vector<BoardInput> held_inputs_;  // given by front ends while replaying
  std::function<void()> parts_listener_;
  void parts_changed() {
    if (parts_listener_) parts_listener_();
  }
  // A watchdog reset happens between instructions, outside the watchdog's own code.
  sim::Event reset_event_;
};

}  // namespace ev40::board
