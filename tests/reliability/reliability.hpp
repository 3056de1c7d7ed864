// Helpers for the fault, fork and follower tests: byte-exact comparison with a
// readable failure message, a watchdog for child processes, and the rotation
// rule replayed on what the writer echoed.
#ifndef QUILLET_TESTS_RELIABILITY_HPP
#define QUILLET_TESTS_RELIABILITY_HPP

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

extern char** environ;

namespace quillet_test {

constexpr std::uint64_t max_log_size = 20 * 1024 * 1024;  // bytes; a larger file is rotated

// What a file and its backup must hold after the writer handled `lines`, in
// order, starting from a live file holding `live` and a backup holding `back`:
// before each append, a live file past the limit becomes the backup.
struct Replay {
  std::string live;
  std::string back;
  int rotations = 0;

  void append(const std::string& line) {
    if (live.size() > max_log_size) {
      back = std::move(live);
      live.clear();
      ++rotations;
    }
    live += line;
    live += '\n';
  }
};

// Waits for a child to end; a child still running after `limit` is killed and
// counts as hung. Returns the shell-style status: exit code, or 128 + signal.
inline int wait_child(pid_t child, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > give_up) {
      (void)::kill(child, SIGKILL);
      (void)::waitpid(child, &status, 0);
      return -2;  // hung
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Starts `args` (the program first) with its standard output on `out`.
inline pid_t spawn(const std::vector<std::string>& args, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("posix_spawn " + args[0]);
  return child;
}

// Sends file descriptor 1 to a file while it lives: for tests that cannot
// have StdoutCapture's reader thread, whose allocations could fail.
class StdoutToFile {
 public:
  explicit StdoutToFile(const fs::path& path) {
    std::cout.flush();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("open " + path.string());
    saved_ = ::dup(1);
    (void)::dup2(fd, 1);
    (void)::close(fd);
  }
  ~StdoutToFile() {
    std::cout.flush();
    (void)::dup2(saved_, 1);
    (void)::close(saved_);
  }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace quillet_test

#endif  // QUILLET_TESTS_RELIABILITY_HPP
