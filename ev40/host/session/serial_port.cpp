#include "host/session/serial_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "host/session/line_editor.h"
#include "host/terminal.h"

namespace ev40::host {

namespace {

constexpr size_t kReadChunk = 4096;

timespec to_timespec(int64_t ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return ts;
}

// Waits for `fd` (or just sleeps when fd < 0). True when fd is readable (or hung up: the
// read then tells which).
bool wait_readable(int fd, int64_t timeout_ns) {
  const timespec ts = to_timespec(timeout_ns > 0 ? timeout_ns : 0);
  pollfd p{fd, POLLIN, 0};
  const int n = ppoll(fd >= 0 ? &p : nullptr, fd >= 0 ? 1 : 0, &ts, nullptr);
  return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// Writes as much of `pending` as `fd` takes now; what it took is removed, its last byte left
// in `*last` if given. False when the descriptor is gone (EPIPE, EIO, a closed socket).
bool drain(int fd, std::string& pending, bool socket, char* last = nullptr) {
  while (!pending.empty()) {
    const ssize_t n = socket ? ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                             : ::write(fd, pending.data(), pending.size());
    if (n > 0) {
      if (last) *last = pending[static_cast<size_t>(n) - 1];
      pending.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

class StdioPort final : public SerialPort {
 public:
  explicit StdioPort(const SerialChoice& choice) : in_tty_(isatty(0)), out_tty_(isatty(1)) {
    // A line feed must start a new line on a terminal: add the CR unless the terminal's own
    // output processing does (OPOST with ONLCR, as terminals are set by default).
    termios t{};
    out_crlf_ = out_tty_ && tcgetattr(1, &t) == 0 && !((t.c_oflag & OPOST) && (t.c_oflag & ONLCR));
    echo_ = choice.local_echo.value_or(in_tty_);
    if (in_tty_ && choice.line_editing.value_or(echo_)) editor_.emplace(echo_);
    if (in_tty_) raw_ = enter_raw_mode(0);
  }
  ~StdioPort() override {
    flush();
    if (raw_) leave_raw_mode();
  }

  void write(uint8_t byte) override {
    if (out_closed_) return;
    if (editor_) screen(editor_->hide());
    if (out_crlf_ && byte == '\n') pending_ += '\r';
    pending_ += static_cast<char>(byte);
  }

  void flush() override {
    if (editor_) screen(editor_->show());
    drain_pending();
  }

  void show_sent(std::string_view bytes) override {
    if (out_closed_ || !out_tty_ || bytes.empty()) return;
    if (editor_) screen(editor_->hide());
    screen(kSentStyle);
    for (const char c : bytes) write(static_cast<uint8_t>(c));
    screen(kPlainStyle);
    flush();
  }

  void note(const std::string& line) override {
    if (editor_) screen(editor_->hide());
    drain_pending();
    print_note(line);
    flush();
  }

  bool poll(int64_t timeout_ns, std::string& input, size_t room) override {
    flush();
    const bool reading = in_open_ && room > 0;
    if (!wait_readable(reading ? 0 : -1, timeout_ns) || !reading) return true;
    char buf[kReadChunk];
    const ssize_t n = ::read(0, buf, std::min(room, sizeof buf));
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
      in_open_ = false;  // end of input: the board keeps running
      return true;
    }
    if (n < 0) return true;
    const size_t before = input.size();
    bool leave = false;
    if (!in_tty_) {
      input.append(buf, static_cast<size_t>(n));
    } else {
      for (ssize_t i = 0; i < n && !leave; ++i) {
        leave = buf[i] == 0x03;  // Ctrl-C leaves
        if (leave) break;
        if (editor_) {
          std::string shown;
          editor_->feed(std::string_view(&buf[i], 1), input, shown);
          screen(shown);
        } else {
          translator_.feed(&buf[i], 1, input);
        }
      }
    }
    if (echo_ && !editor_) {
      // What UART0 receives, shown as typed; Enter (a line feed by then) as a new line.
      for (size_t i = before; i < input.size(); ++i) write(static_cast<uint8_t>(input[i]));
    }
    flush();
    return !leave;
  }

 private:
  // What another front end sent to UART0, in a colour of its own (cyan), as a serial monitor
  // shows its TX beside RX.
  static constexpr const char* kSentStyle = "\x1b[36m";
  static constexpr const char* kPlainStyle = "\x1b[39m";

  // Bytes of the terminal's own (the line editor's drawing, styles), line feeds as write() has
  // them.
  void screen(std::string_view bytes) {
    if (out_closed_ || !out_tty_) return;
    for (const char c : bytes) {
      if (out_crlf_ && c == '\n') pending_ += '\r';
      pending_ += c;
    }
  }

  void drain_pending() {
    char last = 0;
    if (!out_closed_ && !drain(1, pending_, false, &last)) out_closed_ = true;
    if (last) console_wrote(last);
    if (out_closed_) pending_.clear();
  }

  bool in_tty_;
  bool out_tty_;
  bool out_crlf_ = false;
  bool echo_ = false;
  bool raw_ = false;
  bool in_open_ = true;
  bool out_closed_ = false;
  std::string pending_;
  LineEndTranslator translator_;
  std::optional<LineEditor> editor_;
};

class PtyPort final : public SerialPort {
 public:
  bool open(std::string& error) {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      error = std::string("--serial pty: cannot open a pseudo-terminal: ") + std::strerror(errno);
      return false;
    }
    name_ = name;
    // The far end sees the bytes as they are; ours stays open so that the master never
    // reports a hang-up while no terminal program is attached.
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    return true;
  }
  ~PtyPort() override {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

  void write(uint8_t byte) override { pending_ += static_cast<char>(byte); }
  void flush() override {
    drain(master_, pending_, false);
    pending_.clear();  // what the pty's buffer did not take is lost, as on a line nobody reads
  }
  bool poll(int64_t timeout_ns, std::string& input, size_t room) override {
    flush();
    if (!wait_readable(room > 0 ? master_ : -1, timeout_ns) || room == 0) return true;
    char buf[kReadChunk];
    const ssize_t n = ::read(master_, buf, std::min(room, sizeof buf));
    if (n > 0) translator_.feed(buf, static_cast<size_t>(n), input);
    return true;
  }
  std::string where() const override { return "UART0 on " + name_; }

 private:
  int master_ = -1, slave_ = -1;
  std::string name_;
  std::string pending_;
  LineEndTranslator translator_;
};

class TcpPort final : public SerialPort {
 public:
  bool open(uint16_t port, std::string& error) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_ < 0) {
      error = std::string("--serial tcp: cannot create a socket: ") + std::strerror(errno);
      return false;
    }
    const int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_, 1) != 0) {
      error = "--serial tcp:" + std::to_string(port) + ": cannot listen on 127.0.0.1:" +
              std::to_string(port) + ": " + std::strerror(errno);
      return false;
    }
    socklen_t size = sizeof address;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    return true;
  }
  ~TcpPort() override {
    if (client_ >= 0) ::close(client_);
    if (listen_ >= 0) ::close(listen_);
  }

  void write(uint8_t byte) override {
    // Until a client connects, the output waits for it (up to a limit); later it is lost
    // while nobody is connected.
    if (client_ < 0 && (had_client_ || pending_.size() >= kHoldLimit)) return;
    pending_ += static_cast<char>(byte);
  }
  void flush() override {
    if (client_ < 0) return;
    if (!drain(client_, pending_, true)) drop_client();
    if (pending_.size() > kHoldLimit) pending_.clear();  // a client that does not read
  }
  bool poll(int64_t timeout_ns, std::string& input, size_t room) override {
    if (client_ < 0) {
      if (!wait_readable(listen_, timeout_ns)) return true;
      client_ = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client_ < 0) return true;
      const int one = 1;
      setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      had_client_ = true;
      translator_ = LineEndTranslator();
      timeout_ns = 0;
    }
    flush();
    if (client_ < 0) return true;
    if (room == 0) {  // the client waits: its bytes stay in the socket
      wait_readable(-1, timeout_ns);
      return true;
    }
    if (!wait_readable(client_, timeout_ns)) return true;
    char buf[kReadChunk];
    const ssize_t n = ::recv(client_, buf, std::min(room, sizeof buf), 0);
    if (n > 0)
      translator_.feed(buf, static_cast<size_t>(n), input);
    else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
      drop_client();
    return true;
  }
  std::string where() const override {
    return "UART0 on tcp 127.0.0.1:" + std::to_string(port_) + " (one client at a time)";
  }

 private:
  static constexpr size_t kHoldLimit = 1 << 20;
  void drop_client() {
    ::close(client_);
    client_ = -1;
    pending_.clear();
  }
  int listen_ = -1, client_ = -1;
  uint16_t port_ = 0;
  bool had_client_ = false;
  std::string pending_;
  LineEndTranslator translator_;
};

class NullPort final : public SerialPort {
 public:
  void write(uint8_t) override {}
  bool poll(int64_t timeout_ns, std::string&, size_t) override {
    wait_readable(-1, timeout_ns);
    return true;
  }
};

}  // namespace

void SerialPort::note(const std::string& line) { print_note(line); }

void LineEndTranslator::feed(const char* data, size_t size, std::string& out) {
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c == '\r') {
      out += '\n';
      after_cr_ = true;
      continue;
    }
    if (!(c == '\n' && after_cr_)) out += c;
    after_cr_ = false;
  }
}

std::unique_ptr<SerialPort> open_serial_port(const SerialChoice& choice, std::string& error) {
  switch (choice.kind) {
    case SerialChoice::Stdio:
      return std::make_unique<StdioPort>(choice);
    case SerialChoice::Pty: {
      auto port = std::make_unique<PtyPort>();
      if (!port->open(error)) return nullptr;
      return port;
    }
    case SerialChoice::Tcp: {
      auto port = std::make_unique<TcpPort>();
      if (!port->open(choice.port, error)) return nullptr;
      return port;
    }
    case SerialChoice::None:
      break;
  }
  return std::make_unique<NullPort>();
}

}  // namespace ev40::host
