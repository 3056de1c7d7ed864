// Many threads making their first put() at the same moment start one writer.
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
  for (int i = 0; i < racers; ++i) {
    producers.emplace_back([&, i] {
      start.arrive_and_wait();
      Quillet::put(file.string(), "racer", std::to_string(i));
    });
  }
  for (auto& producer : producers) producer.join();
  Quillet::sync();
  (void)capture.stop();
  EXPECT_EQ(thread_count_settling_at(threads + 1), threads + 1);  // the racers are gone
  EXPECT_EQ(count_lines(read_file(file)), static_cast<std::size_t>(racers));
}
