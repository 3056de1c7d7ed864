// Many threads making their first put() at the same moment start one writer,
// and each one's sync() waits for its line, though the writer was still being
// started by another.
#include <barrier>

#include "support.hpp"

using namespace quillet_test;

TEST(FirstCall, ConcurrentFirstPutsStartOneWriter) {
  constexpr int racers = 16;
  const std::size_t threads = thread_count();
  const fs::path file = test_dir() / "race.log";
  StdoutCapture capture;
  std::barrier start(racers);
  std::vector<std::thread> producers;
  std::atomic<int> missing{0};
  for (int i = 0; i < racers; ++i) {
    producers.emplace_back([&, i] {
      start.arrive_and_wait();
      const std::string text = "line of racer " + std::to_string(i);
      Quillet::put(file.string(), "racer", text);
      Quillet::sync();
      if (read_file(file).find(text + "\n") == std::string::npos) missing.fetch_add(1);
    });
  }
  for (auto& producer : producers) producer.join();
  (void)capture.stop();
  EXPECT_EQ(missing.load(), 0) << "a sync returned before its own line was written";
  EXPECT_EQ(thread_count_settling_at(threads + 1), threads + 1);  // the racers are gone
  EXPECT_EQ(count_lines(read_file(file)), static_cast<std::size_t>(racers));
}
