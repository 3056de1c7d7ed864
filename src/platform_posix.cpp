// The platform layer on Linux and other POSIX systems.
#include <fcntl.h>        // open, fcntl
#include <poll.h>         // the drain's bounded waits for a pipe
#include <pthread.h>      // pthread_sigmask, pthread_atfork, pthread_once, thread-specific data
#include <signal.h>       // sigset_t, sigaction
#include <sys/mman.h>     // mmap
#include <sys/stat.h>     // stat, fstat
#include <sys/statvfs.h>  // the room left for a rotation
#include <sys/syscall.h>  // membarrier has no libc wrapper in older glibc
#include <sys/uio.h>      // writev
#include <unistd.h>       // write, close, ftruncate, access

#include <algorithm>  // std::min
#include <atomic>     // the barrier's registration
#include <cerrno>     // EINTR
#include <cstdint>    // INT64_MAX
#include <cstdio>     // flockfile, fopen, rename
#include <cstring>    // std::memcmp, std::memcpy, std::strlen: no locks, no heap
#include <ctime>      // clock_gettime, localtime_r
#include <iostream>   // the echo

#include "held_files.hpp"  // the writer's descriptors, for a forked child to close
#include "platform.hpp"
#if defined(__x86_64__)
#  if __has_include(<sys/platform/x86.h>)
#    if defined(__clang__)
// glibc's header is C: g++ takes its _Bool as an extension, clang does not.
#      define _Bool bool
#      include <sys/platform/x86.h>  // glibc's copy of the processor's features
#      undef _Bool
#    else
#      include <sys/platform/x86.h>  // glibc's copy of the processor's features
#    endif
#  else
#    include <cpuid.h>  // __get_cpuid
#  endif
#endif
#if defined(__linux__)
#  include <linux/futex.h>       // FUTEX_*: a waiting put sleeps on a word
#  include <linux/membarrier.h>  // MEMBARRIER_CMD_*
#endif

namespace quillet::platform {

namespace {
std::int64_t read_clock(clockid_t clock) noexcept {
  timespec now{};
  (void)::clock_gettime(clock, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}
}  // namespace

// One reading orders the calls and makes the stamp, where a second clock
// would cost put as much again: the time-stamp counter where the kernel keeps
// its own clock on it (so it has checked that the cores' counters agree and
// run at a constant rate), else CLOCK_MONOTONIC, whose nanoseconds follow the
// wall clock's corrections.
std::uint64_t ticks_now() noexcept {
  return counter_ticks() ? counter_now() : static_cast<std::uint64_t>(read_clock(CLOCK_MONOTONIC));
}

namespace {
#if defined(__x86_64__)
// The test build QUILLET_TEST_FALLBACK_CLOCK distrusts the counter, so that
// the suite runs the monotonic clock too on a host that trusts its counter.
#  if defined(QUILLET_DISTRUST_COUNTER)
constexpr bool counter_distrusted = true;
#  else
constexpr bool counter_distrusted = false;
#  endif

// rdtscp, and a counter that keeps its rate through power states. glibc read
// the processor's features as the process started; under a hypervisor each
// cpuid instruction of our own traps to it, some ten microseconds of the
// first put's.
bool counter_is_invariant() noexcept {
#  if __has_include(<sys/platform/x86.h>)
  return CPU_FEATURE_PRESENT(RDTSCP) && CPU_FEATURE_PRESENT(INVARIANT_TSC);
#  else
  unsigned int eax, ebx, ecx, edx;
  return __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0 && (edx & (1u << 27)) != 0 &&
         __get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) != 0 && (edx & (1u << 8)) != 0;
#  endif
}

bool kernel_clock_on_counter() noexcept {
  if (counter_distrusted || !counter_is_invariant()) return false;
  const int fd = ::open("/sys/devices/system/clocksource/clocksource0/current_clocksource",
                        O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char name[16] = {};
  const ssize_t got = ::read(fd, name, sizeof name - 1);
  (void)::close(fd);
  return got == 4 && std::memcmp(name, "tsc\n", 4) == 0;
}

#else
bool kernel_clock_on_counter() noexcept {
  return false;
}
#endif
}  // namespace

void prepare() noexcept {
  if (kernel_clock_on_counter()) detail::counter_trusted.store(true);
}

double ns_per_tick() noexcept {
  return 1.0;  // CLOCK_MONOTONIC's nanoseconds
}

std::int64_t wall_now_ns() noexcept {
  return read_clock(CLOCK_REALTIME);
}

std::int64_t monotonic_now_ns() noexcept {
  return read_clock(CLOCK_MONOTONIC);
}

void local_time(std::time_t seconds, std::tm& tm) noexcept {
  (void)::localtime_r(&seconds, &tm);
}

bool path_size(const char* name, std::uint64_t& bytes) noexcept {
  struct stat statbuf;
  if (::stat(name, &statbuf) != 0) return false;
  bytes = static_cast<std::uint64_t>(statbuf.st_size);
  return true;
}

// Raw calls, not stdio: fopen("a") costs two system calls more per line.
bool AppendFile::open(const char* name) noexcept {
  // O_NONBLOCK changes nothing for a regular file; for a FIFO nobody reads
  // it fails the open instead of stopping the writer, and so sync() and the
  // host's exit, until a reader comes.
  const int fd = held_files::opened([name] {
    return ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  });
  if (fd < 0) return false;
  handle = fd;
  written = 0;
  struct stat statbuf;
  sized = ::fstat(fd, &statbuf) == 0;
  opened_size = sized ? static_cast<std::uint64_t>(statbuf.st_size) : 0;
  // Once open, writes to a FIFO or a terminal wait like any writer's: left
  // non-blocking, a reader slower than the writer would make them fail and
  // lose lines. A regular file skips the extra call.
  if (!sized || !S_ISREG(statbuf.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return true;
}

bool AppendFile::write(const std::string_view* pieces, std::size_t count) noexcept {
  constexpr std::size_t max_pieces = 16;
  iovec vectors[max_pieces];
  std::size_t used = 0;
  for (std::size_t i = 0; i < count && used < max_pieces; ++i) {
    if (pieces[i].empty()) continue;
    vectors[used++] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
  }
  iovec* next = vectors;
  while (used > 0) {
    const ssize_t done = ::writev(static_cast<int>(handle), next, static_cast<int>(used));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;  // disk full, file too large...
    written += static_cast<std::uint64_t>(done);
    for (std::size_t left = static_cast<std::size_t>(done); left > 0;) {
      const std::size_t step = left < next->iov_len ? left : next->iov_len;
      next->iov_base = static_cast<char*>(next->iov_base) + step;
      next->iov_len -= step;
      left -= step;
      if (next->iov_len == 0) ++next, --used;
    }
  }
  return true;
}

// With O_APPEND the offset stands right after our last byte once one was
// written, and at 0 before.
void AppendFile::drop_record() noexcept {
  if (written == 0) return;
  const off_t end = ::lseek(static_cast<int>(handle), 0, SEEK_CUR);
  if (end >= static_cast<off_t>(written)) {
    (void)::ftruncate(static_cast<int>(handle), end - static_cast<off_t>(written));
  }
}

void AppendFile::close() noexcept {
  if (handle >= 0) held_files::closed(handle, [this] { return ::close(static_cast<int>(handle)); });
  handle = -1;
}

std::intptr_t AppendFile::os_handle() const noexcept {
  return handle;
}

namespace {
// Puts std::cout and the C stream it writes through back in the state they
// had before the echo: a failed write (a full non-blocking pipe, a terminal's
// passing EIO) sets flags that would otherwise drop every later echo and the
// host's own output. A state the host brought about itself is kept.
class EchoStateKept {
 public:
  EchoStateKept() noexcept : state_(std::cout.rdstate()), c_error_(std::ferror(stdout) != 0) {}
  ~EchoStateKept() {
    if (std::cout.rdstate() != state_) {
      try {
        std::cout.clear(state_);
      } catch (...) {  // the host's exception mask covers a state it set itself
      }
    }
    if (!c_error_ && std::ferror(stdout) != 0) std::clearerr(stdout);
  }
  EchoStateKept(const EchoStateKept&) = delete;
  EchoStateKept& operator=(const EchoStateKept&) = delete;

 private:
  std::ios_base::iostate state_;
  bool c_error_;
};
}  // namespace

// A failed write drops what stdio had buffered, so the failed echo is lost
// whole and not written again with the next one.
void echo(const std::string_view* pieces, std::size_t count) {
  const EchoStateKept kept;
  for (std::size_t i = 0; i < count; ++i) {
    std::cout.write(pieces[i].data(), static_cast<std::streamsize>(pieces[i].size()));
  }
  std::cout.flush();
}

namespace {
// Each open of the rotation's keeps its descriptor from children the host
// spawns meanwhile, never waits (a FIFO without a reader) and never makes a
// terminal the process's own.
constexpr int rotation_open_flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
// Tries at a new backup while others keep putting something at its name.
constexpr int back_create_attempts = 4;
constexpr mode_t permission_bits = 0777;  // rwx for owner, group and others
constexpr mode_t created_bits = 0600;     // at most, until the live file's are set

FileAccess access_from(const struct stat& statbuf) noexcept {
  return FileAccess{static_cast<std::uint32_t>(statbuf.st_mode & permission_bits),
                    static_cast<std::uint32_t>(statbuf.st_uid),
                    static_cast<std::uint32_t>(statbuf.st_gid)};
}

// Whether a file lets nobody do more than the live file does: its bits are
// within the live file's, and its group, if not the live file's, gets none.
bool no_more_open(const struct stat& statbuf, const FileAccess& live) noexcept {
  const mode_t bits = statbuf.st_mode & permission_bits;
  if ((bits & ~static_cast<mode_t>(live.mode)) != 0) return false;
  return statbuf.st_gid == static_cast<gid_t>(live.group) || (bits & S_IRWXG) == 0;
}

// Gives a file the live file's owner and group where the process may (root,
// or the group alone for one of the process's groups), then its permission
// bits, less the group's where the group could not be carried over. Any step
// that fails leaves the file no more open than it was.
void carry_access(int fd, const FileAccess& like) noexcept {
  const auto owner = static_cast<uid_t>(like.owner);
  const auto group = static_cast<gid_t>(like.group);
  if (::fchown(fd, owner, group) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), group);
  struct stat now;
  if (::fstat(fd, &now) != 0) return;
  mode_t bits = static_cast<mode_t>(like.mode) & permission_bits;
  if (now.st_gid != group) bits &= ~static_cast<mode_t>(S_IRWXG);
  (void)::fchmod(fd, bits);
}

// A new empty file at `name`, made restrictive and then given the live
// file's access. O_EXCL with O_NOFOLLOW fails on anything at the name, a
// dangling link too, so nothing is opened that someone else put there.
int create_new(const char* name, const FileAccess& like) noexcept {
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | rotation_open_flags,
                        static_cast<mode_t>(like.mode) & created_bits);
  if (fd >= 0) carry_access(fd, like);
  return fd;
}

// The backup's descriptor, empty; -1 if none can be had.
int open_back(const char* name, const FileAccess& live) noexcept {
  // Only a regular file is opened at all: a device or a FIFO is never
  // opened, and the descriptor's own status decides, should the name be
  // swapped between the two calls.
  struct stat statbuf;
  if (::lstat(name, &statbuf) == 0 && S_ISREG(statbuf.st_mode)) {
    const int fd = ::open(name, O_WRONLY | O_NOFOLLOW | rotation_open_flags);
    if (fd >= 0) {
      const bool reusable =
          ::fstat(fd, &statbuf) == 0 && S_ISREG(statbuf.st_mode) && statbuf.st_nlink == 1 &&
          statbuf.st_uid == static_cast<uid_t>(live.owner) && no_more_open(statbuf, live);
      if (reusable && ::ftruncate(fd, 0) == 0) {
        carry_access(fd, live);
        return fd;
      }
      (void)::close(fd);
    }
  }
  for (int attempt = 0; attempt < back_create_attempts; ++attempt) {
    // A directory, a name in a directory we may not change, a name too long:
    // nothing can be made, and the rotation does not begin.
    if (::unlink(name) != 0 && errno != ENOENT) return -1;
    const int fd = create_new(name, live);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}
}  // namespace

std::FILE* open_live_for_copy(const char* name, std::uint64_t& size, FileAccess& access) noexcept {
  const int fd = ::open(name, O_RDWR | rotation_open_flags);
  if (fd < 0) return nullptr;
  struct stat statbuf;
  if (::fstat(fd, &statbuf) != 0 || !S_ISREG(statbuf.st_mode)) {
    (void)::close(fd);
    return nullptr;
  }
  size = static_cast<std::uint64_t>(statbuf.st_size);
  access = access_from(statbuf);
  std::FILE* const file = ::fdopen(fd, "r+b");
  if (file == nullptr) (void)::close(fd);
  return file;
}

std::FILE* open_back_for_copy(const char* name, const FileAccess& live) noexcept {
  const int fd = open_back(name, live);
  if (fd < 0) return nullptr;
  std::FILE* const file = ::fdopen(fd, "wb");
  if (file == nullptr) (void)::close(fd);
  return file;
}

std::uint64_t backup_size(const char* name) noexcept {
  struct stat statbuf;
  if (::lstat(name, &statbuf) != 0 || !S_ISREG(statbuf.st_mode) || statbuf.st_nlink != 1) return 0;
  return static_cast<std::uint64_t>(statbuf.st_size);
}

bool create_like(const char* name, const FileAccess& like) noexcept {
  const int fd = create_new(name, like);
  if (fd < 0) return false;
  (void)::close(fd);
  return true;
}

bool access_of(const char* name, FileAccess& access) noexcept {
  struct stat statbuf;
  if (::stat(name, &statbuf) != 0) return false;
  access = access_from(statbuf);
  return true;
}

std::intptr_t descriptor_of(std::FILE* file) noexcept {
  return file != nullptr ? ::fileno(file) : -1;
}

void empty_file(std::FILE* file) noexcept {
  (void)::ftruncate(::fileno(file), 0);
}

// f_bavail, not f_bfree: the blocks kept for root are not counted as room.
bool free_space(const char* name, std::uint64_t& bytes) noexcept {
  struct statvfs info;
  if (::statvfs(name, &info) != 0) return false;
  bytes = std::uint64_t{info.f_bavail} * info.f_frsize;
  return true;
}

bool deletes_open_files() noexcept {
  return true;
}

void lock_stdout() noexcept {
  flockfile(stdout);
}
void unlock_stdout() noexcept {
  funlockfile(stdout);
}
void unlock_stdout_in_child() noexcept {
#if !defined(__GLIBC__)
  funlockfile(stdout);
#endif
}

// The host's signals never land on the writer, and a closed standard output
// costs the echo (EPIPE) instead of killing the host with SIGPIPE.
SignalsBlocked::SignalsBlocked() noexcept {
  static_assert(sizeof(sigset_t) <= sizeof saved);
  sigset_t all;
  (void)sigfillset(&all);
  (void)pthread_sigmask(SIG_SETMASK, &all, reinterpret_cast<sigset_t*>(saved));
}
SignalsBlocked::~SignalsBlocked() {
  (void)pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved), nullptr);
}

// glibc drops the handlers when the library is unloaded.
void register_fork_handlers(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
  (void)pthread_atfork(prepare, parent, child);
}

void close_in_child(std::intptr_t descriptor) noexcept {
  (void)::close(static_cast<int>(descriptor));
}

namespace {
pthread_once_t core_once = PTHREAD_ONCE_INIT;
}  // namespace

// glibc's once records the fork generation it was started in, so a child
// forked while it ran starts it anew; and it lets an exception through,
// leaving the once to be run again (std::call_once relies on that too).
void once_per_process(void (*build)()) {
  (void)pthread_once(&core_once, build);  // fails only for invalid arguments
}

}  // namespace quillet::platform

// What the compiler's own registration of a static's destruction calls: it
// names the library by its handle, so dlclose runs the call.
extern "C" int __cxa_atexit(void (*call)(void*), void* argument, void* library);
extern "C" void* __dso_handle;

namespace quillet::platform {

namespace {
void (*unload_call)() = nullptr;  // set once, before it is registered
}  // namespace

bool at_unload(void (*call)()) noexcept {
  unload_call = call;
  return __cxa_atexit([](void*) { unload_call(); }, nullptr, &__dso_handle) == 0;
}

bool ThreadSlot::create(void (*on_thread_exit)(void*)) noexcept {
  pthread_key_t new_key;
  if (pthread_key_create(&new_key, on_thread_exit) != 0) return false;
  key = new_key;
  created = true;
  return true;
}

// After this, glibc calls no destructor of the key: a thread that ends later
// runs none of our code, even once the library is gone.
void ThreadSlot::destroy() noexcept {
  if (created) (void)pthread_key_delete(static_cast<pthread_key_t>(key));
  created = false;
}

// Without a key of ours, the number in `key` may be another library's.
bool ThreadSlot::set(void* value) noexcept {
  return created && pthread_setspecific(static_cast<pthread_key_t>(key), value) == 0;
}

#if defined(__linux__)
namespace {
// Set by the writer, read by it and by the teardown. A plain atomic: a
// function-local static would do, but a fork while the writer was inside its
// first-use guard would leave the child's writer waiting on that guard for ever.
std::atomic<bool> barrier_registered{false};
}  // namespace

// The expedited command interrupts only the processors running our threads;
// a process must say once that it will use it. A forked child is a new
// process to the system, and its writer registers again.
void register_barrier() noexcept {
  barrier_registered.store(
      ::syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0);
}

bool process_barrier() noexcept {
  return barrier_registered.load(std::memory_order_relaxed) &&
         ::syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}
#else
void register_barrier() noexcept {}
bool process_barrier() noexcept {
  return false;
}
#endif

// At exit the other threads still run while static destructors do, so
// the core's shut-down may wait for the writer.
bool process_exiting() noexcept {
  return false;
}

namespace {
std::atomic<bool> unloading{false};

// The library's own ELF destructor. dlclose runs it before the calls that
// the library registered with atexit, the core's destruction among them,
// which the library's last destructor (__cxa_finalize) makes; exit makes
// the atexit calls first, and runs the libraries' destructors after them.
[[gnu::destructor]] void note_unloading() noexcept {
  unloading.store(true);
}
}  // namespace

bool library_unloading() noexcept {
  return unloading.load();
}

void end_writer_thread() noexcept {}  // returning from the thread function is enough

// The writer starts with every signal blocked (see SignalsBlocked), but a
// fault of its own must reach the crash handler: for a blocked fault the
// kernel ends the process at once and runs no handler. Nothing here waits
// for the unloading thread.
void prepare_writer_thread() noexcept {
  sigset_t faults;
  (void)sigemptyset(&faults);
  for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) (void)sigaddset(&faults, fault);
  (void)pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
}

// A new thread here waits for nothing an unload holds: the teardown's join
// returns whenever it comes.
void await_thread_start(const std::atomic<bool>&) noexcept {}

// ---------------------------------------------------------------------------
// Fatal signals

namespace {
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE,  SIGABRT,
                                 SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE};
constexpr std::size_t fatal_count = sizeof fatal_signals / sizeof fatal_signals[0];
// Set before the handlers are installed and read by them; cleared by nobody.
void (*crash_handle)(int) noexcept = nullptr;
bool installed[fatal_count] = {};  // which of fatal_signals carry our handler

// The handled signal stays blocked while the handler runs (no SA_NODEFER):
// the same fault again on this thread makes the kernel end the process at
// once. Other fatal signals, here or on another thread, are the drain's to
// judge (see crash.cpp).
void die_of(int signal) noexcept {
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  (void)sigemptyset(&fallback.sa_mask);
  (void)::sigaction(signal, &fallback, nullptr);
  (void)::raise(signal);  // pending until unblocked, on this thread
  sigset_t only;
  (void)sigemptyset(&only);
  (void)sigaddset(&only, signal);
  // Delivered here, by default: the process ends with this signal's status,
  // and a core where the system makes one. A fault that somehow returns
  // happens again once the handler returns, now by default.
  (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

void on_fatal_signal(int signal) {
  crash_handle(signal);
  die_of(signal);
}
}  // namespace

// SA_ONSTACK: a thread that overflowed its stack and set up an alternate one
// still drains. SIGPIPE stays blocked in the handler: its echo into a closed
// pipe fails with EPIPE instead of ending the process by another signal. A
// host that installs its own handler later replaces ours. The process never
// goes on after our handler, so `done` is not called.
void install_crash_handler(void (*handle)(int) noexcept, void (*)() noexcept) noexcept {
  crash_handle = handle;
  struct sigaction ours = {};
  ours.sa_handler = on_fatal_signal;
  ours.sa_flags = SA_ONSTACK;
  (void)sigemptyset(&ours.sa_mask);
  (void)sigaddset(&ours.sa_mask, SIGPIPE);
  for (std::size_t i = 0; i < fatal_count; ++i) {
    struct sigaction current = {};
    if (::sigaction(fatal_signals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    installed[i] = ::sigaction(fatal_signals[i], &ours, nullptr) == 0;
  }
}

void remove_crash_handler() noexcept {
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  (void)sigemptyset(&fallback.sa_mask);
  for (std::size_t i = 0; i < fatal_count; ++i) {
    if (!installed[i]) continue;
    installed[i] = false;
    struct sigaction current = {};
    if (::sigaction(fatal_signals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == on_fatal_signal) {
      (void)::sigaction(fatal_signals[i], &fallback, nullptr);
    }
  }
}

long this_thread_id() noexcept {
#if defined(__linux__)
  return static_cast<long>(::syscall(SYS_gettid));
#else
  return static_cast<long>(reinterpret_cast<std::uintptr_t>(pthread_self()));
#endif
}

void nap(std::int64_t ns) noexcept {
  timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

#if defined(__linux__)
namespace {
// The word's address as the system's futex calls take it: an atomic of 32
// bits is the plain word, lock-free on every system we build for.
std::uint32_t* futex_word(const std::atomic<std::uint32_t>& word) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
  return reinterpret_cast<std::uint32_t*>(const_cast<std::atomic<std::uint32_t>*>(&word));
}
}  // namespace

void wait_for_change(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                     std::int64_t timeout_ns) noexcept {
  const timespec timeout{static_cast<time_t>(timeout_ns / 1'000'000'000),
                         static_cast<long>(timeout_ns % 1'000'000'000)};
  // Returns at once when the word has changed already; a signal ends it early.
  (void)::syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, expected, &timeout, nullptr, 0);
}

void wake_waiters(std::atomic<std::uint32_t>& word) noexcept {
  (void)::syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}
#else
void wait_for_change(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                     std::int64_t timeout_ns) noexcept {
  if (word.load() == expected) nap(std::min<std::int64_t>(timeout_ns, 1'000'000));
}

void wake_waiters(std::atomic<std::uint32_t>&) noexcept {}
#endif

namespace {
constexpr std::size_t name_capacity = 4096 + 64;  // bytes: PATH_MAX and a suffix
}  // namespace

#if defined(QUILLET_TEST_WRITER_FAULT)
namespace {
char go_name[name_capacity];
}  // namespace

void test_wait_for_go(const char* name) noexcept {
  constexpr int most_naps = 60'000;           // a minute: the test has long given up by then
  constexpr std::int64_t nap_ns = 1'000'000;  // ns
  const std::size_t size = std::strlen(name);
  if (size + 4 >= name_capacity) return;
  std::memcpy(go_name, name, size);
  std::memcpy(go_name + size, ".go", 4);
  for (int i = 0; i < most_naps && ::access(go_name, F_OK) != 0; ++i) nap(nap_ns);
}

void test_crash() noexcept {
  // A real fault, not raise(): the writer's own faults must reach the handler.
  // SIGILL, which the sanitizers leave to the program.
  __builtin_trap();
}
#endif

// ---------------------------------------------------------------------------
// The drains' writing
//
// At exit and unload from the writer thread; at a fatal signal from the
// handler, once the writer is the thread that crashed, or is parked or
// stuck: system calls and static state only. Nothing is exclusive on POSIX,
// so the writer's own descriptor is simply left alone.

namespace {
// A pipe takes a write this size or smaller whole once poll() says it has
// room, so a write to a blocking descriptor never waits past the limits.
constexpr std::size_t pipe_write_bytes = 4096;  // bytes; PIPE_BUF on Linux
// An output that takes nothing for this long is given up.
constexpr std::int64_t stuck_output_ns = 1'000'000'000;
constexpr int ns_per_poll_ms = 1'000'000;

std::atomic<std::int64_t> give_up_at{INT64_MAX};
bool echo_broken = false;
int echo_kind = 0;  // 0: not looked at yet; 1: takes every write at once; 2: may wait
char back_name[name_capacity];

// Until `fd` takes more: false when it does not within the limits.
bool wait_writable(int fd) noexcept {
  for (;;) {
    const std::int64_t left =
        std::min(give_up_at.load(std::memory_order_relaxed) - monotonic_now_ns(), stuck_output_ns);
    if (left <= 0) return false;
    pollfd want{fd, POLLOUT, 0};
    const int ready = ::poll(&want, 1, static_cast<int>(left / ns_per_poll_ms + 1));
    if (ready > 0) return (want.revents & POLLOUT) != 0;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// `never_waits`: a regular file or /dev/null, written in one go. Anything
// else waits in poll(), within the limits, and a blocking descriptor is
// given no more than a pipe takes at once.
bool write_all(int fd, const char* data, std::size_t bytes, bool never_waits,
               bool nonblocking) noexcept {
  while (bytes > 0) {
    if (!never_waits && !wait_writable(fd)) return false;
    const std::size_t step = never_waits || nonblocking ? bytes : std::min(bytes, pipe_write_bytes);
    const ssize_t wrote = ::write(fd, data, step);
    if (wrote < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (wrote <= 0) return false;
    data += wrote;
    bytes -= static_cast<std::size_t>(wrote);
  }
  return true;
}

bool takes_every_write(const struct stat& statbuf) noexcept {
  if (S_ISREG(statbuf.st_mode)) return true;
  struct stat null_device;
  return S_ISCHR(statbuf.st_mode) && ::stat("/dev/null", &null_device) == 0 &&
         statbuf.st_rdev == null_device.st_rdev;
}

// As AppendFile::open, but left non-blocking: a FIFO waits in poll(),
// within the limits, never in write().
bool open_for_drain(DrainFile& file, const char* name) noexcept {
  file = DrainFile{};
  const int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return false;
  file.handle = fd;
  struct stat statbuf;
  if (::fstat(fd, &statbuf) == 0) {
    file.size = static_cast<std::uint64_t>(statbuf.st_size);
    file.never_waits = S_ISREG(statbuf.st_mode);
  }
  return true;
}
}  // namespace

void drain_give_up_at(std::int64_t monotonic_ns) noexcept {
  give_up_at.store(monotonic_ns, std::memory_order_relaxed);
}

bool text_mode_crlf() noexcept {
  return false;
}

void drain_writer_file(const char*, std::intptr_t, bool) noexcept {}

bool drain_open(DrainFile& file, const char* file_name, const DrainRotation& rotation) noexcept {
  if (open_for_drain(file, file_name)) return true;
  std::uint64_t size = 0;
  return path_size(file_name, size) && size > rotation.max_size &&
         drain_rotate(file_name, rotation.back_suffix) && open_for_drain(file, file_name);
}

bool drain_write(DrainFile& file, const char* data, std::size_t bytes) noexcept {
  const bool whole = write_all(static_cast<int>(file.handle), data, bytes, file.never_waits, true);
  if (whole) file.size += bytes;
  return whole;
}

void drain_cut(DrainFile& file, std::uint64_t size) noexcept {
  if (::ftruncate(static_cast<int>(file.handle), static_cast<off_t>(size)) == 0) file.size = size;
}

void drain_close(DrainFile& file) noexcept {
  if (file.handle >= 0) (void)::close(static_cast<int>(file.handle));
  file.handle = -1;
}

// Renamed rather than copied: no buffer, and the live file is never left
// half-moved. The next open makes the new file.
bool drain_rotate(const char* file_name, const char* back_suffix) noexcept {
  if (!backup_name(back_name, sizeof back_name, file_name, back_suffix)) return false;
  FileAccess access;
  const bool known = access_of(file_name, access);
  if (::rename(file_name, back_name) != 0) return false;
  // The renamed file keeps its mode and owner as the backup; the new live
  // file gets them too, as the writer's rotation gives them, instead of the
  // process's umask and owner.
  if (known) (void)create_like(file_name, access);
  return true;
}

bool drain_echo(const char* data, std::size_t bytes) noexcept {
  if (echo_kind == 0) {
    struct stat statbuf;
    echo_kind = ::fstat(1, &statbuf) == 0 && takes_every_write(statbuf) ? 1 : 2;
  }
  if (!echo_broken) {
    const int flags = ::fcntl(1, F_GETFL);
    echo_broken =
        !write_all(1, data, bytes, echo_kind == 1, flags >= 0 && (flags & O_NONBLOCK) != 0);
  }
  return !echo_broken;
}

void* map_memory(std::size_t bytes, bool populate) noexcept {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(MAP_POPULATE)
  if (populate) flags |= MAP_POPULATE;  // one call instead of a fault per page
#else
  (void)populate;
#endif
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

void unmap_memory(void* memory, std::size_t bytes) noexcept {
  (void)::munmap(memory, bytes);
}

void make_resident(void* memory, std::size_t bytes) noexcept {
#if defined(MADV_POPULATE_WRITE)
  (void)::madvise(memory, bytes, MADV_POPULATE_WRITE);  // as if written, but not written
#else
  (void)memory;
  (void)bytes;
#endif
}

void discard_memory(void* memory, std::size_t bytes) noexcept {
  (void)::madvise(memory, bytes, MADV_DONTNEED);
}

}  // namespace quillet::platform
