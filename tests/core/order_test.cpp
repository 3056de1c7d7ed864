// One order for all lines across threads, sync while other threads keep the
// writer busy, threads that come and go, and the memory lines take.
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../reliability/reliability.hpp"

using namespace quillet_test;

// A put that returns before another starts, on any thread, is written first.
// The threads pass a token round, each putting its line just before passing
// it on and just after taking it; nothing else orders them, so the file
// shows the order the library kept. Spinning hand-offs keep the calls
// nanoseconds apart, where a clock too coarse to order them would show. The
// ring runs in bursts of 1 to 32 lines with a sync between them, so that the
// writer, polling for the next burst, looks at the lanes while lines arrive
// in them, where a merge that trusted a single look would go wrong; one
// line new in a lane at a look is the hardest case. That goes wrong only
// when a hand-off lands while the writer's look is between the two threads'
// lanes, so the look is made to take a while, as in a host with many
// threads: threads that have logged a line and wait sit between the ring's
// threads. The token also changes direction now and then, so that hand-offs
// run against whatever order the writer visits the lanes in, and the ring
// goes on for a fixed time rather than a fixed count.
TEST(Order, LinesOfThreadsThatFollowEachOtherKeepTheirOrder) {
  constexpr int threads = 4;
  constexpr auto run_for = std::chrono::seconds(2);
  constexpr int most_lines = 400'000;  // about 15 MB: the file is never rotated
  constexpr int longest_burst = 32;    // lines between syncs
  constexpr int turn_direction_lines = 64;
  constexpr int idle_per_ring_thread = 32;
  const fs::path dir = test_dir();
  const InDirectory in_dir(dir);
  const fs::path file = "token.log";  // short: put's usual path
  std::atomic<int> token{0};
  std::atomic<bool> done{false};
  // The token holder's alone: the token's hand-off orders them.
  int lines = 0;
  int next_sync = 0;
  int burst = 0;
  std::vector<std::thread> ring;
  std::vector<std::thread> idle;
  std::mutex idle_lock;
  std::condition_variable idle_wait;
  bool idle_released = false;
  auto echo = std::make_unique<StdoutToFile>("/dev/null");
  const auto stop_at = std::chrono::steady_clock::now() + run_for;
  const auto holder = [](int turn) {
    const int place = turn % threads;
    return turn / turn_direction_lines % 2 == 0 ? place : threads - 1 - place;
  };
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < idle_per_ring_thread; ++i) {
      idle.emplace_back([&] {
        Quillet::put((dir / "idle.log").string(), "idle", "waits");
        std::unique_lock<std::mutex> hold(idle_lock);
        idle_wait.wait(hold, [&] { return idle_released; });
      });
    }
    Quillet::sync();  // the writer has taken their lanes in before the ring thread's
    ring.emplace_back([&, t] {
      for (;;) {
        int turn = token.load(std::memory_order_acquire);
        while (holder(turn) != t) {
          if (done.load(std::memory_order_acquire)) return;
          turn = token.load(std::memory_order_acquire);
        }
        if (turn == most_lines || std::chrono::steady_clock::now() > stop_at) {
          lines = turn;
          done.store(true, std::memory_order_release);
          return;
        }
        if (turn == next_sync) {
          Quillet::sync();
          burst = burst % longest_burst + 1;
          next_sync += burst;
        }
        Quillet::put(file.string(), "t", std::to_string(turn));
        token.store(turn + 1, std::memory_order_release);
      }
    });
  }
  for (auto& thread : ring) thread.join();
  {
    const std::lock_guard<std::mutex> hold(idle_lock);
    idle_released = true;
  }
  idle_wait.notify_all();
  for (auto& thread : idle) thread.join();
  Quillet::sync();
  echo.reset();  // gtest reports on standard output

  const std::vector<std::string> written = split_lines(read_file(file));
  ASSERT_EQ(written.size(), static_cast<std::size_t>(lines));
  for (std::size_t i = 0; i < written.size(); ++i) {
    ASSERT_EQ(unstamped(written[i]), "t: " + std::to_string(i)) << "line " << i;
  }
}

// sync waits for the lines queued before it, not for a moment when the queue
// is empty: other threads that keep the writer behind do not hold it up. The
// writer is slowed by its echo, a pipe read at a bounded rate, and the other
// threads queue twice as fast, so the queue never runs empty while they go.
// Run with a watchdog, as a sync that waited for an empty queue never returns.
TEST(Sync, ReturnsWhileOtherThreadsOutpaceTheWriter) {
  constexpr int producer_count = 4;
  constexpr int lines_per_tick = 50;      // per producer: 200 lines queued per tick
  constexpr std::size_t line_bytes = 39;  // "[stamp] busy: behind" and its newline
  constexpr std::size_t echo_bytes_per_tick = 40 * line_bytes;  // 40 lines written per tick
  constexpr auto tick = std::chrono::milliseconds(10);
  const fs::path dir = test_dir();
  const fs::path busy = dir / "busy.log";
  const fs::path mine = dir / "mine.log";

  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  std::cout.flush();
  const int saved_stdout = ::dup(1);
  ::dup2(pipe_ends[1], 1);
  ::close(pipe_ends[1]);
  std::atomic<bool> drain_freely{false};
  std::thread reader([&] {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const std::size_t want = drain_freely.load() ? buffer.size() : echo_bytes_per_tick;
      const ssize_t got = ::read(pipe_ends[0], buffer.data(), want);
      if (got <= 0) return;
      if (!drain_freely.load()) std::this_thread::sleep_for(tick);
    }
  });

  std::atomic<bool> stop{false};
  std::atomic<long> queued{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < producer_count; ++t) {
    producers.emplace_back([&] {
      while (!stop.load()) {
        for (int i = 0; i < lines_per_tick; ++i) Quillet::put(busy.string(), "busy", "behind");
        queued += lines_per_tick;
        std::this_thread::sleep_for(tick);
      }
    });
  }
  // The pipe takes some 1,700 lines before the writer waits for the reader;
  // from then on the backlog grows by 160 lines a tick.
  const bool behind = wait_until(a_thread_waits_writing_stdout, std::chrono::seconds(60));

  std::mutex lock;
  std::condition_variable done;
  bool returned = false;
  std::thread syncing([&] {
    Quillet::put(mine.string(), "mine", "before the sync");
    Quillet::sync();
    const std::lock_guard<std::mutex> hold(lock);
    returned = true;
    done.notify_all();
  });
  {
    std::unique_lock<std::mutex> hold(lock);
    done.wait_for(hold, std::chrono::seconds(120), [&] { return returned; });
  }
  const bool in_time = returned;
  const std::string mine_written = read_file(mine);  // while the others still go
  stop = true;
  for (auto& thread : producers) thread.join();
  drain_freely = true;
  if (in_time) Quillet::sync();
  std::cout.flush();
  ::dup2(saved_stdout, 1);
  ::close(saved_stdout);
  if (!in_time) {
    syncing.detach();  // still waiting; the test has failed and ends the process soon
    reader.detach();
    FAIL() << "sync did not return while other threads kept logging";
  }
  EXPECT_TRUE(behind) << "the writer never waited for its echo";
  syncing.join();
  reader.join();
  ::close(pipe_ends[0]);
  EXPECT_EQ(unstamped(mine_written), "mine: before the sync\n");
  EXPECT_EQ(count_lines(read_file(busy)), static_cast<std::size_t>(queued.load()));
}

// sync waits for the lines queued before it, not for those queued while the
// writer works through a long round: under a backlog the writer's next look
// comes only after the round in progress, and everything queued meanwhile
// would be waited for too. The writer is paced by its echo, a one-page pipe
// the test reads: sync is called while the writer is half-way through a
// round of 2,000 lines, the writer is let through two lines, then 20,000
// more are queued and the echo read freely until sync returns. The file may
// then hold the 2,000 and what two pages of echo let through, not the 20,000.
TEST(Sync, WaitsOnlyForTheLinesQueuedBeforeIt) {
  constexpr int before_lines = 2000;
  constexpr int after_lines = 20000;
  constexpr std::size_t read_bytes = 4096;  // per read of the echo
  constexpr std::size_t slack = 1000;       // lines: two pages of echo are some 220
  const HangWatchdog watchdog(std::chrono::seconds(120), "sync behind a paced echo");
  const fs::path file = test_dir() / "mark.log";
  const auto written = [&] { return count_lines(read_file(file)); };
  StdoutPipe echo;
  ASSERT_GE(::fcntl(echo.read_end(), F_SETPIPE_SZ, static_cast<int>(pipe_page_size)), 0);
  std::vector<char> buffer(read_bytes);
  const auto let_through = [&](std::size_t lines) {
    while (written() < lines) {
      if (::read(echo.read_end(), buffer.data(), buffer.size() / 8) <= 0) return false;
    }
    return true;
  };
  Quillet::put(file.string(), "q", "first");
  Quillet::sync();
  echo.fill();
  Quillet::put(file.string(), "q", "held at its echo");
  ASSERT_TRUE(wait_until([&] { return written() == 2; }, std::chrono::seconds(60)));
  for (int i = 0; i < before_lines; ++i) Quillet::put(file.string(), "q", std::to_string(i));
  ASSERT_TRUE(let_through(2 + 10));  // into the round of the 2,000
  const std::size_t queued_before = 2 + before_lines;

  std::atomic<long> sync_tid{0};
  std::atomic<bool> returned{false};
  std::thread syncing([&] {
    sync_tid.store(::syscall(SYS_gettid));
    Quillet::sync();
    returned.store(true);
  });
  ASSERT_TRUE(wait_until(
      [&] {
        const long tid = sync_tid.load();
        if (tid == 0) return false;
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
        std::string call;
        in >> call;
        return call == std::to_string(SYS_futex);
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(let_through(written() + 2));  // the writer has finished lines since the ticket
  for (int i = 0; i < after_lines; ++i) Quillet::put(file.string(), "q", std::to_string(i));
  while (!returned.load()) (void)echo.read_some(std::chrono::milliseconds(10));
  syncing.join();
  const std::size_t at_return = written();
  echo.drain_in_background();
  Quillet::sync();
  echo.restore();
  EXPECT_LE(at_return, queued_before + slack)
      << queued_before << " lines were queued before sync was called";
  EXPECT_EQ(written(), queued_before + after_lines);
}

// Thousands of threads that each log a few lines and end: every line is
// written, and their lanes and blocks are given back.
TEST(Threads, ShortLivedThreadsLoseNoLineAndLeaveNoMemory) {
  constexpr int thread_count_total = 4000;
  constexpr int lines_per_thread = 3;
  constexpr int at_once = 16;
  const fs::path file = test_dir() / "short.log";
  auto echo = std::make_unique<StdoutToFile>("/dev/null");
  // Warm: the writer, its pools and the test's own buffers exist before the
  // first reading.
  std::thread([&] { Quillet::put(file.string(), "warm", "up"); }).join();
  Quillet::sync();
  const std::size_t before = resident_bytes();

  for (int started = 0; started < thread_count_total; started += at_once) {
    std::vector<std::thread> batch;
    for (int t = 0; t < at_once; ++t) {
      batch.emplace_back([&file, id = started + t] {
        for (int i = 0; i < lines_per_thread; ++i) {
          Quillet::put(file.string(), "thread" + std::to_string(id), std::to_string(i));
        }
      });
    }
    for (auto& thread : batch) thread.join();
  }
  Quillet::sync();
  // The writer retires a lane once it has written its lines and seen its
  // thread end; lines put meanwhile make it look again.
  for (int i = 0; i < 20; ++i) {
    std::thread([&] { Quillet::put(file.string(), "settle", std::to_string(i)); }).join();
    Quillet::sync();
  }
  const std::size_t after = resident_bytes();
  echo.reset();

  const std::vector<std::string> lines = split_lines(read_file(file));
  ASSERT_EQ(lines.size(), 1u + thread_count_total * lines_per_thread + 20u);
  std::vector<int> next(thread_count_total, 0);
  for (const std::string& line : lines) {
    const std::string rest = unstamped(line);
    if (rest.rfind("thread", 0) != 0) continue;
    const std::size_t colon = rest.find(": ");
    const int id = std::stoi(rest.substr(6, colon - 6));
    EXPECT_EQ(rest.substr(colon + 2), std::to_string(next[static_cast<std::size_t>(id)]++));
  }
  for (int id = 0; id < thread_count_total; ++id) {
    EXPECT_EQ(next[static_cast<std::size_t>(id)], lines_per_thread) << "thread " << id;
  }
  // Each thread that logged once held a lane and a block; 4000 of them kept
  // would be a gigabyte.
  constexpr std::size_t slack = 32 * 1024 * 1024;  // bytes
  EXPECT_LT(after, before + slack) << "before " << before << ", after " << after;
}

// A line too long for the blocks the writer keeps ready gets a block of its
// own, which goes back to the system once the line is written: a burst of
// them leaves no more resident memory behind than a burst of short lines.
// Kept instead, sixteen lines of 8 MiB would leave 64 MiB resident.
TEST(Threads, MemoryOfLongLinesGoesBackOnceWritten) {
  if (under_thread_sanitizer) {
    GTEST_SKIP() << "ThreadSanitizer's own memory for the blocks stays resident (some 40 MiB) "
                    "after the library has unmapped them";
  }
  constexpr int lines = 16;
  constexpr std::size_t text_size = 8 * 1024 * 1024;  // bytes
  // The file cannot be opened: the lines cost the queue and the echo, no disk.
  const std::string file = (test_dir() / "missing" / "long.log").string();
  const std::string text(text_size, 'l');
  auto echo = std::make_unique<StdoutToFile>("/dev/null");
  Quillet::put(file, "warm", "up");
  Quillet::sync();
  const std::size_t before = resident_bytes();
  for (int i = 0; i < lines; ++i) Quillet::put(file, "long", text);
  Quillet::sync();
  const std::size_t after = resident_bytes();
  echo.reset();
  // Room for the memory the writer keeps ready (about 8 MiB), which it may
  // still have been stocking at the first reading; far below the 64 MiB.
  constexpr std::size_t slack = 32 * 1024 * 1024;  // bytes
  EXPECT_LT(after, before + slack) << "before " << before << ", after " << after;
}
