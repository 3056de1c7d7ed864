// The platform layer on Linux and other POSIX systems.
#include <fcntl.h>        // open, fcntl
#include <pthread.h>      // pthread_sigmask, pthread_atfork, thread-specific data
#include <signal.h>       // sigset_t
#include <sys/mman.h>     // mmap
#include <sys/stat.h>     // stat, fstat
#include <sys/syscall.h>  // membarrier has no libc wrapper in older glibc
#include <sys/uio.h>      // writev
#include <unistd.h>       // write, close, ftruncate

#include <atomic>    // the barrier's registration
#include <cerrno>    // EINTR
#include <cstdio>    // flockfile, fopen
#include <cstring>   // std::memcmp
#include <ctime>     // clock_gettime, localtime_r
#include <iostream>  // the echo

#include "platform.hpp"
#if defined(__x86_64__)
#  include <cpuid.h>  // __get_cpuid
#endif
#if defined(__linux__)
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
double counter_ns_per_tick = 1.0;  // set by prepare() before anyone reads ticks

#if defined(__x86_64__)
// The test build QUILLET_TEST_FALLBACK_CLOCK distrusts the counter, so that
// the suite runs the monotonic clock too on a host that trusts its counter.
#  if defined(QUILLET_DISTRUST_COUNTER)
constexpr bool counter_distrusted = true;
#  else
constexpr bool counter_distrusted = false;
#  endif

bool kernel_clock_on_counter() noexcept {
  if (counter_distrusted) return false;
  unsigned int eax, ebx, ecx, edx;
  // rdtscp, and a counter that keeps its rate through power states.
  if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) == 0 || (edx & (1u << 27)) == 0) return false;
  if (__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) == 0 || (edx & (1u << 8)) == 0) return false;
  const int fd = ::open("/sys/devices/system/clocksource/clocksource0/current_clocksource",
                        O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char name[16] = {};
  const ssize_t got = ::read(fd, name, sizeof name - 1);
  (void)::close(fd);
  return got == 4 && std::memcmp(name, "tsc\n", 4) == 0;
}

// The counter's rate against CLOCK_MONOTONIC over half a millisecond: enough
// for the writer, which interpolates between readings of both clocks and
// uses the rate only to reach a little past them. Each reading of the clock
// sits between two of the counter, so that a slow call (the first one maps
// the clock's page) shifts neither end.
struct ClockPair {
  double ticks;
  std::int64_t ns;
};
// A pair whose counter readings are further apart than this was interrupted
// between them, and is read again.
constexpr std::uint64_t max_pair_ticks = 10'000;
constexpr int pair_tries = 1000;

bool read_pair(ClockPair& pair) noexcept {
  for (int attempt = 0; attempt < pair_tries; ++attempt) {
    const std::uint64_t before = counter_now();
    const std::int64_t ns = read_clock(CLOCK_MONOTONIC);
    const std::uint64_t after = counter_now();
    if (after >= before && after - before <= max_pair_ticks) {
      pair = {(static_cast<double>(before) + static_cast<double>(after)) / 2, ns};
      return true;
    }
  }
  return false;
}

void measure_counter() noexcept {
  constexpr std::int64_t span = 500'000;  // ns
  ClockPair start;
  ClockPair end;
  if (!read_pair(start) || !read_pair(start)) return;  // the first call of each is slow
  do {
    if (!read_pair(end)) return;
  } while (end.ns - start.ns < span);
  if (end.ticks <= start.ticks) return;
  counter_ns_per_tick = static_cast<double>(end.ns - start.ns) / (end.ticks - start.ticks);
  detail::counter_trusted.store(true);
}
#else
bool kernel_clock_on_counter() noexcept {
  return false;
}
void measure_counter() noexcept {}
#endif
}  // namespace

double ns_per_tick() noexcept {
  return counter_ticks() ? counter_ns_per_tick : 1.0;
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
  const int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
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
  if (handle >= 0) (void)::close(static_cast<int>(handle));
  handle = -1;
}

std::intptr_t AppendFile::os_handle() const noexcept {
  return handle;
}

void echo(const std::string_view* pieces, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::cout.write(pieces[i].data(), static_cast<std::streamsize>(pieces[i].size()));
  }
  std::cout.flush();
}

// "e" is glibc's O_CLOEXEC: a child the host spawns meanwhile inherits nothing.
std::FILE* open_live_for_copy(const char* name) noexcept {
  return std::fopen(name, "r+be");
}
std::FILE* open_back_for_copy(const char* name) noexcept {
  return std::fopen(name, "wbe");
}

void lock_stdout() noexcept {
  flockfile(stdout);
}
void unlock_stdout() noexcept {
  funlockfile(stdout);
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

bool ThreadSlot::set(void* value) noexcept {
  return pthread_setspecific(static_cast<pthread_key_t>(key), value) == 0;
}

#if defined(__linux__)
namespace {
// Set by prepare, before the writer exists: a function-local
// static would do, but a fork while the writer was inside its first-use
// guard would leave the child's writer waiting on that guard for ever.
std::atomic<bool> barrier_registered{false};
}  // namespace

// The expedited command interrupts only the processors running our threads;
// a process must say once that it will use it.
void prepare() noexcept {
  barrier_registered.store(
      ::syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0);
  if (kernel_clock_on_counter()) measure_counter();
}

bool process_barrier() noexcept {
  return barrier_registered.load(std::memory_order_relaxed) &&
         ::syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}
#else
void prepare() noexcept {
  if (kernel_clock_on_counter()) measure_counter();
}
bool process_barrier() noexcept {
  return false;
}
#endif

// At exit the other threads still run while static destructors do, so
// ~LogCore may wait for the writer.
bool process_exiting() noexcept {
  return false;
}

void end_writer_thread() noexcept {}  // returning from the thread function is enough

// Nothing that the writer calls here waits for the unloading thread.
void prepare_writer_thread() noexcept {}

// A new thread here waits for nothing an unload holds: the teardown's join
// returns whenever it comes.
void await_thread_start(const std::atomic<bool>&) noexcept {}

// process_exiting() is never true here: nothing calls these.
void exit_writer_file(const char*, std::intptr_t, bool) noexcept {}
bool exit_open(const char*, const ExitRotation&) noexcept {
  return false;
}
void exit_append(const std::string_view*, std::size_t, const ExitRotation&,
                 const std::uint64_t*) noexcept {}
void exit_close() noexcept {}
void exit_echo(const std::string_view*, std::size_t) noexcept {}
void exit_finish() noexcept {}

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

}  // namespace quillet::platform
