// Internal: the process-wide logger behind Quillet, its queue and its writer.
#ifndef QUILLET_LOG_CORE_HPP
#define QUILLET_LOG_CORE_HPP

#include <array>               // the fixed-size timestamp
#include <atomic>              // flushed, first_put, the semaphore's count
#include <condition_variable>  // the semaphore's sleep
#include <cstddef>             // std::size_t
#include <cstdint>             // 64-bit counts and sizes
#include <mutex>               // lock
#include <string>              // put's arguments
#include <string_view>         // LogEntry
#include <thread>              // the writer

namespace quillet {

constexpr std::size_t cache_line_size = 64;  // bytes, on x86-64 and common 64-bit ARM cores
constexpr std::size_t time_str_size = 23;    // characters of "YYYY-MM-DD HH:MM:SS.mmm"
using TimeStr = std::array<char, time_str_size>;

// The current local time, to the millisecond, as "YYYY-MM-DD HH:MM:SS.mmm".
TimeStr make_time_str();

// One queued line as the writer sees it. Both views point into the queue's
// storage, which keeps a '\0' after the file name (so it can be handed to the
// platform as it is, ending at its first NUL) and a '\n' after the line.
struct LogEntry {
  std::string_view file_name;  // exactly as passed to put
  std::string_view line;       // the finished line, without terminator
};

// Appends the entry's line to its file, rotating the file first when it has
// grown too large, then echoes the line to standard output. Reports nothing.
void write_entry(const LogEntry& message);

// A counting semaphore whose count goes to the largest signed 64-bit value.
// std::counting_semaphore cannot count that far here, and its MinGW build
// loses wake-ups; this one keeps the count in an atomic, so a release while
// the writer is busy is a single atomic add, and sleeps on a condition
// variable only when there is nothing to take.
class Semaphore {
 public:
  static constexpr std::int64_t max() { return INT64_MAX; }
  void release();
  void acquire();
  // Takes every free unit at once, waiting for one when there is none; returns
  // how many it took. The writer spends them one line at a time, so it takes
  // the count's cache line from the callers of put once a batch, not once a
  // line.
  std::int64_t acquire_all();

 private:
  std::atomic<std::int64_t> count{0};  // > 0: units free; < 0: minus the number of sleepers
  std::mutex wake_lock;                // guards wakeups
  std::condition_variable wake;
  std::int64_t wakeups = 0;  // releases owed to sleepers
};

// The queue's mutex. Producers hold it for the copy of one line, far shorter
// than a sleep and a wake-up in the kernel, so a caller that finds it taken
// retries for a bounded while before it sleeps.
class QueueLock {
 public:
  void lock();
  bool try_lock() { return mutex.try_lock(); }
  void unlock() { mutex.unlock(); }

 private:
  std::mutex mutex;
};

// Queued lines, first in first out, stored back to back in blocks that are
// reused, so queueing a line is one copy and no allocation of its own. Every
// member is guarded by LogCore::lock; a chain handed out by take_all belongs
// to the writer alone until it comes back through recycle. The fill level of
// the block being filled lives here, not in its header, so a push touches
// this object and the record's own bytes, nothing else.
class EntryQueue {
 public:
  struct Block;

  EntryQueue() = default;
  EntryQueue(const EntryQueue&) = delete;
  EntryQueue& operator=(const EntryQueue&) = delete;
  ~EntryQueue();

  // Appends the record of one line; strong guarantee: on std::bad_alloc
  // nothing was queued.
  void push(std::string_view file_name, const TimeStr& time_str, std::string_view tag,
            std::string_view text);
  bool empty() const { return head == nullptr; }
  // Hands every queued record to the caller, as a chain of blocks.
  Block* take_all();
  // Takes back blocks the writer has finished with, keeping a few for reuse;
  // returns the rest, to be freed by delete_blocks outside the lock.
  Block* recycle(Block* chain);
  // Frees everything, queued lines included.
  void clear();

 private:
  void add_block(std::size_t bytes);
  // Stores the fill level into the tail's header, for the writer to read.
  void seal_tail() noexcept;

  // First, so that they can share a cache line with the lock before them.
  char* cursor = nullptr;  // where the next record goes, inside tail
  char* end = nullptr;     // end of tail's data
  Block* head = nullptr;   // oldest block with queued records
  Block* tail = nullptr;   // block being filled; its header's `used` is stale until sealed
  Block* spare = nullptr;  // empty blocks kept for reuse
  std::size_t spare_count = 0;
};

void delete_blocks(EntryQueue::Block* chain) noexcept;

// The writer's cursor over a chain taken from the queue. It reads records in
// place, without the lock, and retires each block only once the writer has
// moved past it, because the entry last handed out still points into it.
class Batch {
 public:
  Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { clear(); }

  void assign(EntryQueue::Block* chain);
  bool empty() const;
  LogEntry pop();
  // The blocks the batch is done with; call only when empty().
  EntryQueue::Block* release_blocks();
  void clear();

 private:
  EntryQueue::Block* block = nullptr;  // block of the next record
  std::size_t offset = 0;              // its offset in block
  EntryQueue::Block* retired = nullptr;
  std::size_t retired_count = 0;
};

// The process-wide logger. `lock` guards `entries`, `stopping`, `writer` and
// every write of `flushed`; `batch` and `units` belong to the writer thread
// (and to the exiting thread once the writer has ended, see leave_at_exit).
class LogCore {
 public:
  LogCore();
  LogCore(const LogCore&) = delete;
  LogCore& operator=(const LogCore&) = delete;
  // Writes the lines queued by now, then stops the writer; at process exit
  // on Windows, see leave_at_exit.
  ~LogCore();

  void put(const std::string& file_name, const std::string& tag, const std::string& text);
  void sync();

  // One turn of the writer's loop; false once the core is being destroyed.
  bool write_next();

  // Fork support: the child starts with an empty queue and no writer.
  void before_fork() noexcept;
  void after_fork_in_parent() noexcept;
  void after_fork_in_child() noexcept;

 private:
  // The destructor's path when the process is ending and the system has
  // already ended every other thread: writes what it can without waiting.
  void leave_at_exit() noexcept;
  void start_writer_once();
  bool take_batch();
  void finish_batch();

  // Grouped by who writes them, a cache line apart, so that neither the
  // writer nor a thread polling in sync() takes a line a producer needs next.
  // What put writes under `lock` is the lock itself and the queue's fill
  // cursor, which follows it on the same line (glibc's mutex is 40 bytes);
  // the rest of the queue and `stopping` change rarely.
  alignas(cache_line_size) QueueLock lock;
  EntryQueue entries;
  bool stopping = false;  // set by the destructor; put queues nothing after it
  // One unit per queued line, plus one to stop the writer.
  alignas(cache_line_size) Semaphore pending;
  // Set by the writer once per batch, polled by sync().
  alignas(cache_line_size) std::atomic<bool> flushed{true};  // nothing queued is left unwritten
  // The writer's own.
  alignas(cache_line_size) Batch batch;
  std::int64_t units = 0;  // taken from `pending` by acquire_all and not yet spent
  std::thread writer;
  // Set by the writer while it holds no batch, that is while it does no file
  // work and holds nothing of the runtime's; cleared under `lock` when it
  // takes one. Atomic, as leave_at_exit reads it from another thread.
  std::atomic<bool> writer_idle{true};
};

// The writer thread's body.
void write_loop(LogCore* core);

// The one LogCore, created on first use.
LogCore* instance();

}  // namespace quillet

#endif  // QUILLET_LOG_CORE_HPP
