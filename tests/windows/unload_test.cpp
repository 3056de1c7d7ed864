// FreeLibrary after logging, idle or with lines still queued, writes what was
// queued and leaves nothing of the DLL running or mapped.
#include <optional>

#include "win_support.hpp"

using namespace quillet_test;

namespace {

std::size_t thread_count() {
  return threads_of(GetCurrentProcessId());
}

}  // namespace

TEST(Unload, IdleAndBusyUnloadsWriteEverythingAndUnmap) {
  struct Case {
    const char* name;
    int lines;
    bool sync_first;
    // The loader lock is held from the first put to the unload, so that
    // anything of the writer's that waits for the loader hangs the unload.
    bool loader_held;
  };
  const fs::path dir = test_dir();
  ASSERT_EQ(GetModuleHandleA(library_name), nullptr);
  for (const Case c : {Case{"idle", 3, true, true}, Case{"busy", 20000, false, false},
                       Case{"again", 5, false, false}}) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (std::string(c.name) + ".log");
    StdoutCapture capture(dir / (std::string(c.name) + ".echo"));
    const std::size_t threads_before = thread_count();
    const HMODULE library = LoadLibraryA(library_name);
    ASSERT_NE(library, nullptr);
    const auto put = find_export<put_function>(library, put_symbol);
    const auto sync = find_export<sync_function>(library, sync_symbol);
    ASSERT_NE(put, nullptr);
    ASSERT_NE(sync, nullptr);
    {
      put(file.string(), c.name, "0");  // the writer has begun once this returns
      std::optional<LoaderLockHeld> loader;
      if (c.loader_held) loader.emplace();
      for (int i = 1; i < c.lines; ++i) put(file.string(), c.name, std::to_string(i));
      if (c.sync_first) {
        sync();
        Sleep(100);  // time for the writer to go to sleep, as an idle one has
      }
      ASSERT_TRUE(FreeLibrary(library));
    }
    // The writer has ended before FreeLibrary returns.
    EXPECT_EQ(thread_count(), threads_before);
    EXPECT_EQ(GetModuleHandleA(library_name), nullptr);
    EXPECT_EQ(split_crlf(capture.stop()).size(), static_cast<std::size_t>(c.lines));
    const std::vector<std::string> lines = split_crlf(read_file(file));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.lines));
    EXPECT_EQ(unstamped(lines.back()), std::string(c.name) + ": " + std::to_string(c.lines - 1));
  }
  // Nothing of the DLL may still run: give a stray thread time to crash.
  Sleep(200);
}
