#include "files/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __EMSCRIPTEN__
#include <emscripten/emscripten.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "files/input_file.h"

namespace ev40::files {

namespace {

namespace fs = std::filesystem;

// Where the bytes of `path` go: the file itself, or what a link names.
struct Target {
  std::string path;
  std::string folder;
  bool exists = false;
  mode_t mode = 0;
};

bool find_target(const std::string& path, Target& target, std::string& why, bool new_folders = false) {
  if (path.empty()) {
    why = "no file name";
    return false;
  }
  if (path.find('\0') != std::string::npos) {
    why = "a NUL byte in the name";
    return false;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      why = std::string(file_kind(st.st_mode)) + ", not a regular file";
      return false;
    }
    // Without write permission it is refused: the rename would replace it without asking it.
    if ((st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0) {
      why = "read-only";
      return false;
    }
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) {
      why = std::string("cannot write: ") + std::strerror(errno);
      return false;
    }
    target.path = resolved;
    target.exists = true;
    target.mode = st.st_mode & 07777;
  } else {
    if (errno != ENOENT) {
      why = std::string("cannot write: ") + std::strerror(errno);
      return false;
    }
    if (::lstat(path.c_str(), &st) == 0) {
      why = "a link to nothing";
      return false;
    }
    target.path = path;
  }
  const fs::path folder = fs::path(target.path).parent_path();
  target.folder = (folder.empty() ? fs::path(".") : folder).string();
  if (::stat(target.folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  if (new_folders) {
    fs::path above = target.folder;
    while (::stat(above.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR) && above.has_relative_path())
      above = above.parent_path().empty() ? fs::path(".") : above.parent_path();
    if (::stat(above.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    why = above.string() + " is not a folder";
    return false;
  }
  why = "no such folder " + target.folder;
  return false;
}

// The permission bits a new file does not get. Emscripten's C library keeps a umask of its own,
// 0777 from the start, that the files opened through node never see (node opens them under the
// process's umask): a new file would be given no permission at all, and refused the next time as
// read-only. There the mask is node's (a page's file system has none: the usual 022).
mode_t creation_mask() {
#ifdef __EMSCRIPTEN__
  return static_cast<mode_t>(EM_ASM_INT({
    return typeof process == 'object' && typeof process.umask == 'function' ? process.umask() : 0x12;
  }));
#else
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
#endif
}

// A new empty file beside the target; -1 and `why` when the folder takes none.
int make_temporary(const Target& target, std::string& temporary, std::string& why) {
  std::string name = ".";
  name += fs::path(target.path).filename().string();
  name += ".XXXXXX";
  temporary = (fs::path(target.folder) / name).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) why = "cannot write in " + target.folder + ": " + std::strerror(errno);
  return fd;
}

// Whether a file can be made in the target's folder, by making one; a folder still to be made
// (`new_folders`) is taken on trust.
bool check_output(const std::string& path, std::string& why, bool new_folders) {
  Target target;
  if (!find_target(path, target, why, new_folders)) return false;
  struct stat st;
  if (::stat(target.folder.c_str(), &st) != 0) return true;
  std::string temporary;
  const int fd = make_temporary(target, temporary, why);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(temporary.c_str());
  return true;
}

}  // namespace

bool check_output_file(const std::string& path, std::string& why) { return check_output(path, why, false); }

bool check_output_file_in_new_folders(const std::string& path, std::string& why) {
  return check_output(path, why, true);
}

bool write_output_file(const std::string& path, std::string_view bytes, std::string& why) {
  OutputStream out;
  return out.open(path, why) && out.write(bytes) && out.commit(why);
}

OutputStream::~OutputStream() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(temporary_.c_str());
}

bool OutputStream::open(const std::string& path, std::string& why) {
  Target target;
  if (!find_target(path, target, why)) return false;
  fd_ = make_temporary(target, temporary_, why);
  if (fd_ < 0) return false;
  target_ = target.path;
  mode_t mode = target.mode;
  // mkstemp makes the file private; a new one gets the usual mode.
  if (!target.exists) mode = 0666 & ~creation_mask();
  ::fchmod(fd_, mode);
  error_ = 0;
  return true;
}

bool OutputStream::write(std::string_view bytes) {
  size_t done = 0;
  while (error_ == 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      error_ = n < 0 ? errno : ENOSPC;
    else
      done += static_cast<size_t>(n);
  }
  return error_ == 0;
}

bool OutputStream::commit(std::string& why) {
  int error = error_;
  if (::close(fd_) != 0 && error == 0) error = errno;
  fd_ = -1;
  if (error == 0 && ::rename(temporary_.c_str(), target_.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary_.c_str());
    why = std::string("cannot write: ") + std::strerror(error);
    return false;
  }
  return true;
}

}  // namespace ev40::files
