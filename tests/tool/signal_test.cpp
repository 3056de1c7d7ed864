// SIGINT, SIGTERM and SIGHUP stop quillet-pipe's reading once it has taken
// what was already waiting in its input, and it ends by the signal only once
// every line it read is in the file and echoed.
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

namespace {

// Stops the tool and returns once it is stopped, so that what is sent now
// waits unread in its input.
void stop_and_wait(pid_t child) {
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
}

std::string lines_text(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + '\n';
  return text;
}

}  // namespace

// What the producer wrote before the signal is logged, though the tool had
// not read it yet: a web server's last lines when it restarts its loggers.
TEST(Signals, InputWaitingWhenTheSignalComesIsWrittenToo) {
  constexpr int first_lines = 100;
  constexpr int all_lines = 5000;
  const fs::path top = test_dir();
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path dir = top / std::to_string(sig);
    fs::create_directories(dir);
    const fs::path log = dir / "waiting.log";
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // The lines below fit the pipe's default 64 KiB; more room where allowed.
    (void)::fcntl(ends[1], F_SETPIPE_SZ, 1024 * 1024);
    const pid_t child =
        spawn(tool, {log.string(), "t"}, Streams{dir, ends[0], dir / "echo.txt", dir / "err.txt"});
    ::close(ends[0]);
    const std::string first = lines_text(1, first_lines);
    ASSERT_EQ(::write(ends[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    EXPECT_TRUE(wait_until([&] { return count_lines(read_file(log)) == first_lines; }, hang_limit));
    stop_and_wait(child);
    const std::string rest = lines_text(first_lines + 1, all_lines);
    ASSERT_EQ(::write(ends[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    ASSERT_EQ(::kill(child, sig), 0);
    ASSERT_EQ(::kill(child, SIGCONT), 0);
    const Ending ending = wait_for(child);
    ::close(ends[1]);  // only now: the end of input would end the tool too
    EXPECT_FALSE(ending.hung) << "the tool waited for more input";
    EXPECT_EQ(ending.signal, sig) << "exit code " << ending.exit_code;
    EXPECT_TRUE(logged(log) == numbered(1, all_lines))
        << logged(log).size() << " of " << all_lines << " lines, or out of order";
    EXPECT_EQ(read_file(dir / "echo.txt"), read_file(log));
    EXPECT_EQ(read_file(dir / "err.txt"), "");
  }
}

// Input that never runs dry (a regular file) is read on for one backlog of
// 16,384 lines after the signal, and a second signal ends that reading.
TEST(Signals, ReadingOnAfterTheSignalIsBounded) {
  constexpr std::int64_t backlog_lines = 16384;
  constexpr std::int64_t read_chunk = 64 * 1024;  // bytes the tool asks for per read
  struct Case {
    const char* name;
    std::vector<int> signals;  // sent while the tool is stopped
    std::int64_t least_lines;  // read after the signal
    std::int64_t most_lines;
  };
  // Lines of the input below are 12 or 13 bytes long: the bounds allow a
  // read or two in flight when the tool stopped.
  const Case cases[] = {
      {"one signal", {SIGTERM}, backlog_lines, backlog_lines + 3 * read_chunk / 12},
      {"a second signal", {SIGTERM, SIGINT}, 0, 2 * read_chunk / 12},
  };
  const fs::path top = test_dir();
  const fs::path input = top / "input.txt";
  std::ofstream(input, std::ios::binary) << lines_text(1, input_lines);
  const std::string text = read_file(input);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = top / std::to_string(n++);
    fs::create_directories(dir);
    const fs::path log = dir / "bounded.log";
    // A regular file shares its offset with us: it tells how far the tool read.
    const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const pid_t child =
        spawn(tool, {log.string(), "t"}, Streams{dir, fd, dir / "echo.txt", dir / "err.txt"});
    EXPECT_TRUE(wait_until([&] { return fs::exists(log) && fs::file_size(log) > 0; }, hang_limit));
    stop_and_wait(child);
    const auto lines_read = [&] {
      const off_t offset = ::lseek(fd, 0, SEEK_CUR);
      return static_cast<std::int64_t>(
          count_lines(text.substr(0, static_cast<std::size_t>(offset))));
    };
    const std::int64_t at_signal = lines_read();
    for (const int sig : c.signals) ASSERT_EQ(::kill(child, sig), 0);
    ASSERT_EQ(::kill(child, SIGCONT), 0);
    const Ending ending = wait_for(child);
    const std::int64_t at_end = lines_read();
    ::close(fd);
    EXPECT_NE(ending.signal, 0) << "exit code " << ending.exit_code;
    EXPECT_GE(at_end - at_signal, c.least_lines);
    EXPECT_LE(at_end - at_signal, c.most_lines);
    EXPECT_TRUE(logged(log) == numbered(1, static_cast<int>(at_end))) << "not the lines read";
    EXPECT_EQ(read_file(dir / "echo.txt"), read_file(log));
  }
}
