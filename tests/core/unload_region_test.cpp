// The first lanes' blocks lie in one mapping that the library makes with the
// core. Their threads' ends give the blocks back, but the mapping goes only
// at the unload, whole and once: memory the host maps meanwhile, wherever
// the system finds room, stays the host's. Had the blocks been unmapped one
// by one, the system could give their room to the host, and the unload's
// unmapping of the whole would take the host's memory with it; the host
// here asks for exactly that room.
#include <dlfcn.h>
#include <sys/mman.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "loaded_library.hpp"

using namespace quillet_test;

namespace {

using Range = std::pair<std::uintptr_t, std::uintptr_t>;

// The process's readable and writable private mappings.
std::vector<Range> writable_mappings() {
  std::vector<Range> ranges;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0;
    unsigned long end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) == 3 &&
        std::string(perms) == "rw-p") {
      ranges.emplace_back(start, end);
    }
  }
  return ranges;
}

bool inside(const std::vector<Range>& ranges, std::uintptr_t address) {
  for (const auto& [start, end] : ranges) {
    if (address >= start && address < end) return true;
  }
  return false;
}

}  // namespace

TEST(Unload, TheFirstLanesMemoryGoesOnceAndTakesNothingOfTheHosts) {
  constexpr int first_lanes = 16;     // made with the core
  constexpr int taking_threads = 48;  // past them, and the writer's next 32
  constexpr std::size_t page_bytes = 4096;
  constexpr std::uintptr_t largest_mapping = 64 << 20;  // bytes; past the writer's stack
  constexpr unsigned char mark = 0x5a;
  const fs::path file = test_dir() / "region.log";
  const LoadedLibrary library;
  ASSERT_TRUE(library.loaded()) << dlerror();
  const put_function put = library.put;
  const sync_function sync = library.sync;
  StdoutCapture capture;
  // The first put makes the core, and with it the first lanes' mapping,
  // among what is mapped now and was not before.
  const std::vector<Range> before = writable_mappings();
  std::thread([&] { put(file.string(), "ended", "the first"); }).join();
  std::vector<Range> made;
  for (const Range& range : writable_mappings()) {
    // A sanitizer's own shadow memory, terabytes of it, is no mapping of
    // the library's.
    if (range.second - range.first > largest_mapping) continue;
    for (std::uintptr_t at = range.first; at < range.second; at += page_bytes) {
      if (!inside(before, at)) made.emplace_back(at, at + page_bytes);
    }
  }
  // More threads take lanes and wait, in turn: the first take the lanes made
  // with the core, the others lanes the writer made. Those others end
  // first, so that their blocks come back to the writer and make lanes
  // ready again; then the first ones end, and nothing needs new memory,
  // which the system would place where the first blocks had been.
  std::mutex lock;
  std::condition_variable changed;
  int taken = 1;
  int may_end = taking_threads;  // threads numbered from it on may end
  std::vector<std::thread> threads;
  for (int t = 1; t < taking_threads; ++t) {
    threads.emplace_back([&, t] {
      put(file.string(), "ended", "takes a lane");
      std::unique_lock<std::mutex> hold(lock);
      ++taken;
      changed.notify_all();
      changed.wait(hold, [&] { return t >= may_end; });
    });
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return taken == t + 1; });
  }
  const auto end_from = [&](int first) {
    {
      const std::lock_guard<std::mutex> hold(lock);
      may_end = first;
      changed.notify_all();
    }
    for (int t = first; t < taking_threads; ++t) {
      if (threads[static_cast<std::size_t>(t - 1)].joinable())
        threads[static_cast<std::size_t>(t - 1)].join();
    }
    // The writer takes their lanes back once their lines are written.
    for (int i = 0; i < 3; ++i) {
      put(file.string(), "main", "after them");
      sync();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  end_from(first_lanes);
  end_from(1);
  // The host maps what room there is where the library's first memory was.
  std::vector<unsigned char*> regions;
  for (const auto& [start, end] : made) {
    void* const memory = ::mmap(reinterpret_cast<void*>(start), end - start, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (memory == MAP_FAILED) continue;              // still the library's: as it should be
    if (memory != reinterpret_cast<void*>(start)) {  // a kernel without the flag
      (void)::munmap(memory, end - start);
      continue;
    }
    regions.push_back(static_cast<unsigned char*>(memory));
    regions.back()[0] = mark;
  }
  ASSERT_EQ(dlclose(library.handle), 0);
  (void)capture.stop();
  int lost = 0;
  for (unsigned char* region : regions) {
    std::array<unsigned char, 1> resident{};
    if (::mincore(region, page_bytes, resident.data()) != 0) {
      ++lost;  // unmapped: reading it would crash the test
    } else {
      EXPECT_EQ(region[0], mark);
      (void)::munmap(region, page_bytes);
    }
  }
  EXPECT_EQ(lost, 0) << "of " << regions.size() << " pages the host mapped";
  EXPECT_EQ(count_lines(read_file(file)), static_cast<std::size_t>(taking_threads + 6));
}
