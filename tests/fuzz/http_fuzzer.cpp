// The panel's HTTP server on any bytes a client sends on one connection, then the client's end
// of the line closed: the server answers and closes its end too, before the harness's timeout.
// "@HOST@" in the input stands for the one Host the server answers ("127.0.0.1:PORT"), so that
// requests get past that check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "panel_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ev40::fuzz::PanelServer& panel = ev40::fuzz::panel_server();
  std::string request(reinterpret_cast<const char*>(data), size);
  for (size_t at = request.find("@HOST@"); at != std::string::npos; at = request.find("@HOST@", at + panel.host.size()))
    request.replace(at, 6, panel.host);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(panel.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timer may interrupt the connect, which then goes on without us.
  bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!connected && fd >= 0 && errno == EINTR) {
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    errno = error;
  }
  if (!connected) {
    std::perror("the panel refused the connection");
    std::abort();
  }
  // Closed with a reset, so that the thousands of connections a second leave no ports waiting.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  // Written while the answers are read, so that neither side waits on a full buffer. A server
  // that neither answers nor closes is a hang, for libFuzzer's timeout to report.
  size_t written = 0;
  bool shut = false;
  char buffer[65536];
  for (;;) {
    if (!shut && written == request.size()) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(shut ? POLLIN : POLLIN | POLLOUT), 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) std::abort();
    if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd, request.data() + written, request.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // closed by the server: it has answered what it read
      if (n > 0) written += static_cast<size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
  }
  ::close(fd);
  // Its objects freed before the input ends: freed by the server's thread during the next one,
  // they look like a leak to libFuzzer, whose check then scans the whole heap.
  if (!panel.server.wait_until_idle(std::chrono::seconds(5))) {
    std::fprintf(stderr, "the panel kept the connection 5 s after it closed\n");
    std::abort();
  }
  panel.server.take_commands();
  return 0;
}
