// The writer between lines: once it has written everything it polls a while,
// then naps, looking at the threads' queues itself after each nap (and only
// after a long quiet gets ready to sleep, which the hand-off tests cover). A
// put and a sync may land at any moment of that: sync returns only once the
// line is written, and a line put without sync reaches its file at the
// writer's next look. The moments that go wrong last microseconds, so each
// case makes thousands of tries at random moments, spinning rather than
// sleeping for its pauses, which the system would round up. On a machine
// loaded far beyond its cores each try waits for the writer to be given a
// processor, so a case makes its tries within a budget of time, and a late
// line is told from a lost one by what the writer does meanwhile, not by how
// late it is. The files have short names, so that put takes its usual path,
// which copies the strings inline; the build that distrusts the counter
// takes the other.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../reliability/reliability.hpp"

using namespace quillet_test;
using namespace std::chrono_literals;

namespace {

// Long enough for the writer to go through every step after its last line:
// the echo, its polls (some tens of microseconds) and its first naps.
constexpr auto longest_pause = 400us;
// "[YYYY-MM-DD HH:MM:SS.mmm] s: 000000" and the newline: every line the same size.
constexpr std::size_t line_size = 26 + 3 + 6 + 1;  // bytes
// The time each case's tries may take, all of them on an idle machine in a
// few seconds; the program's cases together stay well within ctest's limit.
constexpr auto case_budget = 45s;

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

// Tries made within the budget, said when they were fewer than asked.
void say_tries(const char* what, int made, int asked) {
  if (made < asked) {
    std::fprintf(stderr, "%s: %d of %d tries within %lld s (a loaded machine)\n", what, made, asked,
                 static_cast<long long>(case_budget.count()));
  }
}

// A line the writer does not write at its next look: within microseconds a
// correct writer writes it, on a loaded machine once it is given a
// processor. A lost one waits while the writer sleeps on (still, neither
// switched in nor out, for a fifth of a second: a writer woken is runnable
// at once) or naps on without seeing it (it looks after every nap, so a
// handful of naps).
constexpr auto quickly = 2ms;          // after this the writer is watched
constexpr long most_naps_unseen = 10;  // naps since the watch began
constexpr auto longest_still = 200ms;  // asleep in a row
constexpr auto longest_starved = 30s;  // a writer given no processor, far beyond any load

// Empty once `file` holds `size` bytes; else why the line was lost.
std::string lost_line(const fs::path& file, std::uintmax_t size, long writer) {
  const auto watch_from = std::chrono::steady_clock::now() + quickly;
  while (size_of(file) != size) {
    if (std::chrono::steady_clock::now() < watch_from) continue;
    const ThreadActivity first = activity_of(writer);
    ThreadActivity last = first;
    auto still_since = std::chrono::steady_clock::now();
    const auto give_up = still_since + longest_starved;
    for (;;) {
      // The writer is read before the file: what it had done, it had done
      // with the line unwritten.
      const ThreadActivity seen = activity_of(writer);
      const auto now = std::chrono::steady_clock::now();
      if (size_of(file) == size) return {};
      if (seen.sleeps - first.sleeps >= most_naps_unseen) {
        return "the writer napped " + std::to_string(seen.sleeps - first.sleeps) +
               " times without writing it";
      }
      if (seen.state != 'S' || last.state != 'S' || seen.switches != last.switches) {
        still_since = now;
      } else if (now - still_since >= longest_still) {
        return "the writer slept on it";
      }
      if (now > give_up) return "never written";
      last = seen;
      std::this_thread::sleep_for(1ms);
    }
  }
  return {};
}

}  // namespace

// A sync a few microseconds after a put must not return before the line is
// written, whether the writer is writing, polling or napping: the pause
// before the sync makes the put and the sync's look at the writer fall at
// different points of that.
TEST(Sleep, SyncJustAfterAPutReturnsOnlyOnceTheLineIsWritten) {
  struct Case {
    std::chrono::nanoseconds before_sync;
    int tries;
  };
  const HangWatchdog watchdog(std::chrono::seconds(150), "the syncs after a put");
  const InDirectory in_dir(test_dir());
  auto echo = std::make_unique<StdoutToFile>("/dev/null");
  std::vector<std::string> missed;
  for (const Case c : {Case{3us, 6000}, Case{1us, 12000}}) {
    // Short: put's usual path.
    const fs::path file = "sync-" + std::to_string(c.before_sync.count()) + ".log";
    RandomPause pause;
    int late = 0;
    int first_late = -1;
    int made = 0;
    const auto budget_end = std::chrono::steady_clock::now() + case_budget;
    for (; made < c.tries && std::chrono::steady_clock::now() < budget_end; ++made) {
      pause();
      Quillet::put(file.string(), "s", numbered(made));
      spin_for(c.before_sync);
      Quillet::sync();
      if (size_of(file) != (made + 1) * line_size) {
        if (late++ == 0) first_late = made;
        Quillet::sync();  // it is written by the next one: go on from there
      }
    }
    say_tries(("sync " + std::to_string(c.before_sync.count()) + " ns after a put").c_str(), made,
              c.tries);
    if (late > 0) {
      missed.push_back(std::to_string(late) + " of " + std::to_string(made) + " with " +
                       std::to_string(c.before_sync.count()) + " ns before sync, first at try " +
                       std::to_string(first_late) + ", seed " + std::to_string(pause.seed()));
    }
    EXPECT_EQ(size_of(file), made * line_size);
  }
  echo.reset();
  for (const std::string& m : missed) ADD_FAILURE() << "sync returned before the line: " << m;
}

// Lines put at random moments, without sync, each reach their file at the
// writer's next look: within microseconds, some milliseconds on a loaded
// machine or under a sanitizer. The writer also wakes on its own, but at most
// once a second: a safety net, not a pace, which a lost wake-up would leave
// the line to.
TEST(Sleep, LinesPutWithoutSyncReachTheirFilePromptly) {
  constexpr int tries = 15000;
  const HangWatchdog watchdog(std::chrono::seconds(150), "the lines put without sync");
  const InDirectory in_dir(test_dir());
  const fs::path file = "prompt.log";  // short: put's usual path
  auto echo = std::make_unique<StdoutToFile>("/dev/null");
  Quillet::put("start.log", "s", "the writer runs");
  Quillet::sync();
  const long writer = writer_thread();
  ASSERT_NE(writer, 0) << "no one thread blocks the host's signals";
  RandomPause pause;
  int reached = 0;
  std::string lost;
  const auto budget_end = std::chrono::steady_clock::now() + case_budget;
  for (; reached < tries && std::chrono::steady_clock::now() < budget_end; ++reached) {
    pause();
    Quillet::put(file.string(), "s", numbered(reached));
    lost = lost_line(file, (reached + 1) * line_size, writer);
    if (!lost.empty()) break;
  }
  if (lost.empty()) say_tries("lines put without sync", reached, tries);
  Quillet::sync();
  echo.reset();
  EXPECT_TRUE(lost.empty()) << "line " << reached << ": " << lost << "; seed " << pause.seed();
  EXPECT_EQ(size_of(file),
            static_cast<std::uintmax_t>(reached + (lost.empty() ? 0 : 1)) * line_size);
}
