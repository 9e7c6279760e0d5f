// `ev40 run --gdb [HOST:]PORT`: a TCP server for one gdb client at a time, as a front end of the
// session. Everything happens in service(), on the session's thread: no threads of its own.
// While the client holds the board, service() waits a few milliseconds on the socket itself, so
// that gdb's exchanges of many small packets go at once rather than one per slice.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "board/s3cev40.h"
#include "host/gdb/gdb_stub.h"
#include "host/session/session.h"

namespace ev40::host::gdb {

// [HOST:]PORT: HOST a name or an IPv4 address (default 127.0.0.1, the loopback: nobody else
// reaches the board unless asked), PORT 0..65535 (0 lets the system choose).
struct GdbAddress {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
};
std::optional<GdbAddress> parse_gdb_address(std::string_view text, std::string& error);

class GdbServer final : public FrontEnd {
 public:
  // Listens at `address`; nullptr and one line in `error` when it cannot.
  // `history_limit`: the bytes of the board's history kept for reverse execution.
  static std::unique_ptr<GdbServer> open(board::S3cev40& board, const GdbAddress& address,
                                         std::string& error, uint64_t history_limit = History::kDefaultLimit);
  ~GdbServer() override;

  // "gdb: listening on 127.0.0.1:1234", for standard error.
  std::string where() const;
  // --gdb-wait: hold the board before the first instruction at `address` (main).
  void hold_at(uint32_t address) { stub_.hold_at(address); }
  void set_snapshot_origin(const SnapshotOrigin& origin) { stub_.set_snapshot_origin(origin); }
  void set_run_files(const board::RunFiles* files) { stub_.set_run_files(files); }

  void service(board::S3cev40& board) override;
  bool wants_quit() const override { return stub_.wants_quit(); }
  bool keeps_halted() const override { return stub_.attached(); }

 private:
  GdbServer(board::S3cev40& board, int listen_fd, std::string where, uint64_t history_limit);
  void accept_client();
  // The attached client's packets: waited for a little while the board is held.
  void serve_client();
  bool read_client(int wait_ms);  // false: the connection is gone
  void write_client(std::string_view bytes);
  void drop_client();

  int listen_fd_;
  int client_fd_ = -1;
  bool write_failed_ = false;
  std::string where_;
  GdbStub stub_;
};

}  // namespace ev40::host::gdb
