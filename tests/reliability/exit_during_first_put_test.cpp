// The process exits while another thread is inside its first put. That put
// must neither fail nor throw: an exception from put in a host thread during
// exit would end the process with abort() instead of its exit status.
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "reliability.hpp"

using namespace quillet_test;

namespace {

constexpr auto hang_limit = std::chrono::seconds(60);

// The thread's first put is held where it sets its thread slot, its last
// step, until the exiting thread has deleted the library's key or waits for
// something (it yields while it waits for threads inside their first put).
thread_local bool hold_next_slot = false;
std::atomic<bool> slot_held{false};
std::atomic<bool> key_deleted{false};
std::atomic<bool> exiting{false};
std::atomic<bool> exit_waits{false};
pthread_t exiting_thread;

template <class Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int pthread_setspecific(pthread_key_t key, const void* value) noexcept {
  static const auto real =
      next_definition<int (*)(pthread_key_t, const void*)>("pthread_setspecific");
  if (hold_next_slot) {
    hold_next_slot = false;
    slot_held = true;
    const auto give_up = std::chrono::steady_clock::now() + hang_limit;
    while (!key_deleted.load() && !exit_waits.load() &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return real(key, value);
}

extern "C" int pthread_key_delete(pthread_key_t key) noexcept {
  static const auto real = next_definition<int (*)(pthread_key_t)>("pthread_key_delete");
  key_deleted = true;
  return real(key);
}

extern "C" int sched_yield() noexcept {
  static const auto real = next_definition<int (*)()>("sched_yield");
  if (exiting.load() && pthread_equal(pthread_self(), exiting_thread)) exit_waits = true;
  return real();
}

TEST(Exit, AThreadInsideItsFirstPutDoesNotThrowWhenTheProcessExits) {
  if (under_thread_sanitizer) GTEST_SKIP() << "no threads in a threaded process's child under TSan";
  const fs::path dir = test_dir();
  const fs::path log = dir / "exit.log";
  const pid_t child = ::fork();
  if (child == 0) {
    const StdoutToFile echo(dir / "echo.txt");
    Quillet::put(log.string(), "main", "first");  // the logger's teardown is now registered
    std::atexit([] {                              // and runs after this
      exiting_thread = pthread_self();
      exiting = true;
    });
    std::thread([&] {
      hold_next_slot = true;
      Quillet::put(log.string(), "late", "queued after exit began, if at all");
    }).detach();
    while (!slot_held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_child(child, hang_limit), 0) << "134: aborted, by put's throw; -2: hung";
  const std::vector<std::string> lines = split_lines(read_file(log));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(unstamped(lines[0]), "main: first");  // written at exit
}
