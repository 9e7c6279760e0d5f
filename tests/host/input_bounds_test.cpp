// Hostile and careless inputs to ev40 run, each in a child process held to a time limit and
// (outside the sanitizer build, whose shadow memory needs the address space) a memory limit:
// every bad one ends at once with one line and exit code 2; a flood into UART0 keeps memory
// bounded and is held back at its source; a long paste arrives whole and in order; a damaged
// line table is named with its offset, within bounded memory.
#include <arpa/inet.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "elf_bytes.h"
#include "program_runner.h"

namespace {

namespace fs = std::filesystem;
using ev40::host::testing::connect_loopback;

const std::string kProgram = EV40_PROGRAM;

// In a forked child: becomes ev40 with `args`.
[[noreturn]] void exec_program(std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(kProgram.c_str())};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(kProgram.c_str(), argv.data());
  _exit(127);
}
const std::string kHello = std::string(HOST_PROGRAMS) + "/hello.elf";
const std::string kFastEcho = std::string(HOST_PROGRAMS) + "/fast_echo.elf";
const std::string kGreeting = "hello from the test program\n";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr rlim_t kMemoryLimit = 1ull << 30;        // address space of the child
constexpr rlim_t kCpuSeconds = 60;                  // against a runaway loop
constexpr auto kWallLimit = std::chrono::seconds(60);  // against a block in open or read

struct Outcome {
  int code = -1;  // -1: killed (the limits) or a signal
  std::string out, err;
  long max_rss_kb = 0;
};

// Runs ev40 with `args`; `in` becomes its standard input (or /dev/null when < 0, closed here);
// `feed`, if given, runs on a thread of its own while the child runs (it writes into `in`'s
// other end). Standard output and error are collected through pipes.
Outcome run_bounded(std::vector<std::string> args, int in = -1,
                    const std::function<void()>& feed = nullptr, const std::function<void()>& in_child = nullptr) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    const int stdin_fd = in >= 0 ? in : open("/dev/null", O_RDONLY);
    dup2(stdin_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    const rlimit cpu{kCpuSeconds, kCpuSeconds};
    setrlimit(RLIMIT_CPU, &cpu);
    if (!kSanitized) {
      const rlimit memory{kMemoryLimit, kMemoryLimit};
      setrlimit(RLIMIT_AS, &memory);
    }
    if (in_child) in_child();
    exec_program(args);
  }
  if (in >= 0) close(in);
  close(out_pipe[1]);
  close(err_pipe[1]);
  std::thread feeder;
  if (feed) feeder = std::thread(feed);
  Outcome outcome;
  const auto give_up = std::chrono::steady_clock::now() + kWallLimit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* into[2] = {&outcome.out, &outcome.err};
  for (int open_fds = 2; open_fds > 0;) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (feeder.joinable()) feeder.join();
  for (const pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.max_rss_kb = usage.ru_maxrss;
  return outcome;
}

class InputBounds : public ev40::host::testing::ProgramRunner {
 protected:
  std::string file(const std::string& name, const std::string& contents) {
    std::ofstream(path(name), std::ios::binary) << contents;
    return path(name);
  }
};

// An ARM executable whose every one of `count` program headers zero-fills all of SDRAM.
std::string zero_fill_elf(uint16_t count) {
  Elf32_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = ELFCLASS32;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_EXEC;
  h.e_machine = EM_ARM;
  h.e_version = EV_CURRENT;
  h.e_entry = 0x0c100000;
  h.e_phoff = sizeof h;
  h.e_ehsize = sizeof h;
  h.e_phentsize = sizeof(Elf32_Phdr);
  h.e_phnum = count;
  std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
  Elf32_Phdr p{};
  p.p_type = PT_LOAD;
  p.p_vaddr = p.p_paddr = 0x0c000000;
  p.p_memsz = 8u << 20;
  for (uint16_t i = 0; i < count; ++i) bytes.append(reinterpret_cast<const char*>(&p), sizeof p);
  return bytes;
}

TEST_F(InputBounds, EveryBadInputEndsAtOnceWithOneLineAndExitCode2) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: an open for reading would block
  const std::string large = file("large.bin", "");
  fs::resize_file(large, 1ull << 30);  // sparse
  const std::string empty = file("empty.bin", "");
  const std::string hostile = file("hostile.elf", zero_fill_elf(65534));
  const std::string pictures_file = file("pictures", "not a folder");
  fs::create_directories(path("zero_pictures"));
  fs::create_symlink("/dev/zero", path("zero_pictures") + "/verduras.bmp");
  struct Case {
    std::vector<std::string> args;
    std::string says;  // the line, after "ev40: "
  } const cases[] = {
      // Empty values are bad values, not missing ones.
      {{"run", kHello, "--until", ""}, "--until: the value is empty"},
      {{"run", kHello, "--rtc", ""}, "--rtc: the value is empty"},
      {{"run", ""}, "IMAGE: the value is empty"},
      {{"run", kHello, "--load", ""}, "--load: the value is empty"},
      {{"run", kHello, "--serial", ""}, "--serial: the value is empty"},
      // What is not a regular file is named for what it is, before it is opened.
      {{"run", dir_.string()}, dir_.string() + ": a directory, not a regular file"},
      {{"run", kHello, "--load", dir_.string() + "@0x0c000000"}, "--load " + dir_.string() + ": a directory"},
      {{"run", fifo}, fifo + ": a FIFO, not a regular file"},
      {{"run", kHello, "--load", fifo + "@0x0c000000"}, "--load " + fifo + ": a FIFO"},
      {{"run", "/dev/zero"}, "/dev/zero: a character device, not a regular file"},
      {{"run", kHello, "--load", "/dev/zero@0x0c000000"}, "--load /dev/zero: a character device"},
      {{"run", kHello, "--pictures", pictures_file}, "--pictures " + pictures_file + ": a regular file, not a folder"},
      // Files larger than where they go are refused from their size.
      {{"run", kHello, "--load", large + "@0x0c000000"}, "(1073741824 bytes) is outside RAM and ROM"},
      {{"run", kHello, "--load", empty + "@0x30000000"}, "an empty file, and 0x30000000 is outside RAM and ROM"},
      {{"run", hostile}, "65534 program headers; an image for this board has at most 256"},
      // The smaller points.
      {{"run", kHello, "--until", "0x10s"}, "--until expects a virtual time"},
      {{"run", kHello, "--until", " 5s"}, "--until expects a virtual time"},
      {{"run", kHello, "--until", "-0"}, "--until expects a virtual time"},
      {{"run", kHello, "--screenshot", "/proc/shot.png@1s"}, "--screenshot /proc/shot.png: cannot write"},
      {{"run", kHello, "--screenshot", dir_.string() + "@1s"}, "a directory, not a regular file"},
      {{"run", kHello, "--segments", "a=0,b=1,c=2,d=3,e=4,f=5,g=6,active=high,active=low"}, "active named twice"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    auto has = [&](const char* option) { return std::find(args.begin(), args.end(), option) != args.end(); };
    args.push_back("--fast");
    if (!has("--serial")) args.insert(args.end(), {"--serial", "none"});
    if (!has("--until")) args.insert(args.end(), {"--until", "10ms"});
    const Outcome run = run_bounded(args);
    EXPECT_EQ(run.code, 2) << c.says << "\n" << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.says << "\n" << run.err;
    EXPECT_EQ(run.err.rfind("ev40: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.says << "\n" << run.err;
    EXPECT_EQ(run.out, "") << c.says;
  }
  EXPECT_FALSE(fs::exists("/proc/shot.png"));

  // A picture that is a link to a device is skipped with a warning, not read for ever.
  const Outcome pictures = run_bounded({"run", kHello, "--fast", "--serial", "none", "--until", "10ms",
                                        "--pictures", path("zero_pictures")});
  EXPECT_EQ(pictures.code, 0) << pictures.err;
  EXPECT_NE(pictures.err.find("verduras.bmp: a character device, not a regular file"), std::string::npos)
      << pictures.err;
}

// What scenarios, ev40 test, --script, --record and --junit read and write: never a device,
// FIFO, socket or directory; nothing blocks, nothing is replaced that was not asked for, and
// what is too large is refused from its size.
TEST_F(InputBounds, FilesNamedByScenariosAndRunsAreCheckedBeforeUse) {
  const bool root = geteuid() == 0;
  if (root)
    ASSERT_EQ(mknod(path("full").c_str(), S_IFCHR | 0600, makedev(1, 7)), 0);  // /dev/full
  else
    std::printf("note: not root, so no device node to write over\n");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(path("fifo.yaml").c_str(), 0600), 0);
  fs::create_directories(path("folder.yaml"));
  fs::create_symlink(path("nowhere"), path("dangling.yaml"));
  const std::string big = file("big.yaml", "steps: []\n");
  fs::resize_file(big, 3ull << 29);  // 1.5 GB, sparse
  const std::string head = "image: " + kHello + "\nsteps:\n  - wait: 1ms\n";
  file("shot-full.yaml", head + "  - screenshot: " + path("full") + "\n");
  file("shot-fifo.yaml", head + "  - screenshot: " + path("fifo") + "\n");
  file("shot-nul.yaml", head + "  - screenshot: \"a\\x00b.png\"\n");
  file("save-fifo.yaml", head + "  - save: " + path("fifo") + "\n");
  file("save-folder.yaml", head + "  - save: " + path("folder.yaml") + "\n");
  file("golden-fifo.yaml", head + "  - expect-screen: fifo\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;
    bool needs_root = false;
  } const cases[] = {
      // What a step writes is checked when the scenario is read, before anything runs.
      {{"run", "--script", path("shot-full.yaml")}, 2, "screenshot: " + path("full") + ": a character device, not a regular file", true},
      {{"run", "--script", path("shot-fifo.yaml")}, 2, "shot-fifo.yaml:4: screenshot: " + path("fifo") + ": a FIFO, not a regular file"},
      {{"run", "--script", path("save-fifo.yaml")}, 2, "save-fifo.yaml:4: save: " + path("fifo") + ": a FIFO, not a regular file"},
      {{"run", "--script", path("save-folder.yaml")}, 2, "save: " + path("folder.yaml") + ": a directory, not a regular file"},
      {{"test", path("save-fifo.yaml")}, 1, "save-fifo.yaml:4: save: " + path("fifo") + ": a FIFO, not a regular file"},
      {{"run", "--script", path("shot-nul.yaml")}, 2, "shot-nul.yaml:4: a file name cannot hold a NUL byte"},
      {{"run", "--script", path("golden-fifo.yaml")}, 1, "the golden screen " + path("fifo") + ": a FIFO"},
      {{"run", "--script", "/dev/zero"}, 2, "/dev/zero: a character device, not a regular file"},
      {{"run", "--script", path("fifo.yaml")}, 2, "fifo.yaml: a FIFO, not a regular file"},
      {{"run", "--script", path("folder.yaml")}, 2, "folder.yaml: a directory, not a regular file"},
      {{"run", "--script", big}, 2, "big.yaml: too large (1610612736 bytes"},
      {{"test", path("fifo.yaml")}, 2, "fifo.yaml: a FIFO, not a regular file"},
      {{"test", big}, 1, "big.yaml: too large"},
      {{"test", path("shot-fifo.yaml"), "--junit", path("fifo")}, 2, "--junit " + path("fifo") + ": a FIFO"},
      {{"test", path("shot-fifo.yaml"), "--junit", path("full")}, 2, "--junit " + path("full") + ": a character device", true},
      {{"run", kHello, "--record", path("fifo")}, 2, "--record " + path("fifo") + ": a FIFO"},
      {{"run", kHello, "--record", path("full")}, 2, "--record " + path("full") + ": a character device", true},
      {{"run", kHello, "--record", path("folder.yaml")}, 2, "a directory, not a regular file"},
      {{"run", kHello, "--record", path("dangling.yaml")}, 2, "dangling.yaml: a link to nothing"},
      {{"run", kHello, "--record", path("nowhere/x.yaml")}, 2, "no such folder"},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    std::vector<std::string> args = c.args;
    if (args[0] == "run") args.insert(args.end(), {"--serial", "none"});
    if (args[0] == "run" && args[1] == kHello) args.insert(args.end(), {"--fast", "--until", "10ms"});
    const Outcome run = run_bounded(args);
    EXPECT_EQ(run.code, c.code) << c.says << "\n" << run.err;
    const std::string said = run.err + run.out;  // ev40 test reports a scenario on standard output
    EXPECT_NE(said.find(c.says), std::string::npos) << c.says << "\n" << said;
    EXPECT_EQ(said.find("internal error"), std::string::npos) << said;
  }
  struct stat st;
  EXPECT_TRUE(stat(path("fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  if (root) {
    EXPECT_TRUE(stat(path("full").c_str(), &st) == 0 && S_ISCHR(st.st_mode)) << "the device is still there";
  }
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path() << " left behind";
}

// The regular files under `folder` with their bytes, but for what scenarios leave in their
// results folder.
std::map<std::string, std::string> files_under(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == "ev40-results") it.disable_recursion_pending();
    if (it->is_regular_file() && !it->is_symlink())
      files[it->path().lexically_relative(folder).string()] = ev40::host::testing::slurp(it->path());
  }
  return files;
}

// No output of a run may be a file the run reads or another of its outputs, by whatever name it
// is reached (a link, a hard link, ./, a folder and ..): each is refused before anything runs
// with one line that names both, and every file is left as it was.
TEST_F(InputBounds, NoOutputIsAFileTheRunReadsOrAnotherOfItsOutputs) {
  const auto here = [this] {
    if (chdir(dir_.c_str()) != 0) _exit(126);
  };
  fs::copy_file(kHello, path("x.elf"));
  ASSERT_EQ(link(path("x.elf").c_str(), path("hard.elf").c_str()), 0);
  fs::create_symlink("x.elf", path("soft.elf"));
  fs::create_directories(path("sub"));
  fs::create_directories(path("pics"));
  fs::create_directories(path("ev40-results/s"));
  file("pics/verduras.bmp", "a picture");
  file("raw.bin", "raw bytes");
  ASSERT_EQ(run_bounded({"run", "x.elf", "--fast", "--serial", "none", "--until", "10ms", "--save", "snap.ev40@5ms"},
                        -1, nullptr, here).code, 0);
  const std::string steps = "image: x.elf\nsteps:\n  - wait: 1ms\n";
  file("s.yaml", steps);
  file("from.yaml", "from: " + path("snap.ev40") + "\n" + steps);
  file("self.yaml", steps + "  - save: " + path("self.yaml") + "\n");
  file("shot.yaml", steps + "  - screenshot: " + path("hard.elf") + "\n");
  file("vcd-from.yaml", "from: " + path("snap.ev40") + "\nvcd: " + path("snap.ev40") + "\n" + steps);
  file("both.yaml", "vcd: w.vcd\n" + steps + "  - save: w.vcd\n");
  file("golden.yaml", steps + "  - expect-screen: golden.png\n  - screenshot: " + path("golden.png") + "\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;  // after "ev40: " (or in ev40 test's report)
  } const cases[] = {
      // Onto what the run reads.
      {{"run", "x.elf", "--save", "x.elf@1ms"}, 2, "--save x.elf: the output is the image x.elf (an input of this run)"},
      {{"run", "x.elf", "--vcd", "hard.elf"}, 2, "--vcd hard.elf: the output is the image x.elf (an input"},
      {{"run", "soft.elf", "--coverage", "hard.elf"}, 2, "--coverage hard.elf: the output is the image soft.elf"},
      {{"run", "x.elf", "--trace", "io=soft.elf"}, 2, "--trace soft.elf: the output is the image x.elf"},
      {{"run", "x.elf", "--load", "raw.bin@0x0c200000", "--profile", "./raw.bin"}, 2,
       "--profile ./raw.bin: the output is the --load image raw.bin"},
      {{"run", "x.elf", "--restore", "snap.ev40", "--screenshot", "snap.ev40@1ms"}, 2,
       "--screenshot snap.ev40: the output is the --restore snapshot snap.ev40"},
      {{"run", "x.elf", "--pictures", "pics", "--record", "sub/../pics/verduras.bmp"}, 2,
       "--record sub/../pics/verduras.bmp: the output is the picture pics/verduras.bmp"},
      {{"run", "--script", "s.yaml", "--trace", "io=s.yaml"}, 2, "--trace s.yaml: the output is the scenario s.yaml"},
      {{"run", "--script", "s.yaml", "--coverage", "hard.elf"}, 2, "--coverage hard.elf: the output is the image x.elf"},
      {{"run", "--script", "from.yaml", "--vcd", "snap.ev40"}, 2,
       "--vcd snap.ev40: the output is the from: snapshot " + path("snap.ev40")},
      {{"run", "--script", "self.yaml"}, 2, "self.yaml:4: save: " + path("self.yaml") + ": the output is the scenario self.yaml"},
      {{"run", "--script", "shot.yaml"}, 2, "shot.yaml:4: screenshot: " + path("hard.elf") + ": the output is the image x.elf"},
      {{"run", "--script", "vcd-from.yaml"}, 2,
       "vcd-from.yaml: vcd: " + path("snap.ev40") + ": the output is the from: snapshot " + path("snap.ev40")},
      {{"run", "--script", "golden.yaml"}, 2, "golden.yaml:5: screenshot: " + path("golden.png") +
                                                  ": the output is the golden screen golden.png"},
      {{"test", "self.yaml"}, 1, "self.yaml:4: save: " + path("self.yaml") + ": the output is the scenario self.yaml"},
      {{"test", "s.yaml", "--junit", "s.yaml"}, 2, "--junit s.yaml: the output is the scenario s.yaml"},
      {{"test", "s.yaml", "--coverage", "hard.elf"}, 2, "--coverage hard.elf: the output is the image x.elf"},
      // Two outputs onto one file: one would be lost.
      {{"run", "x.elf", "--save", "same@1ms", "--screenshot", "same@1ms"}, 2,
       "--save same: the output is that of --screenshot same (another output of this run)"},
      {{"run", "x.elf", "--save", "same@1ms", "--trace", "io=./same"}, 2, "--save same: the output is that of --trace ./same"},
      {{"run", "x.elf", "--vcd", "same", "--screenshot", "sub/../same@1ms"}, 2,
       "--screenshot sub/../same: the output is that of --vcd same"},
      {{"run", "x.elf", "--coverage", "same", "--profile", "same"}, 2, "--profile same: the output is that of --coverage same"},
      {{"run", "x.elf", "--record", "same", "--screenshot", "same@1ms"}, 2, "--record same: the output is that of --screenshot same"},
      {{"run", "x.elf", "--trace", "io=a", "--trace", "cpu=b"}, 2, "--trace: two files, a and b; the trace goes to one"},
      {{"run", "--script", "both.yaml"}, 2, "both.yaml:5: save: w.vcd: the output is that of both.yaml: vcd: w.vcd"},
      {{"test", "s.yaml", "--coverage", "same", "--junit", "same"}, 2, "--coverage same: the output is that of --junit same"},
      {{"test", "s.yaml", "--junit", "ev40-results/s/failure.txt"}, 2,
       "--junit ev40-results/s/failure.txt: the output is that of the failure report ev40-results/s/failure.txt"},
  };
  const auto before = files_under(dir_);
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    if (args[0] == "run") args.insert(args.end(), {"--serial", "none"});
    if (args[0] == "run" && args[1] != "--script") args.insert(args.end(), {"--fast", "--until", "10ms"});
    const Outcome run = run_bounded(args, -1, nullptr, here);
    EXPECT_EQ(run.code, c.code) << c.says << "\n" << run.err << run.out;
    if (c.code == 2) {
      EXPECT_EQ(run.err.rfind("ev40: " + c.says, 0), 0u) << c.says << "\n" << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      EXPECT_EQ(run.out, "") << c.says;
    }
    EXPECT_NE((run.err + run.out).find(c.says), std::string::npos) << c.says << "\n" << run.err << run.out;
    EXPECT_TRUE(files_under(dir_) == before) << c.says << ": the files changed";
  }
}

// --trace FILE is checked and written as every output is: what is not a writable regular file
// or a new name is refused before anything runs, and the trace is put in place by a rename at the
// end, so that another name of the old file keeps what it held.
TEST_F(InputBounds, ATraceFileIsCheckedAndWrittenAsEveryOutput) {
  file("read-only.txt", "kept\n");
  fs::permissions(path("read-only.txt"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::create_symlink(path("nowhere.txt"), path("dangling.txt"));
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directories(path("folder"));
  const struct {
    std::string name, says;
  } refused[] = {
      {"read-only.txt", "read-only"},
      {"dangling.txt", "a link to nothing"},
      {"fifo", "a FIFO, not a regular file"},
      {"folder", "a directory, not a regular file"},
      {"none/trace.txt", "no such folder " + path("none")},
  };
  for (const auto& c : refused) {
    const Outcome run = run_bounded({"run", kHello, "--fast", "--serial", "none", "--until", "10ms", "--trace",
                                     "io=" + path(c.name)});
    EXPECT_EQ(run.code, 2) << c.name << "\n" << run.err;
    EXPECT_EQ(run.err, "ev40: --trace " + path(c.name) + ": " + c.says + "\n");
  }
  EXPECT_EQ(ev40::host::testing::slurp(path("read-only.txt")), "kept\n");
  EXPECT_FALSE(fs::exists(path("nowhere.txt")));

  file("old.txt", "old\n");
  ASSERT_EQ(link(path("old.txt").c_str(), path("trace.txt").c_str()), 0);
  const Outcome run = run_bounded({"run", kHello, "--fast", "--serial", "none", "--until", "10ms", "--trace",
                                   "io=" + path("trace.txt")});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(ev40::host::testing::slurp(path("trace.txt")).rfind("0.", 0), 0u);
  EXPECT_NE(ev40::host::testing::slurp(path("trace.txt")).find(" io: Ww "), std::string::npos);
  EXPECT_EQ(ev40::host::testing::slurp(path("old.txt")), "old\n") << "the trace was written in place";
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path() << " left behind";
}

// A folder of scenarios with one that cannot be read: it is named and skipped, the rest run.
TEST_F(InputBounds, AnUnreadableFolderOfScenariosIsNamedAndSkipped) {
  fs::create_directories(path("suite/locked"));
  file("suite/one.yaml", "image: " + kHello + "\nsteps:\n  - wait: 1ms\n");
  file("suite/locked/two.yaml", "image: " + kHello + "\nsteps:\n  - wait: 1ms\n");
  fs::permissions(path("suite/locked"), fs::perms::none);
  // Root reads any folder: it runs as nobody.
  const Outcome run = run_bounded({"test", path("suite")}, -1, nullptr, [] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
  });
  fs::permissions(path("suite/locked"), fs::perms::owner_all);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.err.find("warning: " + path("suite/locked") + ": cannot read the folder"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("1 passed, 0 failed"), std::string::npos) << run.out;
}

// The line table of a copy of the firmware damaged in the ways that made coverage and profiles
// allocate gigabytes: each ends the run with one line naming the damaged unit's offset in
// .debug_line, in ev40 run --coverage and --profile and in ev40 test --coverage, within the
// child's memory limit. Rows where the linker puts the code it dropped (at 0 on) are left out.
TEST_F(InputBounds, ADamagedLineTableIsNamedWithItsOffsetWithinBoundedMemory) {
  const ev40::host::testing::ElfBytes firmware(EV40_FIRMWARE_ELF);
  const Elf32_Shdr table = firmware.section(".debug_line");
  ASSERT_GT(table.sh_size, 0u);
  std::vector<uint32_t> units;  // their offsets in .debug_line
  for (uint32_t at = 0; at + 4 <= table.sh_size; at += 4 + firmware.get<uint32_t>(table.sh_offset + at))
    units.push_back(at);
  ASSERT_GE(units.size(), 4u);
  // The address operand of the first DW_LNE_set_address of unit `u` (0, length 5, opcode 2).
  auto set_address = [&](size_t u) {
    const size_t at = firmware.bytes().find(std::string("\0\5\2", 3), table.sh_offset + units[u]);
    EXPECT_LT(at, table.sh_offset + units[u + 1]) << "unit " << u << " sets no address";
    return at + 3;
  };
  struct Damage {
    const char* what;
    size_t at;
    uint32_t value;
    int unit;  // whose offset the line names; -1: none, the run goes on
  } const damages[] = {
      {"a unit longer than the section", table.sh_offset + units[0], 0x7ffffff0, 0},
      {"a header longer than its unit", table.sh_offset + units[1] + 6, 0x7ffffff0, 1},
      {"an address far above the code", set_address(2), 0x40000000, 2},
      {"an address at the top of the address space", set_address(3), 0xfffffff0, 3},
      {"code the linker dropped, at 0", set_address(2), 0x100, -1},
  };
  for (size_t d = 0; d < std::size(damages); ++d) {
    const Damage& damage = damages[d];
    ev40::host::testing::ElfBytes copy = firmware;
    copy.put(damage.at, damage.value);
    const std::string image = path("damaged" + std::to_string(d) + ".elf");
    copy.write(image);
    const std::string scenario = file("damaged" + std::to_string(d) + ".yaml", "image: " + image + "\nsteps:\n  - wait: 1ms\n");
    const std::vector<std::string> runs[] = {
        {"run", image, "--coverage", path("run.info"), "--fast", "--serial", "none", "--until", "10ms"},
        {"run", image, "--profile", path("run.folded"), "--fast", "--serial", "none", "--until", "10ms"},
        {"test", scenario, "--coverage", path("test.info"), "--output", path("results")},
    };
    for (const auto& args : runs) {
      const Outcome run = run_bounded(args);
      const std::string context = std::string(damage.what) + ", " + args[0] + " " + args[2] + "\n" + run.err;
      if (damage.unit < 0) {
        EXPECT_EQ(run.code, 0) << context;
        continue;
      }
      char offset[16];
      std::snprintf(offset, sizeof offset, "0x%x", units[static_cast<size_t>(damage.unit)]);
      EXPECT_EQ(run.code, 2) << context;
      EXPECT_EQ(run.err, "ev40: line table of " + image + " damaged at offset " + offset + "\n") << context;
      EXPECT_EQ(run.out, "") << context;
    }
  }
}

// Coverage of an image without DWARF is refused with one line, not written empty; its profile
// (by the symbol table) is still taken.
TEST_F(InputBounds, CoverageOfAnImageWithoutALineTableIsRefused) {
  const std::string scenario = file("hello.yaml", "image: " + kHello + "\nsteps:\n  - wait: 1ms\n");
  const std::vector<std::string> refused[] = {
      {"run", kHello, "--coverage", path("run.info"), "--fast", "--serial", "none", "--until", "10ms"},
      {"test", scenario, "--coverage", path("test.info"), "--output", path("results")},
  };
  for (const auto& args : refused) {
    const Outcome run = run_bounded(args);
    EXPECT_EQ(run.code, 2) << args[0] << "\n" << run.err;
    EXPECT_EQ(run.err, "ev40: --coverage: " + kHello +
                           " has no line table (no DWARF debug information), so no line of it can be counted\n");
    EXPECT_FALSE(fs::exists(args[3])) << args[3];
  }
  const Outcome profiled = run_bounded({"run", kHello, "--profile", path("run.folded"), "--fast", "--serial", "none", "--until", "10ms"});
  EXPECT_EQ(profiled.code, 0) << profiled.err;
  EXPECT_NE(ev40::host::testing::slurp(path("run.folded")).find("main "), std::string::npos);
}

// ev40 with `args` running beside the test: standard input and output on /dev/null, standard
// error into `err`'s pipe; `in_child` runs in the child first (a limit).
struct Running {
  pid_t pid = -1;
  int err = -1;
  std::string err_text;

  Running(std::vector<std::string> args, const std::function<void()>& in_child = nullptr) {
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(err_pipe[1], 2);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      if (in_child) in_child();
      exec_program(args);
    }
    close(err_pipe[1]);
    err = err_pipe[0];
  }
  ~Running() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    if (err >= 0) close(err);
  }
  // Standard error until it holds `marker` (or ends, or the wall limit passes).
  void read_err_until(const std::string& marker) {
    const auto give_up = std::chrono::steady_clock::now() + kWallLimit;
    while (err_text.find(marker) == std::string::npos && std::chrono::steady_clock::now() < give_up) {
      char buf[256];
      const ssize_t n = read(err, buf, sizeof buf);
      if (n <= 0) break;
      err_text.append(buf, static_cast<size_t>(n));
    }
  }
  // The port of the first "127.0.0.1:PORT" on standard error; -1 when none came.
  int port() const {
    const size_t at = err_text.find("127.0.0.1:");
    return at == std::string::npos ? -1 : std::stoi(err_text.substr(at + 10));
  }
  // Stopped with SIGTERM, the rest of standard error read.
  void stop() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
    char buf[4096];
    for (ssize_t n; (n = read(err, buf, sizeof buf)) > 0;) err_text.append(buf, static_cast<size_t>(n));
  }
};

// The panel under more idle connections than it has descriptors for: it does not spin while
// they are open, it serves again once they close, and it says nothing of them.
TEST_F(InputBounds, ThePanelOutlastsMoreConnectionsThanDescriptors) {
  // The sanitizers' runtime opens files of its own to check a call, and finds none left.
  if (kSanitized) GTEST_SKIP() << "not under the sanitizers: they need descriptors of their own";
  Running child({"run", kHello, "--panel", "127.0.0.1:0", "--serial", "none"}, [] {
    const rlimit files{64, 64};
    setrlimit(RLIMIT_NOFILE, &files);
  });
  child.read_err_until("/\n");
  const int port = child.port();
  ASSERT_GE(port, 0) << child.err_text;
  const pid_t pid = child.pid;
  auto cpu_seconds = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i >= 14) ticks += std::stol(field);  // utime, stime
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  };
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(connect_loopback(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LT(cpu_seconds() - before, 1.0) << "s of CPU in 2 s with 100 idle connections";
  for (int fd : idle) close(fd);

  auto ask = [&](const std::string& headers) {
    const int fd = connect_loopback(port);
    const std::string request = "GET / HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
    EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buf[4096];
    for (ssize_t n; reply.find("\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0;)
      reply.append(buf, static_cast<size_t>(n));
    close(fd);
    return reply.substr(0, reply.find("\r\n"));
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  EXPECT_EQ(ask(host), "HTTP/1.1 200 OK");
  EXPECT_EQ(ask(host + "Host: evil.example:" + std::to_string(port) + "\r\n"), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(ask(host + "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\nOrigin: http://evil.example\r\n"),
            "HTTP/1.1 400 Bad Request");
  child.stop();
  // Standard error holds ev40's notes only (the panel's address, the stop), no line of its
  // connections.
  std::istringstream lines(child.err_text);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(line.starts_with("ev40: ")) << child.err_text;
}

// A writer far faster than the line, into a firmware that echoes at 115200 baud: ev40 takes
// no more than the line carries plus UART0's 4 KB, so the writer is held back by the pipe and
// the memory stays what it is without input.
TEST_F(InputBounds, AFloodIntoUart0IsHeldBackAtItsSource) {
  signal(SIGPIPE, SIG_IGN);  // the writer learns of ev40's end from EPIPE
  const std::vector<std::string> args = {"run", kHello, "--fast", "--until", "10s"};
  const Outcome quiet = run_bounded(args);
  ASSERT_EQ(quiet.code, 0) << quiet.err;

  int flood[2];
  ASSERT_EQ(pipe2(flood, O_CLOEXEC), 0);
  size_t taken = 0;
  const int writer = flood[1];
  const Outcome run = run_bounded(args, flood[0], [&] {
    const std::string zeros(65536, '\0');
    for (;;) {
      const ssize_t n = write(writer, zeros.data(), zeros.size());
      if (n <= 0) break;  // EPIPE: ev40 has ended
      taken += static_cast<size_t>(n);
    }
    close(writer);
  });
  EXPECT_EQ(run.code, 0) << run.err;
  // 10 s of 8N1 frames at 115200 baud carry 114,286 bytes; what sits in UART0's host end
  // (4 KB) and the pipe (64 KB) comes on top, and the line runs faster before the program sets
  // its rate. Without back-pressure ev40 would read 4 KB every slice of 10 ms: 4 MB.
  EXPECT_GT(taken, 100'000u);
  EXPECT_LT(taken, 512'000u);
  EXPECT_GE(run.out.size(), 100'000u) << "the line carried the flood at its rate";
  EXPECT_LT(run.max_rss_kb, quiet.max_rss_kb + 4096) << "KB resident, against " << quiet.max_rss_kb;
}

// A megabyte pasted in one go into an echo on a 4 Mbaud line: the source is read only as fast
// as the line takes its bytes, and every byte arrives, in order.
TEST_F(InputBounds, A1MegabytePasteArrivesWholeAndInOrder) {
  std::string paste;
  uint32_t seed = 12345;
  while (paste.size() < (1u << 20)) {
    seed = seed * 1103515245u + 12345u;
    const uint32_t r = (seed >> 16) % 40;
    paste += r == 0 ? '\n' : static_cast<char>(r < 27 ? 'a' + r - 1 : '0' + r - 27);
  }
  signal(SIGPIPE, SIG_IGN);
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  const int writer = pipe_fds[1];
  bool all_written = false;
  // 1 MB at 400 KB/s: 2.6 s of virtual time.
  const Outcome run = run_bounded({"run", kFastEcho, "--fast", "--until", "4s"}, pipe_fds[0], [&] {
    size_t at = 0;
    while (at < paste.size()) {
      const ssize_t n = write(writer, paste.data() + at, paste.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    all_written = at == paste.size();
    close(writer);
  });
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(all_written);
  std::string expected = kGreeting + paste;
  std::transform(expected.begin() + kGreeting.size(), expected.end(), expected.begin() + kGreeting.size(),
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  ASSERT_EQ(run.out.size(), expected.size());
  EXPECT_TRUE(run.out == expected) << "first difference at byte "
                                   << std::mismatch(run.out.begin(), run.out.end(), expected.begin()).first - run.out.begin();
}

// The same through --serial tcp: while UART0 has no room the socket is not read, so the
// client's sends wait in its buffers; every byte still comes back, in order.
TEST_F(InputBounds, APasteOverTcpArrivesWholeAndInOrder) {
  signal(SIGPIPE, SIG_IGN);
  std::string paste;
  for (int i = 0; paste.size() < (256u << 10); ++i) paste += "line " + std::to_string(i) + " of the paste\n";
  std::string received;
  bool all_sent = false;
  Running child({"run", kFastEcho, "--fast", "--serial", "tcp:0"});
  child.read_err_until(" (one client");
  ASSERT_GE(child.port(), 0) << child.err_text;
  const auto give_up = std::chrono::steady_clock::now() + kWallLimit;
  const int fd = connect_loopback(child.port());
  std::thread sender([&] {
    size_t sent = 0;
    while (sent < paste.size()) {
      const ssize_t n = send(fd, paste.data() + sent, paste.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    all_sent = sent == paste.size();
  });
  const size_t wanted = kGreeting.size() + paste.size();
  while (received.size() < wanted && std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    received.append(buf, static_cast<size_t>(n));
  }
  sender.join();
  child.stop();
  close(fd);
  EXPECT_TRUE(all_sent);
  std::string expected = paste;
  for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(received.size(), wanted);
  EXPECT_TRUE(received == kGreeting + expected);
}

}  // namespace
