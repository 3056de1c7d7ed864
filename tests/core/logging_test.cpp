// What a host sees through put() and sync(): the line, the file, the echo,
// ordering, NUL handling and rotation.
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "support.hpp"

using namespace quillet_test;

namespace {

// Logs the given (file, tag, text) entries, waits for them, and returns the echo.
std::string log_and_sync(const std::vector<std::array<std::string, 3>>& entries) {
  StdoutCapture capture;
  for (const auto& [file, tag, text] : entries) Quillet::put(file, tag, text);
  Quillet::sync();
  return capture.stop();
}

}  // namespace

TEST(Line, PiecesAreJoinedUnchanged) {
  struct Case {
    std::string tag, text, expected;
  };
  const std::vector<Case> cases = {
      {"net", "link up", "net: link up"},
      {"", "no tag", ": no tag"},
      {"empty", "", "empty: "},
      {"multi", "first\nsecond", "multi: first\nsecond"},
      {"bytes", "\t\x01\xff trailing  ", "bytes: \t\x01\xff trailing  "},
  };
  const fs::path dir = test_dir();
  for (const Case& c : cases) {
    const fs::path file = dir / ("case_" + c.tag + ".log");
    const std::string echo = log_and_sync({{file.string(), c.tag, c.text}});
    const std::string written = read_file(file);
    ASSERT_TRUE(has_stamp(written)) << written;
    EXPECT_EQ(unstamped(written), c.expected + "\n");
    EXPECT_EQ(echo, written);
  }
}

TEST(Line, StampIsTheTimeOfTheCall) {
  // Lines queued in one burst keep the moment of each call, and a stamp never
  // goes back in time within one thread.
  const fs::path file = test_dir() / "stamp.log";
  std::vector<std::array<std::string, 3>> entries(200, {file.string(), "t", "x"});
  (void)log_and_sync(entries);
  std::string previous;
  for (const std::string& line : split_lines(read_file(file))) {
    ASSERT_TRUE(has_stamp(line)) << line;
    const std::string stamp = line.substr(1, 23);
    EXPECT_LE(previous, stamp);
    previous = stamp;
  }
}

TEST(Output, SyncReturnsOnlyOnceTheLineIsWrittenAndEchoed) {
  const fs::path file = test_dir() / "sync.log";
  for (int i = 0; i < 50; ++i) {
    StdoutCapture capture;
    Quillet::put(file.string(), "round", std::to_string(i));
    Quillet::sync();
    // Read before stopping the capture: sync alone must have made both visible.
    const std::string written = read_file(file);
    EXPECT_EQ(count_lines(written), static_cast<std::size_t>(i + 1));
    const std::string echo = capture.stop();
    EXPECT_EQ(unstamped(echo), "round: " + std::to_string(i) + "\n");
  }
}

TEST(Output, EntriesForSeveralFilesKeepQueueOrder) {
  const fs::path dir = test_dir();
  const std::string a = (dir / "a.log").string(), b = (dir / "b.log").string();
  const std::string echo = log_and_sync(
      {{a, "a", "1"}, {b, "b", "1"}, {a, "a", "2"}, {b, "b", "2"}, {b, "b", "3"}, {a, "a", "3"}});
  std::vector<std::string> echoed;
  for (const std::string& line : split_lines(echo)) echoed.push_back(unstamped(line));
  EXPECT_EQ(echoed, (std::vector<std::string>{"a: 1", "b: 1", "a: 2", "b: 2", "b: 3", "a: 3"}));
  std::vector<std::string> in_a, in_b;
  for (const std::string& line : split_lines(read_file(a))) in_a.push_back(unstamped(line));
  for (const std::string& line : split_lines(read_file(b))) in_b.push_back(unstamped(line));
  EXPECT_EQ(in_a, (std::vector<std::string>{"a: 1", "a: 2", "a: 3"}));
  EXPECT_EQ(in_b, (std::vector<std::string>{"b: 1", "b: 2", "b: 3"}));
}

TEST(Output, FileGetsTheLineUpToItsFirstNulAndTheEchoAllOfIt) {
  const fs::path file = test_dir() / "nul.log";
  const std::string text("before\0after", 12);
  const std::string echo = log_and_sync({{file.string(), "nul", text}});
  EXPECT_EQ(unstamped(read_file(file)), "nul: before\n");
  EXPECT_EQ(unstamped(echo), "nul: " + text + "\n");
}

TEST(Output, FileNameEndsAtItsFirstNul) {
  const fs::path dir = test_dir();
  const std::string name = (dir / "named.log").string();
  make_file_of_size(name, 20 * 1024 * 1024 + 1);
  (void)log_and_sync({{name + std::string("\0ignored", 8), "t", "after"}});
  EXPECT_EQ(unstamped(read_file(name)), "t: after\n");
  EXPECT_EQ(fs::file_size(name + ".back"), 20u * 1024 * 1024 + 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST(Output, UnopenableFileIsStillEchoedAndLaterLinesAreWritten) {
  const fs::path dir = test_dir();
  const fs::path good = dir / "good.log";
  fs::create_directory(dir / "is_a_directory");
  const std::string echo = log_and_sync({{(dir / "missing" / "x.log").string(), "lost", "1"},
                                         {(dir / "is_a_directory").string(), "lost", "2"},
                                         {"", "lost", "3"},
                                         {good.string(), "kept", "4"}});
  std::vector<std::string> echoed;
  for (const std::string& line : split_lines(echo)) echoed.push_back(unstamped(line));
  EXPECT_EQ(echoed, (std::vector<std::string>{"lost: 1", "lost: 2", "lost: 3", "kept: 4"}));
  EXPECT_EQ(unstamped(read_file(good)), "kept: 4\n");
  EXPECT_FALSE(fs::exists(dir / "missing"));  // directories are never created
}

TEST(Output, FileRemovedBetweenEntriesIsCreatedAgain) {
  const fs::path file = test_dir() / "removed.log";
  (void)log_and_sync({{file.string(), "t", "first"}});
  fs::remove(file);
  (void)log_and_sync({{file.string(), "t", "second"}});
  EXPECT_EQ(unstamped(read_file(file)), "t: second\n");
}

TEST(Output, RelativeNamesFollowTheCurrentDirectory) {
  const fs::path dir = test_dir();
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  (void)log_and_sync({{"relative.log", "t", "here"}});
  fs::current_path(before);
  EXPECT_EQ(unstamped(read_file(dir / "relative.log")), "t: here\n");
}

// Eight long-lived threads; and 96 that start together, more than the lanes
// kept ready for new threads, so most make their own while the writer is
// taking others in.
TEST(Output, ManyThreadsLoseAndMixNothing) {
  struct Case {
    int threads;
    int lines_per_thread;
  };
  for (const Case c : {Case{8, 20000}, Case{96, 500}}) {
    SCOPED_TRACE(c.threads);
    const fs::path file = test_dir() / "threads.log";
    StdoutCapture capture;
    std::vector<std::thread> producers;
    for (int t = 0; t < c.threads; ++t) {
      producers.emplace_back([t, &file, c] {
        const std::string tag = "thread" + std::to_string(t);
        for (int i = 0; i < c.lines_per_thread; ++i)
          Quillet::put(file.string(), tag, std::to_string(i));
      });
    }
    for (auto& producer : producers) producer.join();
    Quillet::sync();
    const std::string echo = capture.stop();

    const std::string written = read_file(file);
    EXPECT_EQ(echo, written);
    std::vector<int> next(c.threads, 0);
    std::size_t lines = 0;
    for (const std::string& line : split_lines(written)) {
      ++lines;
      ASSERT_TRUE(has_stamp(line)) << line;
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(unstamped(line).c_str(), "thread%d: %d", &t, &i), 2) << line;
      ASSERT_TRUE(t >= 0 && t < c.threads) << line;
      ASSERT_EQ(i, next[t]) << "out of order: " << line;
      ++next[t];
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(c.threads * c.lines_per_thread));
  }
}

// The queue stores lines back to back in 64 KiB blocks; lines around that
// size and far past it, queued between short ones without a pause, must each
// arrive whole and in order.
TEST(Output, LinesOfAnySizeQueuedTogetherArriveWholeAndInOrder) {
  const fs::path file = test_dir() / "sizes.log";
  const std::size_t sizes[] = {0, 1, 65'000, 65'450, 65'536, 65'537, 200'000, 131'072, 7};
  std::vector<std::string> expected;
  StdoutCapture capture;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const std::string text(sizes[i], static_cast<char>('a' + i));
      Quillet::put(file.string(), "big", text);
      Quillet::put(file.string(), "small", std::to_string(round));
      expected.push_back("big: " + text);
      expected.push_back("small: " + std::to_string(round));
    }
  }
  Quillet::sync();
  const std::string echo = capture.stop();

  const std::string written = read_file(file);
  EXPECT_EQ(echo, written);
  const std::vector<std::string> lines = split_lines(written);
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(has_stamp(lines[i])) << i;
    ASSERT_EQ(unstamped(lines[i]), expected[i]) << "line " << i;
  }
}

TEST(Rotation, HappensOnlyPastTheLimit) {
  constexpr std::uintmax_t limit = 20 * 1024 * 1024;  // bytes
  const fs::path dir = test_dir();
  for (const std::uintmax_t size : {limit - 1, limit, limit + 1}) {
    const fs::path file = dir / ("size_" + std::to_string(size) + ".log");
    make_file_of_size(file, size);
    const std::string before = read_file(file);
    (void)log_and_sync({{file.string(), "t", "next"}});
    const fs::path back = file.string() + ".back";
    if (size > limit) {
      EXPECT_EQ(unstamped(read_file(file)), "t: next\n");
      EXPECT_TRUE(read_file(back) == before) << "backup differs from the rotated file";
    } else {
      EXPECT_FALSE(fs::exists(back));
      EXPECT_EQ(fs::file_size(file), size + 26 + std::string("t: next\n").size());
    }
  }
}

TEST(Rotation, EachRotationReplacesTheBackup) {
  const fs::path file = test_dir() / "app.log";
  const fs::path back = file.string() + ".back";
  make_file_of_size(back, 1000, 'o');  // an older backup, left alone by a small file
  make_file_of_size(file, 100, 'a');
  (void)log_and_sync({{file.string(), "t", "small"}});
  EXPECT_EQ(fs::file_size(back), 1000u);

  make_file_of_size(file, 20 * 1024 * 1024 + 5, 'b');
  (void)log_and_sync({{file.string(), "t", "one"}});
  EXPECT_EQ(fs::file_size(back), 20u * 1024 * 1024 + 5);

  make_file_of_size(file, 20 * 1024 * 1024 + 9, 'c');
  const std::string second = read_file(file);
  (void)log_and_sync({{file.string(), "t", "two"}});
  EXPECT_TRUE(read_file(back) == second);
  EXPECT_EQ(unstamped(read_file(file)), "t: two\n");
  EXPECT_FALSE(fs::exists(file.parent_path() / "app.back"));
}

TEST(Rotation, FilesPastTwoGibibytesCountAsLarge) {
  // 2 GiB and more does not fit a signed 32-bit size; such a file is still
  // over the limit. Sparse, so the fixture costs no disk until it is copied.
  const fs::path file = test_dir() / "huge.log";
  constexpr std::uintmax_t size = (std::uintmax_t{1} << 31) + 10;  // bytes
  { std::ofstream(file, std::ios::binary); }
  fs::resize_file(file, size);
  (void)log_and_sync({{file.string(), "t", "fresh"}});
  EXPECT_EQ(unstamped(read_file(file)), "t: fresh\n");
  EXPECT_EQ(fs::file_size(file.string() + ".back"), size);
  fs::remove(file.string() + ".back");
}

TEST(Interface, AssignmentsReturnTheTarget) {
  Quillet a, b;
  EXPECT_EQ(&(a = b), &a);
  EXPECT_EQ(&(a = std::move(b)), &a);
}
