// The files one run reads and writes, each with what names it, so that no output replaces a file
// the run reads (the image, a picture, a snapshot, a scenario) or another output of the same run.
// Files are compared as the system sees them: one that exists by device and inode (a link or a
// hard link is the file it reaches), a name not yet there by its path once the folders that
// exist are resolved. Each file is still checked on its own by files/input_file.h and files/output_file.h.
#pragma once

#include <string>
#include <vector>

namespace ev40::board {

// Whether two paths name one file, as a RunFiles compares them.
bool same_file(const std::string& a, const std::string& b);

class RunFiles {
 public:
  // A file the run reads; `what` names it in a message ("the image x.elf").
  void add_input(const std::string& path, const std::string& what);
  // A file the run writes; `what` names it in a message ("--save x.elf").
  void add_output(const std::string& path, const std::string& what);

  // False and one line in `error` when an output is one of the inputs or an earlier output:
  // "--save x.elf: the output is the image x.elf (an input of this run)".
  bool check(std::string& error) const;
  // The outputs here against every file of `other` (the outputs of a suite against each of its
  // scenarios), in the same words.
  bool check_against(const RunFiles& other, std::string& error) const;
  // A file written now (a monitor command), named by `what`, against every file here.
  bool check_late(const std::string& path, const std::string& what, std::string& error) const;

 private:
  struct File {
    std::string path;
    std::string what;
    bool output = false;
  };
  std::vector<File> files_;
};

}  // namespace ev40::board
