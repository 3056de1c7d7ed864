// quillet-pipe keeps a bounded backlog, so endless input runs in constant
// memory; and when memory does run out it says so and keeps what it queued.
#include <cstdlib>

#include "tool.hpp"

using namespace quillet_test;

namespace {

// The process's data limit (heap and writable private mappings, as
// `ulimit -d`): the tool with its writer thread's stack takes about 10 MiB,
// and its backlog a few more, but queueing the whole input below would take
// over 20 MiB more.
constexpr int data_limit_kib = 24 * 1024;
constexpr int input_lines = 400000;

}  // namespace

TEST(Memory, InputFasterThanTheWriterRunsInBoundedMemory) {
  if (sanitized) GTEST_SKIP() << "a sanitizer's own mappings exceed any such limit";
  const fs::path dir = test_dir();
  const fs::path log = dir / "seq.log", err = dir / "err.txt";
  const fs::path script = dir / "run.sh";
  // The tool's own exit status, not seq's.
  std::ofstream(script) << "ulimit -d " << data_limit_kib << "\n"
                        << "seq 1 " << input_lines << " | " << QUILLET_PIPE_PATH << " "
                        << log.string() << " n >/dev/null 2>" << err.string() << "\n"
                        << "status=(\"${PIPESTATUS[@]}\"); exit \"${status[1]}\"\n";
  EXPECT_EQ(run_command("bash " + script.string()), 0);
  EXPECT_EQ(read_file(err), "");
  const std::vector<std::string> lines = logged(log);  // 13 MB: no rotation
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(input_lines));
  for (int i = 0; i < input_lines; ++i) {
    ASSERT_EQ(lines[static_cast<std::size_t>(i)], "n: " + std::to_string(i + 1));
  }
}

TEST(Memory, FailedPutIsReportedAfterWhatWasQueuedIsWritten) {
  const fs::path dir = test_dir();
  ASSERT_EQ(::setenv("QUILLET_TEST_PUT_FAILS_AT", "3", 1), 0);
  const Result run =
      run_tool(FAILING_PUT_PIPE_PATH, dir, {"t.log", "t"}, "one\ntwo\nthree\nfour\n");
  ::unsetenv("QUILLET_TEST_PUT_FAILS_AT");
  EXPECT_EQ(run.ending.exit_code, 1);
  EXPECT_EQ(run.err, "quillet-pipe: memory exhausted\n");
  EXPECT_EQ(logged(dir / "work" / "t.log"), (std::vector<std::string>{"t: one", "t: two"}));
  EXPECT_EQ(run.out, read_file(dir / "work" / "t.log"));
}
