// A snapshot file (ev40 run --restore, a scenario's from:, the panel's Restore), restored on a
// board with no image; the header's digests are those of no image and no pictures, which the
// seeds carry. A file that is refused must say why and leave the board as it was; one that is
// taken must give a board that runs (a millisecond of it) and then takes its own state back.
#include <cstdlib>
#include <vector>

#include "board/s3cev40.h"
#include "host/session/snapshot_file.h"
#include "scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ev40;
  static board::S3cev40 board;
  static const std::vector<uint8_t> power_on = board.save_state();
  static const host::SnapshotOrigin origin = [] {
    host::SnapshotOrigin o;
    std::string why;
    if (!host::snapshot_origin({}, "", o, why)) std::abort();
    return o;
  }();
  const std::vector<uint8_t> file(data, data + size);
  std::string why;
  if (!host::restore_snapshot_bytes(file, board, origin, why)) {
    if (why.empty() || why.find('\n') != std::string::npos || board.save_state() != power_on) std::abort();
    return 0;
  }
  const sim::Time now = board.machine().now();
  board.machine().run_until(now > sim::kNever - sim::kMillisecond ? sim::kNever : now + sim::kMillisecond);
  board.restore_state(power_on);
  return 0;
}
