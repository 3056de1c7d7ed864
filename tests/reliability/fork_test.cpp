// The daemon pattern: log, fork, go on logging in the child. The child gets a
// writer of its own, and the lines queued before the fork are the parent's
// alone to write. Forks also land where another thread holds something the
// child will need: inside a long put, inside the echo, inside the conversion
// of a stamp to local time; and while the writer holds files open, which the
// child must not keep.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "reliability.hpp"

using namespace quillet_test;

namespace {

constexpr int parent_lines = 1000;
constexpr int child_lines = 100;
constexpr int putter_count = 4;
constexpr int fork_count = 200;
constexpr std::size_t long_text_size = 32 * 1024 * 1024;  // bytes: copying it takes milliseconds
constexpr int long_put_forks = 20;
// Lines this long fill a file past the limit in a few dozen puts, so the
// writer rotates every few tens of milliseconds, and spends nearly all its
// time with a file open: appending a line, or copying into the backup.
constexpr std::size_t rotating_text_size = 1024 * 1024;  // bytes
constexpr int rotating_lines_per_sync = 4;               // bounds what waits in the queue
constexpr int rotating_forks = 200;
constexpr int rotations_while_forking = 8;
// How long a child may take to log and sync, and a test to reach the state it
// forks in; far beyond what either takes, so only a hang runs out of it.
constexpr auto hang_limit = std::chrono::seconds(30);

// Opens `echo` as the child's standard output, so what it echoes can be told
// from the parent's.
void echo_to(const fs::path& echo) {
  const int fd = ::open(echo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(3);
  (void)::close(fd);
}

// The child's part: it ends through exit(), which writes what is left.
[[noreturn]] void run_child(const fs::path& log, const fs::path& echo) {
  echo_to(echo);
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

// A child that logs a few lines, syncs and ends at once; 0 if its file has
// them. Whether it echoed anything else is for the parent to check.
[[noreturn]] void log_a_little(const fs::path& log, const fs::path& echo) {
  echo_to(echo);
  for (int i = 0; i < 3; ++i) Quillet::put(log.string(), "child", std::to_string(i));
  Quillet::sync();
  std::_Exit(count_lines(read_file(log)) == 3 ? 0 : 4);
}

// This process's open descriptors and what each names, from /proc; the
// listing's own is left out.
std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> open;
  DIR* const listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return open;
  while (const dirent* entry = ::readdir(listing)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == ::dirfd(listing)) continue;
    char target[4096];
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t size = ::readlink(path.c_str(), target, sizeof target);
    open[fd] = size > 0 ? std::string(target, static_cast<std::size_t>(size)) : "?";
  }
  (void)::closedir(listing);
  return open;
}

std::string listed(const std::map<int, std::string>& descriptors) {
  std::string text;
  for (const auto& [fd, target] : descriptors) text += std::to_string(fd) + " -> " + target + "\n";
  return text;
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

// Whether the thread sleeps, waiting for something, as /proc tells. Read
// with plain system calls into the stack: the caller may be a thread that
// holds a lock the allocator would need.
bool thread_sleeps(long tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[512];
  const ssize_t got = ::read(fd, stat, sizeof stat - 1);
  (void)::close(fd);
  if (got <= 0) return false;
  stat[got] = '\0';
  const char* name_end = std::strrchr(stat, ')');  // "tid (name) S ..."
  return name_end != nullptr && name_end[1] == ' ' && name_end[2] == 'S';
}

// Forks on a thread of its own, which has never logged, and runs `child` in
// the child, which must end the process. While the test holds something, a
// fork either goes through at once or waits inside fork(), in the library's
// fork handlers, until the test lets go; forked_or_waiting() tells when
// either has happened, so the test lets go only then.
class Forker {
 public:
  explicit Forker(std::function<void()> child)
      : thread_([this, child = std::move(child)] {
          tid_ = ::syscall(SYS_gettid);
          forking_ = true;
          const pid_t pid = ::fork();
          if (pid == 0) {
            child();
            std::_Exit(5);
          }
          forked_ = true;
          status_ = pid < 0 ? -1 : wait_child(pid, hang_limit);
        }) {}
  Forker(const Forker&) = delete;
  Forker& operator=(const Forker&) = delete;
  ~Forker() {
    if (thread_.joinable()) thread_.join();
  }

  bool forked_or_waiting() const { return forked_ || (forking_ && thread_sleeps(tid_)); }

  // The child's status as wait_child reports it; -2: it hung.
  int status() {
    thread_.join();
    return status_;
  }

 private:
  std::atomic<long> tid_{0};
  std::atomic<bool> forking_{false};
  std::atomic<bool> forked_{false};
  int status_ = -1;
  std::thread thread_;  // last: it uses the members above
};

// The local-time conversion, interposed for the whole test program. It takes
// a mutex of its own around the real one, as the C library takes its
// time-zone lock, and when armed it holds the next conversion, with that
// mutex taken, until the forker given has forked or waits inside fork.
// Without fork handling for it, a child forked then finds the mutex taken
// for ever, and hangs in its first stamp.
namespace conversion {
std::mutex zone_lock;
std::atomic<bool> armed{false};
std::atomic<bool> held{false};  // a conversion has been held since the last arming
std::atomic<Forker*> release_when{nullptr};
}  // namespace conversion

}  // namespace

extern "C" std::tm* localtime_r(const std::time_t* seconds, std::tm* out) noexcept {
  using Convert = std::tm* (*)(const std::time_t*, std::tm*);
  static const auto real = reinterpret_cast<Convert>(::dlsym(RTLD_NEXT, "localtime_r"));
  const std::lock_guard<std::mutex> hold(conversion::zone_lock);
  if (conversion::armed.exchange(false)) {
    conversion::held = true;
    (void)wait_until(
        [] {
          const Forker* forker = conversion::release_when.load();
          return forker != nullptr && forker->forked_or_waiting();
        },
        hang_limit);
  }
  return real(seconds, out);
}

TEST(Fork, ChildLogsWithAWriterOfItsOwnAndParentLinesAreWrittenOnce) {
  if (under_thread_sanitizer) GTEST_SKIP() << "no threads in a threaded process's child under TSan";
  if (under_address_sanitizer) GTEST_SKIP() << "ASan's allocator is not fork-safe";
  const fs::path dir = test_dir();
  const fs::path parent_log = dir / "parent.log";
  const fs::path child_log = dir / "child.log";
  const fs::path child_echo = dir / "child-echo.txt";

  int status = -1;
  bool written_while_held = true;
  StdoutCapture capture;  // failure messages would land in it: the checks come after
  {
    // The parent's writer waits at the held line, so every line below is
    // still queued when the child is forked.
    HeldWriter held(dir / "held.fifo");
    for (int i = 0; i < parent_lines; ++i) {
      Quillet::put(parent_log.string(), "parent", std::to_string(i));
    }
    const pid_t child = ::fork();
    if (child == 0) run_child(child_log, child_echo);
    status = child < 0 ? -1 : wait_child(child);
    written_while_held = fs::exists(parent_log);
  }
  Quillet::sync();
  const std::string parent_echo = capture.stop();

  EXPECT_EQ(status, 0) << "-2: the child hung";
  EXPECT_FALSE(written_while_held) << "the parent's lines were written while its writer was held";
  std::vector<std::string> echoed = numbered("parent", parent_lines);
  echoed.insert(echoed.begin(), "held: until released");
  EXPECT_EQ(unstamped_lines(read_file(parent_log)), numbered("parent", parent_lines));
  EXPECT_EQ(unstamped_lines(parent_echo), echoed);
  EXPECT_EQ(unstamped_lines(read_file(child_log)), numbered("child", child_lines));
  EXPECT_EQ(unstamped_lines(read_file(child_echo)), numbered("child", child_lines));
}

// The child's own thread writes to standard output before it logs: the
// child's writer still echoes, and the two share the stream's lock.
TEST(Fork, ChildThatWritesToStandardOutputStillEchoes) {
  if (under_thread_sanitizer) GTEST_SKIP() << "no threads in a threaded process's child under TSan";
  if (under_address_sanitizer) GTEST_SKIP() << "ASan's allocator is not fork-safe";
  const fs::path dir = test_dir();
  const fs::path child_log = dir / "child.log";
  const fs::path child_echo = dir / "child.echo";
  StdoutCapture capture;
  Quillet::put((dir / "parent.log").string(), "parent", "before the fork");
  Quillet::sync();
  std::cout.flush();
  const pid_t child = ::fork();
  if (child == 0) {
    echo_to(child_echo);
    std::cout << "the child's own line" << std::endl;
    for (int i = 0; i < 3; ++i) Quillet::put(child_log.string(), "child", std::to_string(i));
    Quillet::sync();
    std::_Exit(count_lines(read_file(child_log)) == 3 ? 0 : 4);
  }
  const int status = child < 0 ? -1 : wait_child(child, hang_limit);
  (void)capture.stop();
  EXPECT_EQ(status, 0) << "-2: the child hung";
  const std::vector<std::string> echoed = split_lines(read_file(child_echo));
  ASSERT_EQ(echoed.size(), 4u);
  EXPECT_EQ(echoed[0], "the child's own line");
  EXPECT_EQ(unstamped(echoed[3]), "child: 2");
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

// Another thread keeps putting lines of tens of MiB, so nearly every fork
// lands while it is inside put, copying one. The child still logs, and
// writes none of the parent's lines. The parent's lines go to a file that
// cannot be opened and its echo to /dev/null: only the copies cost time.
TEST(Fork, ForkDuringALongPutLeavesTheChildWorking) {
  if (under_thread_sanitizer) GTEST_SKIP() << "no threads in a threaded process's child under TSan";
  if (under_address_sanitizer) GTEST_SKIP() << "ASan's allocator is not fork-safe";
  const fs::path dir = test_dir();
  const std::string parent_log = (dir / "missing" / "parent.log").string();
  const std::string long_text(long_text_size, 'p');
  std::atomic<bool> stop{false};

  std::vector<int> statuses;
  {
    const StdoutToFile echo_away("/dev/null");
    std::thread putter([&] {
      while (!stop.load()) {
        Quillet::put(parent_log, "parent", long_text);
        // A pause far shorter than a put, in which a fork that waits for the
        // put to end, and the writer, get their turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    for (int k = 0; k < long_put_forks; ++k) {
      const fs::path log = dir / ("child-" + std::to_string(k) + ".log");
      const fs::path echo = dir / ("child-" + std::to_string(k) + ".echo");
      const pid_t child = ::fork();
      if (child == 0) log_a_little(log, echo);
      statuses.push_back(child < 0 ? -1 : wait_child(child, hang_limit));
      if (statuses.back() != 0) break;  // one hung child is enough; each costs the time limit
    }
    stop = true;
    putter.join();
    Quillet::sync();
  }

  for (std::size_t k = 0; k < statuses.size(); ++k) {
    SCOPED_TRACE("fork " + std::to_string(k));
    EXPECT_EQ(statuses[k], 0) << "-2: the child hung";
    // Sizes only: a parent's line in the echo would be tens of MiB to print.
    std::error_code missing;
    const fs::path echo = dir / ("child-" + std::to_string(k) + ".echo");
    const fs::path log = dir / ("child-" + std::to_string(k) + ".log");
    EXPECT_EQ(fs::file_size(echo, missing), fs::file_size(log, missing))
        << "the child echoed more than its own lines";
  }
}

// The fork lands while the parent's writer is in the middle of an echo: its
// standard output is a pipe kept full, so the echo waits with the line in
// the C library's buffer. A child that inherited that buffer would echo the
// parent's line again with its own.
TEST(Fork, ForkDuringTheEchoDoesNotEchoTheParentsLineAgain) {
  if (under_thread_sanitizer) GTEST_SKIP() << "no threads in a threaded process's child under TSan";
  if (under_address_sanitizer) GTEST_SKIP() << "ASan's allocator is not fork-safe";
  const fs::path dir = test_dir();
  const fs::path parent_log = dir / "parent.log";
  const fs::path child_log = dir / "child.log";
  const fs::path child_echo = dir / "child.echo";

  bool in_echo = false;
  bool forked = false;
  int status = -1;
  {
    // Nothing may be printed while the pipe is full: a failure message
    // would wait for it too. The checks come after.
    StdoutPipe out;
    const int pipe_read_end = out.read_end();
    out.fill();
    Quillet::put(parent_log.string(), "parent", "echo held");
    // The line is in the file and the writer waits on the full pipe: it is
    // inside the echo.
    in_echo = wait_until(
        [&] {
          std::error_code missing;
          return fs::file_size(parent_log, missing) > 0 && !missing &&
                 a_thread_waits_writing_stdout();
        },
        hang_limit);
    Forker forker([&] {
      (void)::close(pipe_read_end);
      log_a_little(child_log, child_echo);
    });
    forked = wait_until([&] { return forker.forked_or_waiting(); }, hang_limit);
    out.drain_in_background();
    status = forker.status();
    Quillet::sync();
  }

  ASSERT_TRUE(in_echo) << "the writer never reached the echo";
  ASSERT_TRUE(forked) << "fork() neither went through nor waited";
  EXPECT_EQ(status, 0) << "-2: the child hung";
  EXPECT_EQ(unstamped_lines(read_file(child_log)), numbered("child", 3));
  EXPECT_EQ(unstamped_lines(read_file(child_echo)), numbered("child", 3));
}

// The fork lands while another thread converts a stamp to local time, inside
// the C library's conversion, which holds its time-zone lock (the interposed
// localtime_r above stands in for it). The child's own first stamp needs the
// same conversion.
TEST(Fork, ForkDuringALocalTimeConversionLeavesTheChildWorking) {
  if (under_thread_sanitizer) GTEST_SKIP() << "no threads in a threaded process's child under TSan";
  if (under_address_sanitizer) GTEST_SKIP() << "ASan's allocator is not fork-safe";
  const fs::path dir = test_dir();
  const std::string parent_log = (dir / "parent.log").string();
  const fs::path child_log = dir / "child.log";
  const fs::path child_echo = dir / "child.echo";

  bool held = false;
  int status = -1;
  {
    const StdoutToFile echo(dir / "parent.echo");
    Quillet::put(parent_log, "parent", "warm-up");  // the writer runs and is idle
    Quillet::sync();
    conversion::held = false;
    conversion::armed = true;
    // Lines from new threads until one conversion is held: a thread's first
    // stamp, or the first of a new second, converts the time.
    std::atomic<bool> stop{false};
    std::thread putter([&] {
      for (int i = 0; !stop.load() && !conversion::held.load(); ++i) {
        std::thread([&] { Quillet::put(parent_log, "parent", std::to_string(i)); }).join();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    held = wait_until([] { return conversion::held.load(); }, hang_limit);
    Forker forker([&] { log_a_little(child_log, child_echo); });
    conversion::release_when = &forker;
    status = forker.status();
    stop = true;
    putter.join();
    Quillet::sync();
    conversion::armed = false;
    conversion::release_when = nullptr;
  }

  ASSERT_TRUE(held) << "no conversion of a stamp was seen";
  EXPECT_EQ(status, 0) << "-2: the child hung";
  EXPECT_EQ(unstamped_lines(read_file(child_log)), numbered("child", 3));
  EXPECT_EQ(unstamped_lines(read_file(child_echo)), numbered("child", 3));
}

// The writer rotates one file again and again, holding the live file and
// its backup open through each copy, and deleting the live file while it
// still holds it; forks land meanwhile. Each child must hold exactly the
// descriptors the process had before it logged: one kept for life would
// keep the deleted file's disk space for as long as a daemon child runs.
TEST(Fork, ChildrenForkedWhileTheWriterHoldsFilesHoldNoneOfThem) {
  if (under_thread_sanitizer) GTEST_SKIP() << "no threads in a threaded process's child under TSan";
  if (under_address_sanitizer) GTEST_SKIP() << "ASan's allocator is not fork-safe";
  const fs::path dir = test_dir();
  const fs::path log = dir / "rotating.log";
  const std::string text(rotating_text_size, 'r');
  const HangWatchdog watchdog(std::chrono::seconds(120), "the forks during rotations");

  int forks = 0;
  int rotations = 0;
  std::vector<int> leaky;  // children that held more than the process had before
  std::map<int, std::string> before;
  {
    const StdoutToFile echo_away("/dev/null");
    Quillet::sync();  // lines of earlier cases are written: the writer holds no file
    before = open_descriptors();
    std::atomic<bool> stop{false};
    std::thread putter([&] {
      for (int i = 1; !stop.load(); ++i) {
        Quillet::put(log.string(), "r", text);
        if (i % rotating_lines_per_sync == 0) Quillet::sync();
      }
    });
    const auto give_up = std::chrono::steady_clock::now() + hang_limit;
    std::uintmax_t last_size = 0;
    for (; forks < rotating_forks || rotations < rotations_while_forking; ++forks) {
      if (std::chrono::steady_clock::now() > give_up) break;
      std::error_code missing;
      const std::uintmax_t size = fs::file_size(log, missing);
      if (!missing) {
        if (size < last_size) ++rotations;
        last_size = size;
      }
      const fs::path report = dir / ("child-" + std::to_string(forks) + ".fds");
      const pid_t child = ::fork();
      if (child == 0) {
        const std::map<int, std::string> held = open_descriptors();
        if (held == before) std::_Exit(0);
        std::ofstream(report) << listed(held);
        std::_Exit(1);
      }
      const int status = child < 0 ? -1 : wait_child(child, hang_limit);
      if (status != 0) leaky.push_back(forks);
    }
    stop = true;
    putter.join();
    Quillet::sync();
  }

  EXPECT_GE(rotations, rotations_while_forking)
      << "the writer rotated too rarely to fork during it";
  EXPECT_EQ(leaky.size(), 0u)
      << "of " << forks << " children; before logging the process held:\n"
      << listed(before) << "child " << (leaky.empty() ? -1 : leaky[0]) << " held:\n"
      << (leaky.empty() ? "" : read_file(dir / ("child-" + std::to_string(leaky[0]) + ".fds")));
}
