// The writer between lines: once it has written everything it polls a while,
// then gets ready to sleep and sleeps until a put wakes it. A put and a sync
// may land at any moment of that, and must find it awake or wake it: sync
// returns only once the line is written, and a line put without sync reaches
// its file promptly. The moments that go wrong last microseconds, so each
// case makes thousands of tries at random moments, spinning rather than
// sleeping for its pauses, which the system would round up. The files have
// short names, so that put takes its usual path, which copies the strings
// inline; the build that distrusts the counter takes the other.
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "../reliability/reliability.hpp"

using namespace quillet_test;
using namespace std::chrono_literals;

namespace {

// Long enough for the writer to go through every step between its last line
// and its sleep, which take some tens of microseconds.
constexpr auto longest_pause = 400us;
// "[YYYY-MM-DD HH:MM:SS.mmm] s: 000000" and the newline: every line the same size.
constexpr std::size_t line_size = 26 + 3 + 6 + 1;  // bytes

void spin_for(std::chrono::nanoseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

std::string numbered(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "%06d", i);
  return text;
}

std::uintmax_t size_of(const fs::path& file) {
  std::error_code missing;
  const std::uintmax_t size = fs::file_size(file, missing);
  return missing ? 0 : size;
}

// A random pause of up to longest_pause, from a seed the failure names.
class RandomPause {
 public:
  RandomPause() : seed_(std::random_device{}()), engine_(seed_) {}
  unsigned seed() const { return seed_; }
  void operator()() {
    spin_for(std::chrono::nanoseconds(std::uniform_int_distribution<long>(
        0, std::chrono::nanoseconds(longest_pause).count())(engine_)));
  }

 private:
  unsigned seed_;
  std::mt19937 engine_;
};

}  // namespace

// A sync a few microseconds after a put must not return before the line is
// written, whether the writer is writing, polling, getting ready to sleep
// or asleep: the pause before the sync makes the put's wake-up and the
// sync's look at the writer fall at different points of that.
TEST(Sleep, SyncJustAfterAPutReturnsOnlyOnceTheLineIsWritten) {
  struct Case {
    std::chrono::nanoseconds before_sync;
    int tries;
  };
  const InDirectory in_dir(test_dir());
  auto echo = std::make_unique<StdoutToFile>("/dev/null");
  std::vector<std::string> missed;
  for (const Case c : {Case{3us, 6000}, Case{1us, 12000}}) {
    // Short: put's usual path.
    const fs::path file = "sync-" + std::to_string(c.before_sync.count()) + ".log";
    RandomPause pause;
    int late = 0;
    int first_late = -1;
    for (int i = 0; i < c.tries; ++i) {
      pause();
      Quillet::put(file.string(), "s", numbered(i));
      spin_for(c.before_sync);
      Quillet::sync();
      if (size_of(file) != (i + 1) * line_size) {
        if (late++ == 0) first_late = i;
        Quillet::sync();  // it is written by the next one: go on from there
      }
    }
    if (late > 0) {
      missed.push_back(std::to_string(late) + " of " + std::to_string(c.tries) + " with " +
                       std::to_string(c.before_sync.count()) + " ns before sync, first at try " +
                       std::to_string(first_late) + ", seed " + std::to_string(pause.seed()));
    }
    EXPECT_EQ(size_of(file), c.tries * line_size);
  }
  echo.reset();
  for (const std::string& m : missed) ADD_FAILURE() << "sync returned before the line: " << m;
}

// Lines put at random moments, without sync, each reach their file within a
// bound. A put wakes a sleeping writer at once; a correct writer so writes
// the line within microseconds, or some milliseconds on a loaded machine or
// under a sanitizer. The writer also wakes on its own, but at most once a
// second: a safety net, not a pace. A lost wake-up leaves the line waiting
// for it, and it began just before the put (a wake-up is lost only when the
// put lands as the writer falls asleep), so the line waits nearly a second.
// Half a second lies far from both.
TEST(Sleep, LinesPutWithoutSyncReachTheirFilePromptly) {
  constexpr int tries = 15000;  // a lost wake-up shows about once in 2,500
  constexpr auto bound = 500ms;
  const InDirectory in_dir(test_dir());
  const fs::path file = "prompt.log";  // short: put's usual path
  auto echo = std::make_unique<StdoutToFile>("/dev/null");
  RandomPause pause;
  int reached = 0;
  for (; reached < tries; ++reached) {
    pause();
    Quillet::put(file.string(), "s", numbered(reached));
    const std::uintmax_t expected = (reached + 1) * line_size;
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (size_of(file) != expected && std::chrono::steady_clock::now() < give_up) {
    }
    if (size_of(file) != expected) break;
  }
  Quillet::sync();
  echo.reset();
  EXPECT_EQ(reached, tries) << "line " << reached << " took longer than "
                            << std::chrono::milliseconds(bound).count() << " ms; seed "
                            << pause.seed();
  EXPECT_EQ(size_of(file), std::min(reached + 1, tries) * line_size);
}
