// UART0's host ends as a person uses them: ev40 run on a terminal (a pty standing in for it),
// on --serial pty and on --serial tcp. Each test waits for the bytes it expects (with a
// generous bound against a hang) and never for a length of time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "program_runner.h"

namespace {

using ev40::host::testing::connect_loopback;

const std::string kProgram = EV40_PROGRAM;
const std::string kHello = std::string(HOST_PROGRAMS) + "/hello.elf";
constexpr int kPatienceMs = 60'000;  // only against a hang

// A folder of ev40's state for the children (XDG_STATE_HOME): its first-run hints already told,
// so that they are not in what the tests read; `fresh` gives one where they are not.
std::string state_home(bool fresh = false) {
  static const std::string told = [] {
    char dir[] = "/tmp/ev40-state-XXXXXX";
    const std::string made = mkdtemp(dir);
    mkdir((made + "/ev40").c_str(), 0700);
    close(open((made + "/ev40/panel-hint").c_str(), O_CREAT | O_WRONLY, 0600));
    return made;
  }();
  if (!fresh) return told;
  char dir[] = "/tmp/ev40-state-XXXXXX";
  return mkdtemp(dir);
}

// A child ev40 with its standard input and output on `in_out_fd` (or /dev/null) and its
// standard error on a pipe, or on `in_out_fd` too (a terminal that shows both).
struct Child {
  pid_t pid = -1;
  int err = -1;
  std::string err_text;

  Child(std::vector<std::string> args, int in_out_fd, bool err_too = false, std::string state = state_home()) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      setenv("XDG_STATE_HOME", state.c_str(), 1);
      const int io = in_out_fd >= 0 ? in_out_fd : open("/dev/null", O_RDWR);
      dup2(io, 0);
      dup2(io, 1);
      dup2(err_too ? io : pipe_fds[1], 2);
      setsid();  // not in the test's process group
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(kProgram.c_str()));
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(kProgram.c_str(), argv.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    err = pipe_fds[0];
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (err >= 0) close(err);
  }
  // Standard error up to the first line that contains `text`.
  bool wait_err(const std::string& text) {
    return read_until(err, err_text, text);
  }
  int wait_exit() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    char buf[4096];
    ssize_t n;
    while ((n = read(err, buf, sizeof buf)) > 0) err_text.append(buf, static_cast<size_t>(n));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Reads `fd` into `seen` until it contains `text`.
  static bool read_until(int fd, std::string& seen, const std::string& text) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (seen.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
};

void put(int fd, const std::string& bytes) { ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

// The firmware (the test program) echoes each byte in upper case; the terminal shows what is
// typed too (local echo), unless it is turned off.
TEST(Console, OnATerminalEnterIsALineFeedAndCtrlCLeavesWithTheTerminalRestored) {
  struct Case {
    std::vector<std::string> echo_option;
    std::string screen;  // after "abc" and Enter
  };
  const Case cases[] = {
      {{}, "hello from the test program\r\nabc\r\nABC\r\n"},
      {{"--local-echo", "on"}, "hello from the test program\r\nabc\r\nABC\r\n"},
      {{"--local-echo", "off"}, "hello from the test program\r\nABC\r\n"},  // one CR per line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.echo_option.empty() ? "default" : c.echo_option[1]);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    tcgetattr(slave, &before);
    ASSERT_TRUE(before.c_lflag & ICANON);
    {
      std::vector<std::string> args = {"run", kHello, "--fast"};
      args.insert(args.end(), c.echo_option.begin(), c.echo_option.end());
      Child child(args, slave);
      std::string screen;
      ASSERT_TRUE(Child::read_until(master, screen, "hello from the test program\r\n")) << screen;
      termios during{};
      tcgetattr(slave, &during);
      EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG));
      put(master, "abc\r");  // Enter
      ASSERT_TRUE(Child::read_until(master, screen, "ABC\r\n")) << screen;
      EXPECT_EQ(screen, c.screen);
      put(master, "\x03");
      EXPECT_EQ(child.wait_exit(), 0) << child.err_text;
      EXPECT_NE(child.err_text.find("left at"), std::string::npos) << child.err_text;
    }
    termios after{};
    tcgetattr(slave, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    close(master);
    close(slave);
  }
}

// One terminal for UART0 and for ev40's notes, with the panel served: the page loaded over
// keep-alive connections that are then closed or left idle, a line typed without its Enter,
// Ctrl-C. The terminal shows UART0's bytes, the echo and the notes, nothing else, and the
// last note starts on a line of its own although UART0's line was left open.
TEST(Console, ATerminalSharedWithTheNotesShowsOnlyUart0TheEchoAndTheNotes) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Child child({"run", kHello, "--panel", "0", "--line-editing", "off"}, slave, true);
  std::string screen;
  ASSERT_TRUE(Child::read_until(master, screen, "hello from the test program\r\n")) << screen;
  const std::string panel_note = "ev40: panel at http://127.0.0.1:";
  ASSERT_EQ(screen.find(panel_note), 0u) << screen;
  const int port = std::stoi(screen.substr(panel_note.size()));
  const std::string banner = screen;

  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: keep-alive\r\n\r\n";
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    const int fd = connect_loopback(port);
    put(fd, get);
    std::string page;
    ASSERT_TRUE(Child::read_until(fd, page, "</html>")) << page;
    if (i == 0)
      close(fd);  // the page closed
    else
      idle.push_back(fd);  // kept alive, unused
  }
  close(connect_loopback(port));  // a connection that never asks

  put(master, "ab");  // no Enter: UART0's line stays open
  ASSERT_TRUE(Child::read_until(master, screen, "abAB")) << screen;
  put(master, "\x03");
  EXPECT_EQ(child.wait_exit(), 0);
  ASSERT_TRUE(Child::read_until(master, screen, " s\r\n")) << screen;
  for (int fd : idle) close(fd);
  const std::string rest = screen.substr(banner.size());
  EXPECT_TRUE(rest.starts_with("abAB\r\nev40: left at ")) << rest;
  EXPECT_TRUE(rest.ends_with(" s\r\n")) << rest;
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 2) << rest;  // the open line's end, the note's
  EXPECT_EQ(banner.substr(banner.find("\r\n") + 2), "hello from the test program\r\n") << banner;
  close(master);
  close(slave);
}

// Line editing on the terminal: the line is edited here and UART0 gets it whole on Enter (the
// test program answers each byte in upper case); off, every key goes at once, the backspace too.
TEST(Console, WithLineEditingUart0GetsTheEditedLine) {
  struct Case {
    std::vector<std::string> options;
    std::string answer;  // the program's, to "abd", Backspace, "c", Enter
  };
  const Case cases[] = {
      {{}, "ABC\r\n"},
      {{"--line-editing", "on"}, "ABC\r\n"},
      {{"--local-echo", "off"}, "ABD\x7f" "C\r\n"},  // line editing goes with local echo
      {{"--line-editing", "off"}, "ABD\x7f" "C\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "default" : c.options[0] + " " + c.options[1]);
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::vector<std::string> args = {"run", kHello, "--fast"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Child child(args, slave);
    std::string screen;
    ASSERT_TRUE(Child::read_until(master, screen, "hello from the test program\r\n")) << screen;
    put(master, "abd\x7f" "c\r");
    ASSERT_TRUE(Child::read_until(master, screen, "C\r\n")) << screen;
    EXPECT_NE(screen.find(c.answer), std::string::npos) << screen;
    if (c.answer == "ABC\r\n") {
      put(master, "\x1b[A\r");  // the line again
      ASSERT_TRUE(Child::read_until(master, screen, "ABC\r\nabc\x1b[K\r\nABC\r\n")) << screen;
    }
    put(master, "\x03");
    EXPECT_EQ(child.wait_exit(), 0) << child.err_text;
    close(master);
    close(slave);
  }
}

// What a page does shows on the console: its typing in a colour of its own, a note for its
// pause, resume and reset; the line being edited on the console stays below them, and what the
// console sends reaches the page as sent bytes.
TEST(Console, ThePanelsTypingAndWhatItDidShowOnTheConsole) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Child child({"run", kHello, "--panel", "0"}, slave, true);
  std::string screen;
  ASSERT_TRUE(Child::read_until(master, screen, "hello from the test program\r\n")) << screen;
  const std::string panel_note = "ev40: panel at http://127.0.0.1:";
  ASSERT_EQ(screen.find(panel_note), 0u) << screen;
  const std::string port = std::to_string(std::stoi(screen.substr(panel_note.size())));

  namespace websocket = boost::beast::websocket;
  boost::asio::io_context io;
  websocket::stream<boost::asio::ip::tcp::socket> page(io);
  page.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(port))});
  page.handshake("127.0.0.1:" + port, "/ws");
  auto command = [&](const std::string& json) { page.write(boost::asio::buffer(json)); };

  put(master, "ab");  // being edited
  ASSERT_TRUE(Child::read_until(master, screen, "ab")) << screen;
  command(R"({"type":"pause"})");
  ASSERT_TRUE(Child::read_until(master, screen, "ev40: panel: paused at ")) << screen;
  command(R"({"type":"resume"})");
  ASSERT_TRUE(Child::read_until(master, screen, "ev40: panel: resumed at ")) << screen;
  command(R"({"type":"serial","text":"xy\n"})");
  ASSERT_TRUE(Child::read_until(master, screen, "\x1b[36mxy\r\n\x1b[39m")) << screen;
  ASSERT_TRUE(Child::read_until(master, screen, "XY\r\n")) << screen;
  command(R"({"type":"reset"})");
  ASSERT_TRUE(Child::read_until(master, screen, "ev40: panel: reset at ")) << screen;
  const size_t reset_at = screen.rfind("ev40: panel: reset at ");
  std::string after = screen.substr(reset_at);  // the program started again
  ASSERT_TRUE(Child::read_until(master, after, "hello from the test program\r\n")) << after;
  put(master, "\r");
  ASSERT_TRUE(Child::read_until(master, after, "AB\r\n")) << after;
  screen = screen.substr(0, reset_at) + after;
  // Each note started a line of its own, and the line being edited was drawn again after it.
  for (const char* note : {"paused", "resumed", "reset"}) {
    const size_t at = screen.find(std::string("ev40: panel: ") + note);
    EXPECT_EQ(screen.substr(at - 2, 2), "\r\n") << note;
    const size_t end = screen.find("\r\n", at);
    EXPECT_EQ(screen.substr(end + 2, 2), "ab") << note << ": " << screen.substr(at);
  }

  // The page got the console's line as bytes sent to UART0.
  bool got = false;
  while (!got) {
    boost::beast::flat_buffer buffer;
    page.read(buffer);
    const std::string message = boost::beast::buffers_to_string(buffer.data());
    got = !page.got_text() && message == "\x05" "ab\n";
  }
  put(master, "\x03");
  EXPECT_EQ(child.wait_exit(), 0);
  close(master);
  close(slave);
}

// With the panel served to a person at a terminal, the first run says where the LCD is.
TEST(Console, TheFirstRunSaysTheLcdIsInThePanel) {
  const std::string state = state_home(/*fresh=*/true);
  for (const bool first : {true, false}) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    Child child({"run", kHello, "--panel", "0"}, slave, false, state);
    std::string screen;
    ASSERT_TRUE(Child::read_until(master, screen, "hello from the test program\r\n")) << screen;
    put(master, "\x03");
    EXPECT_EQ(child.wait_exit(), 0);
    const std::string& err = child.err_text;
    const size_t url = err.find("panel at http://127.0.0.1:");
    ASSERT_NE(url, std::string::npos) << err;
    const std::string address = err.substr(url + 9, err.find('\n', url) - url - 9);
    const bool said = err.find("LCD, keypad and push-buttons are in the panel: open " + address) != std::string::npos;
    EXPECT_EQ(said, first) << err;
    close(master);
    close(slave);
  }
}

TEST(Console, AStopSignalRestoresTheTerminalToo) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  tcgetattr(slave, &before);
  {
    Child child({"run", kHello, "--fast"}, slave);
    std::string screen;
    ASSERT_TRUE(Child::read_until(master, screen, "hello")) << screen;
    kill(child.pid, SIGTERM);
    EXPECT_EQ(child.wait_exit(), 128 + SIGTERM) << child.err_text;
  }
  termios after{};
  tcgetattr(slave, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  close(master);
  close(slave);
}

TEST(Console, SerialPtyNamesItsPathAndCarriesBothWays) {
  Child child({"run", kHello, "--fast", "--serial", "pty"}, -1);
  ASSERT_TRUE(child.wait_err("UART0 on /dev/")) << child.err_text;
  ASSERT_TRUE(child.wait_err("\n"));
  const size_t at = child.err_text.find("/dev/");
  const std::string path = child.err_text.substr(at, child.err_text.find('\n', at) - at);
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << path;
  std::string seen;
  ASSERT_TRUE(Child::read_until(fd, seen, "hello from the test program\n")) << seen;
  put(fd, "pty\r");
  ASSERT_TRUE(Child::read_until(fd, seen, "PTY\n")) << seen;
  EXPECT_EQ(seen, "hello from the test program\nPTY\n");  // bytes unchanged on the way out
  close(fd);
  kill(child.pid, SIGINT);
  EXPECT_EQ(child.wait_exit(), 128 + SIGINT);
}

TEST(Console, SerialTcpHoldsTheOutputForItsFirstClient) {
  Child child({"run", kHello, "--fast", "--serial", "tcp:0"}, -1);
  ASSERT_TRUE(child.wait_err("UART0 on tcp 127.0.0.1:")) << child.err_text;
  ASSERT_TRUE(child.wait_err(" (one client"));
  const size_t at = child.err_text.find("127.0.0.1:") + 10;
  const int fd = connect_loopback(std::stoi(child.err_text.substr(at)));
  std::string seen;
  ASSERT_TRUE(Child::read_until(fd, seen, "hello from the test program\n")) << seen;
  put(fd, "net\r\n");  // a telnet-like client's line end: one line feed
  ASSERT_TRUE(Child::read_until(fd, seen, "NET\n")) << seen;
  EXPECT_EQ(seen, "hello from the test program\nNET\n");
  close(fd);
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.wait_exit(), 128 + SIGTERM);
}

}  // namespace
