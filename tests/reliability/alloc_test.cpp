// Memory runs out in put (a new queue block) or in the writer (the backup's
// name, the copy buffer): the caller gets std::bad_alloc and nothing is
// queued, or the writer abandons the rotation and still writes the line.
#include <unistd.h>

#include <functional>
#include <memory>

#include "failing_new.hpp"
#include "reliability.hpp"

using namespace quillet_test;
using failing_new::Failing;
using failing_new::Mode;

namespace {

constexpr std::size_t big_text_size = 4 * 1024 * 1024;  // bytes: more than any queue block holds
constexpr std::size_t small_text_size = 1000;           // bytes
constexpr int small_puts = 5000;  // several megabytes: more than the spare blocks hold
// Far longer than sync() takes with nothing queued, so only a hang runs out of it.
constexpr auto sync_limit = std::chrono::seconds(60);

// Runs `call` on a thread of its own; false if it has not returned within
// `limit`. A call that hangs is left running, detached, so that the test
// fails instead of hanging with it.
bool returns_within(std::chrono::seconds limit, std::function<void()> call) {
  const auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([call = std::move(call), done] {
    call();
    *done = true;
  }).detach();
  return wait_until([&] { return done->load(); }, limit);
}

}  // namespace

TEST(Allocation, PutWithoutMemoryThrowsBadAllocAndQueuesNothing) {
  const fs::path dir = test_dir();
  const fs::path log = dir / "queue.log";
  const std::string name = log.string();  // made now: a temporary would need memory
  const std::string big(big_text_size, 'b');
  std::vector<std::string> texts;
  for (int i = 0; i < small_puts; ++i) {
    texts.push_back("small-" + std::to_string(i) + "-" + std::string(small_text_size, 's'));
  }
  std::vector<char> queued(texts.size(), 0);

  StdoutCapture capture;
  Quillet::put(name, "t", "warm-up");  // the writer is running and has blocks to spare
  Quillet::sync();
  bool big_threw = false;
  {
    const Failing failing(Mode::calling_thread);
    try {
      Quillet::put(name, "t", big);
    } catch (const std::bad_alloc&) {
      big_threw = true;
    }
  }
  // Nothing else is queued: a put that failed must leave nothing for sync()
  // to wait for. The watchdog's thread needs memory, so it is started here.
  const bool sync_returned = returns_within(sync_limit, [] { Quillet::sync(); });
  {
    // Held, the writer gives no block back while these run, so the spare
    // blocks run out whatever its pace.
    HeldWriter held(dir / "held.fifo");
    const Failing failing(Mode::calling_thread);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      try {
        Quillet::put(name, "t", texts[i]);
        queued[i] = 1;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  Quillet::sync();
  Quillet::put(name, "t", big);  // memory is back: the same line goes through
  Quillet::sync();
  const std::vector<std::string> echoed = split_lines(capture.stop());

  EXPECT_TRUE(big_threw);
  EXPECT_TRUE(sync_returned) << "sync() waits after a put that threw";
  const auto queued_count = std::count(queued.begin(), queued.end(), 1);
  EXPECT_GT(queued_count, 0);
  EXPECT_LT(queued_count, small_puts) << "no put ran out of memory";
  std::vector<std::string> expected = {"t: warm-up", "held: until released"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (queued[i] != 0) expected.push_back("t: " + texts[i]);
  }
  expected.push_back("t: " + big);
  ASSERT_EQ(echoed.size(), expected.size());
  std::string file;
  for (std::size_t i = 0; i < echoed.size(); ++i) {
    ASSERT_EQ(unstamped(echoed[i]), expected[i]) << "line " << i;
    if (i != 1) file += echoed[i] + "\n";  // the held line went to the FIFO
  }
  EXPECT_EQ(difference(read_file(log), file), "");
}

// A long absolute name needs memory for the backup's name; a short relative
// one fits the string itself, so the copy buffer is what fails.
TEST(Allocation, WriterWithoutMemoryForTheRotationStillWritesTheLine) {
  const fs::path dir = test_dir();
  const fs::path echo = dir / "echo.txt";
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(dir);
  for (const std::string& name :
       {(dir / "long-absolute-name.log").string(), std::string("r.log")}) {
    SCOPED_TRACE(name);
    make_file_of_size(name, max_log_size + 1);
    const std::string before = read_file(name);
    long failures = 0;
    {
      const StdoutToFile to_file(echo);
      Quillet::put(name, "t", "warm-up");
      Quillet::sync();
      fs::remove(name + ".back");
      fs::remove(name);
      make_file_of_size(name, max_log_size + 1);
      {
        const Failing failing(Mode::other_threads);
        Quillet::put(name, "t", "without memory");
        Quillet::sync();
        failures = failing_new::failures.load();
      }
      Quillet::put(name, "t", "with memory");
      Quillet::sync();
    }
    const std::vector<std::string> echoed = split_lines(read_file(echo));
    EXPECT_GT(failures, 0) << "the writer allocated nothing";
    ASSERT_EQ(echoed.size(), 3u);
    EXPECT_EQ(unstamped(echoed[1]), "t: without memory");
    // The failed rotation leaves the line in the live file; the next entry
    // rotates it with that line in it.
    EXPECT_EQ(difference(read_file(name + ".back"), before + echoed[1] + "\n"), "");
    EXPECT_EQ(difference(read_file(name), echoed[2] + "\n"), "");
  }
  fs::current_path(saved_cwd);
}
