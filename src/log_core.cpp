// The logger core: the queue and its hand-off, the timestamp, the writer loop,
// and what the writer does with each line.
#include "log_core.hpp"

#include <algorithm>  // std::max
#include <chrono>     // the clock
#include <cstdio>     // the rotation's copy, std::remove
#include <cstring>    // std::memcpy
#include <ctime>      // std::tm
#include <iostream>   // the echo
#if defined(__x86_64__) || defined(_M_X64)
#  include <immintrin.h>  // _mm_pause
#endif
#include <limits>  // the empty cache's key
#include <memory>  // the copy buffer
#include <new>     // std::nothrow, placement new

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX  // std::max, not the macro
#  endif
#  include <io.h>        // _filelengthi64, _chsize_s
#  include <share.h>     // _SH_DENYRW, _SH_DENYNO
#  include <sys/stat.h>  // _stat64, _fstat64
#  include <windows.h>   // DllMain, TerminateThread
#else
#  include <fcntl.h>     // open
#  include <pthread.h>   // pthread_sigmask, pthread_atfork
#  include <signal.h>    // sigset_t
#  include <sys/stat.h>  // stat, fstat
#  include <unistd.h>    // write, close

#  include <cerrno>  // EINTR
#endif

namespace quillet {
namespace {

constexpr std::uint64_t max_log_size = 20 * 1024 * 1024;  // bytes; a larger file is rotated
constexpr std::size_t copy_chunk_size = 1024 * 1024;      // bytes per read of the rotation's copy
constexpr std::size_t block_capacity = 64 * 1024;         // bytes of records per queue block
constexpr std::size_t max_spare_blocks = 16;              // blocks kept for reuse (1 MiB)
constexpr std::size_t record_header_size = 2 * sizeof(std::uint64_t);  // bytes: name and line sizes
constexpr char back_suffix[] = ".back";
// Tries of a taken queue lock before sleeping, with growing pauses between
// them: a few microseconds in all.
constexpr int lock_spin_attempts = 8;
// Polls of an empty semaphore before the writer sleeps: some microseconds.
constexpr int acquire_spin_attempts = 256;

// Held around each of our calls of the local-time conversion, and by the fork
// handlers: the C library's conversion takes a process-wide lock of its own,
// and a fork while one of our threads held it would leave it held in the
// child for ever, hanging the child's first stamp.
std::mutex time_lock;

// ---------------------------------------------------------------------------
// Platform wrappers: each difference between the platforms lives in one of
// these, so the logic below reads the same on both.

// Tells the processor that this thread is spinning, so it slows the loop down
// and frees resources for the thread that holds what we wait for.
#if defined(__x86_64__) || defined(_M_X64)
inline void cpu_relax() noexcept {
  _mm_pause();
}
#else
inline void cpu_relax() noexcept {}
#endif

#if defined(_WIN32)

void local_time(std::time_t seconds, std::tm& tm) noexcept {
  (void)localtime_s(&tm, &seconds);
}

bool path_size(const char* name, std::uint64_t& bytes) noexcept {
  struct _stat64 statbuf;
  if (_stat64(name, &statbuf) != 0) return false;
  bytes = static_cast<std::uint64_t>(statbuf.st_size);
  return true;
}

// Text mode, so "\n" is stored as CR LF, and exclusive: the open fails while
// anyone else holds the file, and nobody can open it while we do. In this and
// the rotation's modes "N" keeps the handle out of child processes the host
// starts meanwhile, which would otherwise hold the file, and so fail every
// later exclusive open, for as long as they live; "t" keeps text mode even if
// the host changed the default (_fmode). Unbuffered, so a failed write leaves
// nothing behind in the stream for close to retry after drop_record has cut
// the file.
class AppendFile {
 public:
  ~AppendFile() { close(); }
  bool open(const char* name) noexcept {
    file = _fsopen(name, "atN", _SH_DENYRW);
    if (file == nullptr) return false;
    (void)std::setvbuf(file, nullptr, _IONBF, 0);
    record_start = _filelengthi64(_fileno(file));  // nobody else can write it meanwhile
    return true;
  }
  bool size(std::uint64_t& bytes) const noexcept {
    struct _stat64 statbuf;
    if (_fstat64(_fileno(file), &statbuf) != 0) return false;
    bytes = static_cast<std::uint64_t>(statbuf.st_size);
    return true;
  }
  bool write(const char* data, std::size_t size) noexcept {
    return std::fwrite(data, 1, size, file) == size;
  }
  // Cuts off what the record opened with this handle left in the file.
  void drop_record() noexcept {
    if (record_start >= 0) (void)_chsize_s(_fileno(file), record_start);
  }
  void close() noexcept {
    if (file != nullptr) (void)std::fclose(file);
    file = nullptr;
  }

 private:
  std::FILE* file = nullptr;
  __int64 record_start = -1;  // bytes in the file when it was opened; -1: unknown
};

// The rotation's opens deny nobody, so other processes may keep the files open.
std::FILE* open_live_for_copy(const char* name) noexcept {
  return _fsopen(name, "r+bN", _SH_DENYNO);
}
std::FILE* open_back_for_copy(const char* name) noexcept {
  return _fsopen(name, "wbN", _SH_DENYNO);
}

// Windows delivers no signals to the writer. The constructor is user-provided
// so that the guard object in start_writer_once counts as used.
class SignalsBlocked {
 public:
  SignalsBlocked() noexcept {}
};

// Holds the CRT's lock of standard output, which every stdio and
// (synchronised) std::cout write and flush takes too.
class StdoutLocked {
 public:
  StdoutLocked() noexcept { _lock_file(stdout); }
  ~StdoutLocked() { _unlock_file(stdout); }
  StdoutLocked(const StdoutLocked&) = delete;
  StdoutLocked& operator=(const StdoutLocked&) = delete;
};

void register_fork_handlers(LogCore*) noexcept {}  // no fork on Windows

// Set by the loader's detach call when the process is ending rather than the
// DLL being unloaded; read by ~LogCore, which runs after it on the same thread.
std::atomic<bool> exiting_process{false};

bool process_exiting() noexcept {
  return exiting_process.load();
}

// Ends the writer without returning into this DLL. A thread that returns
// runs the DLLs' thread-detach code, which takes the loader lock; during
// FreeLibrary that lock is held by the thread in ~LogCore waiting for this
// one, so the two would wait for each other. Ending the thread here skips
// that code, and the join in ~LogCore returns once the thread is gone, before
// the loader unmaps the code. This thread holds no lock at this point; what
// is skipped is the thread's own bookkeeping (its start record and the
// runtimes' per-thread data), a small leak once per unload.
void end_writer_thread() noexcept {
  (void)TerminateThread(GetCurrentThread(), 0);
}

}  // namespace
}  // namespace quillet

// The loader calls this before the DLL's static destructors. A non-null
// `reserved` on detach means the process is ending: the system has already
// ended every other thread, wherever it was, so ~LogCore must not wait for
// any of them (see LogCore::leave_at_exit).
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) quillet::exiting_process = true;
  return TRUE;
}

namespace quillet {
namespace {

#else

void local_time(std::time_t seconds, std::tm& tm) noexcept {
  (void)localtime_r(&seconds, &tm);
}

bool path_size(const char* name, std::uint64_t& bytes) noexcept {
  struct stat statbuf;
  if (::stat(name, &statbuf) != 0) return false;
  bytes = static_cast<std::uint64_t>(statbuf.st_size);
  return true;
}

// Raw calls, not stdio: fopen("a") costs two system calls more per line.
class AppendFile {
 public:
  ~AppendFile() { close(); }
  bool open(const char* name) noexcept {
    // O_NONBLOCK changes nothing for a regular file; for a FIFO nobody reads
    // it fails the open instead of stopping the writer, and so sync() and
    // the host's exit, until a reader comes.
    fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    record_bytes = 0;
    if (fd < 0) return false;
    sized = ::fstat(fd, &statbuf) == 0;
    // Once open, writes to a FIFO or a terminal wait like any writer's: left
    // non-blocking, a reader slower than the writer would make them fail and
    // lose lines. A regular file skips the extra call.
    if (!sized || !S_ISREG(statbuf.st_mode)) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return true;
  }
  // The size when the file was opened, from the same call that told its type.
  bool size(std::uint64_t& bytes) const noexcept {
    if (!sized) return false;
    bytes = static_cast<std::uint64_t>(statbuf.st_size);
    return true;
  }
  // False when the system takes only part or none of it: disk full, file
  // too large...
  bool write(const char* data, std::size_t size) noexcept {
    while (size > 0) {
      const ssize_t done = ::write(fd, data, size);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) return false;
      data += done;
      size -= static_cast<std::size_t>(done);
      record_bytes += static_cast<std::size_t>(done);
    }
    return true;
  }
  // Cuts off what the record opened with this handle left in the file. With
  // O_APPEND the offset stands right after our last byte once one was
  // written, and at 0 before.
  void drop_record() noexcept {
    if (record_bytes == 0) return;
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end >= static_cast<off_t>(record_bytes)) {
      (void)::ftruncate(fd, end - static_cast<off_t>(record_bytes));
    }
  }
  void close() noexcept {
    if (fd >= 0) (void)::close(fd);
    fd = -1;
  }

 private:
  int fd = -1;
  std::size_t record_bytes = 0;  // bytes written since open
  bool sized = false;            // statbuf holds the file's status
  struct stat statbuf {};
};

// "e" is glibc's O_CLOEXEC: a child the host spawns meanwhile inherits nothing.
std::FILE* open_live_for_copy(const char* name) noexcept {
  return std::fopen(name, "r+be");
}
std::FILE* open_back_for_copy(const char* name) noexcept {
  return std::fopen(name, "wbe");
}

// Holds the C stream's lock of standard output, which every stdio and
// (synchronised) std::cout write and flush takes too.
class StdoutLocked {
 public:
  StdoutLocked() noexcept { flockfile(stdout); }
  ~StdoutLocked() { funlockfile(stdout); }
  StdoutLocked(const StdoutLocked&) = delete;
  StdoutLocked& operator=(const StdoutLocked&) = delete;
};

// While one lives, the calling thread blocks every signal, so a thread started
// meanwhile inherits that mask from its first instruction: the host's signals
// never land on the writer, and a closed standard output costs the echo (EPIPE)
// instead of killing the host with SIGPIPE.
class SignalsBlocked {
 public:
  SignalsBlocked() noexcept {
    sigset_t all;
    (void)sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &saved);
  }
  ~SignalsBlocked() { (void)pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved;
};

LogCore* fork_core = nullptr;  // set once, before the handlers are registered

void register_fork_handlers(LogCore* core) noexcept {
  fork_core = core;
  // Without these a fork while another thread holds `lock` leaves it held in
  // the child for ever, and the child's sync() would wait on a writer that
  // only exists in the parent. glibc drops the handlers when we are unloaded.
  // Standard output's lock is held too, taken first as the writer and a host
  // thread that holds it while calling put take them: no echo is then
  // half-way, written into stdio's buffer but not yet flushed, so the child
  // does not inherit the parent's line and echo it a second time.
  // time_lock is held for the same reason.
  (void)pthread_atfork(
      [] {
        flockfile(stdout);
        time_lock.lock();
        fork_core->before_fork();
      },
      [] {
        fork_core->after_fork_in_parent();
        time_lock.unlock();
        funlockfile(stdout);
      },
      [] {
        fork_core->after_fork_in_child();
        time_lock.unlock();
        funlockfile(stdout);
      });
}

// At exit the other threads still run while static destructors do, so
// ~LogCore may wait for the writer.
bool process_exiting() noexcept {
  return false;
}

void end_writer_thread() noexcept {}  // returning from the thread function is enough

#endif

// ---------------------------------------------------------------------------
// Timestamp

// Writes the low `width` decimal digits of |value|, zero-padded.
void put_digits(char* out, std::int64_t value, int width) noexcept {
  std::uint64_t rest =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
}

constexpr std::size_t second_str_size = 19;  // characters of "YYYY-MM-DD HH:MM:SS"

// The calendar part of the stamp changes once a second; each thread keeps the
// last one it made. The same epoch second always converts to the same local
// time, daylight saving included, so this is the conversion's own result,
// and its locks are taken once a second at most. Trivially destructible, so
// no thread-exit hook pins the library in memory.
struct SecondCache {
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  char text[second_str_size] = {};
};
thread_local SecondCache second_cache;

void format_second(std::int64_t second, char* out) noexcept {
  std::tm tm{};  // stays zero if the conversion fails
  {
    const std::lock_guard<std::mutex> hold(time_lock);
    local_time(static_cast<std::time_t>(second), tm);
  }
  // A year past 9999 keeps its last four digits: the stamp keeps its width.
  put_digits(out, std::int64_t{tm.tm_year} + 1900, 4);
  out[4] = '-';
  put_digits(out + 5, tm.tm_mon + 1, 2);
  out[7] = '-';
  put_digits(out + 8, tm.tm_mday, 2);
  out[10] = ' ';
  put_digits(out + 11, tm.tm_hour, 2);
  out[13] = ':';
  put_digits(out + 14, tm.tm_min, 2);
  out[16] = ':';
  put_digits(out + 17, tm.tm_sec, 2);
}

}  // namespace

TimeStr make_time_str() {
  using namespace std::chrono;
  // Seconds and milliseconds from one reading of the clock.
  const std::int64_t now_ms =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::int64_t second = now_ms / 1000;
  std::int64_t millis = now_ms % 1000;
  if (millis < 0) {  // before 1970: round towards the past, as the calendar does
    millis += 1000;
    --second;
  }
  SecondCache& cache = second_cache;
  if (cache.second != second) {
    format_second(second, cache.text);
    cache.second = second;
  }
  TimeStr time_str;
  std::memcpy(time_str.data(), cache.text, second_str_size);
  time_str[second_str_size] = '.';
  put_digits(time_str.data() + second_str_size + 1, millis, 3);
  return time_str;
}

// ---------------------------------------------------------------------------
// QueueLock

void QueueLock::lock() {
  for (int attempt = 0; attempt < lock_spin_attempts; ++attempt) {
    if (mutex.try_lock()) return;
    for (int i = 0; i < (1 << std::min(attempt, 6)); ++i) cpu_relax();
  }
  mutex.lock();
}

// ---------------------------------------------------------------------------
// Semaphore

void Semaphore::release() {
  if (count.fetch_add(1, std::memory_order_release) < 0) {
    {
      std::lock_guard<std::mutex> hold(wake_lock);
      ++wakeups;
    }
    wake.notify_one();
  }
}

std::int64_t Semaphore::acquire_all() {
  std::int64_t free = count.load(std::memory_order_relaxed);
  while (free > 0) {
    if (count.compare_exchange_weak(free, 0, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return free;
    }
  }
  acquire();  // none free: wait for one the usual way
  return 1;
}

void Semaphore::acquire() {
  // The next unit often comes within microseconds (the writer catching up
  // with a burst); waiting for it here spares the releasing caller the system
  // call that wakes a sleeper, and this thread the sleep.
  for (int attempt = 0; attempt < acquire_spin_attempts; ++attempt) {
    std::int64_t free = count.load(std::memory_order_relaxed);
    if (free > 0 && count.compare_exchange_weak(free, free - 1, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
      return;
    }
    cpu_relax();
  }
  if (count.fetch_sub(1, std::memory_order_acquire) > 0) return;
  std::unique_lock<std::mutex> hold(wake_lock);
  wake.wait(hold, [this] { return wakeups > 0; });
  --wakeups;
}

// ---------------------------------------------------------------------------
// Queue storage. A record is: name size and line size (two 64-bit counts),
// the name and a '\0', the line and a '\n'.

struct EntryQueue::Block {
  Block* next = nullptr;
  std::size_t capacity;  // bytes of data after the header
  std::size_t used = 0;  // bytes holding records, once the queue has sealed the block
  explicit Block(std::size_t bytes) : capacity(bytes) {}
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

EntryQueue::Block* new_block(std::size_t capacity) {
  void* memory = ::operator new(sizeof(EntryQueue::Block) + capacity);  // throws std::bad_alloc
  return new (memory) EntryQueue::Block(capacity);
}

// Bytes of a record: the two sizes, the name and its '\0', the line and its '\n'.
std::size_t record_size(std::size_t name_bytes, std::size_t line_bytes) {
  return record_header_size + name_bytes + 1 + line_bytes + 1;
}

std::size_t line_size(std::string_view tag, std::string_view text) {
  return 1 + time_str_size + 2 + tag.size() + 2 + text.size();  // "[", stamp, "] ", tag, ": ", text
}

char* append(char* out, std::string_view piece) noexcept {
  std::memcpy(out, piece.data(), piece.size());
  return out + piece.size();
}

}  // namespace

void delete_blocks(EntryQueue::Block* chain) noexcept {
  while (chain != nullptr) {
    EntryQueue::Block* next = chain->next;
    chain->~Block();
    ::operator delete(chain);
    chain = next;
  }
}

EntryQueue::~EntryQueue() {
  clear();
}

void EntryQueue::clear() {
  delete_blocks(head);
  delete_blocks(spare);
  head = tail = spare = nullptr;
  cursor = end = nullptr;
  spare_count = 0;
}

void EntryQueue::add_block(std::size_t bytes) {
  Block* block;
  if (bytes <= block_capacity && spare != nullptr) {
    block = spare;
    spare = spare->next;
    --spare_count;
    block->next = nullptr;
    block->used = 0;
  } else {
    block = new_block(std::max(bytes, block_capacity));
  }
  seal_tail();
  (tail != nullptr ? tail->next : head) = block;
  tail = block;
  cursor = block->data();
  end = cursor + block->capacity;
}

void EntryQueue::seal_tail() noexcept {
  if (tail != nullptr) tail->used = static_cast<std::size_t>(cursor - tail->data());
}

void EntryQueue::push(std::string_view file_name, const TimeStr& time_str, std::string_view tag,
                      std::string_view text) {
  const std::uint64_t name_bytes = file_name.size();
  const std::uint64_t line_bytes = line_size(tag, text);
  const std::size_t bytes = record_size(file_name.size(), line_bytes);
  if (static_cast<std::size_t>(end - cursor) < bytes) add_block(bytes);

  char* out = cursor;
  std::memcpy(out, &name_bytes, sizeof name_bytes);
  std::memcpy(out + sizeof name_bytes, &line_bytes, sizeof line_bytes);
  out = append(out + record_header_size, file_name);
  *out++ = '\0';
  *out++ = '[';
  out = append(out, {time_str.data(), time_str.size()});
  out = append(out, "] ");
  out = append(out, tag);
  out = append(out, ": ");
  out = append(out, text);
  *out = '\n';
  cursor += bytes;
}

EntryQueue::Block* EntryQueue::take_all() {
  seal_tail();
  Block* chain = head;
  head = tail = nullptr;
  cursor = end = nullptr;
  return chain;
}

EntryQueue::Block* EntryQueue::recycle(Block* chain) {
  Block* excess = nullptr;
  while (chain != nullptr) {
    Block* next = chain->next;
    if (chain->capacity == block_capacity && spare_count < max_spare_blocks) {
      chain->next = spare;
      spare = chain;
      ++spare_count;
    } else {
      chain->next = excess;
      excess = chain;
    }
    chain = next;
  }
  return excess;
}

void Batch::assign(EntryQueue::Block* chain) {
  block = chain;
  offset = 0;
}

bool Batch::empty() const {
  return block == nullptr || (offset == block->used && block->next == nullptr);
}

LogEntry Batch::pop() {
  if (offset == block->used) {  // the entry handed out last, and so its block, is done with
    EntryQueue::Block* done = block;
    block = block->next;
    offset = 0;
    done->next = nullptr;
    if (retired_count < max_spare_blocks && done->capacity == block_capacity) {
      done->next = retired;
      retired = done;
      ++retired_count;
    } else {
      delete_blocks(done);
    }
  }
  const char* record = block->data() + offset;
  std::uint64_t name_bytes;
  std::uint64_t line_bytes;
  std::memcpy(&name_bytes, record, sizeof name_bytes);
  std::memcpy(&line_bytes, record + sizeof name_bytes, sizeof line_bytes);
  const char* name = record + record_header_size;
  const char* line = name + name_bytes + 1;
  offset += record_size(name_bytes, line_bytes);
  return {{name, name_bytes}, {line, line_bytes}};
}

EntryQueue::Block* Batch::release_blocks() {
  EntryQueue::Block* chain = retired;
  if (block != nullptr) {
    block->next = chain;
    chain = block;
  }
  block = retired = nullptr;
  offset = retired_count = 0;
  return chain;
}

// Unlike release_blocks, frees the blocks still ahead of the current one too:
// a child after fork drops a batch its parent's writer had not finished.
void Batch::clear() {
  delete_blocks(block);
  delete_blocks(retired);
  block = retired = nullptr;
  offset = retired_count = 0;
}

// ---------------------------------------------------------------------------
// LogCore

namespace {
// Beside the core rather than in it: put tests it before touching `lock`.
std::atomic<bool> first_put{true};
}  // namespace

LogCore* instance() {
  // Created on first use, thread-safely; destroyed at exit or unload, which
  // writes what is queued by then and stops the writer before the code goes
  // (but see leave_at_exit for process exit on Windows).
  static LogCore core;
  return &core;
}

LogCore::LogCore() {
  register_fork_handlers(this);
}

LogCore::~LogCore() {
  if (process_exiting()) {
    leave_at_exit();
    return;
  }
  {
    std::lock_guard<QueueLock> hold(lock);
    stopping = true;
    if (!writer.joinable()) return;
  }
  pending.release();  // the stop request: a unit with no line behind it
  // Joined, not just signalled: after dlclose no instruction of ours may run.
  writer.join();
}

void LogCore::leave_at_exit() noexcept {
  // The other threads were ended wherever they were, so `lock`, the
  // semaphore's lock and the runtime's own locks may be held by a thread that
  // no longer exists, and the writer will not run again. Nothing here waits:
  // the queued lines are written on this thread only when `lock` is free and
  // the writer was between batches (so it held nothing of the runtime's),
  // else they are left.
  bool write_queued = false;
  if (lock.try_lock()) {
    stopping = true;
    write_queued = writer_idle.load();
    if (write_queued) batch.assign(entries.take_all());
    lock.unlock();
  }
  while (write_queued && !batch.empty()) {
    try {
      write_entry(batch.pop());
    } catch (...) {
      // As in write_next: one line's failure does not cost the rest.
    }
  }
  // The members are abandoned, not destroyed: the ended writer's handle would
  // make ~thread terminate the process, the semaphore's destructor can wait
  // for that writer, and freeing the queue could wait on a heap lock it held.
  // The process is ending, so what they hold goes with it.
  new (&writer) std::thread();
  new (&pending) Semaphore();
  (void)batch.release_blocks();
  new (&entries) EntryQueue();
}

void LogCore::before_fork() noexcept {
  lock.lock();
}

void LogCore::after_fork_in_parent() noexcept {
  lock.unlock();
}

void LogCore::after_fork_in_child() noexcept {
  // Only the forking thread exists in the child. The parent's writer did not
  // come along, and the lines queued before the fork are the parent's to
  // write, so the child starts empty and its first put starts its own writer.
  new (&writer) std::thread();  // the parent's handle: joining or destroying it would be wrong
  new (&pending) Semaphore();   // its lock may have been held by the parent's writer
  batch.clear();
  units = 0;
  entries.clear();
  flushed = true;
  first_put = true;
  lock.unlock();  // taken by before_fork in this same thread
}

void LogCore::start_writer_once() {
  // Started under `lock`, so concurrent first calls start one writer. If the
  // thread cannot be created, std::thread throws std::system_error; nothing is
  // queued and the next put tries again.
  std::lock_guard<QueueLock> hold(lock);
  if (writer.joinable() || stopping) return;
  const SignalsBlocked blocked;
  writer = std::thread(write_loop, this);
}

void LogCore::put(const std::string& file_name, const std::string& tag, const std::string& text) {
  if (first_put.load(std::memory_order_acquire)) {
    start_writer_once();
    first_put.store(false, std::memory_order_release);
  }
  const TimeStr time_str = make_time_str();  // the time of the call, not of the write

  {
    std::lock_guard<QueueLock> hold(lock);
    if (stopping) return;  // the core is going away; see ~LogCore
    entries.push(file_name, time_str, tag, text);
    // Only writes need `lock`; skipping a redundant one keeps the cache line
    // that sync() polls quiet.
    if (flushed.load(std::memory_order_relaxed)) flushed.store(false);
  }
  // Released after the lock, so the next producer need not wait for it. The
  // writer may meanwhile take this line in a batch before its unit arrives;
  // it writes one line per unit, so it then waits for this one.
  pending.release();
}

void LogCore::sync() {
  while (!flushed.load()) std::this_thread::yield();
}

bool LogCore::write_next() {
  if (batch.empty()) writer_idle.store(true);  // see leave_at_exit
  if (units == 0) units = pending.acquire_all();
  --units;
  if (batch.empty() && !take_batch()) return false;  // that unit was the stop request
  const LogEntry message = batch.pop();
  try {
    write_entry(message);
  } catch (...) {
    // The writer must outlive any one line: an allocation failure or a
    // throwing std::cout costs that line's output, not the logger.
  }
  if (batch.empty()) finish_batch();
  return true;
}

bool LogCore::take_batch() {
  std::lock_guard<QueueLock> hold(lock);
  if (entries.empty()) return false;
  writer_idle.store(false);
  batch.assign(entries.take_all());
  return true;
}

void LogCore::finish_batch() {
  EntryQueue::Block* excess;
  {
    std::lock_guard<QueueLock> hold(lock);
    excess = entries.recycle(batch.release_blocks());
    if (entries.empty()) flushed = true;
  }
  delete_blocks(excess);
}

void write_loop(LogCore* core) {
  while (core->write_next()) {
  }
  end_writer_thread();
}

// ---------------------------------------------------------------------------
// Writing one entry

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { (void)std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Copies all of src into dst; false on any read or write error.
bool copy_all(std::FILE* src, std::FILE* dst, char* buffer) noexcept {
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, copy_chunk_size, src);
    if (got > 0 && std::fwrite(buffer, 1, got, dst) != got) return false;
    if (got < copy_chunk_size) return std::ferror(src) == 0;  // end of file, or a failed read
  }
}

// Moves the live file's content into its backup and deletes the live file.
// Any failure leaves the live file as it was; only the previous backup can be
// lost, and only once the copy has started.
void rotate(const char* log_file_name) noexcept {
  std::string log_back_file_name;
  try {
    log_back_file_name = std::string(log_file_name) + back_suffix;
  } catch (const std::bad_alloc&) {
    return;  // abandoned like a rotation without a buffer: the line is still appended
  }

  File src_file(open_live_for_copy(log_file_name));
  if (!src_file) return;
  // The buffer and the source come first: an abandoned rotation must not have
  // emptied the backup.
  const std::unique_ptr<char[]> buffer(new (std::nothrow) char[copy_chunk_size]);
  if (!buffer) return;
  File dst_file(open_back_for_copy(log_back_file_name.c_str()));
  if (!dst_file) return;
  // Unbuffered: each 1 MiB read and write goes straight to the system.
  (void)std::setvbuf(src_file.get(), nullptr, _IONBF, 0);
  (void)std::setvbuf(dst_file.get(), nullptr, _IONBF, 0);

  const bool copied = copy_all(src_file.get(), dst_file.get(), buffer.get()) &&
                      std::fflush(dst_file.get()) == 0 && std::fclose(dst_file.release()) == 0;
  // Closed first: Windows does not delete a file that is open, even by us.
  src_file.reset();
  // Delete only a file whose every byte is in the backup.
  if (copied) (void)std::remove(log_file_name);
}

// A record the file cannot take whole (disk full, file too large) is taken out
// again: left in, its torn end would run into the next line appended.
void append_line(AppendFile& file, std::string_view line) noexcept {
  // The stored '\n' follows the line, so a line without NUL is one write.
  const std::size_t nul = line.find('\0');
  const bool whole = nul == std::string_view::npos
                         ? file.write(line.data(), line.size() + 1)
                         : file.write(line.data(), nul) && file.write("\n", 1);
  if (!whole) file.drop_record();
}

}  // namespace

void write_entry(const LogEntry& message) {
  // Stored with a '\0' after it, so the platform sees the name up to its first NUL.
  const char* log_file_name = message.file_name.data();

  // The size is checked on the opened file, which saves a lookup by name, and
  // by name only when the open fails (another process may hold the file).
  AppendFile file;
  bool opened = file.open(log_file_name);
  std::uint64_t size = 0;
  const bool sized = opened ? file.size(size) : path_size(log_file_name, size);
  if (sized && size > max_log_size) {
    file.close();  // the copy opens it again, and on Windows nobody may hold it
    rotate(log_file_name);
    opened = file.open(log_file_name);
  }
  if (opened) {
    append_line(file, message.line);
    file.close();
  }
  // The echo follows whether or not the file could be written.
  // Written and flushed under the stream's lock: otherwise, between the two,
  // a host thread flushing standard output (reading std::cin, which is tied
  // to it, does) would write the echo itself, and on a broken pipe die of
  // the SIGPIPE that the writer has blocked.
  const StdoutLocked locked;
  std::cout.write(message.line.data(), static_cast<std::streamsize>(message.line.size() + 1));
  std::cout.flush();
}

}  // namespace quillet
