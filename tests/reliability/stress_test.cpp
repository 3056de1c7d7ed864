// Eight producers, three files, real rotations and sync from other threads at
// the same time: the echo is the queue order, so replaying the rotation rule
// on it must give exactly the files found at the end.
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "reliability.hpp"

using namespace quillet_test;

namespace {

constexpr int producer_count = 8;
constexpr int syncer_count = 2;
constexpr int lines_per_producer = 1000;  // per file
// File "a" gets long lines and, starting just under the limit, rotates twice;
// "b" and "c" get short ones and rotate once.
constexpr std::uint64_t a_head_room = 256 * 1024;  // bytes logged before the first rotation
constexpr std::uint64_t bc_head_room = 64 * 1024;
constexpr std::size_t a_text_min = 2000;  // bytes
constexpr std::size_t bc_text_min = 40;
constexpr std::size_t text_spread = 2000;  // bytes of variation in text length
constexpr std::size_t longest_record = 26 + 3 + a_text_min + text_spread + 64;

std::string text_of(int producer, int seq, std::size_t length) {
  std::string text = "p";
  text += std::to_string(producer) + "-" + std::to_string(seq) + "-";
  text.resize(std::max(length, text.size()), static_cast<char>('a' + (producer + seq) % 26));
  return text;
}

std::uint64_t size_of(const fs::path& path) {
  struct stat statbuf;
  return ::stat(path.c_str(), &statbuf) == 0 ? static_cast<std::uint64_t>(statbuf.st_size) : 0;
}

}  // namespace

TEST(Stress, RotationsUnderConcurrentPutAndSyncKeepEveryLineOnceInOrder) {
  const fs::path dir = test_dir();
  const std::array<std::string, 3> names = {"a", "b", "c"};
  std::map<std::string, fs::path> path;
  std::map<std::string, Replay> replay;
  for (const auto& name : names) {
    path[name] = dir / (name + ".log");
    make_file_of_size(path[name], max_log_size - (name == "a" ? a_head_room : bc_head_room));
    replay[name].live = read_file(path[name]);
  }

  StdoutCapture capture;
  std::atomic<int> producers_left{producer_count};
  std::atomic<std::uint64_t> largest_live{0};

  // Watches the live files while they are written: none may pass the limit by
  // more than one record.
  std::thread watcher([&] {
    while (producers_left.load() > 0) {
      for (const auto& name : names) {
        const std::uint64_t size = size_of(path[name]);
        if (size > largest_live.load()) largest_live.store(size);
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> syncers;
  for (int i = 0; i < syncer_count; ++i) {
    syncers.emplace_back([&] {
      while (producers_left.load() > 0) Quillet::sync();
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < producer_count; ++p) {
    producers.emplace_back([&, p] {
      for (int seq = 0; seq < lines_per_producer; ++seq) {
        const std::size_t spread = static_cast<std::size_t>(seq * 7919 + p * 104729) % text_spread;
        Quillet::put(path["a"].string(), "a", text_of(p, seq, a_text_min + spread));
        Quillet::put(path["b"].string(), "b", text_of(p, seq, bc_text_min + spread / 20));
        Quillet::put(path["c"].string(), "c", text_of(p, seq, bc_text_min + spread / 40));
      }
      --producers_left;
    });
  }
  for (auto& t : producers) t.join();
  for (auto& t : syncers) t.join();
  watcher.join();
  Quillet::sync();
  const std::vector<std::string> echoed = split_lines(capture.stop());

  // Each producer's lines appear once each, in the order it queued them.
  std::map<std::string, std::vector<int>> next_seq;
  for (const auto& name : names) next_seq[name].assign(producer_count, 0);
  for (const std::string& line : echoed) {
    ASSERT_TRUE(has_stamp(line)) << line.substr(0, 80);
    const std::string rest = unstamped(line);  // "a: p3-17-aaaa..."
    const std::string name = rest.substr(0, 1);
    ASSERT_TRUE(replay.count(name) == 1) << rest.substr(0, 80);
    const int producer = std::stoi(rest.substr(4));
    const int seq = std::stoi(rest.substr(rest.find('-') + 1));
    ASSERT_EQ(seq, next_seq[name][producer]) << "producer " << producer << " file " << name;
    ++next_seq[name][producer];
    replay[name].append(line);
  }
  for (const auto& name : names) {
    for (int p = 0; p < producer_count; ++p) EXPECT_EQ(next_seq[name][p], lines_per_producer);
    EXPECT_EQ(difference(read_file(path[name]), replay[name].live), "") << name;
    const fs::path back = path[name].string() + ".back";
    EXPECT_EQ(difference(read_file(back), replay[name].back), "") << name;
  }
  EXPECT_GE(replay["a"].rotations, 2);
  EXPECT_GE(replay["b"].rotations, 1);
  EXPECT_GE(replay["c"].rotations, 1);
  EXPECT_LE(largest_live.load(), max_log_size + longest_record);
}
