// The files the program writes (screenshots, diff pictures, wallpaper images, recordings,
// JUnit reports): a regular file or a new name, never a device, FIFO, socket or directory,
// whichever option or step names it. The bytes go to a temporary file in the same folder that
// is renamed over the target once complete, so that a failure leaves what was there and
// removes only that temporary file. What the program reads is in input_file.h.
#pragma once

#include <string>
#include <string_view>

namespace ev40::files {

// Whether `path` can be written, without touching it: no NUL byte in the name, its folder
// exists and takes a new file, and it is a new name or a writable regular file (a link is
// followed; one to nothing is refused). False and the reason in `why` otherwise: "a FIFO, not a
// regular file", "no such folder out", "read-only", "cannot write in out: ...".
bool check_output_file(const std::string& path, std::string& why);
// The same for a file whose folders are made when it is written (within a scenario's results
// folder): a folder not there yet is no fault as long as the nearest one above it that is there
// is a folder.
bool check_output_file_in_new_folders(const std::string& path, std::string& why);

// `bytes` as the whole of the file at `path` (checked as above, again, just before); an existing
// file keeps its mode, a link its target. False and the reason in `why` otherwise.
bool write_output_file(const std::string& path, std::string_view bytes, std::string& why);

// A file written as a run goes (a waveform): the bytes go to the temporary file from open() on,
// which commit() renames over `path`; destroyed uncommitted, it removes the temporary file.
class OutputStream {
 public:
  OutputStream() = default;
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  ~OutputStream();

  bool open(const std::string& path, std::string& why);  // checked as above
  // False once a write has failed; commit() then gives the reason.
  bool write(std::string_view bytes);
  bool commit(std::string& why);

 private:
  std::string target_, temporary_;
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace ev40::files
