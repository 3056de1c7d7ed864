// SIGINT, SIGTERM and SIGHUP stop quillet-pipe's reading once its input has
// paused, or after a bounded time, and it ends by the signal only once every
// line it read is in the file; a standard output that takes nothing cannot
// hold that up.
#include <pthread.h>
#include <sched.h>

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
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const fs::path dir = top / std::to_string(sig);
    fs::create_directories(dir);
    const Streams streams{dir, -1, dir / "echo.txt", dir / "err.txt"};
    {
      SCOPED_TRACE("input that never pauses");
      const fs::path log = dir / "endless.log";
      EndlessInput input;
      Streams from_pipe = streams;
      from_pipe.input = input.read_end();
      const pid_t child = spawn(tool, {log.string(), "t"}, from_pipe);
      EXPECT_TRUE(
          wait_until([&] { return fs::exists(log) && fs::file_size(log) > 0; }, hang_limit));
      ASSERT_EQ(::kill(child, sig), 0);
      const Ending ending = wait_for(child);
      EXPECT_FALSE(ending.hung) << "the tool read on for ever";
      EXPECT_EQ(ending.signal, sig) << "exit code " << ending.exit_code;
      // Every whole line read is written; an unfinished one is not: the rest
      // of it was never read.
      const int whole_lines = static_cast<int>(input.lines_read());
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

// A second stop signal ends the reading on at once: the tool then reads no
// more than what was on its way when it was stopped.
TEST(Signals, ASecondSignalEndsTheReadingOn) {
  constexpr std::int64_t read_chunk = 64 * 1024;  // bytes the tool asks for per read
  // Lines of the input below are 12 or 13 bytes long: the bound allows a
  // read or two in flight when the tool stopped.
  constexpr std::int64_t most_lines = 2 * read_chunk / 12;
  const fs::path dir = test_dir();
  const fs::path input = dir / "input.txt";
  std::ofstream(input, std::ios::binary) << lines_text(1, input_lines);
  const std::string text = read_file(input);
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
    return static_cast<std::int64_t>(count_lines(text.substr(0, static_cast<std::size_t>(offset))));
  };
  const std::int64_t at_signal = lines_read();
  for (const int sig : {SIGTERM, SIGINT}) ASSERT_EQ(::kill(child, sig), 0);
  ASSERT_EQ(::kill(child, SIGCONT), 0);
  const Ending ending = wait_for(child);
  const std::int64_t at_end = lines_read();
  ::close(fd);
  EXPECT_NE(ending.signal, 0) << "exit code " << ending.exit_code;
  EXPECT_LE(at_end - at_signal, most_lines);
  EXPECT_TRUE(logged(log) == numbered(1, static_cast<int>(at_end))) << "not the lines read";
  EXPECT_EQ(read_file(dir / "echo.txt"), read_file(log));
}

namespace {

// Runs the calling thread ahead of ordinary ones while it lives, where the
// system allows it (root): on a loaded machine the test's writes must come
// within the tool's pause after a stop, not whenever the scheduler lets them.
class Prompt {
 public:
  Prompt() : thread_(pthread_self()) {
    (void)pthread_getschedparam(thread_, &policy_, &before_);
    const sched_param first{1};
    raised_ = pthread_setschedparam(thread_, SCHED_FIFO, &first) == 0;
  }
  ~Prompt() {
    if (raised_) (void)pthread_setschedparam(thread_, policy_, &before_);
  }
  Prompt(const Prompt&) = delete;
  Prompt& operator=(const Prompt&) = delete;

 private:
  pthread_t thread_;
  int policy_ = SCHED_OTHER;
  sched_param before_{};
  bool raised_ = false;
};

}  // namespace

// Lines that come after the signal, each soon after the one before, are
// logged too: a server's processes write their last lines just after they
// signalled their logger.
TEST(Signals, LinesThatComeJustAfterTheSignalAreKept) {
  constexpr int first_lines = 10;
  constexpr int burst_lines = 100;
  constexpr int bursts = 3;
  const fs::path dir = test_dir();
  const fs::path log = dir / "after.log";
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const pid_t child =
      spawn(tool, {log.string(), "t"}, Streams{dir, ends[0], dir / "echo.txt", dir / "err.txt"});
  // The read end stays open here too: a write after the tool has gone then
  // waits in the pipe instead of raising SIGPIPE.
  const std::string first = lines_text(1, first_lines);
  ASSERT_EQ(::write(ends[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  EXPECT_TRUE(wait_until([&] { return count_lines(read_file(log)) == first_lines; }, hang_limit));

  const Prompt prompt;
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  // Taken: from here the tool reads on only while lines keep coming.
  EXPECT_TRUE(wait_until([&] { return !signal_waits(child, SIGTERM) || has_ended(child); },
                         hang_limit, std::chrono::milliseconds(0)));
  int sent = first_lines;
  for (int burst = 0; burst < bursts; ++burst) {
    const std::string lines = lines_text(sent + 1, sent + burst_lines);
    ASSERT_EQ(::write(ends[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    sent += burst_lines;
    // The next burst as soon as this one is read.
    EXPECT_TRUE(wait_until(
        [&] {
          int unread = 0;
          return (::ioctl(ends[1], FIONREAD, &unread) == 0 && unread == 0) || has_ended(child);
        },
        hang_limit, std::chrono::milliseconds(0)));
  }
  const Ending ending = wait_for(child);
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(ending.signal, SIGTERM) << "exit code " << ending.exit_code;
  EXPECT_TRUE(logged(log) == numbered(1, sent))
      << logged(log).size() << " of " << sent << " lines, or out of order";
  EXPECT_EQ(read_file(dir / "echo.txt"), read_file(log));
}

// A standard output that nobody reads holds the echo, and with it the
// writer, while the tool runs; after a stop signal it is given up, so the
// tool ends within seconds and the file still gets every line read.
TEST(Signals, AStuckStandardOutputDoesNotHoldUpTheStop) {
  // Lines enough to fill the output and the tool's read-ahead behind it.
  constexpr int all_lines = 20000;
  // The tool's own bound is 10 s; this allows for a loaded machine and the
  // sanitizers, and far less than a stuck tool would take: for ever.
  constexpr std::chrono::seconds stop_limit{60};
  const fs::path dir = test_dir();
  const fs::path log = dir / "stuck.log";
  int input[2], output[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  const std::string lines = lines_text(1, all_lines);
  // All of the input waits in the pipe when the signal comes.
  ASSERT_GE(::fcntl(input[1], F_SETPIPE_SZ, static_cast<int>(2 * lines.size())), 0);
  ASSERT_EQ(::write(input[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  Streams streams{dir, input[0], {}, dir / "err.txt", output[1]};
  const pid_t child = spawn(tool, {log.string(), "t"}, streams);
  ::close(input[0]);
  ::close(output[1]);
  const int capacity = ::fcntl(output[0], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // Filling: what is still to come is far more than the pipe takes, so it
  // stays full from here on.
  EXPECT_TRUE(wait_until(
      [&] {
        int held = 0;
        return ::ioctl(output[0], FIONREAD, &held) == 0 && held > capacity / 2;
      },
      hang_limit))
      << "the output never filled";
  ASSERT_LT(count_lines(read_file(log)), static_cast<std::size_t>(all_lines))
      << "the tool wrote everything before its output filled";

  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  const Ending ending = wait_for(child, stop_limit);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - signalled;
  std::printf("the tool ended %.2f s after the signal\n", took.count());
  ::close(input[1]);
  EXPECT_FALSE(ending.hung) << "still running " << stop_limit.count() << " s after the signal";
  EXPECT_EQ(ending.signal, SIGTERM) << "exit code " << ending.exit_code;
  EXPECT_TRUE(logged(log) == numbered(1, all_lines))
      << logged(log).size() << " of " << all_lines << " lines, or out of order";
  // What reached the output is the file's beginning, then nothing.
  std::string echoed;
  char buffer[read_chunk_size];
  for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;) {
    echoed.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(output[0]);
  const std::string written = read_file(log);
  EXPECT_LT(echoed.size(), written.size());
  EXPECT_TRUE(written.compare(0, echoed.size(), echoed) == 0) << "the echo is not the file's start";
  EXPECT_EQ(read_file(dir / "err.txt"), "");
}
