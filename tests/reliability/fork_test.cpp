// The daemon pattern: log, fork, go on logging in the child. The child gets a
// writer of its own, and the lines queued before the fork are the parent's
// alone to write.
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "reliability.hpp"

using namespace quillet_test;

namespace {

constexpr int parent_lines = 5000;  // enough that some are still queued at the fork
constexpr int child_lines = 100;
constexpr int putter_count = 4;
constexpr int fork_count = 200;

// The child's part: its stdout goes to its own file, so what it echoes can be
// told from the parent's. It ends through exit(), which writes what is left.
[[noreturn]] void run_child(const fs::path& log, const fs::path& echo) {
  const int fd = ::open(echo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(3);
  (void)::close(fd);
  const int threads_at_start = static_cast<int>(thread_count());
  for (int i = 0; i < child_lines / 2; ++i) Quillet::put(log.string(), "child", std::to_string(i));
  Quillet::sync();
  const int threads_running = static_cast<int>(thread_count());
  for (int i = child_lines / 2; i < child_lines; ++i) {
    Quillet::put(log.string(), "child", std::to_string(i));
  }
  // Only the forking thread comes along; the first put starts one writer.
  std::exit(threads_at_start == 1 && threads_running == 2 ? 0 : 4);
}

std::vector<std::string> numbered(const std::string& tag, int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back(tag + ": " + std::to_string(i));
  return lines;
}

std::vector<std::string> unstamped_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : split_lines(text)) lines.push_back(unstamped(line));
  return lines;
}

}  // namespace

TEST(Fork, ChildLogsWithAWriterOfItsOwnAndParentLinesAreWrittenOnce) {
  if (under_thread_sanitizer) GTEST_SKIP() << "no threads in a threaded process's child under TSan";
  if (under_address_sanitizer) GTEST_SKIP() << "ASan's allocator is not fork-safe";
  const fs::path dir = test_dir();
  const fs::path parent_log = dir / "parent.log";
  const fs::path child_log = dir / "child.log";
  const fs::path child_echo = dir / "child-echo.txt";

  StdoutCapture capture;
  for (int i = 0; i < parent_lines; ++i)
    Quillet::put(parent_log.string(), "parent", std::to_string(i));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) run_child(child_log, child_echo);
  EXPECT_EQ(wait_child(child), 0) << "-2: the child hung";
  Quillet::sync();
  const std::string parent_echo = capture.stop();

  EXPECT_EQ(unstamped_lines(read_file(parent_log)), numbered("parent", parent_lines));
  EXPECT_EQ(unstamped_lines(parent_echo), numbered("parent", parent_lines));
  EXPECT_EQ(unstamped_lines(read_file(child_log)), numbered("child", child_lines));
  EXPECT_EQ(unstamped_lines(read_file(child_echo)), numbered("child", child_lines));
}

// Other threads keep put busy, so forks land while one holds the queue's lock
// or is converting its stamp.
TEST(Fork, ForkWhileOtherThreadsPutDoesNotHangTheChild) {
  if (under_thread_sanitizer) GTEST_SKIP() << "no threads in a threaded process's child under TSan";
  if (under_address_sanitizer) GTEST_SKIP() << "ASan's allocator is not fork-safe";
  const fs::path dir = test_dir();
  const fs::path busy = dir / "busy.log";
  std::atomic<bool> stop{false};
  std::atomic<long> queued{0};

  StdoutCapture capture;
  std::vector<std::thread> putters;
  for (int t = 0; t < putter_count; ++t) {
    putters.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        // A thread of its own for each line: a thread's first stamp converts
        // the time to local time, so forks also land inside that conversion.
        std::thread([&] {
          Quillet::put(busy.string(), std::string(1, 't') += std::to_string(t), std::to_string(i));
        }).join();
        ++queued;
      }
    });
  }
  std::vector<int> statuses;
  for (int k = 0; k < fork_count; ++k) {
    const fs::path log = dir / ("child-" + std::to_string(k) + ".log");
    const pid_t child = ::fork();
    if (child == 0) {
      Quillet::put(log.string(), "child", "alive");
      Quillet::sync();
      std::_Exit(fs::file_size(log) > 0 ? 0 : 4);
    }
    statuses.push_back(child < 0 ? -1 : wait_child(child));
  }
  stop = true;
  for (auto& t : putters) t.join();
  Quillet::sync();
  (void)capture.stop();

  for (int k = 0; k < fork_count; ++k) EXPECT_EQ(statuses[k], 0) << "fork " << k << "; -2: hung";
  EXPECT_EQ(count_lines(read_file(busy)), static_cast<std::size_t>(queued.load()));
}
