// The hand-off between put, sync and the writer falling asleep, where a
// check and the store after it are microseconds apart. This program runs
// against the library's test build, whose hold points (src/test_hold.hpp)
// call quillet_test_hold below: a case holds the writer, or a sync, at one
// of them, makes its call in the gap, lets go, and checks what the library
// promises. Every hold is bounded, so a fault fails a case instead of
// hanging it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "../reliability/reliability.hpp"

using namespace quillet_test;
using namespace std::chrono_literals;

namespace {

enum Point { before_drowsy = 1, before_asleep = 2, sync_checking = 3, sync_waits = 4, points = 5 };

constexpr auto longest_hold = 10s;  // far past any case's need
constexpr auto reach_limit = 30s;   // the writer falls asleep after a second of quiet
constexpr auto prompt = 500ms;      // a sync served at once, not by the safety net

// Which points hold the next thread that reaches them, which are held, and
// how often each was reached.
std::mutex lock;
std::condition_variable changed;
bool armed[points] = {};
bool held[points] = {};
bool let_go[points] = {};
int reached[points] = {};

void arm(Point point) {
  const std::lock_guard<std::mutex> hold(lock);
  armed[point] = true;
  held[point] = false;
  let_go[point] = false;
}

bool wait_held(Point point) {
  std::unique_lock<std::mutex> hold(lock);
  return changed.wait_for(hold, reach_limit, [&] { return held[point]; });
}

bool wait_reached(Point point, int times) {
  std::unique_lock<std::mutex> hold(lock);
  return changed.wait_for(hold, reach_limit, [&] { return reached[point] >= times; });
}

void release(Point point) {
  const std::lock_guard<std::mutex> hold(lock);
  let_go[point] = true;
  changed.notify_all();
}

int reached_now(Point point) {
  const std::lock_guard<std::mutex> hold(lock);
  return reached[point];
}

// Each case starts a quiet period: after a second the writer settles.
void start_quiet(const fs::path& file) {
  Quillet::put(file.string(), "h", "before the quiet");
  Quillet::sync();
}

// The writer's thread, found once, after the process's first put.
long the_writer(const fs::path& file) {
  static const long writer = [&] {
    Quillet::put(file.string(), "h", "starts the writer");
    Quillet::sync();
    return writer_thread();
  }();
  return writer;
}

bool line_written(const fs::path& file, const std::string& text) {
  return read_file(file).find(": " + text + "\n") != std::string::npos;
}

}  // namespace

// Called by the library's test build at each of its hold points.
extern "C" void quillet_test_hold(int point) {
  std::unique_lock<std::mutex> hold(lock);
  ++reached[point];
  changed.notify_all();
  if (!armed[point]) return;
  armed[point] = false;
  held[point] = true;
  changed.notify_all();
  (void)changed.wait_for(hold, longest_hold, [&] { return let_go[point]; });
  held[point] = false;
}

// A put lands in the gap at `point` of the writer's falling asleep. The
// writer must not sleep on its line: the line reaches its file at once,
// without sync (a writer asleep on it would leave it for the safety net).
// A sync is then made only once the writer is asleep again, when it trusts
// that state: a writer that fell asleep on the line would make it return
// with the line unwritten.
void put_in_the_gap(Point point, const fs::path& file, const std::string& text) {
  auto echo = std::make_unique<StdoutToFile>("/dev/null");
  const long writer = the_writer(file);
  arm(point);
  start_quiet(file);
  const bool was_held = wait_held(point);
  Quillet::put(file.string(), "h", text);
  const auto released = std::chrono::steady_clock::now();
  release(point);
  const bool prompt_line = wait_until([&] { return line_written(file, text); }, prompt, 0ms);
  const auto took = std::chrono::steady_clock::now() - released;
  const bool asleep_again = writer != 0 && wait_until_still(writer);
  Quillet::sync();
  const bool synced = line_written(file, text);
  echo.reset();
  ASSERT_TRUE(was_held) << "the writer never came to fall asleep";
  EXPECT_TRUE(prompt_line) << "the line waited "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
  EXPECT_TRUE(asleep_again) << "the writer did not fall asleep again";
  EXPECT_TRUE(synced) << "sync returned with the line unwritten";
}

// The writer has made its barrier and found nothing; the put reads `drowsy`
// and marks the state before the writer moves it to asleep.
TEST(Handoff, APutBeforeTheWriterSleepsIsWritten) {
  put_in_the_gap(before_asleep, test_dir() / "before-asleep.log", "between the look and the sleep");
}

// The put commits just before the writer says it falls asleep, and reads
// the state before that: it marks nothing, and the writer's look after its
// barrier must see the line.
TEST(Handoff, APutJustBeforeTheWriterSettlesIsWritten) {
  put_in_the_gap(before_drowsy, test_dir() / "before-drowsy.log", "before the barrier");
}

// A sync that cannot make its quick check (another sync holds the writer's
// bookkeeping) takes a ticket after the writer's last look: it must rouse
// the writer, or it waits for the writer's safety net.
TEST(Handoff, ASyncThatTakesATicketAsTheWriterFallsAsleepIsServed) {
  const fs::path file = test_dir() / "sync-ticket.log";
  auto echo = std::make_unique<StdoutToFile>("/dev/null");
  arm(before_asleep);
  start_quiet(file);
  const bool writer_held = wait_held(before_asleep);
  arm(sync_checking);
  std::thread checking([] { Quillet::sync(); });
  const bool check_held = wait_held(sync_checking);
  const int tickets = reached_now(sync_waits);
  std::chrono::steady_clock::time_point released{};
  std::chrono::steady_clock::time_point served{};
  std::thread waiting([&] {
    Quillet::sync();
    served = std::chrono::steady_clock::now();
  });
  const bool ticket_taken = wait_reached(sync_waits, tickets + 1);
  released = std::chrono::steady_clock::now();
  release(before_asleep);
  release(sync_checking);
  waiting.join();
  checking.join();
  echo.reset();
  ASSERT_TRUE(writer_held) << "the writer never came to fall asleep";
  ASSERT_TRUE(check_held && ticket_taken) << "the syncs did not take their paths";
  EXPECT_LE(served - released, prompt)
      << "the sync waited "
      << std::chrono::duration_cast<std::chrono::milliseconds>(served - released).count() << " ms";
}
