// Loading and unloading the library again and again, with threads that log
// and end each time, leaves no memory of the library's behind: every object
// it allocates with operator new is counted here.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "loaded_library.hpp"

using namespace quillet_test;

namespace {

constexpr int cycles = 48;
constexpr int warm_up_cycles = 8;  // the first ones may set up what lasts, in the runtime
constexpr int threads_per_cycle = 4;

std::atomic<long> live_objects{0};

void* counted(void* memory) {
  if (memory != nullptr) live_objects.fetch_add(1);
  return memory;
}

[[gnu::noinline]] void uncount(void* memory) noexcept {
  if (memory == nullptr) return;
  live_objects.fetch_sub(1);
  std::free(memory);
}

void* aligned(std::size_t size, std::align_val_t alignment) noexcept {
  const std::size_t align = static_cast<std::size_t>(alignment);
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* memory = counted(std::malloc(size ? size : 1))) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted(std::malloc(size ? size : 1));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* memory = counted(aligned(size, alignment))) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return counted(aligned(size, alignment));
}
// Not inlined: g++ would otherwise see free() meet a pointer from new at the
// call sites and warn of a mismatch that is none.
[[gnu::noinline]] void operator delete(void* memory) noexcept {
  uncount(memory);
}
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept {
  uncount(memory);
}
[[gnu::noinline]] void operator delete(void* memory, std::align_val_t) noexcept {
  uncount(memory);
}
[[gnu::noinline]] void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
  uncount(memory);
}

TEST(Unload, LoadingAndUnloadingAgainAndAgainLeavesNoMemoryBehind) {
  const fs::path file = test_dir() / "cycles.log";
  const std::string name = file.string();
  std::vector<long> left;  // objects alive after each unload
  {
    StdoutCapture capture;
    for (int cycle = 0; cycle < cycles; ++cycle) {
      const LoadedLibrary library;
      ASSERT_TRUE(library.loaded()) << dlerror();
      const put_function put = library.put;
      const sync_function sync = library.sync;
      put(name, "main", "cycle");  // a lane for a thread that outlives the library
      for (int t = 0; t < threads_per_cycle; ++t) {
        std::thread([&] { put(name, "thread", "cycle"); }).join();  // lanes that retire
      }
      sync();
      ASSERT_EQ(dlclose(library.handle), 0);
      left.push_back(live_objects.load());
    }
    (void)capture.stop();
  }
  EXPECT_EQ(count_lines(read_file(file)),
            static_cast<std::size_t>(cycles * (threads_per_cycle + 1)));
  for (int cycle = warm_up_cycles; cycle < cycles; ++cycle) {
    EXPECT_EQ(left[cycle], left[warm_up_cycles - 1]) << "after unload " << cycle;
  }
}
