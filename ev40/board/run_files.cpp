/*
 * Turns each registered path into an identity and compares identities, never the path text, to
 * find an output that would land on another file. Paths are only stored when added; the file
 * system is consulted when a check runs, so the answer holds for that moment. The checks stop at
 * the first clash, write their message through one shared helper and leave `error` untouched on
 * success.
 */
#include "board/run_files.h"

#include <sys/stat.h>

#include <filesystem>

namespace ev40::board {

namespace {

namespace fs = std::filesystem;

// What a path names now: a file by its device and inode, or a name not yet there by its path
// with the folders that exist resolved (links among them followed).
struct Identity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;

  // An existing file never equals a name not yet there, so the zero device and inode of the latter
  // are never compared.
  bool operator==(const Identity& other) const {
    if (exists != other.exists) return false;
    return exists ? device == other.device && inode == other.inode : path == other.path;
  }
};

Identity identify(const std::string& path) {
  Identity id;
  struct stat st;
  // stat follows links, so a link gets the identity of its target; any failure, not just a missing
  // file, falls through to the comparison by path.
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    return id;
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec).lexically_normal();
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  id.path = (ec || resolved.empty() ? absolute : resolved).string();
  return id;
}

std::string clash(const std::string& output, const std::string& other, bool other_is_output) {
  return output + ": the output is " + (other_is_output ? "that of " : "") + other +
         (other_is_output ? " (another output of this run)" : " (an input of this run)");
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) { return identify(a) == identify(b); }

void RunFiles::add_input(const std::string& path, const std::string& what) { files_.push_back({path, what, false}); }

void RunFiles::add_output(const std::string& path, const std::string& what) { files_.push_back({path, what, true}); }

bool RunFiles::check(std::string& error) const {
  std::vector<Identity> ids;
  ids.reserve(files_.size());
  // Kept parallel to files_, so ids[i] belongs to files_[i] and each path is looked up once, not
  // once per pair.
  for (const File& file : files_) ids.push_back(identify(file.path));
  // Each output against every input, then against the outputs before it.
  for (size_t i = 0; i < files_.size(); ++i) {
    if (!files_[i].output) continue;
    // Scans the whole list, so an input added after the output is still found; two inputs naming
    // one file pass.
    for (size_t k = 0; k < files_.size(); ++k)
      if (!files_[k].output && ids[k] == ids[i]) {
        error = clash(files_[i].what, files_[k].what, false);
        return false;
      }
    // Stopping before i keeps an output from matching itself: with outputs at 1 and 2 on one file,
    // the clash is reported at i = 2, k = 1.
    for (size_t k = 0; k < i; ++k)
      if (files_[k].output && ids[k] == ids[i]) {
        error = clash(files_[i].what, files_[k].what, true);
        return false;
      }
  }
  return true;
}

// Outputs here are not compared with each other; that is left to check().
bool RunFiles::check_against(const RunFiles& other, std::string& error) const {
  std::vector<Identity> theirs;
  theirs.reserve(other.files_.size());
  for (const File& file : other.files_) theirs.push_back(identify(file.path));
  for (const File& file : files_) {
    if (!file.output) continue;
    const Identity mine = identify(file.path);
    for (size_t k = 0; k < other.files_.size(); ++k)
      if (theirs[k] == mine) {
        error = clash(file.what, other.files_[k].what, other.files_[k].output);
        return false;
      }
  }
  return true;
}

bool RunFiles::check_late(const std::string& path, const std::string& what, std::string& error) const {
  // A temporary set holding just this output, so the registered files stay unchanged and a later
  // call does not see this path.
  RunFiles late;
  late.add_output(path, what);
  return late.check_against(*this, error);
}

}  // namespace ev40::board
