// SIGINT, SIGTERM and SIGHUP stop quillet-pipe's reading, and it ends by the
// signal only once every line it read is in the file and echoed.
#include "tool.hpp"

using namespace quillet_test;

namespace {

const std::string tool = QUILLET_PIPE_PATH;

// Far more than the tool reads ahead of its writer, so that a signal sent
// once the first line is written always comes before the end of the input.
constexpr int input_lines = 400000;

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i <= to; ++i) lines.push_back("t: line " + std::to_string(i));
  return lines;
}

}  // namespace

TEST(Signals, StopReadingAndWriteEveryLineRead) {
  const fs::path top = test_dir();
  const fs::path input = top / "input.txt";
  {
    std::ofstream out(input, std::ios::binary);
    for (int i = 1; i <= input_lines; ++i) out << "line " << i << '\n';
  }
  const std::string text = read_file(input);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path dir = top / std::to_string(sig);
    fs::create_directories(dir);
    const Streams streams{dir, -1, dir / "echo.txt", dir / "err.txt"};
    {
      SCOPED_TRACE("input read ahead of the writer");
      // A regular file shares its offset with us: it tells how far the tool read.
      const fs::path log = dir / "backlog.log";
      Streams from_file = streams;
      from_file.input = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(from_file.input, 0);
      const pid_t child = spawn(tool, {log.string(), "t"}, from_file);
      EXPECT_TRUE(
          wait_until([&] { return fs::exists(log) && fs::file_size(log) > 0; }, hang_limit));
      ASSERT_EQ(::kill(child, sig), 0);
      const Ending ending = wait_for(child);
      const off_t read_bytes = ::lseek(from_file.input, 0, SEEK_CUR);
      ::close(from_file.input);
      EXPECT_EQ(ending.signal, sig) << "exit code " << ending.exit_code;
      // Every whole line read is written; an unfinished one is not: the rest
      // of it was never read.
      const int whole_lines =
          static_cast<int>(count_lines(text.substr(0, static_cast<std::size_t>(read_bytes))));
      EXPECT_LT(whole_lines, input_lines) << "the tool read to the end";
      const std::vector<std::string> lines = logged(log);
      EXPECT_EQ(lines.size(), static_cast<std::size_t>(whole_lines));
      EXPECT_TRUE(lines == numbered(1, whole_lines)) << "not the lines read, in order";
      EXPECT_EQ(read_file(streams.out), read_file(log));
      EXPECT_EQ(read_file(streams.err), "");
    }
    {
      SCOPED_TRACE("waiting for input");
      const fs::path log = dir / "blocked.log";
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      const std::string sent = "line 1\nline 2\nline";
      ASSERT_EQ(::write(ends[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
      Streams from_pipe = streams;
      from_pipe.input = ends[0];
      const pid_t child = spawn(tool, {log.string(), "t"}, from_pipe);
      ::close(ends[0]);
      EXPECT_TRUE(wait_until([&] { return count_lines(read_file(log)) == 2; }, hang_limit));
      ASSERT_EQ(::kill(child, sig), 0);
      const Ending ending = wait_for(child);
      ::close(ends[1]);  // only now: the end of input would end the tool too
      EXPECT_FALSE(ending.hung) << "the signal did not interrupt the read";
      EXPECT_EQ(ending.signal, sig) << "exit code " << ending.exit_code;
      EXPECT_EQ(logged(log), numbered(1, 2));
      EXPECT_EQ(read_file(streams.out), read_file(log));
      EXPECT_EQ(read_file(streams.err), "");
    }
  }
}
