// The bound on the backlog: a burst well within it never waits; past it put
// waits, asleep, without dropping or throwing, and resumes once the writer
// makes room; resident memory stays within the bound; and nothing deadlocks
// against a waiting put: sync, a new thread, a signal handler's put on the
// waiting thread, a fork, and the process's exit.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "../reliability/reliability.hpp"

using namespace quillet_test;

namespace {

// The backlog's bound as the header states it, and what the process may grow
// by beyond it: the blocks of the puts let go together, the pools, the
// writer's own memory.
constexpr std::size_t backlog_bound = 256u << 20;  // bytes
constexpr std::size_t growth_margin = 64u << 20;   // bytes
constexpr std::size_t long_text = 64 * 1024;       // bytes: few lines fill the backlog
constexpr int flood_threads = 4;
constexpr int flood_lines = 2500;  // per thread: 4 x 2500 x 64 KiB is twice the bound
constexpr auto hang_limit = std::chrono::seconds(120);
constexpr long sys_futex = SYS_futex;

// The system call a thread of process `pid` is in, or -1 while it runs.
long system_call_of(long pid, long tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  in >> first;
  return first.empty() || first == "running" ? -1 : std::stol(first);
}

long this_tid() {
  return ::syscall(SYS_gettid);
}

// Some thread of this process other than the caller is in system call `call`.
bool other_thread_in(long call) {
  const long self = this_tid();
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    const long tid = std::stol(entry.path().filename().string());
    if (tid != self && system_call_of(::getpid(), tid) == call) return true;
  }
  return false;
}

// Reads `fd` to its end, handing each whole line to `take`.
void read_lines(int fd, const std::function<void(const std::string&)>& take) {
  std::string pending;
  std::vector<char> buffer(1 << 16);
  for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    pending.append(buffer.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      take(pending.substr(start, end - start));
    }
    pending.erase(0, start);
  }
}

// A flood line's thread and number, from its unstamped text; false for
// another line.
bool flood_line(const std::string& rest, int& t, long& i) {
  return std::sscanf(rest.c_str(), "t%d: %ld ", &t, &i) == 2 && t >= 0 && t < flood_threads;
}

// Threads that each put `flood_lines` long lines, numbered, into a file that
// cannot be opened (the lines reach only the echo, and no disk), as fast as
// put returns; a put that throws stops its thread.
class Flood {
 public:
  explicit Flood(const std::string& file) {
    for (int t = 0; t < flood_threads; ++t) {
      threads_.emplace_back([this, file, t] {
        tids_[t].store(this_tid());
        const std::string tag = "t" + std::to_string(t);
        try {
          for (int i = 0; i < flood_lines; ++i) {
            Quillet::put(file, tag, std::to_string(i) + " " + std::string(long_text, 'f'));
            returned_[t].fetch_add(1);
          }
        } catch (...) {
          threw_.store(true);
        }
      });
    }
  }
  ~Flood() { join(); }

  void join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  // Every thread sleeps in a wait for room: each is in a futex wait at two
  // looks in a row, with nothing returned in between, and has lines left.
  bool all_waiting() const {
    long before[flood_threads];
    for (int t = 0; t < flood_threads; ++t) before[t] = returned_[t].load();
    for (int look = 0; look < 2; ++look) {
      for (int t = 0; t < flood_threads; ++t) {
        const long tid = tids_[t].load();
        if (tid == 0 || before[t] == flood_lines || returned_[t].load() != before[t] ||
            system_call_of(::getpid(), tid) != sys_futex) {
          return false;
        }
      }
      if (look == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  long returned(int t) const { return returned_[t].load(); }
  long tid(int t) const { return tids_[t].load(); }
  bool threw() const { return threw_.load(); }

 private:
  std::atomic<long> tids_[flood_threads] = {};
  std::atomic<long> returned_[flood_threads] = {};
  std::atomic<bool> threw_{false};
  std::vector<std::thread> threads_;
};

// Reads the echo while it lives and checks the flood's lines as they come:
// each thread's numbered from 0, none missing, doubled or torn. Other lines
// are counted by their text.
class EchoCheck {
 public:
  EchoCheck() : reader_([this] { read(); }) {}
  ~EchoCheck() { finish(); }

  // Standard output goes back; the lines echoed until then are all read.
  void finish() {
    if (!reader_.joinable()) return;
    pipe_.restore();
    reader_.join();
  }
  long lines_of(int t) const { return next_[t]; }
  bool in_order() const { return in_order_; }
  int count_of(const std::string& text) const {
    int n = 0;
    for (const std::string& line : others_) n += line == text ? 1 : 0;
    return n;
  }

 private:
  void read() {
    read_lines(pipe_.read_end(), [this](const std::string& line) { take(line); });
  }
  void take(const std::string& line) {
    const std::string rest = unstamped(line);
    int t = -1;
    long i = -1;
    if (rest.size() > long_text && flood_line(rest, t, i)) {
      const bool whole = rest.size() == rest.find(' ', 4) + 1 + long_text;
      if (i != next_[t] || !whole) in_order_ = false;
      next_[t] = i + 1;
      return;
    }
    others_.push_back(rest.substr(0, std::min(rest.find(' ' + std::string(8, 's')), rest.size())));
  }

  StdoutPipe pipe_;
  long next_[flood_threads] = {};
  bool in_order_ = true;
  std::vector<std::string> others_;
  std::thread reader_;  // last: it uses the members above
};

// The flood's lines, asleep at the bound behind a held writer.
struct WaitingPuts {
  fs::path dir = test_dir();
  std::string file = (dir / "missing" / "flood.log").string();
  std::unique_ptr<EchoCheck> echo = std::make_unique<EchoCheck>();
  std::unique_ptr<HeldWriter> held;
  std::unique_ptr<Flood> flood;
  std::size_t before = 0;

  WaitingPuts() {
    Quillet::put(file, "warm", "up");  // the writer and its pools come before the reading
    Quillet::sync();
    before = resident_bytes();
    held = std::make_unique<HeldWriter>(dir / "held.fifo");
    flood = std::make_unique<Flood>(file);
  }
  // A test that stopped early lets the writer go before the flood is joined,
  // and gives standard output back before gtest reports.
  ~WaitingPuts() {
    if (held) held->release();
    flood.reset();
    held.reset();
    echo.reset();
  }
  bool reach_the_bound() const {
    return wait_until([&] { return flood->all_waiting(); }, std::chrono::seconds(60),
                      std::chrono::milliseconds(5));
  }
  // The writer goes on; every flood line is put, written and echoed.
  void release_and_finish() {
    held->release();
    flood->join();
    Quillet::sync();
    held.reset();
    echo->finish();
    EXPECT_FALSE(flood->threw());
    EXPECT_TRUE(echo->in_order());
    for (int t = 0; t < flood_threads; ++t) {
      EXPECT_EQ(flood->returned(t), flood_lines) << "thread " << t;
      EXPECT_EQ(echo->lines_of(t), flood_lines) << "thread " << t;
    }
  }
};

// Set by the test's handler, which logs from the thread it interrupted.
const std::string handler_tag = "handler";
// Long, so that the handler's put needs a block of its own, and waits too.
const std::string handler_text = "from a signal " + std::string(long_text, 's');
std::string handler_file;
std::atomic<bool> handler_done{false};
void log_from_handler(int) {
  Quillet::put(handler_file, handler_tag, handler_text);
  handler_done.store(true);
}

}  // namespace

// A million lines of a hundred bytes fit within the bound: with the writer
// held, the burst returns without waiting for it.
TEST(Backlog, BurstOfAMillionLinesNeverWaits) {
  constexpr int lines = 1'000'000;
  const HangWatchdog watchdog(hang_limit, "the burst");
  const fs::path dir = test_dir();
  const std::string file = (dir / "missing" / "burst.log").string();
  const std::string text(100, 'b');
  StdoutToFile echo("/dev/null");
  HeldWriter held(dir / "held.fifo");
  std::atomic<bool> done{false};
  std::thread burst([&] {
    for (int i = 0; i < lines; ++i) Quillet::put(file, "burst", text);
    done.store(true);
  });
  const bool returned = wait_until([&] { return done.load(); }, std::chrono::seconds(60));
  held.release();
  burst.join();
  Quillet::sync();
  EXPECT_TRUE(returned) << "the burst waited for the writer";
}

// Past the bound puts wait, asleep, with resident memory within it; once
// the writer goes on they resume, and every line is written, in order.
TEST(Backlog, FloodWaitsAtTheBoundAndResumes) {
  const HangWatchdog watchdog(hang_limit, "the flood");
  WaitingPuts waiting;
  const bool waited = waiting.reach_the_bound();
  const std::size_t grown = resident_bytes() - waiting.before;
  waiting.release_and_finish();  // standard output is the test's again
  ASSERT_TRUE(waited) << "the flood never waited";
  if (!sanitized) {
    EXPECT_LT(grown, backlog_bound + growth_margin);
    EXPECT_GT(grown, backlog_bound / 2) << "the flood stopped short of the bound";
  }
}

// While puts wait: a new thread's first put and a sync, and a signal
// handler's put on a waiting thread, which waits too; all go on once the
// writer does.
TEST(Backlog, SyncAndAHandlersPutBesideWaitingPuts) {
  const HangWatchdog watchdog(hang_limit, "sync or a handler's put beside waiting puts");
  WaitingPuts waiting;
  ASSERT_TRUE(waiting.reach_the_bound()) << "the flood never waited";
  handler_file = waiting.file;
  struct sigaction action {};
  action.sa_handler = log_from_handler;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);
  ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), waiting.flood->tid(0), SIGUSR1), 0);
  std::atomic<bool> synced{false};
  std::thread newcomer([&] {
    Quillet::put(waiting.file, "newcomer", "beside waiting puts");
    Quillet::sync();
    synced.store(true);
  });
  waiting.release_and_finish();
  newcomer.join();
  EXPECT_TRUE(synced.load());
  EXPECT_TRUE(handler_done.load());
  EXPECT_EQ(waiting.echo->count_of("newcomer: beside waiting puts"), 1);
  EXPECT_EQ(waiting.echo->count_of(handler_tag + ": from a signal"), 1);
  action.sa_handler = SIG_DFL;
  (void)::sigaction(SIGUSR1, &action, nullptr);
}

// A child forked while puts wait starts with an empty backlog of its own:
// with its own writer held, it queues more than a block's worth without
// waiting, then syncs.
TEST(Backlog, ChildForkedWhilePutsWaitLogs) {
  if (sanitized) GTEST_SKIP() << "the sanitizers' runtimes are not fork-safe with threads";
  constexpr int child_lines = 2000;  // past the first block of its lane
  const HangWatchdog watchdog(hang_limit, "a child forked beside waiting puts");
  WaitingPuts waiting;
  ASSERT_TRUE(waiting.reach_the_bound()) << "the flood never waited";
  const fs::path child_file = waiting.dir / "child.log";
  const pid_t child = ::fork();
  if (child == 0) {
    StdoutToFile echo("/dev/null");
    {
      HeldWriter held(waiting.dir / "child.fifo");
      for (int i = 0; i < child_lines; ++i) Quillet::put(child_file.string(), "child", "a line");
    }
    Quillet::sync();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_child(child), 0);
  EXPECT_EQ(count_lines(read_file(child_file)), static_cast<std::size_t>(child_lines));
  waiting.release_and_finish();
}

// The process exits while puts wait for room: the teardown lets them go on
// and waits for them, writes every line whose put returned, and the process
// ends with its status. The child's writer is held on a FIFO, which the test
// reads only once the child's exit waits for that writer: the writer's next
// round is the teardown's.
TEST(Backlog, ExitWhilePutsWait) {
  if (sanitized) GTEST_SKIP() << "the sanitizers' runtimes are not fork-safe with threads";
  const HangWatchdog watchdog(hang_limit, "an exit beside waiting puts");
  const fs::path dir = test_dir();
  const fs::path fifo = dir / "held.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int fifo_reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo_reader, 0);
  ASSERT_GE(filler, 0);
  fill_pipe(filler);
  (void)::close(filler);
  int echo_ends[2];
  int ready_ends[2];
  ASSERT_EQ(::pipe(echo_ends), 0);
  ASSERT_EQ(::pipe(ready_ends), 0);
  std::cout.flush();
  const pid_t child = ::fork();
  if (child == 0) {
    (void)::dup2(echo_ends[1], 1);
    (void)::close(echo_ends[0]);
    (void)::close(echo_ends[1]);
    (void)::close(ready_ends[0]);
    Quillet::put(fifo.string(), "held", "until the exit");
    // The writer's round holds that line alone before the flood begins.
    if (!wait_until([] { return other_thread_in(SYS_writev); }, std::chrono::seconds(60))) {
      std::_Exit(2);
    }
    Flood flood((dir / "missing" / "flood.log").string());
    const bool waiting = wait_until([&] { return flood.all_waiting(); }, std::chrono::seconds(60),
                                    std::chrono::milliseconds(5));
    long returned = 0;
    for (int t = 0; t < flood_threads; ++t) returned += flood.returned(t);
    const long report = waiting ? returned : -1;
    (void)::write(ready_ends[1], &report, sizeof report);
    std::exit(7);  // with the flood's threads waiting in put
  }
  ASSERT_GT(child, 0);
  (void)::close(echo_ends[1]);
  (void)::close(ready_ends[1]);
  long returned = -1;
  ASSERT_EQ(::read(ready_ends[0], &returned, sizeof returned),
            static_cast<ssize_t>(sizeof returned));
  EXPECT_GT(returned, 0) << "the child's flood never waited";
  // The child's main thread is in exit, waiting for its writer.
  EXPECT_TRUE(wait_until([&] { return system_call_of(child, child) == sys_futex; },
                         std::chrono::seconds(60)));
  (void)::fcntl(fifo_reader, F_SETFL, 0);
  std::thread release([&] { read_to_end(fifo_reader); });
  std::vector<long> next(flood_threads, 0);
  bool in_order = true;
  read_lines(echo_ends[0], [&](const std::string& line) {
    int t = -1;
    long i = -1;
    if (!flood_line(unstamped(line), t, i)) return;
    in_order = in_order && i == next[static_cast<std::size_t>(t)];
    next[static_cast<std::size_t>(t)] = i + 1;
  });
  EXPECT_EQ(wait_child(child), 7);
  release.join();
  EXPECT_TRUE(in_order);
  long written = 0;
  for (const long lines : next) written += lines;
  // Every put that had returned, and the one each thread was waiting in,
  // which went on once the exit began: nothing after, as the teardown
  // queues no more.
  EXPECT_EQ(written, returned + flood_threads);
  (void)::close(echo_ends[0]);
  (void)::close(ready_ends[0]);
  (void)::close(fifo_reader);
}
