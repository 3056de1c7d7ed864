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

// A line longer than 1 MiB is written in pieces of 1 MiB, each a line of its
// own, in order: input without a newline runs in bounded memory too. (Held
// whole, the line below and its copy for the writer take 32 MiB and more.)
TEST(Memory, ALineWithoutANewlineIsWrittenInPiecesInBoundedMemory) {
  constexpr std::size_t piece_bytes = 1024 * 1024;
  constexpr std::size_t text_bytes = 16 * piece_bytes + 1000;  // within one file: no rotation
  const fs::path dir = test_dir();
  const fs::path input = dir / "input.txt", log = dir / "long.log", err = dir / "err.txt";
  // Counted in eight-digit steps, so that a piece out of place shows.
  std::string text;
  text.reserve(text_bytes + 8);
  for (std::uint64_t n = 0; text.size() < text_bytes; ++n) {
    const std::string digits = std::to_string(n);
    text += std::string(8 - digits.size(), '0') + digits;
  }
  text.resize(text_bytes);
  std::ofstream(input, std::ios::binary) << text;
  const fs::path script = dir / "run.sh";
  // A sanitizer's own mappings exceed any such limit: there only the pieces
  // are checked.
  std::ofstream(script) << (sanitized ? "" : "ulimit -d " + std::to_string(data_limit_kib) + "\n")
                        << QUILLET_PIPE_PATH << " " << log.string() << " t <" << input.string()
                        << " >/dev/null 2>" << err.string() << "\n";
  EXPECT_EQ(run_command("bash " + script.string()), 0);
  EXPECT_EQ(read_file(err), "");
  const std::vector<std::string> lines = logged(log);
  ASSERT_EQ(lines.size(), (text_bytes + piece_bytes - 1) / piece_bytes);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("piece " + std::to_string(i));
    ASSERT_TRUE(lines[i] == "t: " + text.substr(i * piece_bytes, piece_bytes))
        << lines[i].size() << " bytes, starting \"" << lines[i].substr(0, 30) << "\"";
  }
}

// A line of exactly 1 MiB stays one line: its newline starts no empty one.
TEST(Memory, ALineOfExactlyThePieceSizeStaysWhole) {
  const std::string full(1024 * 1024, 'f');
  const fs::path dir = test_dir();
  const Result run = run_tool(QUILLET_PIPE_PATH, dir, {"t.log", "t"}, full + "\nnext\n");
  EXPECT_EQ(run.ending.exit_code, 0);
  const std::vector<std::string> lines = logged(dir / "work" / "t.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0] == "t: " + full);
  EXPECT_EQ(lines[1], "t: next");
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
