// The drains' windows: a process that ends with lines queued keeps every
// line whose put returned, whenever and however it ends, and dies as it
// would have. Each case runs drain_host in a fresh process, with RLIMIT_CORE
// 0, under a watchdog and (outside sanitizer builds) the suite's address
// space limit.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "drain_host.hpp"
#include "reliability.hpp"

using namespace quillet_test;

namespace {

// Far longer than any drain here takes, deadlines included; a host still
// alive then is hung, and killed.
constexpr auto host_limit = std::chrono::seconds(60);
constexpr int race_runs = 30;
constexpr int teardown_runs = 3;
constexpr int burst_signals = 100;

int run_host(const fs::path& file, const std::string& mode, int out) {
  return wait_child(spawn({DRAIN_HOST_PATH, file.string(), mode}, out), host_limit);
}

int run_host_to(const fs::path& file, const std::string& mode, const fs::path& echo) {
  const int out = ::open(echo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int status = run_host(file, mode, out);
  (void)::close(out);
  return status;
}

// A sanitizer's handler stands instead of the library's.
bool handled_here(int signal) {
  struct sigaction current = {};
  (void)::sigaction(signal, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL;
}

// The thread and number of a line "[stamp] drain: t<thread> <n> ....".
bool parse(const std::string& line, int& thread, int& n) {
  const std::string body = unstamped(line);
  return has_stamp(line) && std::sscanf(body.c_str(), "drain: t%d %d ", &thread, &n) == 2 &&
         body == "drain: " + drain_host::line_text(thread, n);
}

// What is wrong with `lines`, if anything: each thread's lines whole, in
// order, once; and, with `each`, all of them (0, 1, ... each - 1), else the
// `expected` ones only.
std::string check_lines(const std::vector<std::string>& lines, int each,
                        const std::set<std::pair<int, int>>& expected = {}) {
  std::map<int, int> last;
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines) {
    int thread = 0;
    int n = 0;
    if (!parse(line, thread, n)) return "bad line: " + line;
    if (last.count(thread) != 0 && n <= last[thread]) return "out of order or doubled: " + line;
    last[thread] = n;
    seen.insert({thread, n});
  }
  if (each == 0) {
    for (const auto& line : expected) {
      if (seen.count(line) == 0)
        return "missing t" + std::to_string(line.first) + " " + std::to_string(line.second);
    }
    return "";
  }
  if (seen.size() != static_cast<std::size_t>(drain_host::threads * each))
    return std::to_string(seen.size()) + " lines of " + std::to_string(drain_host::threads * each);
  return "";
}

// The host's lines pass the rotation limit once: the backup has the first.
std::string check_all(const fs::path& file) {
  return check_lines(split_lines(read_file(file.string() + ".back") + read_file(file)),
                     drain_host::lines_each);
}

std::string signal_status(int signal) {
  return std::to_string(128 + signal);
}

}  // namespace

// 16 threads race into their first put, and the first whose put returns
// faults at once: the handlers stand by then, and the lines already queued
// (the writer may not be running yet) are written by the handler itself.
TEST(Drain, TheFirstPutsThatReturnFindTheHandlersInstalled) {
  if (handled_here(SIGSEGV)) GTEST_SKIP() << "this build's sanitizer handles SIGSEGV";
  const fs::path dir = test_dir();
  for (int run = 0; run < race_runs; ++run) {
    SCOPED_TRACE(run);
    const fs::path file = dir / ("race" + std::to_string(run) + ".log");
    ASSERT_EQ(std::to_string(run_host_to(file, "race", dir / "race.out")), signal_status(SIGSEGV));
    const std::string note = read_file(file.string() + ".returned");
    ASSERT_EQ(note.size(), static_cast<std::size_t>(drain_host::race_threads));
    std::set<std::pair<int, int>> returned;
    for (int t = 0; t < drain_host::race_threads; ++t) {
      if (note[static_cast<std::size_t>(t)] == '1') returned.insert({t, 0});
    }
    ASSERT_FALSE(returned.empty());
    EXPECT_EQ(check_lines(split_lines(read_file(file)), 0, returned), "");
  }
}

// A fault 1 ms into exit's teardown, a SIGTERM then, and a fault 1 ms into
// dlclose's: the handlers still stand while the teardown drains, and wait
// for its drain; the process still dies of the signal.
TEST(Drain, ASignalDuringTheTeardownsDrainKeepsEveryLine) {
  struct Case {
    const char* mode;
    int signal;
  };
  const fs::path dir = test_dir();
  for (const Case c :
       {Case{"exit-fault", SIGSEGV}, Case{"exit-term", SIGTERM}, Case{"unload-fault", SIGSEGV}}) {
    if (handled_here(c.signal)) continue;  // a sanitizer's
    for (int run = 0; run < teardown_runs; ++run) {
      SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(run));
      const fs::path file = dir / (std::string(c.mode) + std::to_string(run) + ".log");
      EXPECT_EQ(std::to_string(run_host_to(file, c.mode, dir / "teardown.out")),
                signal_status(c.signal));
      EXPECT_EQ(check_all(file), "");
    }
  }
}

// The file passes the rotation limit twice among the lines the drain writes,
// at exit and at abort(): the live file and its backup are exactly what the
// rotation rule makes of the lines in the order echoed, starting from the
// file as it was, and both keep the log's mode.
TEST(Drain, RotationsInsideTheDrainKeepEveryLineInOrder) {
  constexpr std::uintmax_t room = 1024 * 1024;  // bytes below the limit at the start
  const fs::path dir = test_dir();
  for (const char* mode : {"rotate-exit", "rotate-abort"}) {
    const bool aborts = std::string(mode) == "rotate-abort";
    if (aborts && handled_here(SIGABRT)) continue;
    SCOPED_TRACE(mode);
    const fs::path file = dir / (std::string(mode) + ".log");
    const fs::path echo = dir / (std::string(mode) + ".out");
    make_file_of_size(file, max_log_size - room);
    // Not the mode a new file gets under the usual umask: the drain's new
    // file takes the log's.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    Replay replay{read_file(file), ""};
    ASSERT_EQ(run_host_to(file, mode, echo), aborts ? 128 + SIGABRT : 0);
    const std::vector<std::string> echoed = split_lines(read_file(echo));
    ASSERT_EQ(check_lines(echoed, drain_host::lines_each), "");
    for (const std::string& line : echoed) replay.append(line);
    ASSERT_EQ(replay.rotations, 2);
    EXPECT_EQ(difference(read_file(file), replay.live), "");
    EXPECT_EQ(difference(read_file(file.string() + ".back"), replay.back), "");
    for (const fs::path& path : {file, fs::path(file.string() + ".back")}) {
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms(0640)) << path;
    }
  }
}

// More files than the drain gathers for at once, taking turns line by line:
// each file still gets every one of its lines, in order, by exit and by a
// fatal signal, within the signal's deadline on a loaded machine too; and
// past the files the drain remembers between its walks.
TEST(Drain, ADrainOverManyFilesKeepsEveryFilesLines) {
  struct Case {
    const char* mode;
    int files;
    int lines_each;
    bool aborts;
  };
  const Case cases[] = {
      {"many-exit", drain_host::many_files, drain_host::lines_each, false},
      {"many-abort", drain_host::many_files, drain_host::lines_each, true},
      {"thousands-exit", drain_host::thousands_files, drain_host::thousands_lines_each, false},
  };
  const fs::path dir = test_dir();
  for (const Case& c : cases) {
    if (c.aborts && handled_here(SIGABRT)) continue;
    SCOPED_TRACE(c.mode);
    const fs::path file = dir / c.mode / "many.log";
    fs::create_directories(file.parent_path());
    ASSERT_EQ(run_host_to(file, c.mode, dir / (std::string(c.mode) + ".out")),
              c.aborts ? 128 + SIGABRT : 0);
    std::vector<std::set<std::pair<int, int>>> expected(c.files);
    for (int t = 0; t < drain_host::threads; ++t) {
      for (int n = 0; n < c.lines_each; ++n)
        expected[(t * c.lines_each + n) % c.files].insert({t, n});
    }
    int wrong = 0;
    std::string first_wrong;
    for (int f = 0; f < c.files; ++f) {
      const std::vector<std::string> lines =
          split_lines(read_file(file.string() + "." + std::to_string(f)));
      std::string what = check_lines(lines, 0, expected[f]);
      if (what.empty() && lines.size() != expected[f].size()) what = "lines doubled";
      if (what.empty()) continue;
      if (wrong++ == 0) first_wrong = "file " + std::to_string(f) + ": " + what;
    }
    EXPECT_EQ(wrong, 0) << first_wrong;
  }
}

// Every 16th line goes to a FIFO whose reader never reads, the rest to 16
// plain files, and standard output is a pipe nobody reads: the writer hangs
// on one of them, the handler writes the files itself and gives up on each
// stuck output after a second of no progress, and the process dies of the
// signal well within the deadline, every plain file holding all its lines.
TEST(Drain, AStalledFifoAndAStuckStdoutTakeNothingFromTheOtherFiles) {
  if (handled_here(SIGTERM)) GTEST_SKIP() << "this build's sanitizer handles SIGTERM";
  const fs::path dir = test_dir();
  const fs::path file = dir / "stalled.log";
  const std::string fifo = file.string() + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  fill_pipe(out[1]);
  const int status = run_host(file, "fifo", out[1]);
  (void)::close(out[0]);
  (void)::close(out[1]);
  (void)::close(reader);
  ASSERT_EQ(std::to_string(status), signal_status(SIGTERM));
  std::set<std::pair<int, int>> expected;
  for (int t = 0; t < drain_host::threads; ++t) {
    for (int n = 0; n < drain_host::lines_each; ++n) {
      if (drain_host::fifo_or_file(file.string(), t, n) != fifo) expected.insert({t, n});
    }
  }
  std::size_t found = 0;
  for (int f = 0; f < drain_host::files; ++f) {
    const std::vector<std::string> lines =
        split_lines(read_file(file.string() + "." + std::to_string(f)));
    found += lines.size();
    std::set<std::pair<int, int>> mine;
    for (const auto& [t, n] : expected) {
      if (drain_host::fifo_or_file(file.string(), t, n) == file.string() + "." + std::to_string(f))
        mine.insert({t, n});
    }
    EXPECT_EQ(check_lines(lines, 0, mine), "") << "file " << f;
  }
  EXPECT_EQ(found, expected.size());
}

// 100 SIGTERMs in a row, with idle threads of the host to take them: the
// copies do not cut the first one's drain short.
TEST(Drain, ABurstOfTheSameSignalDoesNotCutTheDrainShort) {
  if (handled_here(SIGTERM)) GTEST_SKIP() << "this build's sanitizer handles SIGTERM";
  const fs::path dir = test_dir();
  const fs::path file = dir / "burst.log";
  const int out =
      ::open((dir / "burst.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t host = spawn({DRAIN_HOST_PATH, file.string(), "burst"}, out);
  (void)::close(out);
  const bool ready =
      wait_until([&] { return fs::exists(file.string() + ".ready"); }, std::chrono::seconds(60));
  for (int i = 0; i < burst_signals; ++i) (void)::kill(host, SIGTERM);
  ASSERT_TRUE(ready);
  ASSERT_EQ(std::to_string(wait_child(host, host_limit)), signal_status(SIGTERM));
  EXPECT_EQ(check_all(file), "");
}

// The host's own write into a pipe whose reader has gone: SIGPIPE, drained
// and kept as the status.
TEST(Drain, SigpipeFromTheHostsOwnWriteKeepsEveryLine) {
  if (handled_here(SIGPIPE)) GTEST_SKIP() << "SIGPIPE is handled in this build";
  const fs::path dir = test_dir();
  const fs::path file = dir / "pipe.log";
  ASSERT_EQ(std::to_string(run_host_to(file, "pipe", dir / "pipe.out")), signal_status(SIGPIPE));
  EXPECT_EQ(check_all(file), "");
  EXPECT_EQ(check_lines(split_lines(read_file(dir / "pipe.out")), drain_host::lines_each), "");
}
