/*
 * Carries a gdb client's bytes between one TCP socket and the stub, which does the protocol and
 * controls the board. Both sockets are non-blocking, and each service() call accepts a client,
 * lets the stub report what happened on the board, then reads packets. Replies come back through a
 * callback while the stub is still working, so a failed send only sets a flag; serve_client() sees
 * it later and ends the connection.
 */
#include "host/gdb/gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

namespace ev40::host::gdb {

namespace {
// How long one service() may wait on the socket while the client holds the board.
constexpr int kHeldWaitMs = 4;
constexpr int kWriteWaitMs = 2000;  // a client that takes no bytes for this long is gone
}  // namespace

// Splits at the last colon: "1234" keeps the default host, ":1234" has an empty one and gets the
// same default. The whole port field must be digits, so "12x" fails, as does 70000.
std::optional<GdbAddress> parse_gdb_address(std::string_view text, std::string& error) {
  GdbAddress address;
  std::string_view port = text;
  if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    address.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    if (address.host.empty()) address.host = "127.0.0.1";
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    error = "--gdb expects [HOST:]PORT with PORT 0..65535, got '" + std::string(text) + "'";
    return std::nullopt;
  }
  address.port = static_cast<uint16_t>(value);
  return address;
}

std::unique_ptr<GdbServer> GdbServer::open(board::S3cev40& board, const GdbAddress& address,
                                           std::string& error, uint64_t history_limit) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(address.host.c_str(), nullptr, &hints, &found); rc != 0) {
    error = "--gdb: no such host " + address.host + ": " + ::gai_strerror(rc);
    return nullptr;
  }
  // The lookup asked for AF_INET, so the first result is a sockaddr_in. It is copied before the
  // list is freed, and the port is filled in separately because the lookup was given none.
  sockaddr_in where = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  where.sin_port = htons(address.port);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("--gdb: cannot create a socket: ") + std::strerror(errno);
    return nullptr;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 1) != 0) {
    // The message is built before close(), which may overwrite errno.
    error = "--gdb: cannot listen on " + address.host + ":" + std::to_string(address.port) + ": " +
            std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  // Reads the bound address back, so that with port 0 the text shows the port the system chose.
  socklen_t length = sizeof where;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &where.sin_addr, host, sizeof host);
  const std::string text = "gdb: listening on " + std::string(host) + ":" + std::to_string(ntohs(where.sin_port));
  return std::unique_ptr<GdbServer>(new GdbServer(board, fd, text, history_limit));
}

GdbServer::GdbServer(board::S3cev40& board, int listen_fd, std::string where, uint64_t history_limit)
    : listen_fd_(listen_fd),
      where_(std::move(where)),
      stub_(board, [this](std::string_view bytes) { write_client(bytes); }, history_limit) {}

GdbServer::~GdbServer() {
  if (client_fd_ >= 0) ::close(client_fd_);
  ::close(listen_fd_);
}

std::string GdbServer::where() const { return where_; }

void GdbServer::accept_client() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Usually the queue is empty; on any other error too, the next service() tries again.
    if (fd < 0) return;
    if (client_fd_ >= 0) {  // one client at a time: the newcomer is turned away
      ::close(fd);
      continue;
    }
    // Replies are small; without this they could be held back until earlier ones are acknowledged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_fd_ = fd;
    // Cleared before attach(), since a failure left from the previous client would suppress all
    // output to this one.
    write_failed_ = false;
    stub_.attach();
  }
}

void GdbServer::drop_client() {
  ::close(client_fd_);
  client_fd_ = -1;
}

// Drains the socket until it would block. A timeout returns true, as silence is no disconnection;
// false also covers a failed reply and a stub that wants to close.
bool GdbServer::read_client(int wait_ms) {
  pollfd p{client_fd_, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return true;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(client_fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      stub_.receive(std::string_view(buffer, static_cast<size_t>(n)));
      if (write_failed_ || stub_.wants_close()) return false;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;  // closed or broken
  }
}

// Partial sends continue with the rest. The time limit applies to each stall, not to the whole
// reply, and MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end
// the process.
void GdbServer::write_client(std::string_view bytes) {
  while (!bytes.empty() && !write_failed_ && client_fd_ >= 0) {
    const ssize_t n = ::send(client_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{client_fd_, POLLOUT, 0};
      if (::poll(&p, 1, kWriteWaitMs) <= 0) write_failed_ = true;
    } else if (!(n < 0 && errno == EINTR)) {
      write_failed_ = true;
    }
  }
}

void GdbServer::service(board::S3cev40&) {
  if (client_fd_ < 0) accept_client();
  stub_.service();
  if (client_fd_ >= 0) serve_client();
  // A newcomer is turned away while a client is attached, but only once what that client sent is
  // read: a gdb that has just left (its detach and its close already here) makes way for the next.
  accept_client();
}

void GdbServer::serve_client() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kHeldWaitMs);
  bool alive = true;
  do {
    // Held: wait for the next packet a little; running: take what is there.
    int wait_ms = 0;
    // Rounded up so that 0.3 ms left waits 1 ms rather than spinning with 0. The clamp below
    // matters because poll() takes a negative timeout as no limit.
    if (!stub_.running())
      wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count());
    alive = read_client(std::max(wait_ms, 0)) && !write_failed_;
    // Leaves at once when the board is to run, since waiting here would hold up the session's
    // thread.
    if (stub_.running()) break;
  } while (alive && Clock::now() < end);
  // Tested before `alive`, which is false after a detach too: connection_lost() would stop the
  // board that the detach has just resumed.
  if (stub_.wants_close()) {
    drop_client();  // detached or killed: the stub has let the board go or ends the run
  } else if (!alive) {
    drop_client();
    stub_.connection_lost();
  }
}

}  // namespace ev40::host::gdb
