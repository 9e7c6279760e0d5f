// The panel's live channel on any messages from a page: the input is the messages, split at
// each 0xff byte (which no UTF-8 text holds); one that starts with 0xfe goes as a binary
// message. The page connects as the panel's page does, sends them, then closes; the server
// must let it go, its objects freed before the input ends (libFuzzer's leak check counts the
// mallocs and frees of each input: the server's thread freeing a connection after the next
// input has begun looks like a leak, and each such check costs a scan of the whole heap).
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "panel_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  ev40::fuzz::PanelServer& panel = ev40::fuzz::panel_server();

  asio::io_context io;
  std::optional<websocket::stream<asio::ip::tcp::socket>> connection;
  beast::error_code ec;
  // The last input's connection is gone (below): a connect or handshake fails only when
  // libFuzzer's timer, a signal, interrupts it, and is tried again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto& ws = connection.emplace(io);
    ec = {};
    ws.next_layer().connect({asio::ip::address_v4::loopback(), panel.port}, ec);
    if (!ec) ws.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);  // each message at once
    // Closed with a reset, so that the connections leave no ports waiting.
    if (!ec) ws.next_layer().set_option(asio::socket_base::linger(true, 0), ec);
    ws.set_option(websocket::stream_base::decorator([&panel](websocket::request_type& request) {
      request.set(beast::http::field::origin, "http://" + panel.host);
    }));
    if (!ec) ws.handshake(panel.host, "/ws", ec);
    if (ec != asio::error::interrupted) break;
  }
  auto& ws = *connection;
  if (ec) {
    std::fprintf(stderr, "the panel refused the live channel: %s\n", ec.message().c_str());
    std::abort();
  }

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at <= input.size() && !ec;) {
    const size_t end = std::min(input.find('\xff', at), input.size());
    std::string_view message = input.substr(at, end - at);
    const bool binary = message.starts_with('\xfe');
    if (binary) message.remove_prefix(1);
    ws.binary(binary);
    ws.write(asio::buffer(message.data(), message.size()), ec);
    at = end + 1;
  }
  if (!ec) ws.close(websocket::close_code::normal, ec);
  // What the server still sends, up to its close (or the end of the line after a refusal).
  beast::flat_buffer buffer;
  while (!ec) {
    ws.read(buffer, ec);
    buffer.clear();
  }
  // The page's end of the line goes too, whatever stopped it: a signal that interrupted a
  // write or read above leaves the channel open, and the server waiting for more.
  ws.next_layer().close(ec);
  if (!panel.server.wait_until_idle(std::chrono::seconds(5))) {
    std::fprintf(stderr, "the panel kept the live channel 5 s after it closed\n");
    std::abort();
  }
  panel.server.take_commands();
  return 0;
}
