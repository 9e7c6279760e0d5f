#include "host/panel/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "host/display/screenshot.h"
#include "host/panel/web_assets.h"
#include "host/session/snapshot_file.h"

namespace ev40::host::panel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxQueuedBytes = 16u << 20;  // a page further behind than this is dropped
constexpr auto kHttpTimeout = std::chrono::seconds(30);
// A longer message closes its connection at once: a snapshot to restore is the longest.
constexpr size_t kReadLimit = 1 + kMaxSnapshotFile;
// When accepting fails (out of file descriptors, most often) the next try waits this long, so
// that the connection still waiting is not retried in a busy loop.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);
constexpr std::string_view kBusyResponse =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 27\r\n"
    "Connection: close\r\n\r\ntoo many connections, sorry\n";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// Equal or not in a time that does not tell how much of `given` was right.
bool same_secret(std::string_view given, std::string_view secret) {
  if (given.size() != secret.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < given.size(); ++i) difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return difference == 0;
}

// Calls `each(name, value)` for the pairs of a query ("a=1&token=x", separator '&') or of a
// Cookie header ("a=1; b=x", separator ';', spaces around the pairs ignored).
template <typename Each>
void for_each_pair(std::string_view list, char separator, Each each) {
  while (!list.empty()) {
    const size_t end = std::min(list.find(separator), list.size());
    std::string_view pair = list.substr(0, end);
    list.remove_prefix(std::min(end + 1, list.size()));
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos)
      each(pair, std::string_view());
    else
      each(pair.substr(0, equals), pair.substr(equals + 1));
  }
}

// A 192-bit token in hexadecimal, from the system's random source.
std::string random_token() {
  unsigned char bytes[24];
  for (size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::abort();  // a kernel without getrandom: no secret to be had
    got += static_cast<size_t>(n);
  }
  std::string token;
  for (const unsigned char byte : bytes) {
    token += "0123456789abcdef"[byte >> 4];
    token += "0123456789abcdef"[byte & 15];
  }
  return token;
}

class WsConnection;

}  // namespace

// What the connections share with the server and the session's thread. The connections belong
// to the server's thread; what follows `mutex` is guarded by it; the rest is set before the
// thread starts.
struct Server::State {
  std::string host;
  uint16_t port = 0;
  bool loopback = true;
  std::string hello;
  std::string token;   // what every request must show; empty: nothing
  std::string cookie;  // the name of the cookie that carries it, of this port

  std::mutex mutex;
  std::string status;
  // The terminal's last bytes as the messages that carried them (runs of each direction joined,
  // notes);
  // scrollback_bytes counts what they carry, tags aside.
  std::deque<std::string> scrollback;
  size_t scrollback_bytes = 0;
  std::shared_ptr<const soc::LcdFrame> frame;
  uint64_t frame_version = 0;
  std::vector<PanelCommand> commands;

  std::set<std::shared_ptr<WsConnection>> connections;  // the server's thread only
  size_t open_connections = 0;                           // HTTP and WebSocket; the same
  uint64_t last_page = 0;                                // the last WebSocket's number; the same

  void push_command(PanelCommand command) {
    std::lock_guard lock(mutex);
    commands.push_back(std::move(command));
  }
  // Adds a tagged terminal message (serial or note) to the scrollback, under `mutex`.
  void keep_for_terminal(const std::string& message);
  bool host_allowed(std::string_view host_header) const;
};

namespace {

// A place among the server's kMaxConnections, held by a connection for as long as it lives
// (from its HTTP request into its WebSocket).
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<Server::State> state) : state_(std::move(state)) {
    ++state_->open_connections;
  }
  ~ConnectionSlot() { --state_->open_connections; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<Server::State> state_;
};

// One page's live channel.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(tcp::socket socket, std::shared_ptr<Server::State> state, std::unique_ptr<ConnectionSlot> slot)
      : ws_(std::move(socket)), state_(std::move(state)), slot_(std::move(slot)), id_(++state_->last_page) {}
  uint64_t id() const { return id_; }

  void accept(http::request<http::string_body> request) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // Beast's own limit cuts a message off unread, and the page then sees the line break;
    // up to kReadLimit the message is read whole and refused with a clean close.
    ws_.read_message_max(kReadLimit);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
  }

  // A message for this page (text: JSON; binary: a tagged message of protocol.h).
  void send(std::shared_ptr<const std::string> message, bool binary) {
    if (closing_) return;
    queued_bytes_ += message->size();
    if (queued_bytes_ > kMaxQueuedBytes) {
      close(websocket::close_code::policy_error);
      return;
    }
    queue_.push_back({std::move(message), binary});
    write_next();
  }
  // A new frame is there: sent when the page has taken what is queued before it.
  void frame_ready() { write_next(); }
  // The run is over: `last` goes out, then the close. Nothing else queued goes, but `last` is
  // queued after the close's trimming, so that it is not dropped as the message behind one
  // still being written.
  void leave(std::shared_ptr<const std::string> last) {
    if (closing_) return;
    begin_closing(websocket::close_code::going_away);
    queue_.push_back({std::move(last), false});
    write_next();
  }
  // The server is going: the socket closes, the handlers under way end.
  void drop() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  struct Outgoing {
    std::shared_ptr<const std::string> bytes;
    bool binary;
  };

  void on_accept(beast::error_code ec) {
    if (ec) return;
    state_->connections.insert(shared_from_this());
    std::string status;
    std::deque<std::string> scrollback;
    {
      std::lock_guard lock(state_->mutex);
      status = state_->status;
      scrollback = state_->scrollback;
    }
    send(std::make_shared<const std::string>(state_->hello), false);
    if (!status.empty()) send(std::make_shared<const std::string>(status), false);
    for (std::string& message : scrollback) send(std::make_shared<const std::string>(std::move(message)), true);
    write_next();
    read();
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      finish();  // closed by the page, or the line broke
      return;
    }
    const bool text = ws_.got_text();
    if (text && buffer_.size() > kMaxMessage) {
      close(websocket::close_code::too_big);
      return;
    }
    const std::string message = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    std::string error;
    auto command = text ? parse_panel_message(message, error) : parse_panel_binary(message, error);
    if (!command) {
      close(text ? websocket::close_code::policy_error : websocket::close_code::unknown_data);
      return;
    }
    command->page = id_;
    track_held(*command);
    state_->push_command(std::move(*command));
    read();
  }

  // What this page holds down, to be let go when it leaves.
  void track_held(const PanelCommand& command) {
    using Kind = PanelCommand::Kind;
    switch (command.kind) {
      case Kind::TouchDown: touching_ = true; break;
      case Kind::TouchUp: touching_ = false; break;
      case Kind::KeyDown: keys_ = static_cast<uint16_t>(keys_ | 1u << command.key); break;
      case Kind::KeyUp: keys_ = static_cast<uint16_t>(keys_ & ~(1u << command.key)); break;
      case Kind::ButtonDown: buttons_[static_cast<int>(command.button)] = true; break;
      case Kind::ButtonUp: buttons_[static_cast<int>(command.button)] = false; break;
      default: break;
    }
  }

  void close(websocket::close_code code) {
    if (closing_) return;
    begin_closing(code);
    write_next();  // the close goes out once a write under way has finished
  }
  // What is queued goes, except the message being written (its bytes are on the way).
  void begin_closing(websocket::close_code code) {
    closing_ = true;
    queue_.erase(queue_.begin() + (writing_ && !queue_.empty() ? 1 : 0), queue_.end());
    close_code_ = code;
  }

  // While closing, what is left in the queue (the message under way, a leaving page's last
  // status) goes first, then the close.
  void write_next() {
    if (writing_ || finished_) return;
    if (closing_ && queue_.empty()) {
      writing_ = true;
      ws_.async_close(close_code_, [self = shared_from_this()](beast::error_code) {
        self->writing_ = false;
        self->finish();
      });
      return;
    }
    if (queue_.empty() && !next_frame()) return;
    writing_ = true;
    ws_.binary(queue_.front().binary);
    ws_.async_write(asio::buffer(*queue_.front().bytes), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) {
        self->finish();
        return;
      }
      self->queued_bytes_ -= self->queue_.front().bytes->size();
      self->queue_.pop_front();
      self->write_next();
    });
  }

  // Queues the rows of the newest frame that differ from the one this page has; false when
  // there is nothing new.
  bool next_frame() {
    std::shared_ptr<const soc::LcdFrame> frame;
    uint64_t version;
    {
      std::lock_guard lock(state_->mutex);
      frame = state_->frame;
      version = state_->frame_version;
    }
    if (!frame || version == sent_version_) return false;
    sent_version_ = version;
    const int width = frame->width, height = frame->height;
    int first = 0, last = height - 1;
    if (sent_ && sent_->width == width && sent_->height == height) {
      auto row_same = [&](int y) {
        return std::equal(frame->levels.begin() + y * width, frame->levels.begin() + (y + 1) * width,
                          sent_->levels.begin() + y * width);
      };
      while (first < height && row_same(first)) ++first;
      while (last > first && row_same(last)) --last;
    }
    sent_ = frame;
    if (first >= height) return false;
    auto message = std::make_shared<const std::string>(frame_message(frame->levels, width, first, last - first + 1));
    queued_bytes_ += message->size();
    queue_.push_back({std::move(message), true});
    return true;
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    using Kind = PanelCommand::Kind;
    auto release = [&](Kind kind, uint8_t key, board::Button button) {
      PanelCommand command;
      command.kind = kind;
      command.key = key;
      command.button = button;
      state_->push_command(std::move(command));
    };
    if (touching_) release(Kind::TouchUp, 0, board::Button::Left);
    for (uint8_t key = 0; key < 16; ++key)
      if (keys_ & (1u << key)) release(Kind::KeyUp, key, board::Button::Left);
    for (board::Button button : {board::Button::Left, board::Button::Right})
      if (buttons_[static_cast<int>(button)]) release(Kind::ButtonUp, 0, button);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    state_->connections.erase(shared_from_this());
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<Server::State> state_;
  std::unique_ptr<ConnectionSlot> slot_;
  const uint64_t id_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> queue_;
  size_t queued_bytes_ = 0;
  bool writing_ = false, closing_ = false, finished_ = false;
  websocket::close_code close_code_ = websocket::close_code::normal;
  std::shared_ptr<const soc::LcdFrame> sent_;
  uint64_t sent_version_ = 0;
  bool touching_ = false;
  uint16_t keys_ = 0;
  bool buttons_[2] = {false, false};
};

// One HTTP connection: the page's files, the screenshot, and the upgrade to the live channel.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket socket, std::shared_ptr<Server::State> state)
      : stream_(std::move(socket)), state_(std::move(state)), slot_(std::make_unique<ConnectionSlot>(state_)) {}

  void read() {
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(1024);
    stream_.expires_after(kHttpTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

 private:
  void on_read(beast::error_code ec) {
    if (ec) {
      if (ec != http::error::end_of_stream) {
        // A broken or oversized request: one answer, then the connection goes.
        if (ec == http::error::header_limit || ec == http::error::body_limit)
          return respond(simple(http::status::payload_too_large, "request too large\n", 11, false));
      }
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    http::request<http::string_body> request = parser_->release();
    // One Host and at most one Origin: with two, the one checked might not be the one used.
    if (request.count(http::field::host) > 1 || request.count(http::field::origin) > 1)
      return respond(simple(http::status::bad_request, "one Host and one Origin header, please\n",
                            request.version(), false));
    const std::string host_header(view(request[http::field::host]));
    if (!state_->host_allowed(host_header))
      return respond(simple(http::status::forbidden, "this panel answers on loopback names only\n",
                            request.version(), request.keep_alive()));

    std::string_view target = view(request.target()), query;
    if (const size_t at = target.find('?'); at != std::string_view::npos) {
      query = target.substr(at + 1);
      target = target.substr(0, at);
    }
    if (!state_->token.empty()) {
      bool in_query = false, in_cookie = false;
      for_each_pair(query, '&', [&](std::string_view name, std::string_view value) {
        in_query = in_query || (name == "token" && same_secret(value, state_->token));
      });
      for (const auto& field : request)
        if (field.name() == http::field::cookie)
          for_each_pair(view(field.value()), ';', [&](std::string_view name, std::string_view value) {
            in_cookie = in_cookie || (name == state_->cookie && same_secret(value, state_->token));
          });
      if (!in_query && !in_cookie)
        return respond(simple(http::status::forbidden,
                              "this panel needs its token: open the address ev40 printed, with its ?token=\n",
                              request.version(), false));
      // The page opened with the token: it is kept as a cookie, and the address shown without it.
      if (in_query && target == "/" && !websocket::is_upgrade(request) &&
          (request.method() == http::verb::get || request.method() == http::verb::head))
        return respond(token_redirect(target, query, request.version(), request.keep_alive()));
    }

    if (websocket::is_upgrade(request)) {
      if (target != "/ws") return respond(simple(http::status::not_found, "no such channel\n", request.version(), false));
      const auto origin = request.find(http::field::origin);
      if (origin != request.end() && lower(view(origin->value())) != "http://" + lower(host_header))
        return respond(simple(http::status::forbidden, "foreign origin refused\n", request.version(), false));
      stream_.expires_never();
      std::make_shared<WsConnection>(stream_.release_socket(), state_, std::move(slot_))->accept(std::move(request));
      return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head)
      return respond(simple(http::status::method_not_allowed, "only GET\n", request.version(), request.keep_alive()));

    std::string_view type;
    std::string body;
    if (target == "/screenshot.png") {
      std::shared_ptr<const soc::LcdFrame> frame;
      {
        std::lock_guard lock(state_->mutex);
        frame = state_->frame;
      }
      std::string error;
      std::vector<uint8_t> png;
      if (frame) png = encode_screenshot(*frame, error);
      if (png.empty())
        return respond(simple(http::status::service_unavailable, frame ? error + "\n" : "no frame yet\n",
                              request.version(), request.keep_alive()));
      type = "image/png";
      body.assign(png.begin(), png.end());
    } else if (const WebAsset* asset = find_web_asset(target)) {
      type = asset->content_type;
      body.assign(asset->bytes.begin(), asset->bytes.end());
    } else {
      return respond(simple(http::status::not_found, "not found\n", request.version(), request.keep_alive()));
    }
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, std::string(type));
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    if (request.method() == http::verb::head) response.body().clear();
    respond(std::move(response));
  }

  // To `target` with `query` but its token, setting the cookie that carries the token.
  http::response<http::string_body> token_redirect(std::string_view target, std::string_view query, unsigned version,
                                                   bool keep_alive) const {
    std::string rest;
    for_each_pair(query, '&', [&](std::string_view name, std::string_view value) {
      if (name == "token") return;
      rest += rest.empty() ? "?" : "&";
      rest.append(name);
      if (value.data() != nullptr) rest.append("=").append(value);
    });
    http::response<http::string_body> response = simple(http::status::see_other, "", version, keep_alive);
    response.set(http::field::location, std::string(target) + rest);
    response.set(http::field::set_cookie, state_->cookie + "=" + state_->token + "; Path=/; HttpOnly; SameSite=Lax");
    response.set(http::field::cache_control, "no-store");
    return response;
  }

  static http::response<http::string_body> simple(http::status status, std::string text, unsigned version,
                                                  bool keep_alive) {
    http::response<http::string_body> response{status, version};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.keep_alive(keep_alive);
    response.body() = std::move(text);
    response.prepare_payload();
    return response;
  }

  void respond(http::response<http::string_body> response) {
    auto owned = std::make_shared<http::response<http::string_body>>(std::move(response));
    http::async_write(stream_, *owned, [self = shared_from_this(), owned](beast::error_code ec, size_t) {
      if (!ec && owned->keep_alive()) return self->read();
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Server::State> state_;
  std::unique_ptr<ConnectionSlot> slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void Server::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      retry_.expires_after(kAcceptBackOff);
      retry_.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) accept();
      });
      return;
    }
    if (state_->open_connections < kMaxConnections) {
      std::make_shared<HttpConnection>(std::move(socket), state_)->read();
    } else {
      // The answer fits the socket's buffer: it is sent as it is, and the socket closed.
      beast::error_code ignored;
      socket.non_blocking(true, ignored);
      socket.write_some(asio::buffer(kBusyResponse), ignored);
      socket.close(ignored);
    }
    accept();
  });
}

bool Server::State::host_allowed(std::string_view host_header) const {
  if (!loopback) return true;
  const std::string h = lower(host_header);
  const std::string p = ":" + std::to_string(port);
  return h == "127.0.0.1" + p || h == "localhost" + p || h == "[::1]" + p || h == lower(host) + p;
}

Server::Server() : state_(std::make_shared<State>()) {}

Server::~Server() {
  if (thread_.joinable()) {
    io_.stop();
    thread_.join();
  }
  // The server's thread has stopped: its objects are this thread's now. What the handlers
  // still pending hold goes with the context.
  beast::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
  for (const auto& connection : state_->connections) connection->drop();
  state_->connections.clear();
}

bool Server::start(const std::string& host, uint16_t port, std::string hello, std::string& error,
                   std::vector<std::string>& notes) {
  State& s = *state_;
  s.hello = std::move(hello);
  s.host = host;
  beast::error_code ec;
  tcp::resolver resolver(io_);
  const auto results = resolver.resolve(host, "0", asio::ip::resolver_base::numeric_service, ec);
  if (ec || results.empty()) {
    error = "--panel: cannot use the address " + host + ": " + ec.message();
    return false;
  }
  const asio::ip::address address = results.begin()->endpoint().address();
  s.loopback = address.is_loopback();
  if (!s.loopback && s.token.empty()) s.token = random_token();
  const int tries = port == 0 ? 1 : kPortTries;
  for (int i = 0; i < tries && port + i <= 65535; ++i) {
    const auto p = static_cast<uint16_t>(port + i);
    tcp::acceptor acceptor(io_);
    const tcp::endpoint endpoint(address, p);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec == asio::error::address_in_use) {
      notes.push_back("panel: port " + std::to_string(p) + " is taken" +
                      (i + 1 < tries ? ", trying " + std::to_string(p + 1) : ""));
      continue;
    }
    if (ec) {
      error = "--panel: cannot listen on " + host + ":" + std::to_string(p) + ": " + ec.message();
      return false;
    }
    acceptor_ = std::move(acceptor);
    s.port = acceptor_.local_endpoint().port();
    s.cookie = std::string(kTokenCookie) + "-" + std::to_string(s.port);
    accept();
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
    return true;
  }
  error = "--panel: ports " + std::to_string(port) + ".." + std::to_string(port + tries - 1) + " are all taken";
  return false;
}

void Server::require_token(std::string token) { state_->token = std::move(token); }

std::string Server::url() const {
  const std::string name = state_->host.find(':') != std::string::npos ? "[" + state_->host + "]" : state_->host;
  return "http://" + name + ":" + std::to_string(state_->port) + "/" +
         (state_->token.empty() ? "" : "?token=" + state_->token);
}

void Server::send_status(std::string json) {
  auto message = std::make_shared<const std::string>(std::move(json));
  {
    std::lock_guard lock(state_->mutex);
    state_->status = *message;
  }
  asio::post(io_, [state = state_, message] {
    for (const auto& connection : std::vector(state->connections.begin(), state->connections.end()))
      connection->send(message, false);
  });
}

void Server::State::keep_for_terminal(const std::string& message) {
  const bool bytes = message[0] == kSerialMessage || message[0] == kSentMessage;
  if (bytes && !scrollback.empty() && scrollback.back()[0] == message[0])
    scrollback.back().append(message, 1);
  else
    scrollback.push_back(message);
  scrollback_bytes += message.size() - 1;
  // The oldest bytes go first: a run of bytes loses its start, a note goes whole.
  while (scrollback_bytes > kScrollback) {
    std::string& oldest = scrollback.front();
    const size_t excess = scrollback_bytes - kScrollback;
    if (oldest[0] != kNoteMessage && oldest.size() - 1 > excess) {
      oldest.erase(1, excess);
      scrollback_bytes -= excess;
    } else {
      scrollback_bytes -= oldest.size() - 1;
      scrollback.pop_front();
    }
  }
}

void Server::send_snapshot(uint64_t page, std::string file, const std::string& time) {
  auto saved = std::make_shared<const std::string>(R"({"type":"saved","time":")" + time + R"("})");
  auto message = std::make_shared<const std::string>(std::string(1, static_cast<char>(kSnapshotMessage)) + file);
  asio::post(io_, [state = state_, saved, message, page] {
    for (const auto& connection : state->connections)
      if (connection->id() == page) {
        connection->send(saved, false);
        connection->send(message, true);
      }
  });
}

void Server::send_serial(std::string bytes) {
  if (bytes.empty()) return;
  send_terminal(std::string(1, static_cast<char>(kSerialMessage)) + bytes);
}

void Server::send_note(std::string line) { send_terminal(std::string(1, static_cast<char>(kNoteMessage)) + line); }

void Server::send_sent(std::string bytes, uint64_t page) {
  if (bytes.empty()) return;
  send_terminal(std::string(1, static_cast<char>(kSentMessage)) + bytes, page);
}

void Server::send_terminal(std::string tagged, uint64_t except_page) {
  auto message = std::make_shared<const std::string>(std::move(tagged));
  {
    std::lock_guard lock(state_->mutex);
    state_->keep_for_terminal(*message);
  }
  asio::post(io_, [state = state_, message, except_page] {
    for (const auto& connection : std::vector(state->connections.begin(), state->connections.end()))
      if (connection->id() != except_page) connection->send(message, true);
  });
}

void Server::close_all(std::string status) {
  if (!thread_.joinable()) return;
  auto last = std::make_shared<const std::string>(std::move(status));
  {
    std::lock_guard lock(state_->mutex);
    state_->status = *last;
  }
  asio::post(io_, [state = state_, last] {
    for (const auto& connection : std::vector(state->connections.begin(), state->connections.end()))
      connection->leave(last);
  });
  // The connections leave the set as their closes complete, on the server's thread.
  const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::promise<bool> empty;
    asio::post(io_, [&] { empty.set_value(state_->connections.empty()); });
    if (empty.get_future().get()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Server::wait_until_idle(std::chrono::milliseconds most) {
  if (!thread_.joinable()) return true;
  // A connection's slot goes in its destructor, which runs within one handler: a handler run
  // after it sees the count without that connection and none of it left.
  const auto deadline = std::chrono::steady_clock::now() + most;
  for (;;) {
    std::promise<bool> idle;
    asio::post(io_, [&] { idle.set_value(state_->open_connections == 0); });
    if (idle.get_future().get()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void Server::publish_frame(soc::LcdFrame frame) {
  {
    std::lock_guard lock(state_->mutex);
    state_->frame = std::make_shared<const soc::LcdFrame>(std::move(frame));
    ++state_->frame_version;
  }
  asio::post(io_, [state = state_] {
    for (const auto& connection : std::vector(state->connections.begin(), state->connections.end()))
      connection->frame_ready();
  });
}

std::vector<PanelCommand> Server::take_commands() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->commands, {});
}

}  // namespace ev40::host::panel
