// A thread that has logged nothing for a while: the writer stops reading its
// lane, and its next line is announced. Lines from such lanes are neither
// lost nor reordered, and sync waits for them.
#include <atomic>
#include <barrier>

#include "support.hpp"

using namespace quillet_test;

namespace {
// Past the quiet after which the writer stops reading a lane.
constexpr auto rest = std::chrono::milliseconds(60);
}  // namespace

// Two threads take turns, each call after the other's has returned. One rests
// before each of its lines; the other logs all the time, so the writer keeps
// writing its lines meanwhile: the file keeps the calls' order.
TEST(RestingLane, LinesKeepTheOrderOfTheCalls) {
  constexpr int turns = 12;
  const fs::path file = test_dir() / "turns.log";
  StdoutCapture capture;
  std::atomic<int> turn{0};  // even: the resting thread's, odd: the busy one's
  const auto take_turns = [&](int parity, bool rests) {
    Quillet::put(file.string(), "start", std::to_string(parity));
    for (int i = 0; i < turns; ++i) {
      while (turn.load() != 2 * i + parity) {
        if (rests) {
          std::this_thread::yield();
        } else {
          Quillet::put(file.string(), "filler", "busy");
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      if (rests) std::this_thread::sleep_for(rest);
      Quillet::put(file.string(), "turn", std::to_string(2 * i + parity));
      turn.fetch_add(1);
    }
  };
  std::thread resting(take_turns, 0, true);
  std::thread busy(take_turns, 1, false);
  resting.join();
  busy.join();
  Quillet::sync();
  (void)capture.stop();
  std::vector<std::string> turns_seen;
  for (const std::string& line : split_lines(read_file(file))) {
    const std::string body = unstamped(line);
    if (body.rfind("turn: ", 0) == 0) turns_seen.push_back(body.substr(6));
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 2 * turns; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(turns_seen, expected);
}

// Threads that each rest between lines, and sync after each: every sync finds
// its own line written, beside many lanes that stay idle.
TEST(RestingLane, SyncWaitsForALineFromARestingLane) {
  constexpr int idle_threads = 200;
  constexpr int loggers = 4;
  constexpr int lines_each = 4;
  const fs::path dir = test_dir();
  const fs::path file = dir / "resting.log";
  StdoutCapture capture;
  std::atomic<bool> done{false};
  std::barrier logged(idle_threads + 1);
  std::vector<std::thread> idle;
  for (int i = 0; i < idle_threads; ++i) {
    idle.emplace_back([&] {
      Quillet::put((dir / "idle.log").string(), "idle", "once");
      logged.arrive_and_wait();
      while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  }
  logged.arrive_and_wait();
  std::atomic<int> missing{0};
  std::vector<std::thread> loggers_threads;
  for (int t = 0; t < loggers; ++t) {
    loggers_threads.emplace_back([&, t] {
      for (int i = 0; i < lines_each; ++i) {
        std::this_thread::sleep_for(rest);
        const std::string text = "logger " + std::to_string(t) + " line " + std::to_string(i);
        Quillet::put(file.string(), "rested", text);
        Quillet::sync();
        if (read_file(file).find(text + "\n") == std::string::npos) missing.fetch_add(1);
      }
    });
  }
  for (auto& thread : loggers_threads) thread.join();
  done.store(true);
  for (auto& thread : idle) thread.join();
  (void)capture.stop();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(count_lines(read_file(file)), static_cast<std::size_t>(loggers * lines_each));
  EXPECT_EQ(count_lines(read_file(dir / "idle.log")), static_cast<std::size_t>(idle_threads));
}
