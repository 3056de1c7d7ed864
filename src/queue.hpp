// Internal: the queue between the callers of put and the writer thread.
//
// Each thread that logs fills a lane of its own: a chain of blocks of memory,
// written with no lock and no store that another thread's put also makes.
// The writer reads every lane and merges them into one order by the clock
// reading each put took. Blocks come in a few sizes, from pools that the
// writer keeps stocked with memory already made resident, so a put costs no
// system call and no page fault on its usual path. A lane's blocks grow with
// its rate: a thread that logs a line now and then holds four pages, a busy
// one moves to a new block seldom.
#ifndef QUILLET_QUEUE_HPP
#define QUILLET_QUEUE_HPP

#include <atomic>       // the hand-off between a lane's thread and the writer
#include <cstddef>      // std::size_t
#include <cstdint>      // record counts and clock readings
#include <cstring>      // std::memcpy, for the record written inline in put
#include <limits>       // the largest tick count
#include <string_view>  // the strings of a queued line

#include "backlog.hpp"   // the bound on what the lanes' blocks hold
#include "platform.hpp"  // platform::cpu_relax

namespace quillet {

constexpr std::size_t cache_line_size = 64;  // bytes, on x86-64 and common 64-bit ARM cores

// One line as the writer reads it from the queue's memory.
struct Lane;
struct QueuedLine {
  std::uint64_t ticks;         // the clock when put was called
  std::string_view file_name;  // as passed to put, followed by a '\0'
  std::string_view tag;
  std::string_view text;
  const Lane* lane;      // where it was queued
  std::uint64_t number;  // of the record in its lane, from 0
};

struct Block;
class LineQueue;

// A record in a lane: this header, the file name and a '\0', the tag, the
// text, padded to `record_alignment`. Three words, written one by one: put
// pays for every byte of it.
struct RecordHeader {
  std::uint64_t ticks;
  std::uint64_t name_and_tag_sizes;  // name size in the low half, tag size in the high
  std::uint64_t text_size;
  std::size_t name_size() const noexcept { return name_and_tag_sizes & 0xffff'ffff; }
  std::size_t tag_size() const noexcept { return name_and_tag_sizes >> 32; }
};
constexpr std::size_t record_alignment = 8;  // bytes; records hold 64-bit fields

// The strings of a line are mostly short: put copies those of up to 64
// bytes inline, in two overlapping moves of a fixed size, without a call.
constexpr std::size_t short_piece = 64;  // bytes
template <std::size_t half>
inline void copy_two_halves(char* out, const char* in, std::size_t n) noexcept {
  char head[half];
  char tail[half];
  std::memcpy(head, in, half);
  std::memcpy(tail, in + n - half, half);
  std::memcpy(out, head, half);
  std::memcpy(out + n - half, tail, half);
}

// Four moves of 16 bytes, which fit the registers of any x86-64 core.
inline void copy_33_to_64(char* out, const char* in, std::size_t n) noexcept {
  char first[16];
  char second[16];
  char before_last[16];
  char last[16];
  std::memcpy(first, in, 16);
  std::memcpy(second, in + 16, 16);
  std::memcpy(before_last, in + n - 32, 16);
  std::memcpy(last, in + n - 16, 16);
  std::memcpy(out, first, 16);
  std::memcpy(out + 16, second, 16);
  std::memcpy(out + n - 32, before_last, 16);
  std::memcpy(out + n - 16, last, 16);
}

inline char* copy_short(char* out, std::string_view piece) noexcept {
  const char* in = piece.data();
  const std::size_t n = piece.size();
  if (n > 32) {
    copy_33_to_64(out, in, n);
  } else if (n > 16) {
    copy_two_halves<16>(out, in, n);
  } else if (n >= 8) {
    copy_two_halves<8>(out, in, n);
  } else if (n >= 4) {
    copy_two_halves<4>(out, in, n);
  } else if (n > 0) {
    out[0] = in[0];
    out[n / 2] = in[n / 2];
    out[n - 1] = in[n - 1];
  }
  return out + n;
}

// A place in a lane: a block and the offset of a record in it.
struct LanePosition {
  Block* block = nullptr;
  std::size_t offset = 0;
};

// How far the writer has got in a lane: the first record not yet written
// and echoed, and how many were.
struct LaneProgress {
  LanePosition next;  // no block: the lane's first
  std::uint64_t written = 0;
};

// The lines of one thread, oldest first. Three groups of fields, a cache line
// apart, by who writes them: the lane's own thread on every put, the same
// thread to publish, and the writer.
//
// The usual put (write_short) loads only from the first line, which nobody
// else reads, and only stores to the second, which the writer reads at
// every look. A load from a line the writer has read since waits for the
// line to come back from the writer's core, a hundred nanoseconds and more
// here, while a store waits for nothing; measured, with the count moved to
// the first line, puts 10 us apart took several times as long.
struct alignas(cache_line_size) Lane {
  // The producer's own.
  char* cursor = nullptr;           // where the next record goes
  char* end = nullptr;              // end of the block's room for records
  Block* block = nullptr;           // the block being filled
  std::uint64_t filled = 0;         // records written; `committed` publishes the count
  std::uint64_t block_started = 0;  // ticks of the block's first record; 0: not known
  unsigned block_class = 0;         // the size of the block, or of the next one
  std::atomic<bool> busy{false};    // inside put; the teardown waits for it
  // The writer reads this lane at its looks; cleared by the writer only when
  // it stops reading it (see LineQueue::rest_quiet_lanes), set again by the
  // next put, which then announces the lane.
  std::atomic<bool> announced{false};
  Lane* next_announced = nullptr;  // in the announcements, pushed by the lane's thread
  LineQueue* owner = nullptr;      // set by attach, for detach

  // Published by the producer. Release and acquire on `committed` hand each
  // record's bytes to the writer; `first`, `ended` and `detached` change once
  // a life.
  alignas(cache_line_size) std::atomic<std::uint64_t> committed{0};
  std::atomic<Block*> first{nullptr};  // set before the first record is committed
  std::atomic<bool> ended{false};      // the lane's thread has ended
  std::atomic<bool> detached{false};   // ... and will not touch the lane again

  // The writer's own.
  alignas(cache_line_size) LanePosition next;  // the next record to write
  LanePosition frontier;                       // record number `seen`
  std::uint64_t written = 0;                   // records written and echoed
  std::uint64_t seen = 0;                      // records committed at the previous look
  std::uint64_t latest = 0;                    // records committed at the latest look
  std::uint64_t sync_mark = 0;                 // records the pending sync waits for
  std::uint64_t id = 0;                        // breaks ties between lanes
  std::uint64_t next_order = 0;  // order of the record at `next`, while in the ready list
  Lane* next_lane = nullptr;     // the writer's list of lanes
  Lane* next_arrival = nullptr;  // lanes made by put, not yet taken in by the writer
  Lane* next_ready = nullptr;    // this round's lanes with a line to write
  Lane* next_active = nullptr;   // the lanes the writer reads at every look
  bool active = false;           // in that list
  std::uint64_t last_new = 0;    // ticks at the latest look that found a new line here

  // Published by the writer after every line, for the exit path on Windows,
  // which must go on from where an ended writer stopped: two copies, and
  // `progress_slot` names the whole one, so an update cut half-way leaves
  // the previous copy to read.
  LaneProgress progress[2];
  std::atomic<unsigned> progress_slot{0};
};

// Items the writer keeps ready for the callers of put: the writer adds at
// the back, any thread takes from the front. The front only grows, so a
// taker that read a slot another took meanwhile fails its exchange and reads
// the next; the writer fills a slot only once the front has passed it.
template <class T, std::size_t capacity>
class Stock {
 public:
  // Any thread. nullptr when the stock is empty.
  T* take() noexcept {
    std::uint64_t at = front.load(std::memory_order_relaxed);
    for (;;) {
      if (at == back.load(std::memory_order_acquire)) return nullptr;
      T* const item = slots[at % capacity].load(std::memory_order_relaxed);
      if (front.compare_exchange_weak(at, at + 1, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
        return item;
      }
    }
  }
  // The writer only. False when full.
  bool add(T* item) noexcept {
    const std::uint64_t at = back.load(std::memory_order_relaxed);
    if (at - front.load(std::memory_order_acquire) >= capacity) return false;
    slots[at % capacity].store(item, std::memory_order_relaxed);
    back.store(at + 1, std::memory_order_release);
    return true;
  }
  std::size_t size() const noexcept {
    return static_cast<std::size_t>(back.load(std::memory_order_relaxed) -
                                    front.load(std::memory_order_acquire));
  }

 private:
  alignas(cache_line_size) std::atomic<std::uint64_t> front{0};
  alignas(cache_line_size) std::atomic<std::uint64_t> back{0};
  std::atomic<T*> slots[capacity] = {};
};

// Blocks come in this many sizes, each four times the one before.
constexpr std::size_t block_classes = 3;

class LineQueue {
 public:
  LineQueue() = default;
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;
  // Frees nothing: at process exit a host thread may still store into its
  // lane; the core's teardown clears the queue when the library is unloaded.
  ~LineQueue() = default;

  // --- On the thread that calls put ---

  // A lane for a thread that has none: one the writer made ready, else a new
  // one. Throws std::bad_alloc.
  Lane* attach();
  // The usual line: short strings, and room for them in the lane's block.
  // write_short then appends it inline, without a call.
  static bool fits_short(const Lane& lane, std::string_view file_name, std::string_view tag,
                         std::string_view text) noexcept {
    return (file_name.size() | tag.size() | text.size()) <= short_piece &&
           static_cast<std::size_t>(lane.end - lane.cursor) >=
               short_bytes(file_name.size(), tag.size(), text.size());
  }
  void write_short(Lane& lane, std::uint64_t ticks, std::string_view file_name,
                   std::string_view tag, std::string_view text) noexcept {
    char* out = lane.cursor;
    write_header(out, ticks, file_name.size(), tag.size(), text.size());
    out = copy_short(out + sizeof(RecordHeader), file_name);
    *out++ = '\0';
    out = copy_short(out, tag);
    (void)copy_short(out, text);
    lane.cursor += short_bytes(file_name.size(), tag.size(), text.size());
    lane.committed.store(++lane.filled, std::memory_order_release);
    // Acquire, free on x86-64: the writer was done with next_announced when
    // it cleared the flag.
    if (!lane.announced.load(std::memory_order_acquire)) [[unlikely]]
      announce(lane);
    // The processor's own prefetching stops at the end of a page: asking for
    // a line a page ahead brings the next page's translation and first lines
    // in before the puts get there, which keeps page crossings out of the
    // slowest calls. A prefetch never faults, past the block's end neither.
    platform::prefetch_for_write(lane.cursor + platform::page_size);
  }
  // Any line: a new block when this one is full, strings of any size. Returns
  // 0 once the line is queued; else, having queued nothing, the bytes of the
  // block the lane needs and the backlog has no room for: the caller waits
  // (backlog().wait_for_room) and pushes again, `waited`, which takes the
  // block whatever the count. On the writer's own thread (a host's handler
  // of the writer's fault) it never waits. Throws std::bad_alloc when no
  // memory can be had; then nothing was queued.
  std::size_t push(Lane& lane, std::uint64_t ticks, std::string_view file_name,
                   std::string_view tag, std::string_view text, bool waited = false);
  Backlog& backlog() noexcept { return bounded; }
  // The lane's thread has ended; the writer frees the lane once it is written.
  static void detach(void* lane) noexcept;
  // Tells the writer to read the lane again; after a commit.
  [[gnu::noinline]] void announce(Lane& lane) noexcept;

  // Before the writer starts, from the core's construction: a few lanes made
  // ready for the threads that start with the process.
  void stock_first_lanes() noexcept;
  // The writer's first step with the queue: their blocks' pages made
  // resident, which their threads would otherwise fault in one by one.
  void make_first_lanes_resident() noexcept;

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
  // written, and keeps the pools stocked (fully when `idle`). When idle, a
  // lane that holds a large block gives back the pages of it already written.
  void end_round(bool idle) noexcept;
  // Between looks, while the writer pauses: what end_round(true) does at a
  // look, so that lanes gone quiet meanwhile are set aside and the pools stay
  // stocked.
  void tidy() noexcept;
  // Stops reading the lanes that have had nothing new since the last look and
  // are written out, once a process barrier shows that no put has committed
  // a line there unannounced; their next put announces them. From end_round,
  // now and then.
  void rest_quiet_lanes() noexcept;
  // How fast the ticks run, once the writer knows, for the choice of a
  // lane's next block size.
  void set_tick_rate(double ns_per_tick) noexcept;
  // Every line seen by the last look has been written.
  bool all_written() const noexcept;
  // Some lane holds a line, or a new lane waits, that the last look did not
  // see; or a put waits for room, which needs the writer to look again.
  bool anything_new() const noexcept;
  // Every line committed so far is written: no lane waits to be taken in,
  // and every lane the writer reads has all its committed records written.
  // Any thread, with the writer's state lock held (see LogCore::sync); a
  // lane it does not read has nothing unwritten, or is announced.
  bool nothing_unwritten() const noexcept;
  // A sync waits for every line committed by now: from the writer, between
  // lines too (see LogCore::mark_sync).
  void mark_sync() noexcept;
  bool sync_reached() const noexcept { return marks_left == 0; }

  // Waits until no put is inside a lane; the caller has made sure that no
  // new one enters (see LogCore::put). The writer calls it before its last
  // rounds at teardown; a put waiting for room goes on first.
  void wait_for_producers() noexcept;
  // Frees everything, queued lines and spare lanes included, each lane's from
  // the block its published progress names: a drain moves the lanes' cursors
  // on, past blocks it leaves where they are. No put may be inside a lane,
  // nor enter one later.
  void clear() noexcept;
  // In the child after fork: forgets the parent's lanes and lines, whose
  // threads are not in the child; the writer's state is not half-way (the
  // fork handlers hold LogCore::state_lock).
  void reset_after_fork() noexcept;

  // --- At process exit on Windows, on the one thread left; at a fatal signal ---
  //
  // The system has ended every other thread wherever it was, the writer
  // included; or a signal handler took over from a writer it interrupted, or
  // that is parked or stuck outside the queue, while puts go on. These read
  // only what stays whole at every instant: each lane's committed count and
  // published progress, and the lists that hold every lane (`lanes` and
  // `arrivals`). They do not allocate, free or wait. Only committed records
  // are taken: a put cut short had not returned.

  // Finds every lane and where its unwritten records start; lines stamped at
  // `cutoff` (ticks) or later are left out.
  void begin_exit(std::uint64_t cutoff) noexcept;
  // The record `number` of `lane`, if it is that lane's first one not yet
  // written; exit_line_written() then passes it.
  bool exit_line_at(const Lane* lane, std::uint64_t number, QueuedLine& line) noexcept;
  // The oldest unwritten line of all lanes; false when none is left.
  bool next_exit_line(QueuedLine& line) noexcept;
  void exit_line_written() noexcept;

 private:
  static std::size_t short_bytes(std::size_t name, std::size_t tag, std::size_t text) noexcept {
    return (sizeof(RecordHeader) + name + 1 + tag + text + record_alignment - 1) &
           ~(record_alignment - 1);
  }
  static void write_header(char* out, std::uint64_t ticks, std::uint64_t name_size,
                           std::uint64_t tag_size, std::uint64_t text_size) noexcept {
    const std::uint64_t sizes = name_size | tag_size << 32;
    std::memcpy(out, &ticks, sizeof ticks);
    std::memcpy(out + offsetof(RecordHeader, name_and_tag_sizes), &sizes, sizeof sizes);
    std::memcpy(out + offsetof(RecordHeader, text_size), &text_size, sizeof text_size);
  }
  // Moves the lane to `block`, for a record taken at `ticks`; `size_class`
  // is the lane's choice of size, which a long record may have passed.
  void start_block(Lane& lane, Block* block, unsigned size_class, std::uint64_t ticks) noexcept;
  unsigned next_class(const Lane& lane, std::uint64_t ticks) const noexcept;
  Block* take_block(unsigned size_class, std::size_t bytes);
  void give_back(Block* block) noexcept;
  void queue_next(Lane* lane) noexcept;
  void recycle(Block* block) noexcept;
  void recycle_chain(Block* block) noexcept;
  void retire(Lane* lane) noexcept;
  void stock_pools(bool idle) noexcept;
  void stock_ready(std::size_t target, std::size_t& may_map) noexcept;
  Block* free_block(unsigned size_class, std::size_t& may_map) noexcept;
  void give_back_written(Lane& lane) noexcept;
  void take_in_arrivals() noexcept;
  void take_in_announcements() noexcept;
  void activate(Lane* lane) noexcept;
  void retire_finished() noexcept;
  static void publish_progress(Lane& lane) noexcept;
  // Some lane waits to be taken in, or one the writer reads has committed
  // other than `counted(lane)` records.
  template <class Count>
  bool counts_differ(Count counted, std::memory_order order) const noexcept;
  static QueuedLine line_at(const Lane& lane) noexcept;

  // Blocks of each size for any lane's next block, resident already.
  static constexpr std::size_t pool_capacity = 32;
  Stock<Block, pool_capacity> pool[block_classes];
  // Lanes for threads' first puts, each with a first block of the smallest
  // size. The writer keeps `ready_target` of them, more after threads found
  // none: threads that start together take many at once.
  static constexpr std::size_t ready_capacity = 256;
  Stock<Lane, ready_capacity> ready;
  // Lanes put made itself when no ready one was left, pushed by put and
  // taken all at once by the writer.
  alignas(cache_line_size) std::atomic<Lane*> arrivals{nullptr};
  std::atomic<std::uint64_t> lane_ids{0};
  // Lanes with a line the writer does not read yet, pushed by put, taken all
  // at once by the writer.
  alignas(cache_line_size) std::atomic<Lane*> announcements{nullptr};
  // Set by the writer once it knows the ticks' rate, read by put when a block
  // is full: a block filled faster than `grow_ticks` is followed by a larger
  // one, one filled slower than `shrink_ticks` by a smaller one.
  std::atomic<std::uint64_t> grow_ticks{0};
  std::atomic<std::uint64_t> shrink_ticks{std::numeric_limits<std::uint64_t>::max()};
  std::uint64_t rest_ticks = std::numeric_limits<std::uint64_t>::max();  // the writer's
  std::uint64_t look_ticks = 0;                                          // at the latest look
  std::uint64_t last_rest = 0;  // look_ticks when rest_quiet_lanes last ran

  // The writer's own.
  alignas(cache_line_size) Lane* lanes = nullptr;  // every lane it knows, ready ones included
  Lane* active = nullptr;                          // the lanes each look reads
  Lane* ready_list = nullptr;                      // lanes with a writable line, this round
  Lane* current = nullptr;                         // lane of the line last handed out
  std::uint64_t watermark = 0;                     // this round's lines are those ordered below it
  Block* free_blocks[block_classes] = {};          // blocks written out, kept for the pool
  std::size_t free_count[block_classes] = {};
  Lane* spare_lanes = nullptr;  // retired lanes, to be made ready again
  std::size_t spare_count = 0;
  std::size_t ready_target = 32;  // lanes kept ready
  void* first_region = nullptr;   // the blocks of the lanes made ready with the core
  std::uint64_t exit_cutoff = 0;  // see begin_exit
  std::size_t marks_left = 0;     // lanes short of their sync mark

  Backlog bounded;  // every block a lane holds, counted
};

}  // namespace quillet

#endif  // QUILLET_QUEUE_HPP
