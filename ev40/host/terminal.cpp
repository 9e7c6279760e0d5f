#include "host/terminal.h"

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace ev40::host {

namespace {

// Touched from signal handlers: plain data, set before the handlers can see it.
struct SavedTerminal {
  int fd = -1;
  termios settings{};
};
SavedTerminal g_saved;
volatile sig_atomic_t g_raw = 0;
volatile sig_atomic_t g_stop_signal = 0;
bool g_console_line_open = false;  // standard output's last byte was not a line feed

bool same_terminal(int a, int b) {
  struct stat sa, sb;
  return isatty(a) && isatty(b) && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

void restore_now() {
  if (g_raw) {
    tcsetattr(g_saved.fd, TCSANOW, &g_saved.settings);  // async-signal-safe
    g_raw = 0;
  }
}

void on_stop_signal(int signal_number) {
  // The run loop notices between two slices and leaves through the normal path. A second
  // signal while it has not yet done so ends the program at once.
  if (g_stop_signal) {
    restore_now();
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    return;
  }
  g_stop_signal = signal_number;
}

void on_fatal_signal(int signal_number) {
  restore_now();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

void install_signal_handlers() {
  struct sigaction stop{};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(s, &stop, nullptr);
  struct sigaction fatal{};
  fatal.sa_handler = on_fatal_signal;
  sigemptyset(&fatal.sa_mask);
  fatal.sa_flags = SA_RESETHAND;
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(s, &fatal, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  static bool registered = false;
  if (!registered) {
    std::atexit(leave_raw_mode);
    registered = true;
  }
}

int stop_signal() { return g_stop_signal; }

bool enter_raw_mode(int fd) {
  if (!isatty(fd)) return false;
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  if (!g_raw) {
    g_saved.fd = fd;
    g_saved.settings = settings;
  }
  termios raw = settings;
  raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_raw = 1;
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    g_raw = 0;
    return false;
  }
  return true;
}

void leave_raw_mode() { restore_now(); }

void console_wrote(char last_byte) { g_console_line_open = last_byte != '\n'; }

void print_note(const std::string& line) {
  const char* end_line = "";
  if (g_console_line_open && same_terminal(1, 2)) {
    // The terminal adds the carriage return itself unless its output processing is off.
    termios t{};
    const bool adds_cr = tcgetattr(2, &t) == 0 && (t.c_oflag & OPOST) && (t.c_oflag & ONLCR);
    end_line = adds_cr ? "\n" : "\r\n";
    g_console_line_open = false;
  }
  std::fprintf(stderr, "%sev40: %s\n", end_line, line.c_str());
}

}  // namespace ev40::host
