// A put made while the thread holds the loader lock, as DllMain code does,
// starts a writer that cannot begin until the lock is free; an unload under
// that same hold could never wait for it. The library then stays loaded, and
// the lines are written once the lock is let go.
#include "win_support.hpp"

using namespace quillet_test;

TEST(Unload, FirstPutUnderTheLoaderLockKeepsTheLibraryLoaded) {
  // A library that let itself be unloaded here would wait, inside FreeLibrary
  // and under the loader lock, for a writer that cannot begin until that lock
  // is free: a hang that no assertion comes back from.
  const HangWatchdog watchdog(std::chrono::seconds(60), "the first put under the loader lock");
  const fs::path dir = test_dir();
  const fs::path file = dir / "held.log";
  StdoutCapture capture(dir / "held.echo");
  const HMODULE library = LoadLibraryA(library_name);
  ASSERT_NE(library, nullptr);
  const auto put = find_export<put_function>(library, put_symbol);
  const auto sync = find_export<sync_function>(library, sync_symbol);
  {
    const LoaderLockHeld loader;
    ASSERT_TRUE(loader.held());
    for (int i = 0; i < 5; ++i) put(file.string(), "held", std::to_string(i));
    ASSERT_TRUE(FreeLibrary(library));
  }
  ASSERT_NE(GetModuleHandleA(library_name), nullptr);
  sync();
  EXPECT_EQ(split_crlf(capture.stop()).size(), 5u);
  const std::vector<std::string> lines = split_crlf(read_file(file));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(unstamped(lines.back()), "held: 4");
}
