// The controlling terminal in raw mode while the board runs, and the signals that end a run.
// The saved settings are restored on every way out: a normal return, exit(), a stop signal
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT) and the fatal ones (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT), which are then raised again with their default action.
#pragma once

#include <string>

namespace ev40::host {

// Catches the stop signals (they end the run: see stop_signal()) and the fatal ones, and
// ignores SIGPIPE (a closed reader shows up as a write error). Call once, early.
void install_signal_handlers();
// The stop signal received, or 0.
int stop_signal();

// Raw input on `fd` (a TTY): no echo, no line editing, no signal keys (Ctrl-C arrives as the
// byte 0x03), no CR-to-LF mapping; output processing stays as it was, so that messages on
// standard error still start their lines at the left margin. False if `fd` is not a TTY.
bool enter_raw_mode(int fd);
// Back to the settings saved by enter_raw_mode; harmless when not in raw mode.
void leave_raw_mode();

// ev40's own notes, "ev40: <line>" on standard error. Where standard error and standard output
// are the same terminal and UART0's last byte there did not end its line, the note first ends
// it, so that every note starts at the left margin and no note lands inside a receipt's line.
void print_note(const std::string& line);
// The serial console tells what it last wrote on standard output.
void console_wrote(char last_byte);

}  // namespace ev40::host
