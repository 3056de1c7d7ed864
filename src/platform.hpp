// Internal: everything that differs between POSIX systems and Windows, each
// behind one small wrapper, so that the queue and the writer read the same on
// both. platform_posix.cpp and platform_windows.cpp implement it.
#ifndef QUILLET_PLATFORM_HPP
#define QUILLET_PLATFORM_HPP

#include <atomic>   // the counter's flag
#include <cstddef>  // std::size_t
#include <cstdint>  // 64-bit clock readings and sizes
#include <cstdio>   // std::FILE for the rotation's copy
#include <ctime>    // std::tm, std::time_t
#include <string_view>

#if defined(__x86_64__) || defined(_M_X64)
#  include <immintrin.h>  // _mm_pause
#  if defined(_MSC_VER)
#    include <intrin.h>  // __rdtscp
#  else
#    include <x86intrin.h>  // __rdtscp
#  endif
#endif

namespace quillet::platform {

// ---------------------------------------------------------------------------
// Clocks

// Chooses the clock put reads; cheap, called once by the LogCore's
// constructor, before any put reads it.
void prepare() noexcept;
// Registers the process for process_barrier(). With threads already running
// the system may take milliseconds over it, so the writer does it as its first
// step; until then process_barrier() returns false.
void register_barrier() noexcept;

// The one clock reading put takes, in ticks. It never goes back and agrees
// with the calls: a put that returns before another starts, on any thread,
// reads the smaller value. The writer turns ticks into wall time.
//
// Where the processor's time-stamp counter runs at a constant rate and in
// step on every core, as the system's own clock trusts it to, the ticks are
// the counter's, read by one instruction in put itself (counter_ticks());
// elsewhere they are the system's monotonic clock in nanoseconds.
std::uint64_t ticks_now() noexcept;
// Nanoseconds per tick where the system states them; the counter's rate is
// measured instead (StampClock::calibrate).
double ns_per_tick() noexcept;

namespace detail {
inline std::atomic<bool> counter_trusted{false};  // set by prepare()
}  // namespace detail
inline bool counter_ticks() noexcept {
  return detail::counter_trusted.load(std::memory_order_relaxed);
}
#if defined(__x86_64__) || defined(_M_X64)
// rdtscp waits for every earlier instruction, so a put that follows another
// (on any core) reads a later count: the order needs that, plain rdtsc may
// run ahead of the loads before it.
inline std::uint64_t counter_now() noexcept {
  unsigned int core;
  return __rdtscp(&core);
}
#else
inline std::uint64_t counter_now() noexcept {
  return 0;  // counter_ticks() is never true here
}
#endif
std::int64_t wall_now_ns() noexcept;       // since 1970, UTC
std::int64_t monotonic_now_ns() noexcept;  // never set, only slewed

// The local calendar time of `seconds` since 1970 (daylight saving applied).
void local_time(std::time_t seconds, std::tm& tm) noexcept;

// ---------------------------------------------------------------------------
// Files

// A size query by name, for when the file cannot be opened.
bool path_size(const char* name, std::uint64_t& bytes) noexcept;

// The log file opened to append one record: text mode, created when missing,
// and exclusive where the system has share modes. A record that the file
// cannot take whole (disk full, file too large) can be cut back out, so its
// torn end never runs into the next record.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile() { close(); }

  bool open(const char* name) noexcept;
  // The file's size in bytes when it was opened.
  bool size(std::uint64_t& bytes) const noexcept {
    if (!sized) return false;
    bytes = opened_size;
    return true;
  }
  // Appends the pieces in order; false when the system took only part of them.
  bool write(const std::string_view* pieces, std::size_t count) noexcept;
  // Cuts off what was written since open.
  void drop_record() noexcept;
  void close() noexcept;
  // The system's handle of the open file (a descriptor on POSIX).
  std::intptr_t os_handle() const noexcept;

 private:
  std::intptr_t handle = -1;      // a descriptor, or a FILE* on Windows
  std::uint64_t opened_size = 0;  // bytes in the file at open
  bool sized = false;             // opened_size is known
  std::uint64_t written = 0;      // bytes written since open
};

// Who may use a file, carried by a rotation from the live file to the files
// it makes in its place (POSIX: the permission bits, owner and group; on
// Windows new files take their folder's permissions, as the live file did).
struct FileAccess {
  std::uint32_t mode = 0;   // permission bits
  std::uint32_t owner = 0;  // user id
  std::uint32_t group = 0;  // group id
};

// The rotation's opens, binary; neither keeps other processes out. The live
// file is opened for reading and writing, through a link at its name as the
// append does; nullptr unless it is a regular file. `size` and `access` are
// those of the very file opened, so the copy is the file that was checked.
std::FILE* open_live_for_copy(const char* name, std::uint64_t& size, FileAccess& access) noexcept;
// The backup, empty, never written through a link or into a FIFO, a device,
// a directory, a file with other names or another user's file: a regular
// file of one name, owned as the live file and no more open, is emptied and
// reused; anything else at the name is removed and a new file created.
// Either way it ends up no more open than the live file, owned as it is
// where the process may. nullptr when neither can be done; nothing waits.
std::FILE* open_back_for_copy(const char* name, const FileAccess& live) noexcept;
// The bytes that replacing the backup frees: the size of a regular file of
// one name at `name`, else 0.
std::uint64_t backup_size(const char* name) noexcept;
// Creates `name`, where nothing stands, as an empty file no more open than
// `like` and owned as it is where the process may (the new live file after a
// rotation); false if the name exists or nothing was made. With access_of,
// async-signal-safe on POSIX (stat, open, fstat, fchown, fchmod and close
// only), so that a drain that renames the live file to its backup can make
// the new one so too. Nothing on Windows.
bool create_like(const char* name, const FileAccess& like) noexcept;
// The access of the file at `name`, through a link as the append goes;
// false when the system cannot say, and always on Windows.
bool access_of(const char* name, FileAccess& access) noexcept;
// The descriptor beneath a stream the writer opened, for the record of what
// a forked child must close (held_files.hpp); -1 for none, and on a system
// without fork.
std::intptr_t descriptor_of(std::FILE* file) noexcept;
// Cuts an open file (the rotation's unbuffered backup) to nothing, so a copy
// that failed part-way takes no room.
void empty_file(std::FILE* file) noexcept;
// The bytes this process may still write on the file system that holds the
// file `name`; false when the system cannot say.
bool free_space(const char* name, std::uint64_t& bytes) noexcept;
// Whether the live file may be deleted while the rotation still holds it
// open (POSIX), or must be closed first (Windows). Held, its inode number
// cannot go to the new file created under its name.
bool deletes_open_files() noexcept;

// The lock of the C runtime's standard output, which every stdio and
// (synchronised) std::cout write and flush takes too.
void lock_stdout() noexcept;
void unlock_stdout() noexcept;
// In the child of a fork whose handler took lock_stdout() before it: the
// lock becomes the child's. glibc resets every stream's lock in the child
// itself, and unlocking it once more would leave it taken for good by the
// next thread that takes it, so that the child's threads wait for each
// other on their first writes to standard output.
void unlock_stdout_in_child() noexcept;
// Writes the pieces of one line to standard output, flushed, with its lock
// held (see StdoutLocked): through std::cout on POSIX. On Windows what the
// host left in the C runtime's stream buffer is flushed, and the line goes to
// the stream's descriptor in one write: a writer ended at process exit never
// leaves it half in the buffer, to come out after the lines the exit writes.
void echo(const std::string_view* pieces, std::size_t count);

class StdoutLocked {
 public:
  StdoutLocked() noexcept { lock_stdout(); }
  ~StdoutLocked() { unlock_stdout(); }
  StdoutLocked(const StdoutLocked&) = delete;
  StdoutLocked& operator=(const StdoutLocked&) = delete;
};

// ---------------------------------------------------------------------------
// Threads and the process

// While one lives, the calling thread blocks every signal it can, so that a
// thread started meanwhile inherits that mask from its first instruction.
class SignalsBlocked {
 public:
  SignalsBlocked() noexcept;
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  unsigned char saved[128];  // the previous mask; a sigset_t on POSIX
};

// Handlers around fork(): before it in the forking thread, after it in the
// parent, and in the child. Nothing happens on a system without fork.
void register_fork_handlers(void (*prepare)(), void (*parent)(), void (*child)()) noexcept;
// Closes a descriptor in the child of a fork; async-signal-safe. Nothing
// happens on a system without fork.
void close_in_child(std::intptr_t descriptor) noexcept;

// Runs `build` once in the process: the first call runs it, calls made
// meanwhile wait until it has returned, later ones return at once. If
// `build` throws, the exception reaches that caller and the next call runs
// it again. In the child of a fork made while a thread of the parent was
// inside `build`, the next call runs it again, from the start: that thread
// is not in the child, and a function-local static's guard would wait for
// it for ever. There is one such once, for the core: every call shares it.
void once_per_process(void (*build)());

// Registers `call` to run when this library is unloaded, or at process exit
// if it is still loaded then, as a function-local static's destruction
// would be; false when no more calls can be registered. (A plain atexit
// would do on most systems, but a sanitizer that intercepts it forgets
// which library registered it and runs the call at exit, after an unload
// has taken the code away.)
bool at_unload(void (*call)()) noexcept;

// A pointer per thread, only for the call made when a thread that set one
// ends (the lookup is a thread_local of the caller's). The
// call is made by the system's thread-exit machinery only while the slot
// exists: once destroy() has run, threads that end later run none of this
// library's code, so the library can be unloaded while they live on.
class ThreadSlot {
 public:
  bool create(void (*on_thread_exit)(void*)) noexcept;
  void destroy() noexcept;
  bool set(void* value) noexcept;

 private:
  unsigned long key = 0;
  bool created = false;
};

// Makes every store that any thread of the process has made before the call
// visible to the caller's later loads, as if each thread had executed a full
// fence at some point during the call; false where the system offers no such
// call. Lets put get by with plain loads and stores where the writer decides
// to sleep (see LogCore::idle).
bool process_barrier() noexcept;

// True while the process is ending and the system has already ended every
// other thread, wherever it was (Windows); the library's teardown must then
// not wait for any of them, nor for anything they held.
bool process_exiting() noexcept;

// True while the core's destruction runs because the library is being
// unloaded (dlclose, FreeLibrary), false at process exit. An unload unmaps
// the library's code, so no host thread may be inside it then; at exit host
// threads run on, and one may be inside put.
bool library_unloading() noexcept;

// Called by the writer thread as it leaves its function.
void end_writer_thread() noexcept;

// The writer's first step: whatever would, on its first use, wait for a lock
// that an unload holds while it waits for the writer is used once here.
void prepare_writer_thread() noexcept;

// Called by the thread that started the writer, which sets `began` as its
// first step, once the caller holds none of our locks. Where a new thread
// must take a lock that an unload holds throughout before it runs any of its
// own code (Windows: the loader lock, held by FreeLibrary), an unload before
// the writer has begun could never wait for it; so this waits until it has.
// If that takes longer than a new thread ever should, the caller holds that
// lock itself (a put from DllMain), and the library stays loaded until the
// process ends instead.
void await_thread_start(const std::atomic<bool>& began) noexcept;

// ---------------------------------------------------------------------------
// Fatal signals and unhandled exceptions (see crash.hpp)

// POSIX: for each of SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTERM,
// SIGINT, SIGHUP, SIGQUIT and SIGPIPE whose disposition is the default,
// installs a handler that calls `handle` with the signal's number, then
// restores the default and raises the signal again, so the process dies as
// it would have. Signals the host ignores or handles are left alone.
// Windows: an unhandled-exception filter that calls `handle` with the
// exception's code, then `done`, then the filter the host set before, if
// any, which may let the process go on; POSIX never calls `done`.
void install_crash_handler(void (*handle)(int signal) noexcept, void (*done)() noexcept) noexcept;
// Puts back what install_crash_handler replaced, where ours still stands.
void remove_crash_handler() noexcept;
// The calling thread's identifier, from a signal handler too.
long this_thread_id() noexcept;
// Sleeps `ns`, from a signal handler too.
void nap(std::int64_t ns) noexcept;
// Sleeps until `word` no longer holds `expected`, wake_waiters() is called on
// it, or `timeout_ns` pass; may return early. Takes no lock, so a signal
// handler may wait on the thread it interrupted in a wait too. Where the
// system cannot sleep on a word (Windows without its own call for it, here),
// it naps a millisecond at most, and wake_waiters() does nothing.
void wait_for_change(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                     std::int64_t timeout_ns) noexcept;
// Wakes every thread in wait_for_change on `word`; async-signal-safe.
void wake_waiters(std::atomic<std::uint32_t>& word) noexcept;
#if defined(QUILLET_TEST_WRITER_FAULT)
// The writer-fault test build only: waits until a file named `name` plus
// ".go" exists; dies of SIGILL on the calling thread.
void test_wait_for_go(const char* name) noexcept;
void test_crash() noexcept;
#endif

// ---------------------------------------------------------------------------
// The drains' writing (see drain.hpp): at exit and unload, at a fatal signal,
// and at process exit on Windows
//
// Where process_exiting() is true, the lines left are written on the exiting
// thread, under the loader lock, after the system has ended every other
// thread wherever it was. So these use the system's own file calls and static
// buffers only: no C runtime stream or heap, and no lock that an ended thread
// may hold. One file is open at a time, exclusively, from drain_open to
// drain_close (see platform_windows.cpp for why). On POSIX a signal handler
// uses them, which may have interrupted any thread, so they are made of
// async-signal-safe system calls.

// Output that takes nothing more for a while (a pipe nobody reads), or once
// the monotonic clock reaches `monotonic_ns`, loses the rest of the drain's
// writing instead of holding the process (POSIX; nothing on Windows, where
// the exit's writes wait for nothing an ended thread holds).
void drain_give_up_at(std::int64_t monotonic_ns) noexcept;
// Whether the text written to files and standard output stores each line
// feed as CR LF (Windows' text mode), which the drains then write so.
bool text_mode_crlf() noexcept;

// The rotation rule write_entry applies, which the drains apply before each line.
struct DrainRotation {
  std::uint64_t max_size;   // bytes; a larger file is rotated
  const char* back_suffix;  // appended to the name of the backup
};
// A file the drain has open.
struct DrainFile {
  std::intptr_t handle = -1;  // a descriptor, or a HANDLE on Windows
  std::uint64_t size = 0;     // bytes; where the next write lands
  bool never_waits = false;   // a regular file, which takes every write at once
};
// The ended writer held `file_name` open: under `handle` when `known`, else
// perhaps under a handle nobody knows (it was opening, rotating or closing
// it), which is then looked for once the file proves busy. Either way the
// next drain_open of that file takes the writer's handle (Windows; nothing on
// POSIX, where nothing is exclusive).
void drain_writer_file(const char* file_name, std::intptr_t handle, bool known) noexcept;
// Opens the file to append, as AppendFile::open does, and sizes it; a file
// that will not open but has grown past the rule's size is rotated and opened
// anew. False if it cannot be opened.
bool drain_open(DrainFile& file, const char* file_name, const DrainRotation& rotation) noexcept;
// Appends `bytes`; false when the file took no more within the limits above,
// or failed (disk full, file too large).
bool drain_write(DrainFile& file, const char* data, std::size_t bytes) noexcept;
// Cuts the file back to `size` bytes (where the system can): a line it took
// in part must not run into the next one.
void drain_cut(DrainFile& file, std::uint64_t size) noexcept;
void drain_close(DrainFile& file) noexcept;
// Moves the closed file `file_name` to its backup and makes the new live
// file with its mode and owner where the system allows (create_like); false
// if it stays. The drains' whole rotation, so that it can be changed in one
// place.
bool drain_rotate(const char* file_name, const char* back_suffix) noexcept;
// The backup's name, `file_name` and `back_suffix`, into `out`; false when
// it does not fit. For drain_rotate, which may not allocate.
inline bool backup_name(char* out, std::size_t capacity, const char* file_name,
                        const char* back_suffix) noexcept {
  std::size_t at = 0;
  for (const char* from : {file_name, back_suffix}) {
    for (; *from != '\0'; ++from) {
      if (at + 1 >= capacity) return false;
      out[at++] = *from;
    }
  }
  out[at] = '\0';
  return true;
}
// Writes to standard output; false once it has taken no more within the
// limits above (or cannot be written), and from then on.
bool drain_echo(const char* data, std::size_t bytes) noexcept;

// Pages of memory from the system, returned to it when freed; `populate`
// makes them resident at once, so their first use costs no page faults.
// nullptr when the system has none.
void* map_memory(std::size_t bytes, bool populate) noexcept;
void unmap_memory(void* memory, std::size_t bytes) noexcept;
// Makes the pages of a mapping resident without changing what they hold,
// while other threads may be writing to them; nothing where the system
// cannot (Windows, Linux before 5.14).
void make_resident(void* memory, std::size_t bytes) noexcept;
// Gives the pages of a range inside a mapping back to the system; nobody
// touches them again before the mapping is unmapped.
void discard_memory(void* memory, std::size_t bytes) noexcept;
constexpr std::size_t page_size = 4096;  // bytes; the smallest page of both systems

// Asks for the cache line at `address` ahead of a write to it; a hint that
// never faults.
#if defined(_MSC_VER)
inline void prefetch_for_write(const void* address) noexcept {
  _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
}
#else
inline void prefetch_for_write(const void* address) noexcept {
  __builtin_prefetch(address, 1);
}
#endif

// Tells the processor that this thread is spinning, so it slows the loop down
// and frees resources for the thread that holds what we wait for.
#if defined(__x86_64__) || defined(_M_X64)
inline void cpu_relax() noexcept {
  _mm_pause();
}
#else
inline void cpu_relax() noexcept {}
#endif

}  // namespace quillet::platform

#endif  // QUILLET_PLATFORM_HPP
