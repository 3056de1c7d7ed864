// Unloading the library while a thread that logged through it lives on: the
// library goes from memory, and that thread's later exit runs none of its
// code (it would crash in unmapped code, or keep the library loaded).
#include <dlfcn.h>

#include <condition_variable>
#include <mutex>

#include "loaded_library.hpp"

using namespace quillet_test;

namespace {}  // namespace

TEST(Unload, ThreadThatLoggedOutlivesTheLibrary) {
  const fs::path file = test_dir() / "live.log";
  const std::size_t threads = thread_count();
  void* const library = dlopen(QUILLET_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const auto put = reinterpret_cast<put_function>(dlsym(library, put_symbol));
  ASSERT_NE(put, nullptr);

  std::mutex lock;
  std::condition_variable changed;
  bool logged = false;
  bool may_end = false;
  StdoutCapture capture;
  std::thread logger([&] {
    for (int i = 0; i < 1000; ++i) put(file.string(), "live", std::to_string(i));
    std::unique_lock<std::mutex> hold(lock);
    logged = true;
    changed.notify_all();
    changed.wait(hold, [&] { return may_end; });
  });
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return logged; });
  }
  ASSERT_EQ(dlclose(library), 0);
  EXPECT_FALSE(library_mapped()) << "the library stayed loaded";
  {
    const std::lock_guard<std::mutex> hold(lock);
    may_end = true;
    changed.notify_all();
  }
  logger.join();  // the thread's exit runs its exit hooks, none of them ours
  (void)capture.stop();

  EXPECT_FALSE(library_mapped());
  const std::vector<std::string> lines = split_lines(read_file(file));
  ASSERT_EQ(lines.size(), 1000u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(unstamped(lines[i]), "live: " + std::to_string(i));
  }
  // A thread that has just been joined can still be listed for a moment.
  for (int wait = 0; wait < 1000 && thread_count() != threads; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(thread_count(), threads);
}
