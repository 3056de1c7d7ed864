// The queue between put and the writer: lanes, their blocks, and the merge.
#include "queue.hpp"

#include <algorithm>  // std::max, std::min
#include <atomic>     // std::atomic_ref, for the links the exit path follows
#include <cstring>    // std::memcpy
#include <limits>     // the end-of-block mark
#include <new>        // std::bad_alloc, std::nothrow, placement new
#include <thread>     // std::this_thread::yield

namespace quillet {

// A block is one mapping of pages: this header, then records back to back.
struct Block {
  std::atomic<Block*> next{nullptr};  // set by the producer before it commits a record there
  std::size_t bytes;                  // of the mapping, header included
  bool resident;                      // every page was made resident at the mapping
  bool carved = false;                // part of the first lanes' mapping, which goes as a whole
  Block* link = nullptr;              // the writer's list of free blocks
  std::size_t given_back = 0;         // the writer's: bytes from the start whose pages went back
  Block(std::size_t mapping_bytes, bool populated) : bytes(mapping_bytes), resident(populated) {}
};

namespace {

constexpr std::size_t block_header_size = cache_line_size;  // bytes, so records start aligned
static_assert(sizeof(Block) <= block_header_size);
// The block sizes, of the mapping. A lane starts with four pages, which hold
// some 160 lines of a hundred bytes: a thread that logs now and then needs
// no more, and moves to its next block seldom enough (each move costs its
// put some cache misses) that the moves stay out of its slowest percent. A block filled within
// `grow_after` is followed by one of 256 KiB, where a busy thread moves on about every two thousand
// lines: a burst of a few thousand lines moves once, not at every size on the way, as each move
// costs its put some cache misses. A block that took longer than
// `shrink_after` is followed by one a size smaller.
constexpr std::size_t class_bytes[block_classes] = {16 * 1024, 64 * 1024, 256 * 1024};
constexpr double grow_after = 10'000'000;       // ns
constexpr double shrink_after = 1'000'000'000;  // ns
// Blocks of each size the writer keeps resident for the next block of any
// lane, and written-out ones it keeps beyond those for the next burst; the
// rest go back to the system.
constexpr std::size_t pool_stock[block_classes] = {32, 8, 8};
constexpr std::size_t max_free_blocks[block_classes] = {32, 8, 8};
// Blocks the writer maps in one pause between lines; the stock is refilled
// over a few pauses when many threads have emptied it.
constexpr std::size_t maps_per_pause = 64;
// Lanes made ready with the core itself, for the threads that log as the
// process starts, before the writer has stocked any: without them each would
// allocate and map its own while the others do the same and the writer
// starts, and wait on the system's locks for milliseconds.
constexpr std::size_t first_lanes = 16;
// A lane with nothing new for this long is no longer read at every look, so
// that a round costs the same with thousands of idle threads as with one;
// its next put announces it, which costs that put a few cache misses.
// The writer checks for such lanes twice in that time, even while busy.
constexpr double rest_after = 20'000'000;  // ns
// A large block's written pages go back once this much of it is written.
constexpr std::size_t give_back_bytes = 16 * 1024;
// In place of a record's ticks: the lane goes on in the next block. Clock
// readings never come near it.
constexpr std::uint64_t end_of_block = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t end_mark_size = sizeof(std::uint64_t);  // bytes kept free in every block

char* block_data(Block* block) noexcept {
  return reinterpret_cast<char*>(block) + block_header_size;
}
std::size_t block_capacity(const Block* block) noexcept {
  return block->bytes - block_header_size;
}

// A block is made resident at once, so that its puts take no page fault,
// and can go back to a pool once written; but a put that maps its own block
// (the stock ran dry) waits for this much at most, and a larger block's
// pages are made resident one by one as puts reach them.
constexpr std::size_t most_resident_by_put = 256 * 1024;  // bytes

Block* map_block(std::size_t bytes, bool populate) noexcept {
  void* memory = platform::map_memory(bytes, populate);
  return memory != nullptr ? new (memory) Block(bytes, populate) : nullptr;
}

// The pool a block goes back to; block_classes for a size of none.
unsigned class_of(const Block* block) noexcept {
  for (unsigned c = 0; c < block_classes; ++c) {
    if (class_bytes[c] == block->bytes) return c;
  }
  return block_classes;
}

// A carved block is dropped: its pages go with the first lanes' mapping.
void unmap_block(Block* block) noexcept {
  if (block->carved) return;
  const std::size_t bytes = block->bytes;
  block->~Block();
  platform::unmap_memory(block, bytes);
}

std::size_t round_up(std::size_t bytes, std::size_t unit) noexcept {
  return (bytes + unit - 1) / unit * unit;
}

std::size_t record_bytes(const RecordHeader& header) noexcept {
  return round_up(sizeof header + header.name_size() + 1 + header.tag_size() + header.text_size,
                  record_alignment);
}

// Moves `at` onto the committed record it stands before: into the lane's
// first block at the start (set before the first record was committed, so
// the acquiring look sees it), or past an end mark into the next block.
// Returns the block left behind, if any.
Block* settle(LanePosition& at, const Lane& lane) noexcept {
  if (at.block == nullptr) at = {lane.first.load(std::memory_order_relaxed), 0};
  std::uint64_t ticks;
  std::memcpy(&ticks, block_data(at.block) + at.offset, sizeof ticks);
  if (ticks != end_of_block) return nullptr;
  Block* const done = at.block;
  at = {done->next.load(std::memory_order_relaxed), 0};
  return done;
}

RecordHeader header_at(const LanePosition& at) noexcept {
  RecordHeader header;
  std::memcpy(&header, block_data(at.block) + at.offset, sizeof header);
  return header;
}

// Keeps the ready list ordered by each lane's next record, ties by lane.
void insert_ready(Lane*& list, Lane* lane) noexcept {
  Lane** at = &list;
  while (*at != nullptr && ((*at)->next_order < lane->next_order ||
                            ((*at)->next_order == lane->next_order && (*at)->id < lane->id))) {
    at = &(*at)->next_ready;
  }
  lane->next_ready = *at;
  *at = lane;
}

// Changes a link of the writer's list of lanes in one store that the
// compiler keeps in place, after the stores that ready the lane it links: the
// exit path walks the list as the ended writer left it (see begin_exit).
void link(Lane*& at, Lane* lane) noexcept {
  std::atomic_ref<Lane*>(at).store(lane, std::memory_order_release);
}

void reset_lane(Lane* lane, std::uint64_t id) noexcept {
  lane->~Lane();
  new (lane) Lane();
  lane->id = id;
}

}  // namespace

// ---------------------------------------------------------------------------
// The producer's side

Lane* LineQueue::attach() {
  if (Lane* lane = ready.take()) {
    lane->owner = this;
    // Its first block starts now: a thread whose first lines come fast
    // moves on to the largest block at once, not after one more small one.
    lane->block_started = platform::ticks_now();
    return lane;
  }
  Lane* lane = new Lane();  // throws std::bad_alloc
  lane->owner = this;
  lane->id = lane_ids.fetch_add(1, std::memory_order_relaxed);
  lane->announced.store(true, std::memory_order_relaxed);  // read from its arrival on
  lane->next_arrival = arrivals.load(std::memory_order_relaxed);
  while (!arrivals.compare_exchange_weak(lane->next_arrival, lane, std::memory_order_release,
                                         std::memory_order_relaxed)) {
  }
  return lane;
}

// The largest after a block filled fast, smaller after a slow one; the start
// of a first block that came with the lane is its first put's.
unsigned LineQueue::next_class(const Lane& lane, std::uint64_t ticks) const noexcept {
  unsigned size_class = lane.block_class;
  if (lane.block == nullptr || lane.block_started == 0) return size_class;
  const std::uint64_t took = ticks - lane.block_started;
  if (took < grow_ticks.load(std::memory_order_relaxed)) {
    size_class = block_classes - 1;
  } else if (took > shrink_ticks.load(std::memory_order_relaxed) && size_class > 0) {
    --size_class;
  }
  return size_class;
}

namespace {
// The bytes of the block for a record of `record_bytes` in a lane that chose
// `size_class`, which moves on to the size that holds the record, past the
// last for a block of its own.
std::size_t block_bytes(std::size_t record_bytes, unsigned& size_class) {
  const std::size_t needed = block_header_size + record_bytes + end_mark_size;
  if (needed < record_bytes) throw std::bad_alloc();  // wrapped around
  while (size_class < block_classes && class_bytes[size_class] < needed) ++size_class;
  return size_class < block_classes ? class_bytes[size_class]
                                    : round_up(needed, platform::page_size);
}

// The writer's thread, which never waits for room: the room comes from it.
thread_local bool on_writer_thread = false;
}  // namespace

Block* LineQueue::take_block(unsigned size_class, std::size_t bytes) {
  if (size_class < block_classes) {
    if (Block* block = pool[size_class].take()) return block;
  }
  Block* block = map_block(bytes, bytes <= most_resident_by_put);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void LineQueue::set_tick_rate(double ns_per_tick) noexcept {
  if (ns_per_tick <= 0) return;
  grow_ticks.store(static_cast<std::uint64_t>(grow_after / ns_per_tick), std::memory_order_relaxed);
  rest_ticks = static_cast<std::uint64_t>(rest_after / ns_per_tick);
  shrink_ticks.store(static_cast<std::uint64_t>(shrink_after / ns_per_tick),
                     std::memory_order_relaxed);
}

// Bytes of a record with strings of these sizes; std::bad_alloc for a file
// name or tag of 4 GiB or more, or a text no block could hold.
std::size_t record_bytes(std::size_t name, std::size_t tag, std::size_t text) {
  constexpr std::size_t most_text = std::numeric_limits<std::size_t>::max() / 4;
  if (((name | tag) >> 32) != 0 || text > most_text) throw std::bad_alloc();
  return round_up(sizeof(RecordHeader) + name + 1 + tag + text, record_alignment);
}

std::size_t LineQueue::push(Lane& lane, std::uint64_t ticks, std::string_view file_name,
                            std::string_view tag, std::string_view text, bool waited) {
  const std::size_t bytes = record_bytes(file_name.size(), tag.size(), text.size());
  if (static_cast<std::size_t>(lane.end - lane.cursor) < bytes) {
    unsigned size_class = next_class(lane, ticks);
    unsigned taken_class = size_class;
    std::size_t block = block_bytes(bytes, taken_class);
    if (!on_writer_thread && (waited || bounded.filling())) {
      // As the backlog fills, lanes move on in the smallest blocks, so that
      // the writer gives blocks back every few hundred lines, not thousands,
      // and a put that waits for room waits for that long.
      size_class = taken_class = 0;
      block = block_bytes(bytes, taken_class);
    }
    // Before the lane changes: a put that waits and pushes again, or a
    // signal handler's put on this thread meanwhile, finds it as it was.
    if (!waited && !on_writer_thread && !bounded.has_room(block)) return block;
    start_block(lane, take_block(taken_class, block), size_class, ticks);  // may throw
  }
  char* out = lane.cursor;
  write_header(out, ticks, file_name.size(), tag.size(), text.size());
  std::memcpy(out + sizeof(RecordHeader), file_name.data(), file_name.size());
  out += sizeof(RecordHeader) + file_name.size();
  *out++ = '\0';
  std::memcpy(out, tag.data(), tag.size());
  std::memcpy(out + tag.size(), text.data(), text.size());
  lane.cursor += bytes;
  lane.committed.store(++lane.filled, std::memory_order_release);
  if (!lane.announced.load(std::memory_order_acquire)) announce(lane);
  return 0;
}

// A lane is in the announcements once at most: only the push that found it
// unannounced pushes it, and the writer clears the flag only after it took
// the lane out. The lane is announced before its put returns, so a look that
// starts after that finds it.
void LineQueue::announce(Lane& lane) noexcept {
  lane.announced.store(true, std::memory_order_relaxed);
  lane.next_announced = announcements.load(std::memory_order_relaxed);
  while (!announcements.compare_exchange_weak(lane.next_announced, &lane, std::memory_order_release,
                                              std::memory_order_relaxed)) {
  }
}

void LineQueue::start_block(Lane& lane, Block* block, unsigned size_class,
                            std::uint64_t ticks) noexcept {
  bounded.charge(block->bytes);
  // This put's record and the next go there: their lines travel meanwhile.
  platform::prefetch_for_write(block_data(block));
  platform::prefetch_for_write(block_data(block) + cache_line_size);
  lane.block_class = size_class;
  lane.block_started = ticks;
  if (lane.block != nullptr) {
    std::memcpy(lane.cursor, &end_of_block, sizeof end_of_block);  // room was kept for it
    lane.block->next.store(block, std::memory_order_relaxed);      // published by the commit
  } else {
    lane.first.store(block, std::memory_order_relaxed);
  }
  lane.block = block;
  lane.cursor = block_data(block);
  lane.end = lane.cursor + block_capacity(block) - end_mark_size;
}

// `ended`, then `announced` read, as a put commits and reads it: a lane the
// writer no longer reads is announced, and the writer sees that it ended.
// The writer retires it only once `detached` says the thread is done with it.
void LineQueue::detach(void* lane) noexcept {
  Lane& ended = *static_cast<Lane*>(lane);
  ended.ended.store(true, std::memory_order_release);
  if (!ended.announced.load(std::memory_order_acquire)) ended.owner->announce(ended);
  ended.detached.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// The writer's side

// The lanes are linked into `lanes` while they are still in `arrivals`, and
// only then taken out of it, so that at every instant each lane is in one of
// the two lists at least: an exchange first would leave them, for a moment,
// in a register only.
void LineQueue::take_in_arrivals() noexcept {
  Lane* const head = arrivals.load(std::memory_order_acquire);
  if (head == nullptr) return;
  // Threads found no ready lane: more are kept from now on.
  ready_target = std::min(ready_target * 2, ready_capacity);
  Lane* last = head;
  for (; last->next_arrival != nullptr; last = last->next_arrival) {
    last->next_lane = last->next_arrival;
    activate(last);
  }
  activate(last);
  last->next_lane = lanes;
  link(lanes, head);
  Lane* newer = head;
  if (arrivals.compare_exchange_strong(newer, nullptr, std::memory_order_acquire)) return;
  // Lanes pushed meanwhile stay for the next look, cut off from those taken.
  while (newer->next_arrival != head) newer = newer->next_arrival;
  newer->next_arrival = nullptr;
}

// Why the lines written are those seen by the previous look and ordered
// below the watermark: a put that returned before another started took the
// smaller order, and its line was committed before the other's. So when a
// line was seen by the previous look, every line that must come before it is
// seen by this one, and lies below it. The lowest order among the lines this
// look saw first bounds what can safely go now; anything above waits a round.
void LineQueue::activate(Lane* lane) noexcept {
  if (lane->active) return;
  lane->last_new = look_ticks;
  lane->active = true;
  lane->next_active = active;
  active = lane;
}

void LineQueue::take_in_announcements() noexcept {
  if (announcements.load(std::memory_order_relaxed) == nullptr) return;
  for (Lane* lane = announcements.exchange(nullptr, std::memory_order_acquire); lane != nullptr;) {
    Lane* const following = lane->next_announced;
    activate(lane);
    lane = following;
  }
}

void LineQueue::look() noexcept {
  on_writer_thread = true;
  look_ticks = platform::ticks_now();
  take_in_arrivals();
  take_in_announcements();
  watermark = std::numeric_limits<std::uint64_t>::max();
  for (Lane* lane = active; lane != nullptr; lane = lane->next_active) {
    lane->latest = lane->committed.load(std::memory_order_acquire);
    if (lane->latest > lane->seen) {
      lane->last_new = look_ticks;
      (void)settle(lane->frontier, *lane);
      watermark = std::min(watermark, header_at(lane->frontier).ticks);
    }
  }
  ready_list = nullptr;
  for (Lane* lane = active; lane != nullptr; lane = lane->next_active) {
    if (lane->written < lane->seen) queue_next(lane);
  }
}

// Puts the lane in the ready list when its next record goes in this round.
// Past the end of a block, the block is written out and goes back.
void LineQueue::queue_next(Lane* lane) noexcept {
  if (Block* const done = settle(lane->next, *lane)) {
    publish_progress(*lane);  // the exit path reads on from there, not from the block going back
    give_back(done);
  }
  lane->next_order = header_at(lane->next).ticks;
  if (lane->next_order < watermark) insert_ready(ready_list, lane);
}

// The record at the lane's `next`.
QueuedLine LineQueue::line_at(const Lane& lane) noexcept {
  const char* record = block_data(lane.next.block) + lane.next.offset;
  const RecordHeader header = header_at(lane.next);
  const char* name = record + sizeof header;
  const char* tag = name + header.name_size() + 1;
  const char* text = tag + header.tag_size();
  return {header.ticks,
          {name, header.name_size()},
          {tag, header.tag_size()},
          {text, header.text_size},
          &lane,
          lane.written};
}

bool LineQueue::next_line(QueuedLine& line) noexcept {
  current = ready_list;
  if (current == nullptr) return false;
  line = line_at(*current);
  return true;
}

// The copy not in use is filled, then named: a reader sees one whole copy.
void LineQueue::publish_progress(Lane& lane) noexcept {
  const unsigned slot = lane.progress_slot.load(std::memory_order_relaxed) ^ 1;
  lane.progress[slot] = {lane.next, lane.written};
  lane.progress_slot.store(slot, std::memory_order_release);
}

void LineQueue::line_written() noexcept {
  Lane* const lane = current;
  ready_list = lane->next_ready;
  lane->next.offset += record_bytes(header_at(lane->next));
  ++lane->written;
  // A lane short of the pending mark reaches it once (see mark_sync).
  if (lane->written == lane->sync_mark && marks_left > 0) --marks_left;
  publish_progress(*lane);
  if (lane->written < lane->seen) queue_next(lane);
}

namespace {
bool finished(const Lane& lane) noexcept {
  return lane.detached.load(std::memory_order_acquire) && lane.written == lane.latest &&
         lane.committed.load(std::memory_order_relaxed) == lane.latest;
}
}  // namespace

void LineQueue::end_round(bool idle) noexcept {
  bool any_finished = false;
  for (Lane* lane = active; lane != nullptr; lane = lane->next_active) {
    for (; lane->seen < lane->latest; ++lane->seen) {
      (void)settle(lane->frontier, *lane);
      lane->frontier.offset += record_bytes(header_at(lane->frontier));
    }
    any_finished = any_finished || finished(*lane);
  }
  if (any_finished) {
    // A lane that detach announced is taken out of the announcements before
    // it can be reused.
    take_in_announcements();
    retire_finished();
  }
  if (look_ticks - last_rest >= rest_ticks / 2) {
    last_rest = look_ticks;
    rest_quiet_lanes();
  }
  stock_pools(idle);
  if (bounded.needs_look() && all_written()) bounded.caught_up();
}

void LineQueue::tidy() noexcept {
  look_ticks = platform::ticks_now();
  end_round(true);
}

// Only active lanes can be finished: an ended thread announces its lane.
void LineQueue::retire_finished() noexcept {
  for (Lane** at = &active; *at != nullptr;) {
    Lane* const lane = *at;
    if (finished(*lane)) {
      *at = lane->next_active;
      lane->active = false;
    } else {
      at = &lane->next_active;
    }
  }
  for (Lane **at = &lanes, *lane = lanes; lane != nullptr; lane = *at) {
    if (finished(*lane) && !lane->active) {
      link(*at, lane->next_lane);
      retire(lane);
    } else {
      at = &lane->next_lane;
    }
  }
}

// A put commits, then reads `announced`; the writer clears it, makes the
// barrier, then reads the count again: one of the two sees the other, so a
// line is either seen here or announced. Without a barrier every lane stays.
void LineQueue::rest_quiet_lanes() noexcept {
  Lane* quiet = nullptr;
  for (Lane** at = &active; *at != nullptr;) {
    Lane* const lane = *at;
    const bool resting = look_ticks - lane->last_new >= rest_ticks &&
                         lane->written == lane->latest && lane->sync_mark <= lane->written &&
                         lane->committed.load(std::memory_order_relaxed) == lane->latest &&
                         !lane->ended.load(std::memory_order_relaxed);
    if (resting) {
      *at = lane->next_active;
      lane->next_active = quiet;
      quiet = lane;
      give_back_written(*lane);
      lane->announced.store(false, std::memory_order_release);  // done with next_announced
    } else {
      at = &lane->next_active;
    }
  }
  if (quiet == nullptr) return;
  const bool fenced = platform::process_barrier();
  while (Lane* const lane = quiet) {
    quiet = lane->next_active;
    if (fenced && lane->committed.load(std::memory_order_acquire) == lane->latest &&
        !lane->ended.load(std::memory_order_acquire)) {
      lane->active = false;
      lane->next_active = nullptr;
      continue;
    }
    lane->announced.store(true, std::memory_order_relaxed);
    lane->next_active = active;
    active = lane;
  }
}

bool LineQueue::all_written() const noexcept {
  for (const Lane* lane = active; lane != nullptr; lane = lane->next_active) {
    if (lane->written != lane->latest) return false;
  }
  return true;
}

template <class Count>
bool LineQueue::counts_differ(Count counted, std::memory_order order) const noexcept {
  if (arrivals.load(order) != nullptr || announcements.load(order) != nullptr) return true;
  for (const Lane* lane = active; lane != nullptr; lane = lane->next_active) {
    if (lane->committed.load(order) != counted(*lane)) return true;
  }
  return false;
}

bool LineQueue::anything_new() const noexcept {
  return bounded.needs_look() ||
         counts_differ([](const Lane& lane) { return lane.latest; }, std::memory_order_relaxed);
}

bool LineQueue::nothing_unwritten() const noexcept {
  return !counts_differ([](const Lane& lane) { return lane.written; }, std::memory_order_acquire);
}

// Every line whose put returned before the sync took its ticket is in a lane
// that is active, or was announced, or arrived, before that ticket: a put
// commits, then announces a lane the writer does not read, before it
// returns. The caller read the ticket first (acquire), so these reads see
// those lanes and at least those counts. A line counted here but not yet seen
// by a look is written in a later round, as any other; the mark only says
// when the sync is served. Each lane short of its mark reaches it exactly
// once (line_written): its count only grows, and a lane not counted here is
// at its mark already, or past it.
void LineQueue::mark_sync() noexcept {
  take_in_arrivals();
  take_in_announcements();
  marks_left = 0;
  for (Lane* lane = active; lane != nullptr; lane = lane->next_active) {
    lane->sync_mark = lane->committed.load(std::memory_order_acquire);
    if (lane->written < lane->sync_mark) ++marks_left;
  }
}

// Kept for the pool only when every page is resident: a block a put mapped
// itself, or one whose written pages went back, would cost its next lane
// page faults.
void LineQueue::recycle(Block* block) noexcept {
  const unsigned size_class = class_of(block);
  if (size_class == block_classes || !block->resident || block->given_back != 0 ||
      free_count[size_class] >= pool_stock[size_class] + max_free_blocks[size_class]) {
    unmap_block(block);
    return;
  }
  block->next.store(nullptr, std::memory_order_relaxed);
  block->link = free_blocks[size_class];
  free_blocks[size_class] = block;
  ++free_count[size_class];
}

// The block was a lane's: it leaves the backlog once its memory is back.
void LineQueue::give_back(Block* block) noexcept {
  const std::size_t bytes = block->bytes;
  recycle(block);
  bounded.discharge(bytes);
}

void LineQueue::recycle_chain(Block* block) noexcept {
  while (block != nullptr) {
    Block* const following = block->next.load(std::memory_order_relaxed);
    give_back(block);
    block = following;
  }
}

// The lane's thread has ended and all its lines are written: its blocks go
// back, and the lane itself waits to be made ready for a new thread.
void LineQueue::retire(Lane* lane) noexcept {
  recycle_chain(lane->next.block != nullptr ? lane->next.block
                                            : lane->first.load(std::memory_order_relaxed));
  if (spare_count >= ready_capacity) {
    delete lane;
    return;
  }
  lane->next_lane = spare_lanes;
  spare_lanes = lane;
  ++spare_count;
}

Block* LineQueue::free_block(unsigned size_class, std::size_t& may_map) noexcept {
  if (Block* const block = free_blocks[size_class]) {
    free_blocks[size_class] = block->link;
    --free_count[size_class];
    return block;
  }
  if (may_map == 0) return nullptr;
  --may_map;
  return map_block(class_bytes[size_class], true);
}

namespace {
void give_block(Lane* lane, Block* block) noexcept {
  lane->block = block;
  lane->cursor = block_data(block);
  lane->end = lane->cursor + block_capacity(block) - end_mark_size;
  lane->first.store(block, std::memory_order_relaxed);
}
}  // namespace

// One mapping for all their blocks: a system call each would cost the
// process's first put, which the other threads' first puts wait for, a
// hundred microseconds more on a busy machine. Not made resident here: under
// a hypervisor that costs some microseconds a page. The writer makes it
// resident as it starts (make_first_lanes_resident), off every put's path;
// otherwise each page would cost a put that reaches it a fault, among the
// slowest puts of a burst or of a thread that logs now and then. Used once:
// a block of it that comes back is dropped, and the mapping goes as a whole.
void LineQueue::stock_first_lanes() noexcept {
  constexpr std::size_t bytes = first_lanes * class_bytes[0];
  char* const region = static_cast<char*>(platform::map_memory(bytes, false));
  if (region == nullptr) return;
  first_region = region;
  for (std::size_t i = 0; i < first_lanes; ++i) {
    Block* const block = new (region + i * class_bytes[0]) Block(class_bytes[0], false);
    block->carved = true;
    block->link = free_blocks[0];
    free_blocks[0] = block;
    ++free_count[0];
  }
  std::size_t may_map = 0;
  stock_ready(first_lanes, may_map);
}

void LineQueue::make_first_lanes_resident() noexcept {
  if (first_region != nullptr) platform::make_resident(first_region, first_lanes * class_bytes[0]);
}

// A ready lane comes with its first block, so that a thread's first put
// finds everything it writes to in place, as later puts do.
void LineQueue::stock_ready(std::size_t target, std::size_t& may_map) noexcept {
  while (ready.size() < target) {
    Block* const block = free_block(0, may_map);
    if (block == nullptr) break;
    Lane* lane = spare_lanes;
    if (lane != nullptr) {
      spare_lanes = lane->next_lane;
      --spare_count;
      reset_lane(lane, 0);
    } else if ((lane = new (std::nothrow) Lane()) == nullptr) {
      recycle(block);
      break;
    }
    lane->id = lane_ids.fetch_add(1, std::memory_order_relaxed);
    give_block(lane, block);
    bounded.charge(block->bytes);
    lane->next_lane = lanes;
    link(lanes, lane);
    (void)ready.add(lane);  // room was checked, and only the writer adds
  }
}

void LineQueue::stock_pools(bool idle) noexcept {
  // Between lines only blocks already written out are handed on; new memory
  // is made resident while there is nothing to write.
  std::size_t may_map = idle ? maps_per_pause : 0;
  stock_ready(ready_target, may_map);
  for (unsigned c = 0; c < block_classes; ++c) {
    while (pool[c].size() < pool_stock[c]) {
      Block* const block = free_block(c, may_map);
      if (block == nullptr) break;
      (void)pool[c].add(block);
    }
    while (free_count[c] > max_free_blocks[c]) {
      Block* const block = free_blocks[c];
      free_blocks[c] = block->link;
      --free_count[c];
      unmap_block(block);
    }
  }
}

// The lane's thread writes only past its last record, so the pages of its
// block wholly before the writer's next record are never touched again: they
// go back to the system, the block's header page excepted. Such a block is
// unmapped, not pooled, once the lane has moved on.
void LineQueue::give_back_written(Lane& lane) noexcept {
  Block* const block = lane.next.block;
  if (block == nullptr || block->bytes <= class_bytes[0]) return;
  const std::size_t from = std::max(block->given_back, platform::page_size);
  const std::size_t to =
      (block_header_size + lane.next.offset) / platform::page_size * platform::page_size;
  if (to < from + give_back_bytes) return;
  platform::discard_memory(reinterpret_cast<char*>(block) + from, to - from);
  block->given_back = to;
}

void LineQueue::wait_for_producers() noexcept {
  bounded.lift();  // a put waiting for room is in progress too
  take_in_arrivals();
  for (const Lane* lane = lanes; lane != nullptr; lane = lane->next_lane) {
    while (lane->busy.load(std::memory_order_acquire)) std::this_thread::yield();
  }
}

void LineQueue::clear() noexcept {
  take_in_arrivals();
  while (Lane* const lane = lanes) {
    lanes = lane->next_lane;
    Block* const from = lane->progress[lane->progress_slot.load()].next.block;
    recycle_chain(from != nullptr ? from : lane->first.load(std::memory_order_relaxed));
    delete lane;
  }
  while (Lane* const lane = spare_lanes) {  // their blocks went when they retired
    spare_lanes = lane->next_lane;
    delete lane;
  }
  spare_count = 0;
  // The ready lanes were in `lanes`; the stocks are emptied as takers would.
  while (ready.take() != nullptr) {
  }
  for (auto& stock : pool) {
    while (Block* const block = stock.take()) unmap_block(block);
  }
  for (unsigned c = 0; c < block_classes; ++c) {
    while (Block* const block = free_blocks[c]) {
      free_blocks[c] = block->link;
      unmap_block(block);
    }
    free_count[c] = 0;
  }
  if (first_region != nullptr) {
    platform::unmap_memory(first_region, first_lanes * class_bytes[0]);
    first_region = nullptr;
  }
  ready_list = current = nullptr;
  active = nullptr;
  announcements.store(nullptr, std::memory_order_relaxed);
  marks_left = 0;
  bounded.reset();
}

void LineQueue::reset_after_fork() noexcept {
  clear();
}

// ---------------------------------------------------------------------------
// At process exit on Windows, and at a fatal signal
//
// The writer's own fields of each lane are free now: `next`, `written` and
// `latest` become the exit path's cursor, and `next_ready` links the lanes
// that still hold lines, from `ready_list`.

void LineQueue::begin_exit(std::uint64_t cutoff) noexcept {
  exit_cutoff = cutoff;
  ready_list = nullptr;
  current = nullptr;
  const auto take = [this](Lane* lane) {
    const LaneProgress& done = lane->progress[lane->progress_slot.load(std::memory_order_acquire)];
    lane->next = done.next;
    lane->written = done.written;
    lane->latest = lane->committed.load(std::memory_order_acquire);
    if (lane->written >= lane->latest) return;
    lane->next_ready = ready_list;
    ready_list = lane;
  };
  for (Lane* lane = lanes; lane != nullptr; lane = lane->next_lane) take(lane);
  // A lane may be in both lists while the writer was taking arrivals in.
  for (Lane* lane = arrivals.load(std::memory_order_acquire); lane != nullptr;
       lane = lane->next_arrival) {
    bool known = false;
    for (const Lane* other = lanes; other != nullptr && !known; other = other->next_lane) {
      known = other == lane;
    }
    if (!known) take(lane);
  }
}

bool LineQueue::exit_line_at(const Lane* lane, std::uint64_t number, QueuedLine& line) noexcept {
  for (Lane* candidate = ready_list; candidate != nullptr; candidate = candidate->next_ready) {
    if (candidate != lane) continue;
    if (candidate->written != number) return false;
    (void)settle(candidate->next, *candidate);  // a block left behind stays where it is
    current = candidate;
    line = line_at(*candidate);
    return true;
  }
  return false;
}

bool LineQueue::next_exit_line(QueuedLine& line) noexcept {
  Lane* oldest = nullptr;
  std::uint64_t oldest_ticks = 0;
  for (Lane **at = &ready_list, *lane = ready_list; lane != nullptr; lane = *at) {
    if (lane->written >= lane->latest) {
      *at = lane->next_ready;  // written out
      continue;
    }
    (void)settle(lane->next, *lane);
    const std::uint64_t ticks = header_at(lane->next).ticks;
    if (ticks >= exit_cutoff) {
      *at = lane->next_ready;  // a lane's lines come in the order of their stamps
      continue;
    }
    if (oldest == nullptr || ticks < oldest_ticks ||
        (ticks == oldest_ticks && lane->id < oldest->id)) {
      oldest = lane;
      oldest_ticks = ticks;
    }
    at = &lane->next_ready;
  }
  current = oldest;
  if (oldest == nullptr) return false;
  line = line_at(*oldest);
  return true;
}

void LineQueue::exit_line_written() noexcept {
  current->next.offset += record_bytes(header_at(current->next));
  ++current->written;
}

}  // namespace quillet
