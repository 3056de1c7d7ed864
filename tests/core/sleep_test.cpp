// The writer after a long quiet: it sleeps until a put wakes it, looking on
// its own only once a second. A put made while it sleeps must wake it: its
// line reaches the file at once, and a sync right after a put returns at
// once, not after the second's safety net. Each case first waits until the
// writer has really fallen asleep (it stops being switched in), bounded.
#include <chrono>
#include <string>

#include "../reliability/reliability.hpp"

using namespace quillet_test;
using namespace std::chrono_literals;

namespace {

// A woken writer takes microseconds, some milliseconds on a loaded machine;
// one missed waits for the safety net, most of a second, as each case puts
// soon after the writer fell asleep. A case is tried again when it is slow,
// as a loaded machine may be slow once; the missed wake-up is slow each time.
constexpr auto prompt = 200ms;
constexpr int tries = 3;

std::uintmax_t size_of(const fs::path& file) {
  std::error_code missing;
  const std::uintmax_t size = fs::file_size(file, missing);
  return missing ? 0 : size;
}

}  // namespace

TEST(Sleep, APutWakesTheWriterAsleep) {
  const InDirectory in_dir(test_dir());
  const fs::path file = "asleep.log";  // short: put's usual path
  auto echo = std::make_unique<StdoutToFile>("/dev/null");
  Quillet::put(file.string(), "s", "first");
  Quillet::sync();
  const long writer = writer_thread();
  std::chrono::steady_clock::duration line_best = 1h;
  std::chrono::steady_clock::duration sync_best = 1h;
  bool asleep = writer != 0;
  std::size_t lines = 1;
  bool unwritten_after_sync = false;
  for (int i = 0; i < tries && asleep && (line_best > prompt || sync_best > prompt); ++i) {
    // Its line, without sync.
    asleep = wait_until_still(writer);
    auto start = std::chrono::steady_clock::now();
    Quillet::put(file.string(), "s", "put while asleep");
    const std::uintmax_t expected = size_of(file) + 26 + 3 + 16 + 1;  // stamp, tag, text, newline
    (void)wait_until([&] { return size_of(file) >= expected; }, 5000ms, 0ms);
    line_best = std::min(line_best, std::chrono::steady_clock::now() - start);
    // A sync right after the put.
    asleep = asleep && wait_until_still(writer);
    Quillet::put(file.string(), "s", "sync while asleep");
    start = std::chrono::steady_clock::now();
    Quillet::sync();
    sync_best = std::min(sync_best, std::chrono::steady_clock::now() - start);
    lines += 2;
    unwritten_after_sync = unwritten_after_sync || count_lines(read_file(file)) != lines;
  }
  echo.reset();
  ASSERT_NE(writer, 0) << "no one thread blocks the host's signals";
  ASSERT_TRUE(asleep) << "the writer never fell asleep";
  EXPECT_FALSE(unwritten_after_sync) << "sync returned before its line was written";
  EXPECT_LE(line_best, prompt)
      << "the line waited "
      << std::chrono::duration_cast<std::chrono::milliseconds>(line_best).count() << " ms";
  EXPECT_LE(sync_best, prompt)
      << "the sync took "
      << std::chrono::duration_cast<std::chrono::milliseconds>(sync_best).count() << " ms";
}
