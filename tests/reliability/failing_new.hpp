// A replaced global operator new, and an interposed mmap, that fail on
// command, for the allocation failure tests: memory runs out whether it is
// asked of the heap or of the system. Include it in exactly one source file
// of a test executable: the definitions replace the standard ones for the
// whole process, the library included.
#ifndef QUILLET_TESTS_FAILING_NEW_HPP
#define QUILLET_TESTS_FAILING_NEW_HPP

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <thread>

namespace failing_new {

enum class Mode {
  none,
  calling_thread,  // allocations of the thread that armed it fail
  other_threads,   // allocations of every thread but the one that armed it fail
};

inline std::atomic<Mode> mode{Mode::none};
// Armed at all: read by the mmap stand-in before anything else, with a plain
// load, as it runs before a sanitizer's runtime is ready.
inline volatile bool armed = false;
inline std::atomic<std::thread::id> armed_by{};
inline std::atomic<long> failures{0};

inline bool should_fail() noexcept {
  const Mode now = mode.load(std::memory_order_relaxed);
  if (now == Mode::none) return false;
  const bool mine = armed_by.load(std::memory_order_relaxed) == std::this_thread::get_id();
  const bool fail = now == Mode::calling_thread ? mine : !mine;
  if (fail) failures.fetch_add(1, std::memory_order_relaxed);
  return fail;
}

// Arms for the scope of one object. Counts the failures it caused.
class Failing {
 public:
  explicit Failing(Mode how) {
    failures.store(0);
    armed_by.store(std::this_thread::get_id());
    mode.store(how);
    armed = true;
  }
  ~Failing() {
    mode.store(Mode::none);
    armed = false;
  }
  Failing(const Failing&) = delete;
  Failing& operator=(const Failing&) = delete;
};

inline void* allocate(std::size_t size) noexcept {
  return should_fail() ? nullptr : std::malloc(size == 0 ? 1 : size);
}

}  // namespace failing_new

// The system call itself rather than the C library's mmap found by dlsym,
// and not instrumented: this runs from the first mapping of the process on,
// before a sanitizer's runtime or dlsym can be used.
extern "C" __attribute__((no_sanitize("address", "thread", "undefined"))) void* mmap(
    void* address, std::size_t length, int protection, int flags, int fd, off_t offset) noexcept {
  if (failing_new::armed && (flags & MAP_ANONYMOUS) != 0 && failing_new::should_fail()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return reinterpret_cast<void*>(
      ::syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}

void* operator new(std::size_t size) {
  void* memory = failing_new::allocate(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return failing_new::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return failing_new::allocate(size);
}
// Not inlined: g++ would otherwise see free() meet a pointer from new at the
// call sites and warn of a mismatch that is none.
[[gnu::noinline]] void operator delete(void* memory) noexcept {
  std::free(memory);
}
[[gnu::noinline]] void operator delete[](void* memory) noexcept {
  std::free(memory);
}
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
[[gnu::noinline]] void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
[[gnu::noinline]] void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
[[gnu::noinline]] void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}

#endif  // QUILLET_TESTS_FAILING_NEW_HPP
