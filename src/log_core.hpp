// Internal: the process-wide logger behind Quillet and its writer thread.
#ifndef QUILLET_LOG_CORE_HPP
#define QUILLET_LOG_CORE_HPP

#include <array>               // the fixed-size timestamp
#include <atomic>              // the flags put reads, the sync counters
#include <chrono>              // the writer's naps
#include <condition_variable>  // the writer's and sync's sleeps
#include <cstddef>             // std::size_t
#include <cstdint>             // clock readings
#include <mutex>               // the locks off put's path
#include <string>              // put's arguments
#include <thread>              // the writer

#include "clock.hpp"     // StampClock
#include "crash.hpp"     // the writer's checkpoints
#include "drain.hpp"     // the drains, and LineInFlight
#include "line.hpp"      // LogEntry
#include "platform.hpp"  // ThreadSlot
#include "queue.hpp"     // LineQueue

namespace quillet {

// Appends "[time_str] tag: text" and a newline to the entry's file, rotating
// the file first when it has grown too large, then echoes the line to
// standard output. Reports nothing. Tells `in_flight` how far it has got.
void write_entry(const LogEntry& message, LineInFlight& in_flight);

// The process-wide logger. put touches only the calling thread's lane and
// one line of flags that change rarely; everything else is the writer's or
// off put's path, with its guard named beside it.
//
// The cache lines the usual put reads and writes, after its thread slept
// (see put_line); each one it touches is one it may have lost meanwhile:
//   1. the thread's own static TLS, for its lane: the thread's stack and
//      thread block sit beside it, so it is seldom cold;
//   2. this core's first line: `stopping`, `counter_on` and `writer_state`.
//      The writer writes it only to fall asleep after a long quiet and to
//      wake, and put writes it only to wake a writer asleep, so it stays in
//      every core's cache meanwhile. The core is reached at a fixed address
//      (static storage), not through a pointer loaded first;
//   3. the lane's first line, which only its thread touches: room, its own
//      count, flags (see Lane in queue.hpp);
//   4. the lane's second, the published count, which the writer reads: put
//      only stores to it, and a store waits for nothing;
//   5. and 6. the record's one or two lines in the block, stored to;
// and the caller's strings, and one page of its own code (Quillet::put). It
// loads nothing the writer writes, but for the writer's state when the
// writer fell asleep. It reads the time-stamp counter once, before it reads
// the lane, so that the wait of rdtscp for earlier loads is not a wait for
// the lane's line too. The lane is found through TLS descriptors where the
// compiler has them (see CMakeLists.txt), a call of a few instructions: the
// initial-exec model would save that call, but measured after 1 ms and 5 ms
// of sleep the difference was lost in the noise of the lane's own line, and
// initial-exec needs room in the process's spare static TLS, without which a
// host's dlopen of the library after start-up fails.
class LogCore final : private drain::Source {
 public:
  LogCore();
  LogCore(const LogCore&) = delete;
  LogCore& operator=(const LogCore&) = delete;
  // Writes the lines queued by now (the writer drains them), then stops the
  // writer. Not run at process exit on Windows, where leave_at_exit is.
  ~LogCore();
  // At process exit on Windows, in place of the destructor: writes the lines
  // left on the exiting thread, the writer and every other thread ended.
  void leave_at_exit() noexcept;

  // Quillet::put: a thread that has its lane reaches its core through it.
  [[gnu::hot]] static void put_line(const std::string& file_name, const std::string& tag,
                                    const std::string& text);
  void sync();

  // One turn of the writer's loop; false once the core is being destroyed
  // and everything is written.
  bool write_next();
  // The writer thread's first step, which its starter may wait for.
  void writer_begins() noexcept {
    platform::prepare_writer_thread();
    crash::writer_begins();
    writer_began.store(true);
  }
  // Its second: the slow parts of starting, kept off the path of every put.
  void writer_prepares() noexcept;

  // Fork support: the child starts with an empty queue and no writer.
  void before_fork() noexcept;
  void after_fork_in_parent() noexcept;
  void after_fork_in_child() noexcept;

 private:
  // Ordered: put marks the states from drowsy on. Across the naps of a
  // quiet period the state stays awake, so put only reads it.
  enum WriterState : int {
    awake,   // working, polling or napping: it looks at the lanes itself after each nap
    drowsy,  // about to sleep: looking once more after a process barrier; put marks it awake
    asleep,  // after a long quiet, until woken; put wakes it
  };

  [[gnu::hot]] void put(Lane& lane, const std::string& file_name, const std::string& tag,
                        const std::string& text);
  [[gnu::noinline, gnu::cold]] static void put_first_line(const std::string& file_name,
                                                          const std::string& tag,
                                                          const std::string& text);
  [[gnu::noinline, gnu::cold]] void put_first(const std::string& file_name, const std::string& tag,
                                              const std::string& text);
  [[gnu::noinline, gnu::cold]] void push_line(Lane& lane, const std::string& file_name,
                                              const std::string& tag, const std::string& text);
  void start_writer(bool wait);
  bool wait_for_room(std::size_t block_bytes) noexcept;
  [[gnu::noinline, gnu::cold]] void mark_line() noexcept;
  void rouse_writer() noexcept;
  bool nothing_unwritten() noexcept;
  bool write_lines();  // false when there was no line to write
  void write_line(const QueuedLine& line, bool first_of_round);
  void mark_sync(std::uint64_t requested) noexcept;
  void serve_sync();
  void idle();
  bool work_waits() const noexcept;
  bool roused() const noexcept;
  WriterState settle();
  void pause();
  void nap(std::chrono::nanoseconds span);
  void sleep();
  void drain_at_stop() noexcept;

  // The core as the handler of a fatal signal sees it (crash.cpp), which
  // may take no lock.
  // Puts waiting for room give up too: the writer is parked for good.
  void stop_queueing() noexcept override {
    stopping.store(true);
    queue.backlog().abandon();
  }
  // Asleep: every line whose put returned before this load is written, as
  // sync() trusts too (see settle); the handler cannot wake the writer to
  // ask it, and a writer that naps sees the handler's ticket within a nap.
  bool writer_at_rest() const noexcept override { return writer_state.load() == asleep; }
  std::uint64_t request_sync() noexcept override { return sync_requested.fetch_add(1) + 1; }
  bool sync_served(std::uint64_t ticket) const noexcept override {
    return sync_completed.load() >= ticket;
  }
  drain::Backlog backlog() noexcept override;

  // Read by every put, written by the teardown, and by the writer and put
  // only around a sleep after a long quiet: a cache line of their own.
  alignas(cache_line_size) std::atomic<bool> stopping{false};  // no put queues after it is set
  bool counter_on = false;  // platform::counter_ticks(), read once in the construction
  std::atomic<int> writer_state{awake};

  LineQueue queue;                   // see queue.hpp for who touches what
  platform::ThreadSlot thread_lane;  // each thread's lane; set once, by the thread

  // sync: a caller takes a ticket; the writer serves every ticket taken
  // before a look once it has written what that look saw.
  alignas(cache_line_size) std::atomic<std::uint64_t> sync_requested{0};
  alignas(cache_line_size) std::atomic<std::uint64_t> sync_completed{0};
  std::atomic<int> sync_waiters{0};
  std::mutex sync_lock;  // with sync_done, for waiting callers of sync
  std::condition_variable sync_done;

  // The writer's naps and sleep: whoever moves the state from drowsy or
  // asleep to awake (put, sync, teardown), or wants a nap cut short (sync,
  // the teardown), notifies `wake` under wake_lock.
  std::mutex wake_lock;
  std::condition_variable wake;

  // Starting and stopping. start_lock guards the start of the writer and the
  // setting of `stopping`; `attaching` counts threads inside their first put,
  // in stripes a cache line apart, as threads often start together.
  std::mutex start_lock;
  std::thread writer;
  std::atomic<bool> writer_started{false};
  std::atomic<bool> writer_wanted{false};  // a first put has been made: sync must find a writer
  std::atomic<bool> writer_began{false};   // set by the writer as its first step
  std::atomic<bool> stop_requested{false};
  struct alignas(cache_line_size) Stripe {
    std::atomic<int> count{0};
  };
  static constexpr std::size_t attaching_stripes = 8;
  Stripe attaching[attaching_stripes];

  // The writer's own. state_lock is held while it changes the queue's
  // bookkeeping, and by the fork handlers, so a child never inherits it
  // half-way; never during file work, so a fork never waits for the disk.
  std::mutex state_lock;
  StampClock clock;
  LineInFlight in_flight;
  std::uint64_t sync_serving = 0;  // the ticket the queue's sync mark serves; 0: none
  std::int64_t quiet_since = 0;    // monotonic ns: the end of the last round with work; 0: working
  bool barrier_missing = false;    // the system has no process barrier: the writer never sleeps
};

// The writer thread's body.
void write_loop(LogCore* core);

// The one LogCore, built on first use by make_instance, once in the process
// and again in a child forked while it was being built, and published here
// so that every later call finds it with one load. Never cleared: after the
// core's destruction put and sync find `stopping` set and do nothing.
inline std::atomic<LogCore*> the_core{nullptr};
[[gnu::noinline]] LogCore* make_instance();
inline LogCore* instance() {
  if (LogCore* const core = the_core.load(std::memory_order_acquire)) [[likely]]
    return core;
  return make_instance();
}

}  // namespace quillet

#endif  // QUILLET_LOG_CORE_HPP
