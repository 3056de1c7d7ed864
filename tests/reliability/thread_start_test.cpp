// The writer thread cannot be started, because the system refuses a thread
// (pthread_create interposed) or memory runs out: put throws, nothing is
// queued, and the next put starts the writer.
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <system_error>

#include "failing_new.hpp"
#include "reliability.hpp"

using namespace quillet_test;

namespace {
std::atomic<bool> refuse_threads{false};
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (refuse_threads.load()) return EAGAIN;
  return real(thread, attr, start, arg);
}

TEST(ThreadStart, FailedStartThrowsAndTheNextPutStartsTheWriter) {
  // A writer that never starts would leave each sync below waiting for ever.
  // Made first: its thread is counted in `threads`, and is not refused.
  const HangWatchdog watchdog(std::chrono::seconds(60), "ThreadStart's puts and syncs");
  const fs::path log = test_dir() / "start.log";
  const std::size_t threads = thread_count();
  StdoutCapture capture;  // its thread is started before any refusal

  refuse_threads = true;
  try {
    Quillet::put(log.string(), "t", "refused");
    ADD_FAILURE() << "put did not throw";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::resource_unavailable_try_again);
  }
  refuse_threads = false;
  {
    const failing_new::Failing failing(failing_new::Mode::calling_thread);
    EXPECT_THROW(Quillet::put(log.string(), "t", "no memory"), std::bad_alloc);
  }
  EXPECT_EQ(thread_count(), threads + 1);  // the capture's reader only
  Quillet::sync();                         // nothing was queued: returns at once
  EXPECT_FALSE(fs::exists(log));

  Quillet::put(log.string(), "t", "first");
  EXPECT_EQ(thread_count(), threads + 2);
  Quillet::put(log.string(), "t", "second");
  Quillet::sync();
  EXPECT_EQ(thread_count(), threads + 2);
  const std::vector<std::string> echoed = split_lines(capture.stop());
  ASSERT_EQ(echoed.size(), 2u);
  EXPECT_EQ(unstamped(echoed[0]), "t: first");
  EXPECT_EQ(unstamped(echoed[1]), "t: second");
  EXPECT_EQ(read_file(log), echoed[0] + "\n" + echoed[1] + "\n");
}
