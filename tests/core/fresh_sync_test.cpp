// sync() as the very first call: returns at once and starts no thread.
#include "support.hpp"

using namespace quillet_test;

TEST(FirstCall, SyncBeforeAnyPutReturnsAndStartsNoThread) {
  const std::size_t threads = thread_count();
  Quillet::sync();
  Quillet::sync();
  EXPECT_EQ(thread_count(), threads);

  const fs::path file = test_dir() / "after.log";
  StdoutCapture capture;
  Quillet::put(file.string(), "t", "first");
  Quillet::sync();
  (void)capture.stop();
  // The capture's reader has just been joined, and may still be listed.
  EXPECT_EQ(thread_count_settling_at(threads + 1), threads + 1);  // the writer
  EXPECT_EQ(unstamped(read_file(file)), "t: first\n");
}
