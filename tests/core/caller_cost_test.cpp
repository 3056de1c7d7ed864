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
#include <set>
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
constexpr bool can_trap = true;

// `count` trapped puts after each of `gaps`, each gap slept first, as a
// program that logs now and then.
template <std::size_t gap_count>
void sporadic_trapped_puts(const std::string& name,
                           const std::chrono::microseconds (&gaps)[gap_count], int count) {
  const std::string tag = "t";
  const std::string text = "a line now and then";
  for (const auto gap : gaps) {
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_for(gap);
      trapped_put(name, tag, text);
    }
  }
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
  std::thread([&] {
    Quillet::put(file.string(), "t", "first");  // the thread's lane, and the writer
    Quillet::sync();
    // The writer stocks its pools in its first pause after that line; the
    // puts below move to new blocks from them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    trap_system_calls();
    sporadic_trapped_puts(file.string(), gaps, puts_per_gap);
  }).join();
  Quillet::sync();
  (void)capture.stop();
  EXPECT_EQ(trapped.load(), 0) << "first system call: " << first_trapped.load();
  EXPECT_EQ(count_lines(read_file(file)), 1 + std::size(gaps) * puts_per_gap);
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
  std::thread([&] {
    trap_system_calls();
    trapped.store(0);
    for (const auto wait : waits) {
      Quillet::put(file.string(), "t", "written before the sync");
      Quillet::sync();
      std::this_thread::sleep_for(wait);
      selector = SYSCALL_DISPATCH_FILTER_BLOCK;
      Quillet::sync();
      selector = SYSCALL_DISPATCH_FILTER_ALLOW;
    }
  }).join();
  (void)capture.stop();
  EXPECT_EQ(trapped.load(), 0) << "first system call: " << first_trapped.load();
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
  constexpr auto settle = std::chrono::milliseconds(1500);  // past the naps after the last line
  constexpr auto watched = std::chrono::seconds(2);
  constexpr long most_wakeups = 4;  // two looks a second apart, and slack for the scheduler
  const std::set<long> before_put = other_threads();
  StdoutCapture capture;
  Quillet::put((test_dir() / "idle.log").string(), "t", "one line");
  Quillet::sync();
  (void)capture.stop();
  // The writer is the thread this put started, or, started by an earlier
  // test, the one other thread.
  const long writer = writer_thread(before_put);
  ASSERT_NE(writer, 0);
  std::this_thread::sleep_for(settle);
  const long before = context_switches(writer);
  std::this_thread::sleep_for(watched);
  EXPECT_LE(context_switches(writer) - before, most_wakeups);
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
  int while_awake = -1;
  int while_asleep = -1;
  bool fell_asleep = false;
  bool fell_asleep_again = false;
  long writer = 0;
  // The echo to nowhere, by a thread-less redirection: the writer must be
  // the one other thread.
  auto echo = std::make_unique<StdoutToFile>("/dev/null");
  const std::set<long> before_put = other_threads();
  Quillet::put(file.string(), "t", "first");
  Quillet::sync();
  writer = writer_thread(before_put);
  if (writer != 0)
    std::thread([&] {
      fell_asleep = wait_until_still(writer);
      Quillet::put(file.string(), "t", "wakes the writer");  // may call the system
      Quillet::sync();
      trap_system_calls();
      trapped.store(0);
      sporadic_trapped_puts(file.string(), gaps, puts_per_gap);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      selector = SYSCALL_DISPATCH_FILTER_BLOCK;
      Quillet::sync();
      selector = SYSCALL_DISPATCH_FILTER_ALLOW;
      while_awake = trapped.load();
      fell_asleep_again = wait_until_still(writer);
      selector = SYSCALL_DISPATCH_FILTER_BLOCK;
      Quillet::sync();
      selector = SYSCALL_DISPATCH_FILTER_ALLOW;
      while_asleep = trapped.load() - while_awake;
    }).join();
  Quillet::sync();
  echo.reset();
  ASSERT_NE(writer, 0) << "the writer is not the one other thread";
  EXPECT_TRUE(fell_asleep && fell_asleep_again) << "the writer never fell asleep";
  EXPECT_EQ(while_awake, 0) << "first system call: " << first_trapped.load();
  EXPECT_EQ(while_asleep, 0) << "in a sync while the writer slept";
  EXPECT_EQ(count_lines(read_file(file)), 2 + std::size(gaps) * puts_per_gap);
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
  const auto now_and_then = [&](bool logs) {
    std::thread([&] {
      for (int i = 0; i < lines; ++i) {
        std::this_thread::sleep_for(gap);
        if (logs) Quillet::put(file.string(), "t", text);
      }
    }).join();
    Quillet::sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer's stock made up
  };
  // First a thread that logs nothing: its stack, which the next reuses.
  now_and_then(false);
  const long before = static_cast<long>(resident_bytes());
  now_and_then(true);
  const long added = static_cast<long>(resident_bytes()) - before;
  echo.reset();
  EXPECT_LT(added, most_added);
  EXPECT_EQ(count_lines(read_file(file)), static_cast<std::size_t>(lines + 1));
}
