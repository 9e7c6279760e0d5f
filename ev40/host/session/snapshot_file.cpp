/*
 * Packs a board's saved state into a self-describing file and puts it back only on a board set up
 * the same way. snapshot_origin() reduces the loaded images and the pictures to two SHA-256
 * digests, which snapshot_bytes() writes into a fixed header ahead of the state. On the way back,
 * read_snapshot_header() checks the header's form, restore_snapshot_bytes() compares its digests
 * with the current ones, and only then does the board see the state. Failures return false with
 * the reason in `why`.
 */
#include "host/session/snapshot_file.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "board/loader.h"
#include "files/input_file.h"
#include "files/output_file.h"

namespace ev40::host {

namespace {

constexpr char kMagic[8] = {'E', 'V', '4', '0', 'S', 'N', 'A', 'P'};
// Magic 8, version 4, two digests of 32 each and the state's length 8: 8 + 4 + 64 + 8 = 84. The
// offsets 8, 12, 44 and 76 in read_snapshot_header() follow from this order, so a changed field
// moves them too.
constexpr size_t kHeaderSize = 84;
// Pictures larger than their slot are not loaded; anything up to this is hashed as it is.
constexpr uint64_t kMaxPictureFile = 16u << 20;
// An image the loader takes fits the board's memories.
constexpr uint64_t kMaxImageFile = 64u << 20;

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!context_ || !EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr))
      throw std::runtime_error("SHA-256 is not available");
  }
  void add(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  // Hashes the low byte first whatever the host's byte order, so that digests agree between hosts.
  void add_u32(uint32_t v) {
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    add({b, 4});
  }
  // Ends the hash: nothing may be added to this object afterwards.
  Digest finish() {
    Digest d{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_.get(), d.data(), &size);
    return d;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

// Appends the low `size` bytes of `v`, lowest first: 0x0102 with size 4 becomes 02 01 00 00. get()
// is its inverse and checks no bounds, so its caller must have checked the length.
void put(std::vector<uint8_t>& out, uint64_t v, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get(const std::vector<uint8_t>& in, size_t at, int size) {
  uint64_t v = 0;
  for (int i = 0; i < size; ++i) v |= uint64_t{in[at + i]} << (8 * i);
  return v;
}

}  // namespace

bool snapshot_origin(const std::vector<ImageFile>& images, const std::string& pictures_folder,
                     SnapshotOrigin& origin, std::string& why) {
  Sha256 image;
  for (const ImageFile& file : images) {
    std::string bytes;
    if (!files::read_input_file(file.path, kMaxImageFile, bytes, why)) {
      why = file.path + ": " + why;
      return false;
    }
    // The address counts as well as the contents, and so does the order of the files; their paths
    // do not, so a renamed image still matches.
    if (file.address) image.add_u32(*file.address);
    image.add(bytes);
  }
  origin.image = image.finish();

  Sha256 pictures;
  std::error_code ec;
  // With the error code given, a folder that cannot be examined counts as absent instead of
  // throwing.
  const bool folder = !pictures_folder.empty() && std::filesystem::is_directory(pictures_folder, ec);
  for (const board::Picture& picture : board::kPictures) {
    const std::string name = board::picture_file_name(picture);
    pictures.add(name);
    std::string bytes, ignored;
    if (folder && files::read_input_file((std::filesystem::path(pictures_folder) / name).string(), kMaxPictureFile,
                                         bytes, ignored)) {
      pictures.add_u32(1);
      pictures.add_u32(static_cast<uint32_t>(bytes.size()));
      pictures.add(bytes);
    } else {
      // A picture that is absent, unreadable or over the limit is hashed as a 0 after its name,
      // and is no failure. One that was read gets a 1, its size and its bytes, so an empty file
      // still differs from none.
      pictures.add_u32(0);
    }
  }
  origin.pictures = pictures.finish();
  return true;
}

std::vector<uint8_t> snapshot_bytes(const board::S3cev40& board, const SnapshotOrigin& origin) {
  const std::vector<uint8_t> state = board.save_state();
  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  out.reserve(kHeaderSize + state.size());
  put(out, board::S3cev40::kStateVersion, 4);
  out.insert(out.end(), origin.image.begin(), origin.image.end());
  out.insert(out.end(), origin.pictures.begin(), origin.pictures.end());
  put(out, state.size(), 8);
  out.insert(out.end(), state.begin(), state.end());
  return out;
}

bool write_snapshot(const std::string& path, const board::S3cev40& board, const SnapshotOrigin& origin,
                    std::string& why) {
  const std::vector<uint8_t> bytes = snapshot_bytes(board, origin);
  return files::write_output_file(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, why);
}

bool read_snapshot_header(const std::vector<uint8_t>& bytes, SnapshotHeader& header, std::string& why) {
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    why = "not an ev40 snapshot";
    return false;
  }
  // From 8 to 83 bytes with the right magic end here; past this check the fixed offsets are in
  // range and the subtraction below cannot wrap.
  if (bytes.size() < kHeaderSize) {
    why = "a snapshot cut short in its header";
    return false;
  }
  if (const uint64_t version = get(bytes, 8, 4); version != board::S3cev40::kStateVersion) {
    why = "a snapshot of format version " + std::to_string(version) + "; this ev40 reads version " +
          std::to_string(board::S3cev40::kStateVersion);
    return false;
  }
  const uint64_t length = get(bytes, 76, 8);
  // The match must be exact: trailing bytes are refused as a missing end is. For a file of 100
  // bytes the field must hold 16.
  if (length != bytes.size() - kHeaderSize) {
    why = "a snapshot whose state should be " + std::to_string(length) + (length == 1 ? " byte" : " bytes") +
          " long, with " + std::to_string(bytes.size() - kHeaderSize) + " in the file";
    return false;
  }
  header.version = board::S3cev40::kStateVersion;
  std::copy(bytes.begin() + 12, bytes.begin() + 44, header.origin.image.begin());
  std::copy(bytes.begin() + 44, bytes.begin() + 76, header.origin.pictures.begin());
  header.state_offset = kHeaderSize;
  header.state_length = length;
  return true;
}

bool restore_snapshot_bytes(const std::vector<uint8_t>& bytes, board::S3cev40& board, const SnapshotOrigin& origin,
                            std::string& why) {
  SnapshotHeader header;
  if (!read_snapshot_header(bytes, header, why)) return false;
  // Both digests are compared before restore_state() is called, so a snapshot refused for its
  // origin leaves the board untouched.
  if (header.origin.image != origin.image) {
    why = "a snapshot of another image: load the image it was taken with";
    return false;
  }
  if (header.origin.pictures != origin.pictures) {
    why = "a snapshot taken with other pictures: give the pictures it was taken with";
    return false;
  }
  try {
    board.restore_state({bytes.begin() + kHeaderSize, bytes.end()});
  } catch (const std::runtime_error& e) {
    why = std::string("a damaged snapshot: ") + e.what();
    return false;
  }
  return true;
}

bool restore_snapshot(const std::string& path, board::S3cev40& board, const SnapshotOrigin& origin,
                      std::string& why) {
  std::string bytes;
  if (!files::read_input_file(path, kMaxSnapshotFile, bytes, why)) return false;
  return restore_snapshot_bytes({bytes.begin(), bytes.end()}, board, origin, why);
}

}  // namespace ev40::host
