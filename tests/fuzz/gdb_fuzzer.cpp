// The gdb stub's packet layer on any bytes from a client, in pieces of every size: framing,
// checksums, acknowledgements, Ctrl-C and every command, on a board with no image. It runs in
// the scratch folder, where `monitor screenshot` writes.
#include <unistd.h>

#include <cstdlib>

#include "host/gdb/gdb_stub.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ev40::board::S3cev40* board = [] {
    if (::chdir(ev40::fuzz::scratch_folder().c_str()) != 0) std::abort();
    return new ev40::board::S3cev40;
  }();
  // The first byte sets the size of the pieces the rest comes in (1..256 bytes) and, by its
  // low three bits, whether the board keeps a history for reverse execution: each of its
  // snapshots looks at every page of memory, so only an eighth do.
  const size_t piece = size ? data[0] + 1u : 1;
  const uint64_t history = size && (data[0] & 7) == 7 ? ev40::host::gdb::History::kDefaultLimit : 0;
  ev40::host::gdb::GdbStub stub(*board, [](std::string_view) {}, history);
  stub.attach();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (size_t at = 1; at < bytes.size(); at += piece) {
    stub.receive(bytes.substr(at, piece));
    stub.service();
  }
  stub.connection_lost();
  return 0;
}
