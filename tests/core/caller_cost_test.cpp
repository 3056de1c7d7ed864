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
#include <thread>

#include "../reliability/reliability.hpp"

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

// The writer pauses, its line written: it sleeps in a timed wait on a
// condition variable, which it does nowhere else. By then it has stocked
// its pools, and sync finds nothing unwritten and returns at once.
bool pausing(long writer) {
  const ThreadActivity seen = activity_of(writer);
  return seen.state == 'S' && seen.call == SYS_futex;
}

// A put finds the writer asleep, and wakes it with a system call, only once
// the writer has been quiet for a second, which it becomes at the earliest
// when the previous line was put; a second later it looks on its own, and
// a sync then may wait for it. A loaded machine can hold the test up that
// long between two calls: a call is counted only when it ended well within
// that time of the put before it, and made again otherwise.
[[maybe_unused]] constexpr auto before_the_writer_sleeps = std::chrono::milliseconds(900);
[[maybe_unused]] constexpr auto before_the_writer_looks = std::chrono::milliseconds(1500);
[[maybe_unused]] constexpr int most_tries = 20;  // calls made late, for each case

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
std::atomic<int> maps{0};

void on_sigsys(int, siginfo_t* info, void* context) {
  selector = SYSCALL_DISPATCH_FILTER_ALLOW;
  trapped.fetch_add(1);
  long expected = -1;
  first_trapped.compare_exchange_strong(expected, info->si_syscall);
  greg_t* regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  if (info->si_syscall == SYS_mmap) maps++;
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

// One sync with every system call it makes trapped; returns their number.
int trapped_sync() {
  const int before = trapped.load();
  selector = SYSCALL_DISPATCH_FILTER_BLOCK;
  Quillet::sync();
  selector = SYSCALL_DISPATCH_FILTER_ALLOW;
  return trapped.load() - before;
}
constexpr bool can_trap = true;

// What a run of trapped puts came to.
struct TrappedPuts {
  int counted = 0;  // made in time
  int made = 0;
  int calls = 0;                               // system calls in the puts counted
  std::chrono::steady_clock::time_point last;  // the start of the last put
};

// `count` trapped puts counted after each of `gaps`, each gap slept first, as
// a program that logs now and then. A put counts when it ended within
// before_the_writer_sleeps of the start of the call before it (at first,
// `previous`); a late one is made again, up to most_tries times a gap.
template <std::size_t gap_count>
TrappedPuts sporadic_trapped_puts(const std::string& name,
                                  const std::chrono::microseconds (&gaps)[gap_count], int count,
                                  std::chrono::steady_clock::time_point previous) {
  const std::string tag = "t";
  const std::string text = "a line now and then";
  TrappedPuts puts;
  for (const auto gap : gaps) {
    for (int i = 0, late = 0; i < count && late < most_tries;) {
      std::this_thread::sleep_for(gap);
      const auto start = std::chrono::steady_clock::now();
      const int before_put = trapped.load();
      trapped_put(name, tag, text);
      ++puts.made;
      if (std::chrono::steady_clock::now() - previous < before_the_writer_sleeps) {
        puts.calls += trapped.load() - before_put;
        ++puts.counted;
        ++i;
      } else {
        ++late;
      }
      previous = start;
    }
  }
  puts.last = previous;
  return puts;
}
#else
constexpr bool can_trap = false;
#endif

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
  TrappedPuts puts;
  std::thread([&] {
    const auto first_at = std::chrono::steady_clock::now();
    Quillet::put(file.string(), "t", "first");  // the thread's lane, and the writer
    Quillet::sync();
    // The writer stocks its pools in its first pause after that line; the
    // puts below move to new blocks from them.
    const long writer = writer_thread();
    paused = writer != 0 && wait_until([&] { return pausing(writer); }, state_deadline);
    if (!paused) return;
    trap_system_calls();
    puts = sporadic_trapped_puts(file.string(), gaps, puts_per_gap, first_at);
  }).join();
  Quillet::sync();
  (void)capture.stop();
  ASSERT_TRUE(paused) << "the writer never paused after its first line";
  EXPECT_EQ(puts.counted, static_cast<int>(std::size(gaps)) * puts_per_gap)
      << "too few puts came within " << before_the_writer_sleeps.count() << " ms of the last";
  EXPECT_EQ(puts.calls, 0) << "first system call: " << first_trapped.load();
  EXPECT_EQ(count_lines(read_file(file)), static_cast<std::size_t>(1 + puts.made));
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
        const int calls = trapped_sync();
        if (std::chrono::steady_clock::now() - put_at < before_the_writer_looks) {
          in_counted += calls;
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
// to be made resident in one call. Its blocks grow with its pace: it maps
// fewer blocks than it would if they stayed below 64 KiB.
TEST(CallerCost, PutsOutrunningTheWriterMakeNoLargeBlockResident) {
  if (!can_trap)
    GTEST_SKIP() << "needs x86-64 Linux's syscall user dispatch, and signals delivered at once";
#if defined(QUILLET_TEST_TRAP)
  constexpr int lines = 100'000;  // some 10 MB, past every block the writer keeps
  const fs::path dir = test_dir();
  const fs::path file = dir / "flood.log";
  const std::string name = file.string();
  const std::string tag = "flood";
  const std::string text(60, 'x');
  StdoutCapture capture;
  {
    HeldWriter held(dir / "held.fifo");
    std::thread([&] {
      trap_system_calls();
      trapped.store(0);
      maps.store(0);
      for (int i = 0; i < lines; ++i) trapped_put(name, tag, text);
    }).join();
  }
  Quillet::sync();
  (void)capture.stop();
  EXPECT_GT(trapped.load(), 0) << "the puts never mapped a block of their own";
  EXPECT_EQ(large_populated_maps.load(), 0);
  const std::size_t record_bytes = 24 + name.size() + 1 + tag.size() + text.size();
  EXPECT_LT(static_cast<std::size_t>(maps.load()), lines * record_bytes / (64 * 1024))
      << "the blocks did not grow: " << maps.load() << " mapped";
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
  ASSERT_TRUE(wait_until_still(tid)) << "the writer never went to sleep after its naps";
  const auto start = std::chrono::steady_clock::now();
  const long before = activity_of(tid).sleeps;
  std::this_thread::sleep_for(watched);
  const long woke = activity_of(tid).sleeps - before;
  // Each wake-up ends in a sleep again (preemptions are not counted); on a
  // loaded machine the window may last longer than asked.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(woke, seconds.count() + slack);
}

// A writer that slept after a long quiet and was woken by a put is as
// before: it naps again, so the puts that follow, and a sync with nothing
// unwritten, make no system call; once it sleeps again, a sync still makes
// none.
TEST(CallerCost, AfterALongQuietPutsAndSyncsMakeNoSystemCall) {
  if (!can_trap)
    GTEST_SKIP() << "needs x86-64 Linux's syscall user dispatch, and signals delivered at once";
#if defined(QUILLET_TEST_TRAP)
  const fs::path file = test_dir() / "after-quiet.log";
  constexpr int puts_per_gap = 20;
  const std::chrono::microseconds gaps[] = {std::chrono::microseconds(100),
                                            std::chrono::microseconds(1000)};
  bool fell_asleep = false;
  bool fell_asleep_again = true;
  TrappedPuts puts;
  int lines = 2;
  int while_awake = -1;   // system calls in the sync after the puts; -1: none came in time
  int while_asleep = -1;  // in a sync the writer slept through; -1: it woke in every one
  auto echo = std::make_unique<StdoutToFile>("/dev/null");
  Quillet::put(file.string(), "t", "first");
  Quillet::sync();
  const long writer = writer_thread();
  if (writer != 0)
    std::thread([&] {
      fell_asleep = wait_until_still(writer);
      const auto woken_at = std::chrono::steady_clock::now();
      Quillet::put(file.string(), "t", "wakes the writer");  // may call the system
      Quillet::sync();
      trap_system_calls();
      puts = sporadic_trapped_puts(file.string(), gaps, puts_per_gap, woken_at);
      for (int tries = 0; tries < most_tries && while_awake < 0; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int calls = trapped_sync();
        if (std::chrono::steady_clock::now() - puts.last < before_the_writer_looks) {
          while_awake = calls;
        } else {
          puts.last = std::chrono::steady_clock::now();  // a put again, and its sync
          Quillet::put(file.string(), "t", "a late sync's line");
          Quillet::sync();
          ++lines;
        }
      }
      // The writer wakes on its own a second after it fell asleep, and a sync
      // then may find its bookkeeping busy: a sync counts when the writer
      // slept through it, its switches unchanged.
      for (int tries = 0; tries < most_tries && while_asleep < 0; ++tries) {
        fell_asleep_again = fell_asleep_again && wait_until_still(writer);
        if (!fell_asleep_again) break;
        const ThreadActivity before = activity_of(writer);
        const int calls = trapped_sync();
        const ThreadActivity after = activity_of(writer);
        if (calls == 0 || (after.state == 'S' && after.switches == before.switches)) {
          while_asleep = calls;
        }
      }
    }).join();
  Quillet::sync();
  echo.reset();
  ASSERT_NE(writer, 0) << "no one thread blocks the host's signals";
  EXPECT_TRUE(fell_asleep && fell_asleep_again) << "the writer never fell asleep";
  EXPECT_EQ(puts.counted, static_cast<int>(std::size(gaps)) * puts_per_gap)
      << "too few puts came within " << before_the_writer_sleeps.count() << " ms of the last";
  EXPECT_EQ(puts.calls, 0) << "first system call: " << first_trapped.load();
  EXPECT_EQ(while_awake, 0) << "in the sync after the puts (-1: none came in time)";
  EXPECT_EQ(while_asleep, 0) << "in a sync while the writer slept (-1: it woke in every one)";
  EXPECT_EQ(count_lines(read_file(file)), static_cast<std::size_t>(lines + puts.made));
#endif
}

// A thread that logs now and then stays small past its first block: its
// next block is as small, and what the writer keeps resident to replace
// what it took grows by less than one larger block would need.
TEST(CallerCost, AThreadLoggingNowAndThenStaysSmall) {
  if (sanitized) {
    GTEST_SKIP() << "a sanitizer's own memory (shadow, quarantine) grows with the test's calls, "
                    "past the bound";
  }
  constexpr int lines = 250;  // some 25 KB: past the first block of 16 KiB, once
  constexpr auto gap = std::chrono::microseconds(250);  // a block takes far longer than 10 ms
  constexpr long most_added = 64 * 1024;                // bytes
  const fs::path file = test_dir() / "now-and-then.log";
  const std::string text(60, 'x');
  // The echo to nowhere: captured, it would grow a buffer of this process's.
  auto echo = std::make_unique<StdoutToFile>("/dev/null");
  Quillet::put(file.string(), "t", "the writer runs");
  Quillet::sync();
  const long writer = writer_thread();
  ASSERT_NE(writer, 0) << "no one thread blocks the host's signals";
  bool paused = true;
  const auto now_and_then = [&](bool logs) {
    std::thread([&] {
      for (int i = 0; i < lines; ++i) {
        std::this_thread::sleep_for(gap);
        if (logs) Quillet::put(file.string(), "t", text);
      }
    }).join();
    Quillet::sync();
    // The writer makes its stock up before it pauses.
    paused = paused && wait_until([&] { return pausing(writer); }, state_deadline);
  };
  // First a thread that logs nothing: its stack, which the next reuses.
  now_and_then(false);
  const long before = static_cast<long>(resident_bytes());
  now_and_then(true);
  const long added = static_cast<long>(resident_bytes()) - before;
  echo.reset();
  ASSERT_TRUE(paused) << "the writer did not pause after the lines";
  EXPECT_LT(added, most_added);
  EXPECT_EQ(count_lines(read_file(file)), static_cast<std::size_t>(lines + 1));
}
