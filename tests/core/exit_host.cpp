// A host that logs and then ends without calling sync(), in the way its first
// argument names; exit_test.cpp checks what reached the file.
//   exit_host MODE FILE COUNT
//     return  put COUNT lines, return 0 from main
//     exit    put COUNT lines, std::exit(3)
//     busy    four threads keep putting to FILE.busy; once each has queued
//             busy_lines_before_exit, main puts COUNT lines and returns 0. They
//             pause now and then, so that what they queue before exit stays
//             well below the size at which FILE.busy would be rotated.
//     hard    four threads put to FILE.hard without a pause, on until the
//             process is gone; once each has put hard_lines_before_exit,
//             main puts COUNT lines and returns 0, in the midst of their puts.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "quillet.hpp"

namespace {
constexpr int busy_threads = 4;
constexpr long busy_lines_before_exit = 1000;  // per thread, queued before exit begins
constexpr long busy_lines_per_pause = 100;
constexpr auto busy_pause = std::chrono::milliseconds(1);
constexpr long hard_lines_before_exit = 200;  // per thread; the rest queue as exit begins
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  const std::string file = argv[2];
  const int count = std::atoi(argv[3]);

  if (mode == "busy") {
    // Static: the threads still use it while the process exits.
    static std::atomic<int> threads_ready{0};
    for (int t = 0; t < busy_threads; ++t) {
      std::thread([file, t] {
        const std::string tag = "busy" + std::to_string(t);
        for (long i = 0;; ++i) {
          Quillet::put(file + ".busy", tag, std::to_string(i));
          if (i + 1 == busy_lines_before_exit) ++threads_ready;
          if (i % busy_lines_per_pause == busy_lines_per_pause - 1) {
            std::this_thread::sleep_for(busy_pause);
          }
        }
      }).detach();
    }
    while (threads_ready.load() < busy_threads) std::this_thread::yield();
  }
  if (mode == "hard") {
    static std::atomic<int> threads_ready{0};
    for (int t = 0; t < busy_threads; ++t) {
      std::thread([file, t] {
        const std::string name = file + ".hard";
        const std::string tag = "hard" + std::to_string(t);
        const std::string text = "put while the process exits";
        for (long i = 0;; ++i) {
          Quillet::put(name, tag, text);
          if (i + 1 == hard_lines_before_exit) ++threads_ready;
        }
      }).detach();
    }
    while (threads_ready.load() < busy_threads) std::this_thread::yield();
  }
  for (int i = 0; i < count; ++i) Quillet::put(file, "main", std::to_string(i));
  if (mode == "exit") std::exit(3);
  return 0;
}
