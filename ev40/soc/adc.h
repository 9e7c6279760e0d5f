// The S3C44B0X's analog-to-digital converter (ADCCON, ADCPSR, ADCDAT) at 0x01d40000: eight
// inputs, one 10-bit converter. The voltages come from the board: it answers, for an input,
// the count the converter would produce (0..1023) at the moment the conversion samples it. A
// conversion is one event at its end; see adc.cpp for the timing and the choices made.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/device.h"
#include "sim/machine.h"
#include "sim/scheduler.h"
#include "sim/state_stream.h"

namespace ev40::soc {

class InterruptController;

class Adc : public sim::Device {
 public:
  static constexpr uint32_t kBase = 0x01d40000;
  static constexpr uint32_t kSize = 0x0c;
  static constexpr int kInputs = 8;

  enum Register : uint32_t {
    kAdccon = 0x0,
    kAdcpsr = 0x4,
    kAdcdat = 0x8,
  };
  // ADCCON bits.
  static constexpr uint32_t kEnableStart = 1u << 0;
  static constexpr uint32_t kReadStart = 1u << 1;
  static constexpr uint32_t kInputShift = 2;  // bits 4..2
  static constexpr uint32_t kSleep = 1u << 5;
  static constexpr uint32_t kFlag = 1u << 6;

  // One conversion lasts 16 cycles of the converter's clock, MCLK / (2 (P + 1)), P = ADCPSR:
  // 32 (P + 1) MCLK cycles (10 us at 64 MHz with P = 19).
  static constexpr uint64_t conversion_cycles(uint32_t prescaler) { return 32ull * (prescaler + 1); }

  Adc(sim::Machine& machine, InterruptController& intc);

  const char* name() const override { return "adc"; }
  uint32_t read(uint32_t offset, sim::Width width) override;
  sim::Time read_steady_until(uint32_t offset, sim::Width width) const override;
  void write(uint32_t offset, uint32_t value, sim::Width width) override;
  uint32_t peek(uint32_t offset, sim::Width width) const override;
  const char* register_name(uint32_t offset) const override;
  void reset() override;
  void save(sim::StateWriter& w) const override;
  void restore(sim::StateReader& r) override;
  void add_events(std::vector<sim::Event*>& out) override;

  // Board side: the count (low 10 bits used) on input `channel` (0..7) now. Without a source
  // every input reads 0.
  void set_input_source(std::function<uint16_t(int channel)> source) { source_ = std::move(source); }

  bool converting() const { return converting_; }

 private:
  uint32_t register_value(uint32_t offset) const;
  void write_word(uint32_t offset, uint32_t value);
  void start();
  // MCLK cycles of the conversion under way done by now.
  uint64_t cycles_done() const;
  // Counts the cycles done into done_at_base_, the base moved to the last cycle's boundary.
  void catch_up();
  void schedule_end();
  void on_mclk_change();
  void on_end();

  sim::Machine& machine_;
  InterruptController& intc_;
  std::function<uint16_t(int)> source_;
  uint32_t adccon_ = 0;  // the writable bits (1..5); FLAG and ENABLE_START are derived
  uint32_t adcpsr_ = 0;
  uint32_t adcdat_ = 0;
  bool done_ = false;  // FLAG: the last conversion has finished
  // The conversion under way: its length and the sample it took, and the MCLK cycles done at
  // `base_` at the rate `hz_` in force since then.
  bool converting_ = false;
  uint64_t length_ = 0;
  uint16_t sample_ = 0;
  uint64_t done_at_base_ = 0;
  sim::Time base_ = 0;
  uint64_t hz_ = 0;
  sim::Event end_;
};

}  // namespace ev40::soc
