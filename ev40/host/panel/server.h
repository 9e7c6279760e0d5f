// The front panel's server: HTTP for the page (the files built into the program, and the LCD as
// a PNG at /screenshot.png) and one WebSocket, /ws, for the live channel. It runs on a thread
// of its own and never touches the board: the panel (panel.h) hands it what to show and takes
// the commands it has queued, on the session's thread.
//
// Safety. It listens on loopback unless told otherwise. While it does, it answers only requests
// whose Host is a loopback name with its port (a page on another site whose name is made to
// resolve to 127.0.0.1 gets nothing). A WebSocket upgrade whose Origin is not the panel's own
// ("http://" + Host) is refused with 403: a page on another site must not drive the board.
// (Programs that send no Origin, which browsers always send, are let in.)
//
// Off loopback (--panel 0.0.0.0:PORT), where any machine that reaches the port could drive the
// board, every request must show the panel's token, a random one unless require_token gave it:
// in the address's query (?token=TOKEN, which url() carries) or in the cookie kTokenCookie-PORT
// that the server sets when the page is opened with it, answered with a redirect to the same
// address without the token, so that the address bar no longer shows it. Requests without it,
// the page's files and the WebSocket alike, are refused with 403. The token is plain text on
// the network (no TLS): it keeps out those who cannot see the traffic or the address, no more.
// On loopback nothing changes unless require_token was called.
//
// A malformed message
// or one over kMaxMessage bytes closes its connection and nothing else; so does a page that
// reads too slowly to keep up with the terminal's bytes.
//
// It holds at most kMaxConnections connections (HTTP and WebSocket) at a time; one more is
// answered 503 and closed, and when no descriptor is left to accept with, it tries again a
// little later rather than at once.
//
// Several pages may be open at once: each sees everything, and each may drive the board. The
// board has one set of keys, like the one on the desk, and the commands are applied one after
// another in the order they came, so there is nothing to arbitrate; what a page holds down
// (keys, buttons, the touch) is let go when it closes, so that nothing stays pressed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/panel/protocol.h"
#include "soc/lcd_controller.h"

namespace ev40::host::panel {

class Server {
 public:
  static constexpr int kPortTries = 10;
  static constexpr size_t kMaxConnections = 64;
  static constexpr std::string_view kTokenCookie = "ev40-panel";

  // The token every request must show, on loopback too; called before start.
  void require_token(std::string token);

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `host`:`port`, or on the next port when one is taken, kPortTries ports in all
  // (a line in `notes` for each taken port); port 0 lets the system choose. `hello` is the
  // first message of every connection. False and one line in `error` when it cannot listen.
  bool start(const std::string& host, uint16_t port, std::string hello, std::string& error,
             std::vector<std::string>& notes);
  // The page's address, e.g. "http://127.0.0.1:8040/", with "?token=TOKEN" when one is needed.
  std::string url() const;

  // From the session's thread. The status goes to every page now and to each new one first;
  // the serial bytes and the terminal's notes to every page (the last kScrollback bytes of
  // them, in their order, also to each new one); the frame to every page, as the rows that
  // changed since the frame that page has.
  void send_status(std::string json);
  void send_serial(std::string bytes);
  void send_note(std::string line);
  // Bytes sent to UART0 by another front end (`page` 0) or by the page `page`, which does not
  // get them back (it showed them as they were typed).
  void send_sent(std::string bytes, uint64_t page);
  void publish_frame(soc::LcdFrame frame);
  // A snapshot file of the board at virtual time `time` ("12.345") to the page that asked for it
  // (PanelCommand::page), if it is still there.
  void send_snapshot(uint64_t page, std::string file, const std::string& time);
  // The commands received since the last call, in order.
  std::vector<PanelCommand> take_commands();
  // The run is over: every page gets `status` as its last message and a close ("going away"),
  // waited for at most kCloseWait, so that a page can tell an end from a broken line.
  void close_all(std::string status);

  static constexpr auto kCloseWait = std::chrono::seconds(1);

  // Waits until no connection is open (HTTP or WebSocket), each one's objects gone with it, for
  // at most `most`; false when one still is. For a client that opens one connection after
  // another and needs the last one let go first.
  bool wait_until_idle(std::chrono::milliseconds most);

  static constexpr size_t kScrollback = 64 * 1024;

  struct State;  // what the connections share (server.cpp)

 private:
  void accept();
  void send_terminal(std::string tagged, uint64_t except_page = 0);

  // In this order: the connections' sockets go before the context that serves them.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  boost::asio::steady_timer retry_{io_};  // the next accept after one that failed
  std::thread thread_;
  std::shared_ptr<State> state_;
};

}  // namespace ev40::host::panel
