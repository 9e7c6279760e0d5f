// A logic analyzer on the board's lines, written as a VCD file as the run goes (vcd_writer.h).
//
// Every wire has a name of its own in the whole file, since some readers drop the scopes.
// Each group of lines is a scope of its own, and each is sampled where its device changes it,
// never per instruction, so that a run with the fast-forward of idle loops gives the same file
// as one without it:
//   uart0     txd, rxd: the line levels bit by bit from each frame's start (UartFrame), idle 1
//   leds      left_led, right_led: 1 while lit
//   buttons   left_button, right_button: 1 while pressed
//   keypad    row0..row3: 1 while a read of the keypad's buffer drives that row (the byte's bus
//             cycle); col0..col3: 1 while a held key of a driven row pulls that column (data
//             bit 3 - c) low
//   touch     x_ref, x_ground, y_ref, y_ground: the drive switches that conduct; touched
//   segments  latch[7:0] and bit0..bit7: the segment latch
//   intc      pending[25:0] (INTPND), mask[26:0] (INTMSK), irq and fiq (the lines to the core)
//   timers    t0..t5: toggles at each end of the timer's count
//   lcd       frame: 1 during the first line of each frame
//   cpu       mode[4:0] (CPSR's mode bits), thumb, and waiting: 1 while the fast-forward skips
//             an idle loop
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/s3cev40.h"
#include "host/vcd_writer.h"

namespace ev40::host {

struct VcdChoice {
  std::string path;
  std::vector<std::string> lines;  // scopes to record; empty: all of them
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
  LogicAnalyzer(board::S3cev40& board, uint64_t limit);
  using Signal = VcdWriter::Signal;
  struct Wire {
    Signal signal = -1;
    uint32_t value = 0;  // as last reported
  };
  bool wants(const std::vector<std::string>& lines, const char* scope) const;
  Wire declare(const char* scope, const std::string& name, int width, uint32_t initial);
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
  void on_cpu_state();
  void on_lcd_timing();
  void frames_until(sim::Time end);  // LCD frame pulses of the timing in force, starting before `end`
  void flush_if_full();
  sim::Time horizon();  // no change reported from now on is dated before it
  void flush();

  board::S3cev40& board_;
  VcdWriter writer_;
  bool watching_uart_ = false, watching_parts_ = false, watching_keypad_ = false;
  bool watching_intc_ = false, watching_timers_ = false, watching_lcd_ = false, watching_cpu_ = false;
  Wire txd_, rxd_;
  Wire led_left_, led_right_, button_left_, button_right_;
  Wire rows_[4], cols_[4];
  Wire touch_drive_[4], touched_;
  Wire latch_, latch_bits_[8];
  Wire pending_, mask_, irq_, fiq_;
  Wire timers_[soc::PwmTimers::kTimers];
  Wire frame_;
  soc::LcdFrameTiming lcd_timing_;
  sim::Time next_frame_ = sim::kNever;
  Wire mode_, thumb_, waiting_;
};

}  // namespace ev40::host
