// Snapshot files: the board's whole state (S3cev40::save_state) behind a header that says what
// it belongs to. Little-endian throughout:
//
//   offset  size
//        0     8  "EV40SNAP"
//        8     4  format version (S3cev40::kStateVersion)
//       12    32  SHA-256 of the images loaded (the ELF's bytes; or each --load's address and bytes)
//       44    32  SHA-256 of the pictures (each of the ten: its file name, then its bytes or nothing)
//       76     8  length of the state that follows: the rest of the file
//       84        the state: sections, each a four-letter tag, a 32-bit length and its fields;
//                 the first ("ev40") holds the version again and the board's options
//
// A file is read whole only once its size has been checked (kMaxSnapshotFile); every length and
// count in it is checked against what is left before anything is made of it. A file that cannot
// be restored (not a snapshot, another version, another image or pictures, damaged) is one line
// in `why`, and the board is left as it was.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/s3cev40.h"

namespace ev40::host {

using Digest = std::array<uint8_t, 32>;

// What a snapshot was taken of.
struct SnapshotOrigin {
  Digest image{};
  Digest pictures{};
};

// A file to hash: its bytes, after the load address for a raw binary.
struct ImageFile {
  std::string path;
  std::optional<uint32_t> address;  // none for an ELF
};

// The origin of a board loaded from `images` and the pictures of `pictures_folder` (empty or
// not a folder: none). False and one line in `why` when an image cannot be read.
bool snapshot_origin(const std::vector<ImageFile>& images, const std::string& pictures_folder,
                     SnapshotOrigin& origin, std::string& why);

// Larger than any snapshot: every page of the board's memories stored, and its state.
constexpr uint64_t kMaxSnapshotFile = 16u << 20;

// The file's bytes for `board` now.
std::vector<uint8_t> snapshot_bytes(const board::S3cev40& board, const SnapshotOrigin& origin);
bool write_snapshot(const std::string& path, const board::S3cev40& board, const SnapshotOrigin& origin,
                    std::string& why);
// What a snapshot file's header says.
struct SnapshotHeader {
  uint32_t version = 0;
  SnapshotOrigin origin;
  size_t state_offset = 0, state_length = 0;  // where the state is in the file
};
// The header of `bytes` (a whole file), checked: the magic, this ev40's format version and the
// state's length. False and one line in `why` otherwise.
bool read_snapshot_header(const std::vector<uint8_t>& bytes, SnapshotHeader& header, std::string& why);
// `bytes` (a whole file) restored on `board`, which must have been loaded as `origin` says.
bool restore_snapshot_bytes(const std::vector<uint8_t>& bytes, board::S3cev40& board, const SnapshotOrigin& origin,
                            std::string& why);
bool restore_snapshot(const std::string& path, board::S3cev40& board, const SnapshotOrigin& origin,
                      std::string& why);

}  // namespace ev40::host
