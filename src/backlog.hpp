// Internal: the bound on the memory that queued, unwritten lines take, and
// the wait of a put that finds it reached.
//
// The count is kept at block granularity: a block is counted from the moment
// a lane takes it (a put moving on to its next block, or the writer readying
// a lane with its first one) until the writer gives it back, written out. So
// put's usual path, which writes into the block it has, never touches it.
// Past the bound a put waits, asleep, until the writer lets the waiting puts
// go on together: once it has given back a block for each of them, or has
// written everything it saw (what is left is then the lanes' current blocks,
// which only their own puts move past), or the logger's teardown lifts the
// bound. While puts wait, others that come to a block's end wait with them,
// so none waits for long while others pass. No line is dropped for it.
#ifndef QUILLET_BACKLOG_HPP
#define QUILLET_BACKLOG_HPP

#include <atomic>   // everything here is shared between puts and the writer
#include <cstddef>  // std::size_t
#include <cstdint>  // the counts

namespace quillet {

// Blocks counted at once, in bytes of their mappings. A burst of a million
// lines of a hundred bytes from any number of threads (some 160 MiB with a
// long file name) fits without waiting, and a process flooded by its threads
// stays well within a third of a gigabyte of resident memory.
constexpr std::int64_t backlog_bound = 256LL * 1024 * 1024;  // bytes

class Backlog {
 public:
  // --- On the thread that calls put, off its usual path ---

  // A block of `bytes` may be taken now, without waiting.
  bool has_room(std::size_t bytes) const noexcept {
    return (held.load(std::memory_order_relaxed) + static_cast<std::int64_t>(bytes) <=
                backlog_bound &&
            waiting.load(std::memory_order_relaxed) == 0) ||
           mode.load(std::memory_order_relaxed) != bounded;
  }
  // Past half the bound, lanes take the smallest blocks; bursts within it
  // keep the large blocks, which cost a put a move every few thousand lines.
  bool filling() const noexcept { return held.load(std::memory_order_relaxed) > backlog_bound / 2; }
  // A lane took a block of `bytes`; also the writer, for a ready lane's.
  void charge(std::size_t bytes) noexcept {
    held.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
  }
  // Sleeps until a block of `bytes` may be taken (see above), perhaps beyond
  // the bound by the blocks of the puts let go with it. `rouse` (with `context`)
  // makes a pausing writer look again. False when the lines will not be
  // written any more (see abandon): the put then queues nothing. Takes no
  // lock, so a signal handler on the same thread may call put and wait too.
  bool wait_for_room(std::size_t bytes, void (*rouse)(void*), void* context) noexcept;

  // --- On the writer thread ---

  // The writer gave back a block of `bytes`; lets the waiting puts go on
  // once one of the largest blocks fits again for each of them.
  void discharge(std::size_t bytes) noexcept;
  // A put began to wait since the writer last caught up: it must not pause.
  bool needs_look() const noexcept {
    return registered.load(std::memory_order_seq_cst) != registered_seen;
  }
  // Everything the writer saw is written: the waiting puts go on, beyond the
  // bound if need be, as nothing but their own lanes' blocks is left to free.
  void caught_up() noexcept;

  // --- At the logger's end ---

  // The teardown: from now on no put waits, and the waiting ones go on, so
  // that the last rounds, which wait for every put in progress, find them done.
  void lift() noexcept;
  // A fatal signal's handler writes the lines itself, and the writer is
  // parked for good: waiting puts return without queueing. Async-signal-safe.
  void abandon() noexcept;
  // With the queue emptied (an unload, a forked child, whose waiting
  // threads are the parent's).
  void reset() noexcept;

 private:
  enum Mode : int { bounded, lifted, abandoned };

  void let_go() noexcept;
  void wake_all() noexcept;

  // Their own cache line: puts touch it when they move to a new block, and
  // the writer when it gives one back.
  alignas(64) std::atomic<std::int64_t> held{0};  // bytes of the blocks counted
  std::atomic<int> mode{bounded};
  std::atomic<int> waiting{0};               // puts inside wait_for_room
  std::atomic<std::uint64_t> registered{0};  // puts that began to wait, ever
  std::atomic<std::uint64_t> releases{0};    // times the writer let the waiting puts go on
  std::atomic<std::uint32_t> changes{0};     // what the waiting puts sleep on
  std::uint64_t registered_seen = 0;         // the writer's: `registered` at its last catch-up
};

}  // namespace quillet

#endif  // QUILLET_BACKLOG_HPP
