/*
 * Reads regular files whole or by range, with each failure returned as false and a reason in
 * `why`. A path is checked by name first, then opened and checked again through its descriptor,
 * and the size taken there bounds the whole-file read.
 */
#include "files/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ev40::files {

namespace {

bool regular(const struct stat& st, std::string& why) {
  if (S_ISREG(st.st_mode)) return true;
  why = std::string(file_kind(st.st_mode)) + ", not a regular file";
  return false;
}

}  // namespace

const char* file_kind(unsigned mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

bool check_input_file(const std::string& path, std::string& why) {
  if (path.find('\0') != std::string::npos) {
    why = "a NUL byte in the name";
    return false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    why = errno == ENOENT ? "no such file" : std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  return regular(st, why);
}

bool read_input_file(const std::string& path, uint64_t limit, std::string& bytes, std::string& why) {
  InputFile file;
  if (!file.open(path, why)) return false;
  // A file of exactly `limit` bytes passes.
  if (file.size() > limit) {
    why = "too large (" + std::to_string(file.size()) + " bytes; at most " + std::to_string(limit) + ")";
    return false;
  }
  // Sized first, since read_at fills existing storage; after a failed read `bytes` keeps this
  // length, not its old content.
  bytes.resize(file.size());
  return file.read_at(0, bytes.data(), bytes.size(), why);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool InputFile::open(const std::string& path, std::string& why) {
  if (!check_input_file(path, why)) return false;
  // Non-blocking, in case the path has become a FIFO since it was checked; fstat then says so.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) {
    why = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  // Asks the descriptor, not the path, so type and size belong to the file actually opened. On
  // failure from here on, fd_ stays set and the destructor closes it.
  if (::fstat(fd_, &st) != 0) {
    why = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  if (!regular(st, why)) return false;
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

bool InputFile::read_at(uint64_t offset, void* data, size_t size, std::string& why) const {
  auto* out = static_cast<uint8_t*>(data);
  // pread may return less than asked: of 10 bytes at offset 100, a first 4 leave 6 to fetch at
  // 104. It leaves the descriptor's own position alone. A zero `size` succeeds without reading.
  while (size > 0) {
    const ssize_t n = ::pread(fd_, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
    // End of file; without this exit the loop would never finish.
    if (n == 0) {
      why = "cannot read: the file became shorter while it was read";
      return false;
    }
    out += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace ev40::files
