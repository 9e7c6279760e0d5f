// The host end of UART0: the terminal (stdio), a pseudo-terminal, a TCP socket, or nothing.
//
// Line ends: the firmware ends lines with a line feed alone, in both directions. Input typed
// by a person (a TTY on stdin, a pty, a TCP client) has its Enter key turned into a line
// feed: a carriage return becomes a line feed, and a line feed right after a carriage
// return is dropped (so CR LF from a telnet-like client is one line end). Input from a pipe
// or file on stdin passes unchanged. Output: on a TTY on stdout each line feed starts a new
// line (written as CR LF, unless the terminal's output processing adds the CR itself, as it
// does by default: OPOST and ONLCR); everywhere else the bytes pass unchanged (tell a terminal
// program on the pty to add CR to LF, e.g. picocom --imap lfcrlf).
//
// On the terminal (stdio with a TTY on stdin), with line editing (SerialChoice::line_editing,
// line_editor.h) a line is edited on the host and sent on Enter, the firmware's output drawn
// above the line being edited; without it, each key goes at once. Ctrl-C leaves either way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/options.h"

namespace ev40::host {

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // A byte the firmware sent.
  virtual void write(uint8_t byte) = 0;
  // Sends what write() has buffered.
  virtual void flush() {}
  // Flushes, then waits up to `timeout_ns` (0: not at all) for input and appends what
  // arrived to `input`, at most `room` bytes. Returns false when the user asked to leave
  // (Ctrl-C on the terminal). With no room the source is not read at all: what it sends waits
  // in it (the pipe, the pty, the socket), so that a sender faster than the line is held back
  // rather than buffered here.
  virtual bool poll(int64_t timeout_ns, std::string& input, size_t room) = 0;
  // Bytes another front end (the panel) sent to UART0: shown on a terminal in a style of their
  // own; nowhere else.
  virtual void show_sent(std::string_view) {}
  // A line of ev40's about what another front end did (print_note's, between UART0's bytes).
  virtual void note(const std::string& line);
  // One line for standard error saying where UART0 is (pty path, TCP port), or empty.
  virtual std::string where() const { return {}; }
};

// Opens the port: nullptr and one line in `error` on failure. For stdio with a TTY on
// stdin, the terminal goes into raw mode (terminal.h) until the port is destroyed.
std::unique_ptr<SerialPort> open_serial_port(const SerialChoice& choice, std::string& error);

// The Enter-key translation above, kept between reads (a CR at the end of one read and the
// LF at the start of the next).
class LineEndTranslator {
 public:
  void feed(const char* data, size_t size, std::string& out);

 private:
  bool after_cr_ = false;
};

}  // namespace ev40::host
