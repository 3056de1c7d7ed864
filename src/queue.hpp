// Internal: the queue between the callers of put and the writer thread.
//
// Each thread that logs fills a lane of its own: a chain of blocks of memory,
// written with no lock and no store that another thread's put also makes.
// The writer reads every lane and merges them into one order by the clock
// reading each put took (platform::Instant::order). Blocks come from a pool
// that the writer keeps stocked with memory already made resident, so a put
// costs no system call and no page fault on its usual path.
#ifndef QUILLET_QUEUE_HPP
#define QUILLET_QUEUE_HPP

#include <atomic>       // the hand-off between a lane's thread and the writer
#include <cstddef>      // std::size_t
#include <cstdint>      // record counts and clock readings
#include <string_view>  // the strings of a queued line

#include "platform.hpp"  // platform::Instant

namespace quillet {

constexpr std::size_t cache_line_size = 64;  // bytes, on x86-64 and common 64-bit ARM cores

// One line as the writer reads it from the queue's memory.
struct QueuedLine {
  platform::Instant instant;
  std::string_view file_name;  // as passed to put, followed by a '\0'
  std::string_view tag;
  std::string_view text;
};

struct Block;

// A place in a lane: a block and the offset of a record in it.
struct LanePosition {
  Block* block = nullptr;
  std::size_t offset = 0;
};

// The lines of one thread, oldest first. Three groups of fields, a cache line
// apart, by who writes them: the lane's own thread on every put, the same
// thread to publish, and the writer.
struct alignas(cache_line_size) Lane {
  // The producer's own.
  char* cursor = nullptr;     // where the next record goes
  char* end = nullptr;        // end of the block's room for records
  Block* block = nullptr;     // the block being filled
  std::uint64_t filled = 0;   // records written; `committed` publishes the count
  std::atomic<bool> busy{false};  // inside put; the teardown waits for it

  // Published by the producer. Release and acquire on `committed` hand each
  // record's bytes to the writer; `first` and `ended` change once a life.
  alignas(cache_line_size) std::atomic<std::uint64_t> committed{0};
  std::atomic<Block*> first{nullptr};  // set before the first record is committed
  std::atomic<bool> ended{false};      // the lane's thread has ended

  // The writer's own.
  alignas(cache_line_size) LanePosition next;  // the next record to write
  LanePosition frontier;                       // record number `seen`
  std::uint64_t written = 0;    // records written and echoed
  std::uint64_t seen = 0;       // records committed at the previous look
  std::uint64_t latest = 0;     // records committed at the latest look
  std::uint64_t sync_mark = 0;  // records the pending sync waits for
  std::uint64_t id = 0;         // breaks ties between lanes
  std::uint64_t next_order = 0;  // order of the record at `next`, while in the ready list
  Lane* next_lane = nullptr;     // the writer's list of lanes
  Lane* next_arrival = nullptr;  // lanes made by put, not yet taken in by the writer
  Lane* next_ready = nullptr;    // this round's lanes with a line to write
};

class LineQueue {
 public:
  LineQueue() = default;
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;
  ~LineQueue() { clear(); }

  // --- On the thread that calls put ---

  // A lane for a thread that has none: one the writer made ready, else a new
  // one. Throws std::bad_alloc.
  Lane* attach();
  // Appends one line to the calling thread's lane. Throws std::bad_alloc when
  // no memory can be had; then nothing was queued.
  void push(Lane& lane, const platform::Instant& instant, std::string_view file_name,
            std::string_view tag, std::string_view text);
  // The lane's thread has ended; the writer frees the lane once it is written.
  static void detach(void* lane) noexcept;

  // --- On the writer thread ---

  // Takes in lanes made since the last look and reads how far each is filled.
  // A line becomes writable at the look after the one that first saw it: only
  // then is every line whose put returned before it started sure to be seen.
  void look() noexcept;
  // The next line that may be written now, in order; false when none is left
  // in this round.
  bool next_line(QueuedLine& line) noexcept;
  // The line from next_line has been written; its memory may be reused.
  void line_written() noexcept;
  // Ends the round: retires lanes whose thread has ended and whose lines are
  // written, and keeps the pools stocked (fully when `idle`).
  void end_round(bool idle) noexcept;
  // Every line seen by the last look has been written.
  bool all_written() const noexcept;
  // Some lane holds a line, or a new lane waits, that the last look did not see.
  bool anything_new() const noexcept;
  // A sync waits for the lines seen by the last look.
  void mark_sync() noexcept;
  bool sync_reached() const noexcept;

  // Waits until no put is inside a lane; the caller has made sure that no
  // new one enters (see LogCore::put). The writer calls it before its last
  // rounds at teardown.
  void wait_for_producers() noexcept;
  // Frees everything, queued lines included.
  void clear() noexcept;
  // In the child after fork: forgets the parent's lanes and lines, whose
  // threads are not in the child; the writer's state is not half-way (the
  // fork handlers hold LogCore::state_lock).
  void reset_after_fork() noexcept;

 private:
  Block* take_block(std::size_t record_bytes, std::uint64_t hint);
  void queue_next(Lane* lane) noexcept;
  void recycle(Block* block) noexcept;
  void recycle_chain(Block* block) noexcept;
  void retire(Lane* lane) noexcept;
  void stock_pools(bool idle) noexcept;
  void take_in_arrivals() noexcept;

  // Blocks for any lane's next block, resident already; a producer takes one
  // with an exchange, the writer refills empty slots.
  static constexpr std::size_t pool_slots = 16;
  // Lanes for threads' first puts.
  static constexpr std::size_t ready_slots = 16;
  alignas(cache_line_size) std::atomic<Block*> pool[pool_slots] = {};
  alignas(cache_line_size) std::atomic<Lane*> ready[ready_slots] = {};
  // Lanes put made itself when no ready one was left, pushed by put and
  // taken all at once by the writer.
  alignas(cache_line_size) std::atomic<Lane*> arrivals{nullptr};
  std::atomic<std::uint64_t> lane_ids{0};

  // The writer's own.
  alignas(cache_line_size) Lane* lanes = nullptr;  // every lane it knows, ready ones included
  Lane* ready_list = nullptr;                      // lanes with a writable line, this round
  Lane* current = nullptr;                         // lane of the line last handed out
  std::uint64_t watermark = 0;                     // this round's lines are those ordered below it
  Block* free_blocks = nullptr;                    // blocks written out, kept for the pool
  std::size_t free_count = 0;
};

}  // namespace quillet

#endif  // QUILLET_QUEUE_HPP
