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

std::set<long> other_threads() {
  const long self = ::syscall(SYS_gettid);
  std::set<long> tids;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    const long tid = std::stol(entry.path().filename().string());
    if (tid != self) tids.insert(tid);
  }
  return tids;
}

long context_switches(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.find("ctxt_switches:") != std::string::npos) {
      total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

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
    const std::string tag = "t";
    const std::string text = "a line now and then";
    const std::string name = file.string();
    for (const auto gap : gaps) {
      for (int i = 0; i < puts_per_gap; ++i) {
        std::this_thread::sleep_for(gap);
        trapped_put(name, tag, text);
      }
    }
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
  std::set<long> writer = other_threads();
  if (writer.size() > before_put.size()) {
    for (const long tid : before_put) writer.erase(tid);
  }
  ASSERT_EQ(writer.size(), 1u);
  std::this_thread::sleep_for(settle);
  const long before = context_switches(*writer.begin());
  std::this_thread::sleep_for(watched);
  EXPECT_LE(context_switches(*writer.begin()) - before, most_wakeups);
}
