// One channel of the S3C44B0X's UART block (UART0 at 0x01d00000, UART1 at 0x01d04000): line
// and control registers, the 16-byte FIFOs (or the single holding registers), the transmit
// shifter and the receive line, each byte taking its frame time at the programmed rate, and the
// channel's interrupt requests. The host end of the line is a bounded byte queue in and a
// callback out.
// What is modelled and how unclear points were read: see the note at the top of uart.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "sim/device.h"
#include "sim/machine.h"
#include "sim/scheduler.h"
#include "sim/state_stream.h"
#include "sim/time.h"

namespace ev40::soc {

class InterruptController;

// A frame on one of a channel's pins as it starts, for a logic analyzer on them: the line idles
// high, and from `start` carries the start bit, the data bits (least significant first), the
// parity bit if any and the stop bits of ULCON, each `cycles_per_bit` MCLK cycles long (at the
// MCLK in force at `start`). A frame cut short (a reset drops the one being sent) leaves the
// line idle from `start` on.
struct UartFrame {
  enum class Pin { Txd, Rxd };
  Pin pin = Pin::Txd;
  sim::Time start = 0;
  uint8_t byte = 0;
  uint32_t ulcon = 0;
  uint64_t cycles_per_bit = 16;
  bool cut = false;
};

class Uart : public sim::Device {
 public:
  static constexpr uint32_t kBase0 = 0x01d00000;
  static constexpr uint32_t kChannelStride = 0x4000;
  static constexpr uint32_t kSize = 0x2c;  // ULCON .. UBRDIV
  static constexpr uint32_t base(int channel) { return kBase0 + kChannelStride * channel; }

  // Register offsets from the channel's base.
  enum Offset : uint32_t {
    kUlcon = 0x00,
    kUcon = 0x04,
    kUfcon = 0x08,
    kUmcon = 0x0c,
    kUtrstat = 0x10,
    kUerstat = 0x14,
    kUfstat = 0x18,
    kUmstat = 0x1c,
    kUtxh = 0x20,
    kUrxh = 0x24,
    kUbrdiv = 0x28,
  };
  static constexpr size_t kFifoDepth = 16;

  Uart(sim::Machine& machine, InterruptController& interrupts, int channel);

  const char* name() const override { return channel_ == 0 ? "uart0" : "uart1"; }
  uint32_t read(uint32_t offset, sim::Width width) override;
  void write(uint32_t offset, uint32_t value, sim::Width width) override;
  uint32_t peek(uint32_t offset, sim::Width width) const override;
  sim::Time read_steady_until(uint32_t offset, sim::Width width) const override;
  const char* register_name(uint32_t offset) const override;
  void reset() override;
  void save(sim::StateWriter& w) const override;
  void restore(sim::StateReader& r) override;
  void add_events(std::vector<sim::Event*>& out) override;

  // Host side. A byte sent by the host starts its frame when the line is free (now, or when
  // the previous byte has arrived) and reaches the receiver one frame later. The host's end
  // holds at most kHostLineCapacity bytes not yet at the receiver, as a terminal's buffer
  // would: a byte sent while it is full is not taken (false), and the sender keeps it until
  // host_room() says there is space again (one byte frees each frame time).
  static constexpr size_t kHostLineCapacity = 4096;
  bool host_send(uint8_t byte);
  size_t host_room() const { return kHostLineCapacity - line_.size(); }
  // Gets each byte the firmware sends, when the last bit of its frame has left the shifter.
  void set_host_receiver(std::function<void(uint8_t)> receiver) { host_receiver_ = std::move(receiver); }
  // Bytes sent by the host that have not reached the receiver yet (the one on the line included).
  size_t host_queue_size() const { return line_.size(); }

  // Length of one frame (start, data, parity and stop bits) at the current ULCON, UBRDIV and
  // MCLK.
  sim::Time frame_time() const;

  void set_frame_listener(std::function<void(const UartFrame&)> listener) { frame_listener_ = std::move(listener); }

 private:
  uint32_t register_value(uint32_t word) const;
  bool fifo_mode() const { return ufcon_ & 1; }
  size_t capacity() const { return fifo_mode() ? kFifoDepth : 1; }
  uint32_t utrstat() const;
  uint32_t ufstat() const;
  void write_register(uint32_t word, uint32_t value);

  void push_tx(uint8_t byte);
  void start_frame(sim::Time start);  // moves the next transmit byte into the shifter
  void on_tx_done(sim::Time late);
  void on_rx_arrival(sim::Time late);
  void on_rx_timeout(sim::Time late);
  void receive(uint8_t byte, sim::Time at);  // a complete frame at the receiver
  void arm_rx_timeout(sim::Time from);
  // Recomputes the channel's receive and transmit interrupt requests.
  void update_interrupts();
  void tell_frame(UartFrame::Pin pin, sim::Time start, uint8_t byte, bool cut = false);

  sim::Machine& machine_;
  InterruptController& interrupts_;
  const int channel_;
  const unsigned rx_source_, tx_source_, err_source_;

  uint32_t ulcon_ = 0, ucon_ = 0, ufcon_ = 0, umcon_ = 0, uerstat_ = 0, ubrdiv_ = 0;
  std::deque<uint8_t> rx_fifo_, tx_fifo_;
  uint8_t rx_last_ = 0;  // what URXH reads when nothing is left
  bool shifting_ = false;
  uint8_t shift_byte_ = 0;
  sim::Event tx_done_;

  std::deque<uint8_t> line_;  // the host's bytes not yet at the receiver
  sim::Event rx_arrival_;
  sim::Event rx_timeout_;
  std::function<void(uint8_t)> host_receiver_;
  std::function<void(const UartFrame&)> frame_listener_;

  // Last computed state of the interrupt conditions (for the pulse mode's edges) and of the
  // level requests driven into the controller.
  bool rx_condition_ = false, tx_condition_ = true;
  bool rx_level_ = false, tx_level_ = false;
};

}  // namespace ev40::soc
