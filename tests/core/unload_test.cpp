// Unloading the library after logging, idle or with lines still queued,
// writes what was queued and leaves nothing of the library running.
#include <dlfcn.h>
#include <signal.h>

#include <cstring>
#include <iterator>

#include "loaded_library.hpp"

using namespace quillet_test;

TEST(Unload, IdleAndBusyUnloadsWriteEverythingAndUnmap) {
  struct Case {
    const char* name;
    int lines;
    bool sync_first;
  };
  const fs::path dir = test_dir();
  const std::size_t threads = thread_count();
  ASSERT_FALSE(library_mapped());
  constexpr int fatal_signals[] = {SIGSEGV, SIGBUS,  SIGILL, SIGFPE,
                                   SIGABRT, SIGTERM, SIGINT, SIGHUP};
  struct sigaction before[std::size(fatal_signals)];
  for (std::size_t i = 0; i < std::size(fatal_signals); ++i)
    (void)sigaction(fatal_signals[i], nullptr, &before[i]);
  for (const Case c :
       {Case{"idle", 3, true}, Case{"busy", 20000, false}, Case{"again", 5, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (std::string(c.name) + ".log");
    StdoutCapture capture;
    LoadedLibrary library;
    ASSERT_TRUE(library.loaded()) << dlerror();
    for (int i = 0; i < c.lines; ++i) library.put(file.string(), c.name, std::to_string(i));
    if (c.sync_first) library.sync();
    ASSERT_EQ(dlclose(library.handle), 0);
    EXPECT_FALSE(library_mapped());
    const std::string echo = capture.stop();
    const std::string written = read_file(file);
    EXPECT_EQ(difference(echo, written), "");
    const std::vector<std::string> lines = split_lines(written);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.lines));
    for (int i = 0; i < c.lines; ++i) {
      const std::string& line = lines[static_cast<std::size_t>(i)];
      ASSERT_TRUE(has_stamp(line)) << line;
      ASSERT_EQ(unstamped(line), std::string(c.name) + ": " + std::to_string(i));
    }
  }
  // The library's fatal-signal handlers went with it: a signal finds what
  // stood before, not code that is gone.
  for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
    struct sigaction after {};
    (void)sigaction(fatal_signals[i], nullptr, &after);
    EXPECT_EQ(reinterpret_cast<void*>(after.sa_handler),
              reinterpret_cast<void*>(before[i].sa_handler))
        << strsignal(fatal_signals[i]);
  }
  // Nothing of the library may still run: give a stray thread time to crash.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(thread_count_settling_at(threads), threads);
}
