// What put costs its caller beyond the copy of its line: a put now and then
// makes no system call, puts that outrun the writer never wait for a whole
// block's pages, and a process that logs nothing is left alone.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support.hpp"

using namespace quillet_test;

namespace {

// ThreadSanitizer delivers signals late, at its own points, and the trap
// below needs its signal at once; its own threads also blur which is the writer.
#if defined(__SANITIZE_THREAD__)
#  define QUILLET_TEST_LATE_SIGNALS 1
#elif defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define QUILLET_TEST_LATE_SIGNALS 1
#  endif
#endif

#if defined(__x86_64__) && defined(PR_SET_SYSCALL_USER_DISPATCH) && \
    !defined(QUILLET_TEST_LATE_SIGNALS)
#  define QUILLET_TEST_TRAP 1
// While `selector` says block, every system call of the thread that turned
// the dispatch on raises SIGSYS; the handler counts it and makes the call
// itself, so that a failing build fails the test rather than crashing. It
// leaves the selector at allow, as its own return is a system call.
volatile char selector = SYSCALL_DISPATCH_FILTER_ALLOW;
std::atomic<int> trapped{0};
std::atomic<long> first_trapped{-1};
// mmap calls that ask for more than 256 KiB made resident at once
constexpr long most_resident_at_once = 256 * 1024;  // bytes
std::atomic<int> large_populated_maps{0};

void on_sigsys(int, siginfo_t* info, void* context) {
  selector = SYSCALL_DISPATCH_FILTER_ALLOW;
  trapped.fetch_add(1);
  long expected = -1;
  first_trapped.compare_exchange_strong(expected, info->si_syscall);
  greg_t* regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  if (info->si_syscall == SYS_mmap && (regs[REG_R10] & MAP_POPULATE) != 0 &&
      regs[REG_RSI] > most_resident_at_once) {
    large_populated_maps++;
  }
  regs[REG_RAX] = ::syscall(info->si_syscall, regs[REG_RDI], regs[REG_RSI], regs[REG_RDX],
                            regs[REG_R10], regs[REG_R8], regs[REG_R9]);
}

// Turns the dispatch on for the calling thread, for good.
void trap_system_calls() {
  struct sigaction action {};
  action.sa_sigaction = on_sigsys;
  action.sa_flags = SA_SIGINFO;
  ASSERT_EQ(::sigaction(SIGSYS, &action, nullptr), 0);
  ASSERT_EQ(::prctl(PR_SET_SYSCALL_USER_DISPATCH, PR_SYS_DISPATCH_ON, 0, 0, &selector), 0);
}

// One put with every system call it makes trapped.
void trapped_put(const std::string& file, const std::string& tag, const std::string& text) {
  selector = SYSCALL_DISPATCH_FILTER_BLOCK;
  Quillet::put(file, tag, text);
  selector = SYSCALL_DISPATCH_FILTER_ALLOW;
}
constexpr bool can_trap = true;
#else
constexpr bool can_trap = false;
#endif

// What /proc tells of a thread of this process: its state ('S': asleep,
// 'R': running or waiting for a processor), the system call it is inside
// (-1: none), and how often it has gone to sleep (its voluntary switches;
// being preempted is not counted).
struct Activity {
  char state = '?';
  long call = -1;
  long sleeps = -1;
};

Activity activity_of(long tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  Activity seen;
  const std::string stat = read_file(task + "/stat");  // "tid (name) S ..."
  const std::size_t name_end = stat.rfind(')');
  if (name_end != std::string::npos && name_end + 2 < stat.size()) seen.state = stat[name_end + 2];
  std::istringstream(read_file(task + "/syscall")) >> seen.call;  // "running" leaves -1
  std::ifstream status(task + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) seen.sleeps = std::stol(line.substr(24));
  }
  return seen;
}

// The library's writer, once a put has started it: the one thread that
// blocks the signals a host handles but not its own faults; 0 when there is
// none, or more than one. (A thread the C library is starting or ending
// blocks every signal for a moment.)
long writer_thread() {
  const auto bit = [](int signal) { return 1ull << (signal - 1); };
  long writer = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
      if ((blocked & bit(SIGTERM)) == 0 || (blocked & bit(SIGSEGV)) != 0) break;
      if (writer != 0) return 0;
      writer = std::stol(entry.path().filename().string());
    }
  }
  return writer;
}

// How long the test waits for the writer to reach a state: far longer than
// it takes on a machine loaded far beyond its cores.
constexpr auto state_deadline = std::chrono::seconds(60);

// The writer pauses, its line written: it sleeps in a timed wait on a
// condition variable, which it does nowhere else. By then it has stocked
// its pools, and it rests, so put wakes nobody and sync returns at once.
[[maybe_unused]] bool pausing(long writer) {
  const Activity seen = activity_of(writer);
  return seen.state == 'S' && seen.call == SYS_futex;
}

// The writer sleeps after a long quiet, until woken or for a second: seen
// asleep at both ends of a tenth of a second without going to sleep again
// between, which the writer's naps of half a millisecond never are.
bool sleeping_long(long writer) {
  constexpr auto span = std::chrono::milliseconds(100);
  const Activity first = activity_of(writer);
  if (first.state != 'S') return false;
  std::this_thread::sleep_for(span);
  const Activity second = activity_of(writer);
  return second.state == 'S' && second.sleeps == first.sleeps;
}

// A put finds the writer asleep, and wakes it with a system call, only once
// the writer has been quiet for a second, which it becomes at the earliest
// when the previous line was put; a second later it looks on its own, and
// a sync then waits for it. A loaded machine can hold the test up that long
// between two calls: a call is counted only when it ended well within that
// time of the put before it, and made again otherwise.
[[maybe_unused]] constexpr auto before_the_writer_sleeps = std::chrono::milliseconds(900);
[[maybe_unused]] constexpr auto before_the_writer_looks = std::chrono::milliseconds(1500);
[[maybe_unused]] constexpr int most_tries = 20;  // calls made late, for each case

}  // namespace

// Puts some microseconds to milliseconds apart, as programs log: each finds
// the writer between naps, and none of them wakes it.
TEST(CallerCost, SporadicPutsMakeNoSystemCall) {
  if (!can_trap)
    GTEST_SKIP() << "needs x86-64 Linux's syscall user dispatch, and signals delivered at once";
#if defined(QUILLET_TEST_TRAP)
  const fs::path file = test_dir() / "sporadic.log";
  constexpr int puts_per_gap = 20;
  const std::chrono::microseconds gaps[] = {
      std::chrono::microseconds(10), std::chrono::microseconds(100),
      std::chrono::microseconds(1000), std::chrono::microseconds(5000)};
  StdoutCapture capture;
  bool paused = false;
  int in_time = 0;     // puts counted
  int made = 0;        // puts made
  int in_counted = 0;  // system calls in the puts counted
  std::thread([&] {
    auto previous = std::chrono::steady_clock::now();
    Quillet::put(file.string(), "t", "first");  // the thread's lane, and the writer
    Quillet::sync();
    // The writer stocks its pools in its first pause after that line; the
    // puts below move to new blocks from them.
    const long writer = writer_thread();
    paused = writer != 0 && wait_until([&] { return pausing(writer); }, state_deadline);
    if (!paused) return;
    trap_system_calls();
    const std::string tag = "t";
    const std::string text = "a line now and then";
    const std::string name = file.string();
    for (const auto gap : gaps) {
      for (int i = 0, late = 0; i < puts_per_gap && late < most_tries;) {
        std::this_thread::sleep_for(gap);
        const auto start = std::chrono::steady_clock::now();
        const int before_put = trapped.load();
        trapped_put(name, tag, text);
        ++made;
        if (std::chrono::steady_clock::now() - previous < before_the_writer_sleeps) {
          in_counted += trapped.load() - before_put;
          ++in_time;
          ++i;
        } else {
          ++late;
        }
        previous = start;
      }
    }
  }).join();
  Quillet::sync();
  (void)capture.stop();
  ASSERT_TRUE(paused) << "the writer never paused after its first line";
  EXPECT_EQ(in_time, static_cast<int>(std::size(gaps)) * puts_per_gap)
      << "too few puts came within " << before_the_writer_sleeps.count() << " ms of the last";
  EXPECT_EQ(in_counted, 0) << "first system call: " << first_trapped.load();
  EXPECT_EQ(count_lines(read_file(file)), static_cast<std::size_t>(1 + made));
#endif
}

// sync with every line written returns at once, whether the writer has just
// finished or has been pausing for a while, and so makes no system call.
TEST(CallerCost, SyncWithNothingUnwrittenMakesNoSystemCall) {
  if (!can_trap)
    GTEST_SKIP() << "needs x86-64 Linux's syscall user dispatch, and signals delivered at once";
#if defined(QUILLET_TEST_TRAP)
  const fs::path file = test_dir() / "synced.log";
  const std::chrono::milliseconds waits[] = {
      std::chrono::milliseconds(10), std::chrono::milliseconds(50), std::chrono::milliseconds(200)};
  StdoutCapture capture;
  int in_time = 0;     // syncs counted
  int in_counted = 0;  // system calls in the syncs counted
  bool paused = true;
  std::thread([&] {
    trap_system_calls();
    for (const auto wait : waits) {
      for (int tries = 0; tries < most_tries; ++tries) {
        const auto put_at = std::chrono::steady_clock::now();
        Quillet::put(file.string(), "t", "written before the sync");
        Quillet::sync();
        const long writer = writer_thread();
        paused =
            paused && writer != 0 && wait_until([&] { return pausing(writer); }, state_deadline);
        std::this_thread::sleep_for(wait);
        const int before_sync = trapped.load();
        selector = SYSCALL_DISPATCH_FILTER_BLOCK;
        Quillet::sync();
        selector = SYSCALL_DISPATCH_FILTER_ALLOW;
        if (std::chrono::steady_clock::now() - put_at < before_the_writer_looks) {
          in_counted += trapped.load() - before_sync;
          ++in_time;
          break;
        }
      }
    }
  }).join();
  (void)capture.stop();
  ASSERT_TRUE(paused) << "the writer did not pause after a line";
  EXPECT_EQ(in_time, static_cast<int>(std::size(waits)))
      << "too few syncs came within " << before_the_writer_looks.count() << " ms of their line";
  EXPECT_EQ(in_counted, 0) << "first system call: " << first_trapped.load();
#endif
}

// A thread that queues far more than the writer keeps ready, the writer held:
// it maps blocks of its own, and never waits for more than 256 KiB of pages
// to be made resident in one call.
TEST(CallerCost, PutsOutrunningTheWriterMakeNoLargeBlockResident) {
  if (!can_trap)
    GTEST_SKIP() << "needs x86-64 Linux's syscall user dispatch, and signals delivered at once";
#if defined(QUILLET_TEST_TRAP)
  constexpr int lines = 100'000;  // some 10 MB, past every block the writer keeps
  const fs::path dir = test_dir();
  const fs::path file = dir / "flood.log";
  StdoutCapture capture;
  {
    HeldWriter held(dir / "held.fifo");
    std::thread([&] {
      trap_system_calls();
      const std::string name = file.string();
      const std::string tag = "flood";
      const std::string text(60, 'x');
      trapped.store(0);
      for (int i = 0; i < lines; ++i) trapped_put(name, tag, text);
    }).join();
    EXPECT_GT(trapped.load(), 0) << "the puts never mapped a block of their own";
    EXPECT_EQ(large_populated_maps.load(), 0);
  }
  Quillet::sync();
  (void)capture.stop();
  EXPECT_EQ(count_lines(read_file(file)), static_cast<std::size_t>(lines));
#endif
}

// Once nothing has been logged for a while the writer sleeps until woken,
// looking on its own once a second at most.
TEST(CallerCost, IdleWriterIsLeftAlone) {
#if defined(QUILLET_TEST_LATE_SIGNALS)
  GTEST_SKIP() << "ThreadSanitizer's threads come and go beside the writer";
#endif
  constexpr auto watched = std::chrono::seconds(2);
  constexpr long slack = 2;  // wake-ups beyond one a second: the scheduler's, and the window's ends
  StdoutCapture capture;
  Quillet::put((test_dir() / "idle.log").string(), "t", "one line");
  Quillet::sync();
  (void)capture.stop();
  const long tid = writer_thread();
  ASSERT_NE(tid, 0) << "no one thread blocks the host's signals";
  ASSERT_TRUE(wait_until([&] { return sleeping_long(tid); }, state_deadline))
      << "the writer never went to sleep after its naps";
  const auto start = std::chrono::steady_clock::now();
  const long before = activity_of(tid).sleeps;
  std::this_thread::sleep_for(watched);
  const long woke = activity_of(tid).sleeps - before;
  // Each wake-up ends in a sleep again; on a loaded machine the window may
  // last longer than asked.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(woke, seconds.count() + slack);
}
