// The benchmark's work on QEMU's user-mode translator: the Linux program of bench/linux run
// by qemu-arm, its checksum read from its standard output. The time is the whole process
// (QEMU's start and translation included), from the spawn to its exit.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runners.h"

extern char** environ;

namespace ev40::bench {

RunResult run_qemu(const RunOptions& options) {
  RunResult result;
  int out[2];
  if (pipe(out) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string frames = std::to_string(options.frames);
  char* argv[] = {const_cast<char*>(QEMU_ARM), const_cast<char*>(BENCH_LINUX_ELF),
                  const_cast<char*>(frames.c_str()), nullptr};

  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  const int spawned = posix_spawn(&pid, QEMU_ARM, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string output;
  if (spawned == 0) {
    char buffer[64];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  if (spawned == 0) waitpid(pid, &status, 0);
  const auto end = std::chrono::steady_clock::now();

  result.seconds = std::chrono::duration<double>(end - start).count();
  if (spawned != 0) {
    result.error = std::string("cannot run " QEMU_ARM ": ") + std::strerror(spawned);
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.size() != 9) {
    result.error = "qemu-arm " BENCH_LINUX_ELF " failed (output \"" + output + "\")";
  } else {
    result.regs[0] = static_cast<uint32_t>(std::strtoul(output.c_str(), nullptr, 16));
    result.finished = true;
  }
  return result;
}

}  // namespace ev40::bench
