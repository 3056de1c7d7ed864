// Forks while other threads make the process's first calls, which build the
// logger: a child forked while a thread of the parent was building it, a
// thread the child does not have, must build it again or find it built.
#include <sys/resource.h>

#include <atomic>
#include <thread>
#include <vector>

#include "reliability.hpp"

using namespace quillet_test;

namespace {

constexpr int logger_count = 4;
constexpr int lines_per_logger = 200;
constexpr int fork_count = 60;
constexpr auto fork_spacing = std::chrono::microseconds(1500);
// How long the children may take, all together: far beyond what logging a
// line takes, so only a hang runs out of it.
constexpr auto hang_limit = std::chrono::seconds(30);
// Room a child may map beyond what it inherited: a writer thread and its
// blocks need some MiB; a runaway child stops there.
constexpr std::uint64_t child_room = 256ull * 1024 * 1024;  // bytes

// Caps the child's address space a little above what it has, with plain
// system calls: a child of a threaded process should not need the heap.
void limit_address_space() {
  char statm[128] = {};
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t got = ::read(fd, statm, sizeof statm - 1);
  (void)::close(fd);
  if (got <= 0) return;
  const std::uint64_t pages = std::strtoull(statm, nullptr, 10);
  const rlimit limit{pages * ::getpagesize() + child_room, pages * ::getpagesize() + child_room};
  (void)::setrlimit(RLIMIT_AS, &limit);
}

[[noreturn]] void log_one_line(const fs::path& log) {
  limit_address_space();
  Quillet::put(log.string(), "child", "alive");
  Quillet::sync();
  std::_Exit(count_lines(read_file(log)) == 1 ? 0 : 4);
}

}  // namespace

TEST(Fork, ChildrenForkedWhileTheFirstCallsBuildTheLoggerLog) {
  if (under_thread_sanitizer) GTEST_SKIP() << "no threads in a threaded process's child under TSan";
  if (under_address_sanitizer) GTEST_SKIP() << "ASan's allocator is not fork-safe";
  const fs::path dir = test_dir();
  const fs::path parent_log = dir / "parent.log";

  std::vector<pid_t> children;
  {
    const StdoutToFile echo(dir / "echo.txt");  // the children's echo too
    std::atomic<bool> go{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < logger_count; ++t) {
      loggers.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < lines_per_logger; ++i) {
          Quillet::put(parent_log.string(), "t" + std::to_string(t), std::to_string(i));
        }
      });
    }
    go = true;
    for (int k = 0; k < fork_count; ++k) {
      const pid_t child = ::fork();
      if (child == 0) log_one_line(dir / ("child-" + std::to_string(k) + ".log"));
      children.push_back(child);
      std::this_thread::sleep_for(fork_spacing);
    }
    for (auto& logger : loggers) logger.join();
    Quillet::sync();
  }

  // One deadline for all: the children that hang are killed once it passes.
  std::vector<int> statuses(children.size(), -1);
  const auto give_up = std::chrono::steady_clock::now() + hang_limit;
  for (std::size_t left = children.size(); left > 0;) {
    for (std::size_t k = 0; k < children.size(); ++k) {
      if (statuses[k] != -1 || children[k] < 0) continue;
      int status = 0;
      if (::waitpid(children[k], &status, WNOHANG) != children[k]) continue;
      statuses[k] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      --left;
    }
    if (left > 0 && std::chrono::steady_clock::now() > give_up) {
      for (std::size_t k = 0; k < children.size(); ++k) {
        if (statuses[k] != -1 || children[k] < 0) continue;
        (void)::kill(children[k], SIGKILL);
        (void)::waitpid(children[k], nullptr, 0);
        statuses[k] = -2;
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  int hung = 0;
  for (std::size_t k = 0; k < children.size(); ++k) {
    EXPECT_GE(children[k], 0) << "fork " << k << " failed";
    EXPECT_EQ(statuses[k], 0) << "fork " << k << "; -2: hung";
    hung += statuses[k] == -2 ? 1 : 0;
  }
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(count_lines(read_file(parent_log)),
            static_cast<std::size_t>(logger_count * lines_per_logger));
}
