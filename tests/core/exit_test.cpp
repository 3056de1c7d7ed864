// Lines queued before a normal exit are written without sync(), however the
// host ends, and the host's exit status is kept.
#include "support.hpp"

using namespace quillet_test;

namespace {

// Every line of `file` is "main: i" for i = 0, 1, ... in order; returns the count.
std::size_t check_main_lines(const fs::path& file) {
  std::size_t next = 0;
  for (const std::string& line : split_lines(read_file(file))) {
    EXPECT_EQ(unstamped(line), "main: " + std::to_string(next)) << line;
    ++next;
  }
  return next;
}

}  // namespace

TEST(Exit, QueuedLinesAreWrittenWithoutSync) {
  struct Case {
    const char* mode;
    int status;
  };
  constexpr int lines = 20000;
  const fs::path dir = test_dir();
  for (const Case c : {Case{"return", 0}, Case{"exit", 3}, Case{"busy", 0}}) {
    SCOPED_TRACE(c.mode);
    const fs::path file = dir / (std::string(c.mode) + ".log");
    const int status = run_command(std::string(EXIT_HOST_PATH) + " " + c.mode + " " +
                                   file.string() + " " + std::to_string(lines) + " >/dev/null");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(check_main_lines(file), static_cast<std::size_t>(lines));
  }
}

TEST(Exit, LinesFromThreadsStillRunningAtExitAreWholeAndInOrder) {
  // Each thread had queued its first lines before main returned: those are
  // written. Lines they queue after exit began may be lost, but whatever
  // reached the file is whole and in each thread's order.
  constexpr int busy_threads = 4;
  constexpr long busy_lines_before_exit = 1000;  // per thread, as exit_host queues them
  constexpr int main_lines = 100;
  const fs::path file = test_dir() / "busy.log";
  ASSERT_EQ(run_command(std::string(EXIT_HOST_PATH) + " busy " + file.string() + " " +
                        std::to_string(main_lines) + " >/dev/null"),
            0);
  EXPECT_EQ(check_main_lines(file), static_cast<std::size_t>(main_lines));
  std::vector<long> next(busy_threads, 0);
  for (const std::string& line : split_lines(read_file(file.string() + ".busy"))) {
    int t = -1;
    long i = -1;
    ASSERT_TRUE(has_stamp(line)) << line;
    ASSERT_EQ(std::sscanf(unstamped(line).c_str(), "busy%d: %ld", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < busy_threads) << line;
    ASSERT_EQ(i, next[t]) << line;
    ++next[t];
  }
  for (int t = 0; t < busy_threads; ++t) {
    EXPECT_GE(next[t], busy_lines_before_exit) << "lines of busy" << t << " queued before exit";
  }
}

// Threads that put without a pause while main returns go on putting as the
// library's teardown runs and after it: what they store into stays theirs
// until the process is gone, never freed under them (AddressSanitizer
// reports such a store as a use after free; elsewhere it may corrupt the
// heap or crash), and the logger they call stays whole (UndefinedBehavior-
// Sanitizer reports a call on a destroyed one). The moment of exit falls
// differently each run. A host that hangs after a report is killed.
TEST(Exit, ThreadsPuttingAsTheProcessExitsStoreIntoNothingFreed) {
  constexpr int runs = 20;
  constexpr int main_lines = 10;
  const fs::path dir = test_dir();
  for (int run = 0; run < runs; ++run) {
    const fs::path file = dir / ("hard-" + std::to_string(run) + ".log");
    ASSERT_EQ(run_command("timeout -s KILL 60 " + std::string(EXIT_HOST_PATH) + " hard " +
                          file.string() + " " + std::to_string(main_lines) + " >/dev/null"),
              0)
        << "run " << run;
    EXPECT_EQ(check_main_lines(file), static_cast<std::size_t>(main_lines));
    fs::remove(file.string() + ".hard");
  }
}
