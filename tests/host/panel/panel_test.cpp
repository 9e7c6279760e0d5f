// The front panel's parts that a browser does not show well: its messages, its address and
// token options, its server's ports and token, what a page holds when it leaves, the scrollback
// a new page gets and the pages' end, the panel's default, and the session keeping a halted
// board on show. The page itself is tested in Chromium (tests/web).
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "board/loader.h"
#include "board/s3cev40.h"
#include "host/options.h"
#include "host/panel/panel.h"
#include "host/panel/protocol.h"
#include "host/panel/server.h"
#include "host/session/session.h"
#include "host/session/snapshot_file.h"

namespace {

using namespace ev40;
using host::panel::PanelCommand;
using Kind = PanelCommand::Kind;
namespace websocket = boost::beast::websocket;

// Fields that a message does not carry must come back at the defaults of Case, so a touch up has x
// and y at 0. The cases also touch the ends of the ranges: x 319, y 239, key 15 and key 0. An
// unknown member such as extra is ignored.
TEST(PanelMessages, EachCommandIsReadWithItsValues) {
  struct Case {
    const char* text;
    Kind kind;
    int x = 0, y = 0, key = 0;
    board::Button button = board::Button::Left;
    const char* serial = "";
  } const cases[] = {
      {R"({"type":"touch","action":"down","x":0,"y":239})", Kind::TouchDown, 0, 239},
      {R"({"type":"touch","action":"move","x":319,"y":0})", Kind::TouchMove, 319, 0},
      {R"({"type":"touch","action":"up"})", Kind::TouchUp},
      {R"({"type":"key","action":"down","key":15})", Kind::KeyDown, 0, 0, 15},
      {R"({"type":"key","action":"up","key":0})", Kind::KeyUp},
      {R"({"type":"button","action":"down","button":"right"})", Kind::ButtonDown, 0, 0, 0, board::Button::Right},
      {R"({"type":"button","action":"up","button":"left"})", Kind::ButtonUp},
      {R"({"type":"serial","text":"a\tb\n\u00f1"})", Kind::Serial, 0, 0, 0, board::Button::Left, "a\tb\n\xc3\xb1"},
      {R"({"type":"pause","extra":1})", Kind::Pause},
      {R"({"type":"resume"})", Kind::Resume},
      {R"({"type":"reset"})", Kind::Reset},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto command = host::panel::parse_panel_message(c.text, error);
    ASSERT_TRUE(command) << c.text << ": " << error;
    EXPECT_EQ(command->kind, c.kind) << c.text;
    EXPECT_EQ(command->x, c.x) << c.text;
    EXPECT_EQ(command->y, c.y) << c.text;
    EXPECT_EQ(command->key, c.key) << c.text;
    EXPECT_EQ(command->button, c.button) << c.text;
    EXPECT_EQ(command->text, c.serial) << c.text;
  }
}

// Coordinates must be whole JSON numbers within the screen: 320 is one past the last column, and
// 1.5 or a quoted 1 is not converted. The last case is well-formed JSON whose text alone has
// kMaxMessage characters, so the wrapping around it takes the message over the limit.
TEST(PanelMessages, MalformedOnesAreRefusedWithAReason) {
  const std::string cases[] = {
      "", "not json", "[1,2]", "\"touch\"", R"({"action":"down"})", R"({"type":7})",
      R"({"type":"jump"})",
      R"({"type":"touch","action":"down","x":320,"y":0})",
      R"({"type":"touch","action":"down","x":-1,"y":0})",
      R"({"type":"touch","action":"down","x":1.5,"y":0})",
      R"({"type":"touch","action":"down","x":"1","y":0})",
      R"({"type":"touch","action":"move","x":1})",
      R"({"type":"touch","action":"press","x":1,"y":1})",
      R"({"type":"key","action":"down","key":16})",
      R"({"type":"key","action":"down"})",
      R"({"type":"key","action":"move","key":1})",
      R"({"type":"button","action":"down","button":"middle"})",
      R"({"type":"serial","text":5})",
      R"({"type":"serial","text":")" + std::string(host::panel::kMaxMessage, 'x') + "\"}",
  };
  for (const std::string& text : cases) {
    std::string error;
    EXPECT_FALSE(host::panel::parse_panel_message(text, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(PanelMessages, AFrameCarriesItsRowsTwoPixelsAByte) {
  // Three rows of four pixels, numbered 0 to 11, so that a pixel's value tells its place: row 1
  // holds 4 to 7 and row 2 holds 8 to 11.
  std::vector<uint8_t> levels(4 * 3);
  for (size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<uint8_t>(i);
  const std::string message = host::panel::frame_message(levels, 4, 1, 2);
  // After the leading 1 come the arguments 1 and 2 as 16-bit numbers, low byte first, then rows 1
  // and 2 without row 0. The left pixel of a pair goes in the high four bits, so 4 and 5 give
  // 0x45. The casts are needed because 0x89 and 0xab do not fit a signed char, which braces would
  // reject as narrowing.
  const std::string expected = {1, 1, 0, 2, 0, 0x45, 0x67, (char)0x89, (char)0xab};
  EXPECT_EQ(message, expected);
}

// A port alone means loopback, and port 0 is accepted. An IPv6 host needs brackets, which are
// stripped from the result; without them ::1:8040 is refused, since its last colon could belong to
// the address. Ports are decimal and end at 65535.
TEST(PanelOptions, PanelAddressIsHostAndPortOrPortAlone) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    uint16_t port = 0;
  } const cases[] = {
      {"8040", "127.0.0.1", 8040},     {"0", "127.0.0.1", 0},
      {"0.0.0.0:9000", "0.0.0.0", 9000}, {"localhost:65535", "localhost", 65535},
      {"[::1]:8041", "::1", 8041},     {"65536", nullptr},
      {"", nullptr},                   {"127.0.0.1:", nullptr},
      {":8040", nullptr},              {"::1:8040", nullptr},
      {"host:0x10", nullptr},          {"eighty", nullptr},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto address = host::parse_panel_address(c.text, error);
    if (!c.host) {
      EXPECT_FALSE(address) << c.text;
      EXPECT_NE(error.find("--panel"), std::string::npos) << c.text << ": " << error;
      continue;
    }
    ASSERT_TRUE(address) << c.text << ": " << error;
    EXPECT_EQ(address->host, c.host) << c.text;
    EXPECT_EQ(address->port, c.port) << c.text;
  }
}

TEST(PanelServer, ATakenPortIsSaidAndTheNextOneIsTried) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor binds and listens in its constructor and
  // holds the port until the test ends, so the server is sure to find it in use.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = taken.local_endpoint().port();
  host::panel::Server server;
  std::string error;
  std::vector<std::string> notes;
  ASSERT_TRUE(server.start("127.0.0.1", port, "{}", error, notes)) << error;
  ASSERT_FALSE(notes.empty());
  // Just the first note is compared: the next port may be in use as well, which would add more
  // notes. For the same reason the check on the URL asks that it differs from the taken port, not
  // that it is the next one.
  EXPECT_EQ(notes[0], "panel: port " + std::to_string(port) + " is taken, trying " + std::to_string(port + 1));
  EXPECT_NE(server.url(), "http://127.0.0.1:" + std::to_string(port) + "/");
}

// The page presses a key, a button and the screen, then closes without releasing them. The server
// has to make up the three releases itself, or the board would go on seeing them held.
TEST(PanelServer, WhatAPageHoldsIsLetGoWhenItLeaves) {
  host::panel::Server server;
  std::string error;
  std::vector<std::string> notes;
  ASSERT_TRUE(server.start("127.0.0.1", 0, R"({"type":"hello"})", error, notes)) << error;
  std::string port = server.url().substr(server.url().rfind(':') + 1);
  port.pop_back();  // the URL's closing '/'
  {
    boost::asio::io_context io;
    websocket::stream<boost::asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"),
                             static_cast<uint16_t>(std::stoi(port))});
    const std::string host = "127.0.0.1:" + port;
    // A browser sends the Origin of the page that opens the socket, here the server's own address;
    // a plain Beast client would send none.
    ws.set_option(websocket::stream_base::decorator(
        [&](websocket::request_type& request) { request.set(boost::beast::http::field::origin, "http://" + host); }));
    ws.handshake(host, "/ws");
    boost::beast::flat_buffer hello;
    ws.read(hello);
    // The text given to start is the first message a new connection receives.
    EXPECT_EQ(boost::beast::buffers_to_string(hello.data()), R"({"type":"hello"})");
    ws.write(boost::asio::buffer(std::string(R"({"type":"key","action":"down","key":3})")));
    ws.write(boost::asio::buffer(std::string(R"({"type":"button","action":"down","button":"right"})")));
    ws.write(boost::asio::buffer(std::string(R"({"type":"touch","action":"down","x":10,"y":20})")));
    ws.close(websocket::close_code::normal);
  }
  // The server's thread takes the messages and the close in its own time.
  std::vector<PanelCommand> commands;
  // Commands may arrive over several calls, so they are gathered until there are six: the three
  // sent and the three releases. The loop gives up after 400 rounds of 5 ms, about two seconds, so
  // a lost command fails the comparison below instead of hanging the test.
  for (int i = 0; i < 400 && commands.size() < 6; ++i) {
    auto more = server.take_commands();
    commands.insert(commands.end(), more.begin(), more.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<Kind> kinds;
  for (const PanelCommand& command : commands) kinds.push_back(command.kind);
  // The releases have an order of their own, touch, key, button, which is neither the order of the
  // presses nor its reverse.
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::KeyDown, Kind::ButtonDown, Kind::TouchDown, Kind::TouchUp, Kind::KeyUp,
                                      Kind::ButtonUp}));
  // A failed EXPECT does not end the test, so the size is checked again before indexing.
  if (kinds.size() == 6) {
    EXPECT_EQ(commands[4].key, 3);
    EXPECT_EQ(commands[5].button, board::Button::Right);
  }
}

// A page on the server's live channel, as a browser opens it.
struct Page {
  explicit Page(const host::panel::Server& server) : Page(server.url()) {}
  // Takes the port from between the last colon and the closing slash, so it suits a URL without a
  // token. When the constructor returns the handshake is done, but the greeting is still to be
  // read.
  explicit Page(const std::string& url) {
    std::string port = url.substr(url.rfind(':') + 1);
    port.pop_back();  // the URL's closing '/'
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(port))});
    const std::string host = "127.0.0.1:" + port;
    ws.set_option(websocket::stream_base::decorator(
        [&](websocket::request_type& request) { request.set(boost::beast::http::field::origin, "http://" + host); }));
    ws.handshake(host, "/ws");
  }
  // Blocks until one whole message has come and throws if the connection ends first.
  std::string read() {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    return boost::beast::buffers_to_string(buffer.data());
  }
  // Must be declared before ws, which is built from it and has to be destroyed before it.
  boost::asio::io_context io;
  websocket::stream<boost::asio::ip::tcp::socket> ws{io};
};

TEST(PanelServer, ANewPageGetsTheTerminalsLastBytesWithTheNotesInTheirPlaces) {
  host::panel::Server server;
  std::string error;
  std::vector<std::string> notes;
  ASSERT_TRUE(server.start("127.0.0.1", 0, "{}", error, notes)) << error;
  const std::string note = "-- reset at 1.000 s --";
  // Two runs of this length exceed the scrollback by about 200 bytes even without the note, so the
  // oldest bytes have to go.
  const size_t half = host::panel::Server::kScrollback / 2 + 100;
  server.send_serial(std::string(half, 'a'));
  server.send_note(note);
  server.send_serial(std::string(half / 2, 'b'));
  server.send_serial(std::string(half / 2, 'b'));  // joins the run before it
  // The note counts towards the limit with its 22 characters. For an even kScrollback the a's keep
  // kScrollback / 2 - 122 of their kScrollback / 2 + 100 bytes, so 222 are cut from their front.
  const size_t kept_a = host::panel::Server::kScrollback - note.size() - half;
  {
    Page page(server);
    EXPECT_EQ(page.read(), "{}");
    // The first byte tells the page what follows: 2 for serial output, 3 for a note. The note
    // splits the output into separate messages, while the two sends of b's arrive as one.
    EXPECT_EQ(page.read(), '\x02' + std::string(kept_a, 'a'));
    EXPECT_EQ(page.read(), '\x03' + note);
    EXPECT_EQ(page.read(), '\x02' + std::string(half, 'b'));
  }
  // Pushed out whole: the a's and the note.
  server.send_serial(std::string(kept_a + note.size(), 'c'));
  Page page(server);
  EXPECT_EQ(page.read(), "{}");
  // The c's are as many as the remaining a's and the note together, so exactly those are pushed
  // out and the b's stay whole. With no note between them, b's and c's are one run and come in one
  // message.
  EXPECT_EQ(page.read(), '\x02' + std::string(half, 'b') + std::string(kept_a + note.size(), 'c'));
}

TEST(PanelServer, AtTheRunsEndEveryPageGetsTheLastStatusAndGoingAway) {
  host::panel::Server server;
  std::string error;
  std::vector<std::string> notes;
  ASSERT_TRUE(server.start("127.0.0.1", 0, "{}", error, notes)) << error;
  // Reading the greeting first makes sure that the server has admitted the page before close_all
  // is called.
  Page page(server);
  EXPECT_EQ(page.read(), "{}");
  // Beast answers a close frame from inside a read, so the page has to be reading while close_all
  // runs on the test's own thread.
  std::thread page_side([&] {
    EXPECT_EQ(page.read(), R"({"state":"ended"})");
    boost::system::error_code ec;
    boost::beast::flat_buffer rest;
    // The error code overload reports the close as error::closed where the other would throw;
    // after it, reason() holds the code the server sent.
    page.ws.read(rest, ec);  // answers the close
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(page.ws.reason().code, websocket::close_code::going_away);
  });
  server.close_all(R"({"state":"ended"})");
  page_side.join();
}

TEST(PanelServer, IdleOnlyOnceEveryConnectionIsGone) {
  host::panel::Server server;
  std::string error;
  std::vector<std::string> notes;
  ASSERT_TRUE(server.start("127.0.0.1", 0, "{}", error, notes)) << error;
  // With no connection open, even a wait of zero length succeeds.
  EXPECT_TRUE(server.wait_until_idle(std::chrono::milliseconds(0)));
  {
    Page page(server);
    // The greeting proves that the server has taken up the connection; without this read, the
    // check for not being idle could come too early.
    EXPECT_EQ(page.read(), "{}");
    EXPECT_FALSE(server.wait_until_idle(std::chrono::milliseconds(20)));
    page.ws.close(websocket::close_code::normal);
  }
  // The server's thread notices the end of the connection in its own time, hence the generous
  // limit. The wait may return as soon as the last connection is gone.
  EXPECT_TRUE(server.wait_until_idle(std::chrono::seconds(5)));
}

// One request on a new connection to 127.0.0.1:`port`, as a browser or curl sends it.
struct Answer {
  unsigned status = 0;
  std::string location, cookie;
};
// Sends the upgrade request by hand instead of through a websocket::stream, so that a refusal can
// be read as a plain status: 403 or 101 comes back the same way as for a page. The connection
// closes on return, so nothing carries over to the next request but the cookie the caller passes.
Answer ask(uint16_t port, const std::string& target, const std::string& cookie = "", bool upgrade = false) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  const std::string host = "127.0.0.1:" + std::to_string(port);
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, host);
  if (!cookie.empty()) request.set(http::field::cookie, cookie);
  if (upgrade) {
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::origin, "http://" + host);
  }
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  if (upgrade)
    http::read_header(socket, buffer, parser);  // after a 101 comes the WebSocket
  else
    http::read(socket, buffer, parser);
  const auto& response = parser.get();
  // A header that the answer lacks reads as an empty string.
  return {response.result_int(), std::string(response[http::field::location]),
          std::string(response[http::field::set_cookie])};
}

uint16_t port_of(const std::string& url) {
  // The search starts at index 5 to skip the colon after http, which is at index 4. stoi stops at
  // the slash after the digits, so a URL with a token works too.
  return static_cast<uint16_t>(std::stoi(url.substr(url.find(':', 5) + 1)));
}

// Off loopback every request shows the token, in the address or in the cookie that opening the
// page with it sets; on loopback nothing is asked for unless a token is given.
TEST(PanelServer, OffLoopbackOnlyThoseWithTheTokenGetIn) {
  // Two servers run at once to show that each start makes up a token of its own.
  host::panel::Server shared, other;
  std::string error;
  std::vector<std::string> notes;
  ASSERT_TRUE(shared.start("0.0.0.0", 0, "{}", error, notes)) << error;
  ASSERT_TRUE(other.start("0.0.0.0", 0, "{}", error, notes)) << error;
  const std::string url = shared.url();
  const size_t at = url.find("/?token=");
  ASSERT_NE(at, std::string::npos) << url;
  // The 8 is the length of the text searched for above; the token runs from there to the end of
  // the URL.
  const std::string token = url.substr(at + 8);
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(other.url().find(token), std::string::npos) << "two panels, one token";
  const uint16_t port = port_of(url);
  // Browsers do not keep cookies apart by port, so the port is part of the name; otherwise two
  // panels on one host would overwrite each other's cookie.
  const std::string cookie = "ev40-panel-" + std::to_string(port) + "=" + token;

  // Another port's cookie carries the right token under the wrong name, so the name has to match
  // as well. The shortened token lacks its first character and shows that the end of a token does
  // not pass for the whole. In the first accepted case the cookie must be found behind an
  // unrelated one.
  struct Case {
    const char* what;
    std::string target, cookie;
    bool upgrade;
    unsigned status;
  } const cases[] = {
      {"no token", "/", "", false, 403},
      {"a wrong token", "/?token=" + std::string(48, '0'), "", false, 403},
      {"the token cut short", "/?token=" + token.substr(1), "", false, 403},
      {"another port's cookie", "/", "ev40-panel-1=" + token, false, 403},
      {"a page's file without it", "/panel.js", "", false, 403},
      {"the WebSocket without it", "/ws", "", true, 403},
      {"the cookie", "/", "theme=dark; " + cookie, false, 200},
      {"a file with the cookie", "/panel.js", cookie, false, 200},
      {"a file with the token", "/panel.js?token=" + token, "", false, 200},
      {"the WebSocket with the cookie", "/ws", cookie, true, 101},
      {"the WebSocket with the token", "/ws?token=" + token, "", true, 101},
  };
  // A fresh connection for each case keeps an earlier success from helping a later one.
  for (const Case& c : cases) EXPECT_EQ(ask(port, c.target, c.cookie, c.upgrade).status, c.status) << c.what;

  // Opened with the token: the cookie, and the same address without the token.
  const Answer opened = ask(port, "/?rtc=2027-01-03&token=" + token + "&image=a.elf");
  EXPECT_EQ(opened.status, 303u);
  // The token is cut from the middle of the query and the other parameters keep their order, so
  // the page still gets rtc and image while the token leaves the address bar.
  EXPECT_EQ(opened.location, "/?rtc=2027-01-03&image=a.elf");
  // HttpOnly keeps the page's scripts from reading the cookie; the browser still sends it with the
  // page's files and the WebSocket request.
  EXPECT_EQ(opened.cookie, cookie + "; Path=/; HttpOnly; SameSite=Lax");

  // Loopback: no token, and the Host check as before.
  host::panel::Server local;
  ASSERT_TRUE(local.start("127.0.0.1", 0, "{}", error, notes)) << error;
  EXPECT_EQ(local.url().find('?'), std::string::npos) << local.url();
  EXPECT_EQ(ask(port_of(local.url()), "/").status, 200u);
  EXPECT_EQ(ask(port_of(local.url()), "/ws", "", true).status, 101u);

  // A token given is asked for on loopback too.
  host::panel::Server given;
  // Set before start, so that the token is in force from the first connection and appears in the
  // URL.
  given.require_token("class-2b");
  ASSERT_TRUE(given.start("127.0.0.1", 0, "{}", error, notes)) << error;
  EXPECT_TRUE(given.url().ends_with("/?token=class-2b")) << given.url();
  EXPECT_EQ(ask(port_of(given.url()), "/").status, 403u);
  // The same redirect as off loopback: the token in the address is exchanged for the cookie.
  EXPECT_EQ(ask(port_of(given.url()), "/?token=class-2b").status, 303u);
}

// The token is put into a query and a cookie without any escaping, so characters that end a value
// there, such as & and ;, are refused, as are spaces and bytes outside ASCII. The longest one
// accepted has 256 characters.
TEST(PanelOptions, ATokenIsWhatAnAddressCarriesAsItIs) {
  std::string error;
  EXPECT_EQ(host::parse_panel_token("class-2b_2027.~x", error), "class-2b_2027.~x");
  for (const std::string& bad : std::vector<std::string>{"two words", "a&b", "a;b", "caf\xc3\xa9", std::string(257, 'a')}) {
    EXPECT_FALSE(host::parse_panel_token(bad, error)) << bad;
    EXPECT_NE(error.find("--panel-token"), std::string::npos) << error;
  }
  EXPECT_TRUE(host::parse_panel_token(std::string(256, 'a'), error));
}

// Without an option a panel needs both an interactive run and one that is not fast. Asking for it
// overrides both conditions, as the last case shows.
TEST(Panel, ByDefaultOnlyARunAPersonWatchesGetsOne) {
  struct Case {
    bool asked, refused, fast, interactive, served;
  } const cases[] = {
      {false, false, false, true, true},   // make run on a terminal
      {false, false, true, true, false},   // --fast
      {false, false, false, false, false}, // a pipe or nothing on standard input
      {false, true, false, true, false},   // --no-panel
      {true, false, true, false, true},    // --panel
  };
  for (const Case& c : cases) {
    host::panel::PanelChoice choice;
    choice.asked = c.asked;
    choice.refused = c.refused;
    // Port 0 keeps the cases from depending on a port that happens to be free.
    choice.address = {"127.0.0.1", 0};
    std::string error;
    std::vector<std::string> notes;
    const auto panel = host::panel::open_panel(choice, c.fast, c.interactive, {}, error, notes);
    EXPECT_EQ(panel != nullptr, c.served) << c.asked << c.refused << c.fast << c.interactive;
    // Serving no panel is an ordinary outcome: the result is null, but the error stays empty.
    EXPECT_EQ(error, "");
    if (panel) {
      EXPECT_EQ(notes.back(), "panel at " + panel->url());
    }
  }
}

// Restore from a page puts the board back; while the run is recorded it is refused, since the
// recording would hold inputs of two pasts and not replay.
TEST(Panel, RestoreIsRefusedWhileTheRunIsRecorded) {
  for (const bool recording : {false, true}) {
    board::S3cev40 board;
    // The snapshot is taken at time 0 and the board then runs for 5 ms, so the clock alone tells
    // the outcomes apart: back at 0 after a restore, still at moved_to after a refusal.
    const std::vector<uint8_t> file = host::snapshot_bytes(board, {});
    board.machine().run_until(5 * sim::kMillisecond);
    const sim::Time moved_to = board.machine().now();
    host::panel::PanelConfig config;
    config.port = 0;
    config.recording = recording;
    host::panel::Panel panel(config);
    std::string error;
    std::vector<std::string> notes;
    ASSERT_TRUE(panel.start(error, notes)) << error;
    Page page(panel.url());
    // The flag ends the loops of both threads. The answer is a plain string, written before the
    // flag is set and read here after the join.
    std::atomic<bool> seen = false;
    std::string answer;
    std::thread page_side([&] {
      page.ws.binary(true);
      // A snapshot travels as one binary message: the byte kSnapshotMessage, then the bytes of the
      // file unchanged.
      page.ws.write(boost::asio::buffer(std::string(1, static_cast<char>(host::panel::kSnapshotMessage)) +
                                        std::string(file.begin(), file.end())));
      // Other messages, such as the greeting, can come before the answer, so the page reads on
      // until it finds one of the two texts.
      for (int i = 0; i < 2000 && !seen; ++i) {
        const std::string message = page.read();
        if (message.find("restore: ") != std::string::npos || message.find("-- restored at") != std::string::npos) {
          answer = message;
          seen = true;
        }
      }
    });
    // The page's request takes effect through service, which is called here on the thread that
    // owns the board. The loop therefore keeps calling it until the page has its answer, for at
    // most 2000 rounds of 5 ms, about ten seconds.
    for (int i = 0; i < 2000 && !seen; ++i) {
      panel.service(board);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    page.ws.next_layer().close();
    page_side.join();
    if (recording) {
      EXPECT_NE(answer.find("restore: not while the run is recorded (--record)"), std::string::npos) << answer;
      // This also shows that service does not advance the board's time by itself.
      EXPECT_EQ(board.machine().now(), moved_to);
    } else {
      EXPECT_NE(answer.find("-- restored at 0.000 s --"), std::string::npos) << answer;
      EXPECT_EQ(board.machine().now(), 0u);
    }
  }
}

// Sees the run go on after the halt, then ends it.
struct HaltWatcher : host::FrontEnd {
  int services_halted = 0;
  // Adds one for each call that finds the machine halted; calls before the halt add nothing.
  void service(board::S3cev40& board) override { services_halted += board.machine().halted(); }
  bool wants_quit() const override { return services_halted >= 5; }
  bool keeps_halted() const override { return true; }
};

TEST(Panel, TheSessionKeepsAHaltedBoardOnShowForAFrontEndThatAsks) {
  board::S3cev40 board;
  std::string error;
  const auto image = board::load_elf(board, std::string(HOST_PROGRAMS) + "/halt.elf", error);
  ASSERT_TRUE(image) << error;
  board::set_entry(board, image->entry);
  auto port = host::open_serial_port({.kind = host::SerialChoice::None}, error);
  ASSERT_TRUE(port) << error;
  HaltWatcher watcher;
  host::SessionConfig config;
  config.fast = true;
  // A limit in board time, so that the session still ends if the program does not halt or the
  // watcher is not asked whether to quit.
  config.until = 10 * sim::kSecond;
  config.front_ends = {&watcher};
  sim::Time halted_at = 0;
  // The watcher is what ends the session, yet the result is Halted, because the board had halted
  // before. halted_at receives the time of the halt, not of the session's end.
  EXPECT_EQ(host::run_session(board, *port, config, &halted_at), host::SessionEnd::Halted);
  // Exactly five means that wants_quit is asked between calls to service: a sixth call would have
  // raised the count.
  EXPECT_EQ(watcher.services_halted, 5);
  EXPECT_GT(halted_at, 0u);
  EXPECT_GT(board.machine().now(), halted_at);  // the devices' time went on
}

}  // namespace
