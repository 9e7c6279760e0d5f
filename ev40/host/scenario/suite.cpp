/*
 * Derives the names, results folders and shards of scenarios from their paths, and checks or makes
 * the folders their files go to. scenario_name is the base of the rest: results_folder uses it
 * when no name is given, results_names falls back on it when two names clash, and in_shard hashes
 * it. The names are worked out on the path's text, so links are not resolved, and they depend on
 * the current folder: started elsewhere, a scenario can change its name, folder and shard.
 */
#include "host/scenario/suite.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>

namespace ev40::host::scenario {

namespace {

namespace fs = std::filesystem;

// Strict on purpose of its callers: from_chars takes no leading space or plus sign, and the end
// check refuses "2x"; an empty or overflowing number is refused too.
std::optional<unsigned> decimal(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string scenario_name(const std::string& scenario_file) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(scenario_file, ec).lexically_normal();
  const fs::path relative = absolute.lexically_relative(fs::current_path(ec));
  // With /w/p as the current folder, ../x/c.yaml becomes /w/x/c.yaml, whose relative path starts
  // with "..", so its name is w/x/c.yaml.
  if (!relative.empty() && *relative.begin() != "..") return relative.string();
  return absolute.relative_path().string();
}

std::vector<std::string> results_names(const std::vector<std::string>& files, const std::vector<std::string>& given) {
  std::vector<std::string> names;
  std::map<std::string, size_t> uses;
  // Both lists are read by the same index, so `given` must be as long as `files`.
  for (size_t i = 0; i < files.size(); ++i) {
    std::error_code ec;
    const fs::path file = fs::absolute(files[i], ec).lexically_normal();
    const fs::path base = fs::absolute(given[i], ec).lexically_normal();
    fs::path name = file.lexically_relative(base);
    if (name.empty() || name == "." || *name.begin() == "..") name = file.filename();  // the file given itself
    names.push_back(name.replace_extension().string());
    ++uses[names.back()];
  }
  // A second pass, since a clash shows only when all names are counted: a/shop.yaml and
  // b/shop.yaml, found in a and b, both start as "shop" and become a/shop and b/shop.
  for (size_t i = 0; i < files.size(); ++i)
    if (uses[names[i]] > 1) names[i] = fs::path(scenario_name(files[i])).replace_extension().string();
  return names;
}

std::string results_folder(const std::string& output, const std::string& scenario_file, const std::string& results) {
  if (!results.empty()) return (fs::path(output) / results).string();
  return (fs::path(output) / fs::path(scenario_name(scenario_file)).replace_extension()).string();
}

std::string results_file(const std::string& output, const std::string& scenario_file, const std::string& path,
                         const std::string& results) {
  const fs::path p(path);
  return p.is_absolute() ? path : (fs::path(results_folder(output, scenario_file, results)) / p).string();
}

bool check_output_folder(const std::string& output, std::string& error) {
  if (output.empty()) {
    error = "--output: the value is empty";
    return false;
  }
  struct stat st;
  // stat follows links, so a link to a folder is accepted as the folder.
  if (::stat(output.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    error = "--output " + output + ": not a folder";
    return false;
  }
  // Not there: made when a file goes there, unless a link stands there (to nothing, or in a
  // loop) or the way to it is blocked.
  const int reason = errno;
  // ENOENT also comes from a link to nothing; lstat looks at the link itself, so only its failure
  // means the name is free.
  if (reason == ENOENT && ::lstat(output.c_str(), &st) != 0) return true;
  error = "--output " + output + ": " + (reason == ENOENT ? "a link to nothing" : std::strerror(reason));
  return false;
}

bool make_folders_for(const std::string& file, std::string& why) {
  const fs::path folder = fs::path(file).parent_path();
  std::error_code ec;
  // A bare file name has no parent and needs no folder made.
  if (folder.empty() || fs::is_directory(folder, ec)) return true;
  fs::create_directories(folder, ec);
  if (ec) why = file + ": cannot make its folder " + folder.string() + " (" + ec.message() + ")";
  return !ec;
}

std::optional<Shard> parse_shard(std::string_view text, std::string& error) {
  const size_t slash = text.find('/');
  const auto index = decimal(text.substr(0, slash));
  // The test for a missing slash is needed: npos + 1 wraps to 0, and "2" would otherwise be read
  // as 2/2.
  const auto count = slash == std::string_view::npos ? std::nullopt : decimal(text.substr(slash + 1));
  // The bounds also keep the count at 1 or more, which in_shard's modulo relies on.
  if (!index || !count || *index < 1 || *index > *count) {
    error = "--shard expects K/N, the K-th of N shares with 1 <= K <= N (e.g. 2/4), got '" + std::string(text) + "'";
    return std::nullopt;
  }
  return Shard{*index, *count};
}

bool in_shard(const std::string& scenario_file, const Shard& shard) {
  const std::string name = scenario_name(scenario_file);
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size()));
  // Remainders count from 0 and shards from 1: with N = 4, a remainder of 1 belongs to shard 2/4.
  return crc % shard.count == shard.index - 1;
}

}  // namespace ev40::host::scenario
