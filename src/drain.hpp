// Internal: the drains. The lines still queued when the process exits, when
// the library is unloaded, or when the process dies of a fatal signal or an
// unhandled exception are written here, in large writes: the writer's
// open, append, close and flushed echo for each line keep a file complete
// after every line while the program runs, but nothing runs after a drain.
//
// A drain walks the queue twice, oldest line first. The first walk writes
// every file: each file's lines gather in a buffer of their own and go in one
// write when it fills, so the lines of different files never mix and a file
// is opened once per write, not per line; the rotation rule is applied before
// each line, as the writer does. The second walk writes the echo, in large
// writes too. An output that takes nothing for a second (a pipe or FIFO
// nobody reads) is given up, and costs the others nothing more. Nothing here
// locks or allocates, and the platform's drain_* calls are async-signal-safe.
#ifndef QUILLET_DRAIN_HPP
#define QUILLET_DRAIN_HPP

#include <atomic>   // the writer's stage, read by another thread
#include <cstdint>  // clock readings and sizes

#include "clock.hpp"     // StampClock
#include "platform.hpp"  // DrainRotation
#include "queue.hpp"     // LineQueue

namespace quillet {

// What the writer is doing with the line it writes, for a drain that goes on
// from where the writer stopped: at process exit on Windows the writer was
// ended wherever it was, and a fatal signal may have stopped it in a line.
// The fields are set before `stage` moves on, so the stage read by the drain
// tells which of them hold.
struct LineInFlight {
  enum Stage : int {
    none,       // no line: the writer holds no file
    opening,    // `lane` and `number` name the line; its file may be open, or being rotated
    appending,  // `handle` holds the file, which had `size_before` bytes before the line
    echoing,    // the file has its part of the line (or never will); it may still be open
    done,       // written and echoed; the lane's progress may not say so yet
  };
  std::atomic<int> stage{none};
  const Lane* lane = nullptr;
  std::uint64_t number = 0;
  std::intptr_t handle = -1;
  std::uint64_t size_before = 0;
  bool sized = false;  // size_before is known

  void move_to(Stage next) noexcept { stage.store(next, std::memory_order_release); }
};

namespace drain {

// What a drain writes from: the core's queue, the clock that stamps its
// lines, the line the writer was on, and the rotation rule.
struct Backlog {
  LineQueue& queue;
  StampClock& clock;
  const LineInFlight& in_flight;
  platform::DrainRotation rotation;
};

// Writes every line left in the queue that was stamped before `cutoff`
// (ticks), the line in flight first. No put may commit such a line
// meanwhile, and nobody else reads the queue: the writer has ended, or has
// parked, or is this thread. The queue's exit cursors are moved; its
// published progress is not.
void write_backlog(const Backlog& backlog, std::uint64_t cutoff) noexcept;
// A drain's writing ends once the monotonic clock reaches this: no line
// costs a call after it, and output that takes no more by then keeps what
// it has. None by default, as at exit and unload.
void give_up_at(std::int64_t monotonic_ns) noexcept;

// The core as a fatal signal's handler sees it (LogCore is one): what it
// needs to tell whether the writer wrote the lines, and to write them itself.
// Every member is async-signal-safe.
class Source {
 public:
  // No put queues a line from here on.
  virtual void stop_queueing() noexcept = 0;
  // Resting or asleep: every line whose put returned before this call is written.
  virtual bool writer_at_rest() const noexcept = 0;
  // A sync's ticket, taken without waking the writer, and whether the writer
  // has written every line whose put returned before it was taken.
  virtual std::uint64_t request_sync() noexcept = 0;
  virtual bool sync_served(std::uint64_t ticket) const noexcept = 0;
  virtual Backlog backlog() noexcept = 0;

 protected:
  Source() = default;
  Source(const Source&) = default;
  Source& operator=(const Source&) = default;
  ~Source() = default;
};

}  // namespace drain
}  // namespace quillet

#endif  // QUILLET_DRAIN_HPP
