// The files the program reads (images, pictures, scenarios, golden screens): regular files,
// whose size is known before a byte is read. Anything else (a directory, a FIFO, a device, a
// socket) is refused before it is opened: opening a FIFO with no writer waits for ever, and a
// device such as /dev/zero never ends. What the program writes is in output_file.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ev40::files {

// What a file of this st_mode is, for a message: "a directory", "a FIFO", "a character
// device", ...
const char* file_kind(unsigned mode);

// Whether `path` names a regular file (links followed), without opening it. False and the
// reason in `why` otherwise: "no such file", "a directory, not a regular file", ...
// A name with a NUL byte in it is refused: the system would see only the part before it.
bool check_input_file(const std::string& path, std::string& why);

// The whole of the regular file at `path` when it holds at most `limit` bytes (refused from its
// size, before it is read); false and the reason in `why` otherwise.
bool read_input_file(const std::string& path, uint64_t limit, std::string& bytes, std::string& why);

// A regular file open for reading, closed with the object.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // False and the reason in `why` when `path` is not a regular file or cannot be opened.
  bool open(const std::string& path, std::string& why);
  int fd() const { return fd_; }
  // The size when it was opened.
  uint64_t size() const { return size_; }
  // Exactly `size` bytes from `offset`; false and the reason in `why` on a read error or when
  // the file has become shorter.
  bool read_at(uint64_t offset, void* data, size_t size, std::string& why) const;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace ev40::files
