// A logic analyzer on the board's lines, written as a VCD file as the run goes (vcd_writer.h).
//
// Every wire has a name of its own in the whole file, since some readers drop the scopes.
// Each group of lines is a scope of its own, and each is sampled where its device changes it,
// never per instruction, so that a run with the fast-forward of idle loops gives the same file
// as one without it. Every line is a one-bit wire, which every VCD reader takes; with
// `vectors`, the registers are also written whole as vectors (GTKWave's buses), which some
// readers refuse (libsigrok 0.5 reads no file that has one):
//   uart0     txd, rxd: the line levels bit by bit from each frame's start (UartFrame), idle 1
//   leds      left_led, right_led: 1 while lit
//   buttons   left_button, right_button: 1 while pressed
//   keypad    row0..row3: 1 while a read of the keypad's buffer drives that row (the byte's bus
//             cycle); col0..col3: 1 while a held key of a driven row pulls that column (data
//             bit 3 - c) low; key_held: 1 while any key is held (the whole hold)
//   touch     x_ref, x_ground, y_ref, y_ground: the drive switches that conduct; touched
//   segments  bit0..bit7: the segment latch (vector latch[7:0])
//   intc      pending_<source> (INTPND's bits by source: pending_eint0, pending_timer0, ...),
//             mask_<source> and mask_global (INTMSK's), irq and fiq (the lines to the core)
//             (vectors pending[25:0], mask[26:0])
//   timers    t0..t5: toggles at each end of the timer's count; t0_counting..t5_counting: 1
//             while the timer counts
//   lcd       frame: 1 during the first line of each frame
//   cpu       mode_usr, mode_fiq, mode_irq, mode_svc, mode_abt, mode_und, mode_sys: 1 in that
//             mode (vector mode[4:0], CPSR's mode bits), thumb, and waiting: 1 while the
//             fast-forward skips an idle loop
// A change is dated when it happened (sim::Machine::change_time()), as the trace dates it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/s3cev40.h"
#include "host/observe/vcd_writer.h"
#include "soc/interrupt_sources.h"

namespace ev40::host {

struct VcdChoice {
  std::string path;
  std::vector<std::string> lines;  // scopes to record; empty: all of them
  bool vectors = false;            // the registers also as vectors
  uint64_t limit = uint64_t{1} << 30;
};

// The scopes, for --vcd-lines.
const std::vector<std::string>& vcd_scopes();
// "uart0,leds": every name a scope. False and the reason in `why` otherwise.
bool parse_vcd_lines(const std::string& text, std::vector<std::string>& lines, std::string& why);

class LogicAnalyzer {
 public:
  // Watches `board` from now on, writing into the temporary file of `choice.path`; `note` is
  // told once if the file reaches its limit.
  static std::unique_ptr<LogicAnalyzer> open(board::S3cev40& board, const VcdChoice& choice,
                                             std::function<void(const std::string&)> note,
                                             std::string& why);
  LogicAnalyzer(const LogicAnalyzer&) = delete;
  LogicAnalyzer& operator=(const LogicAnalyzer&) = delete;
  ~LogicAnalyzer();  // lets go of the board; the file is left out unless finish() was called

  // Writes every change up to now and puts the file in place.
  bool finish(std::string& why);

 private:
  LogicAnalyzer(board::S3cev40& board, uint64_t limit, bool vectors);
  using Signal = VcdWriter::Signal;
  struct Wire {
    Signal signal = -1;
    uint32_t value = 0;  // as last reported
  };
  bool wants(const std::vector<std::string>& lines, const char* scope) const;
  Wire declare(const char* scope, const std::string& name, int width, uint32_t initial);
  // A register as a vector (with `vectors_`) and its bits as the wires `bits`, named by `name_of(bit)`.
  void declare_register(const char* scope, const char* name, int width, uint32_t initial, Wire& vector,
                        Wire* bits, const std::function<std::string(int bit)>& name_of);
  void set_register_now(Wire& vector, Wire* bits, int width, uint32_t value);
  void set(Wire& wire, uint32_t value, sim::Time at);
  // A change made now: by an instruction, an input, or an event, which dates it from when it
  // was due (the machine notices it at the end of the instruction under way).
  void set_now(Wire& wire, uint32_t value);

  void watch_uart();
  void watch_parts(bool leds, bool buttons, bool keypad, bool touch, bool segments);
  void watch_intc();
  void watch_timers();
  void watch_lcd();
  void watch_cpu();

  void on_uart_frame(const soc::UartFrame& frame);
  void on_parts();
  void on_keypad_read(uint32_t offset);
  void on_intc();
  void on_timers_counting();
  void on_cpu_state();
  void on_lcd_timing();
  void frames_until(sim::Time end);  // LCD frame pulses of the timing in force, starting before `end`
  void flush_if_full();
  sim::Time horizon();  // no change reported from now on is dated before it
  void flush();

  board::S3cev40& board_;
  VcdWriter writer_;
  bool vectors_ = false;
  bool watching_uart_ = false, watching_parts_ = false, watching_keypad_ = false;
  bool watching_intc_ = false, watching_timers_ = false, watching_lcd_ = false, watching_cpu_ = false;
  int intc_listener_ = -1;
  Wire txd_, rxd_;
  Wire led_left_, led_right_, button_left_, button_right_;
  Wire rows_[4], cols_[4], key_held_;
  Wire touch_drive_[4], touched_;
  Wire latch_, latch_bits_[8];
  Wire pending_, pending_bits_[soc::irq::kSourceCount], mask_, mask_bits_[soc::irq::kSourceCount + 1];
  Wire irq_, fiq_;
  Wire timers_[soc::PwmTimers::kTimers], counting_[soc::PwmTimers::kTimers];
  Wire frame_;
  soc::LcdFrameTiming lcd_timing_;
  sim::Time next_frame_ = sim::kNever;
  static constexpr int kModes = 7;
  Wire mode_, modes_[kModes], thumb_, waiting_;
};

}  // namespace ev40::host
