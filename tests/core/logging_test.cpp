// What a host sees through put() and sync(): the line, the file, the echo,
// ordering, NUL handling and rotation.
#include <fcntl.h>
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
  // Lines queued while the writer is held, some milliseconds apart, and
  // written only once the clock has moved on: each stamp is the moment of
  // its own call, not one moment for all, nor the moment of the write.
  constexpr int lines = 5;
  constexpr auto spacing = std::chrono::milliseconds(20);
  const fs::path dir = test_dir();
  const fs::path file = dir / "stamp.log";
  std::vector<std::pair<std::string, std::string>> bounds;
  StdoutCapture capture;
  {
    HeldWriter held(dir / "held.fifo");
    for (int i = 0; i < lines; ++i) {
      const std::string before = local_stamp(std::chrono::system_clock::now());
      Quillet::put(file.string(), "t", std::to_string(i));
      bounds.emplace_back(before, local_stamp(std::chrono::system_clock::now()));
      std::this_thread::sleep_for(spacing);
    }
    wait_until_stamp_passes(bounds.back().second);
  }
  Quillet::sync();
  (void)capture.stop();

  const std::vector<std::string> written = split_lines(read_file(file));
  ASSERT_EQ(written.size(), bounds.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    ASSERT_TRUE(has_stamp(written[i])) << written[i];
    const std::string stamp = written[i].substr(1, 23);
    EXPECT_LE(bounds[i].first, stamp) << "line " << i;
    EXPECT_LE(stamp, bounds[i].second) << "line " << i;
  }
}

TEST(Output, SyncReturnsOnlyOnceTheLineIsWrittenAndEchoed) {
  const fs::path file = test_dir() / "sync.log";
  std::vector<std::string> echoes;
  {
    // Nobody reads the pipe but the test, and nobody flushes standard output
    // for it: after sync() the echo must already be in the pipe.
    StdoutPipe out;
    for (int i = 0; i < 50; ++i) {
      Quillet::put(file.string(), "round", std::to_string(i));
      Quillet::sync();
      EXPECT_EQ(count_lines(read_file(file)), static_cast<std::size_t>(i + 1));
      echoes.push_back(out.take_available());
    }
  }
  for (std::size_t i = 0; i < echoes.size(); ++i) {
    EXPECT_EQ(unstamped(echoes[i]), "round: " + std::to_string(i) + "\n");
  }
}

// Each echo is far larger than the pipe, so while the test reads the start of
// one, the writer is still inside that echo: the line must be in its file
// by then.
TEST(Output, EachLineIsInItsFileBeforeItsEchoBegins) {
  constexpr int lines = 16;
  constexpr auto read_limit =
      std::chrono::seconds(60);  // only a writer that stopped runs out of it
  const fs::path file = test_dir() / "order.log";
  std::string echo;
  std::vector<std::size_t> in_file_when_echoed;  // whole lines in the file as each echo began
  {
    StdoutPipe out;
    const int pipe_size = ::fcntl(out.read_end(), F_GETPIPE_SZ);
    ASSERT_GT(pipe_size, 0);
    const std::string text(4 * static_cast<std::size_t>(pipe_size), 'e');
    const std::size_t line_size = 26 + std::string("t: ").size() + text.size() + 1;
    for (int i = 0; i < lines; ++i) Quillet::put(file.string(), "t", text);
    while (echo.size() < lines * line_size) {
      const std::string got = out.read_some(read_limit);
      if (got.empty()) break;
      const std::size_t started_before = (echo.size() + line_size - 1) / line_size;
      echo += got;
      const std::size_t started_now = (echo.size() + line_size - 1) / line_size;
      std::error_code missing;
      const std::uintmax_t written = fs::file_size(file, missing);
      for (std::size_t k = started_before; k < started_now; ++k) {
        in_file_when_echoed.push_back(missing ? 0 : written / line_size);
      }
    }
    Quillet::sync();
  }
  ASSERT_EQ(in_file_when_echoed.size(), static_cast<std::size_t>(lines));
  for (std::size_t k = 0; k < in_file_when_echoed.size(); ++k) {
    EXPECT_GE(in_file_when_echoed[k], k + 1) << "line " << k << " was echoed before it was written";
  }
  EXPECT_EQ(difference(read_file(file), echo), "");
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

// The file's copy ends at the line's first NUL, wherever it lies: in the
// text, or in the tag, where the rest of the tag, the ": " and the text go too.
TEST(Output, FileGetsTheLineUpToItsFirstNulAndTheEchoAllOfIt) {
  struct Case {
    std::string tag, text, in_file;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"nul", "before\0after"s, "nul: before"},
      {"a\0b"s, "text", "a"},
      {"\0tag"s, "text", ""},
      {"a\0b"s, "c\0d"s, "a"},
      {"nul", "\0"s, "nul: "},
  };
  const fs::path dir = test_dir();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    const fs::path file = dir / ("nul-" + std::to_string(i) + ".log");
    const std::string echo = log_and_sync({{file.string(), c.tag, c.text}});
    const std::string written = read_file(file);
    ASSERT_TRUE(has_stamp(written)) << written;
    EXPECT_EQ(unstamped(written), c.in_file + "\n");
    EXPECT_EQ(echo, written.substr(0, 26) + c.tag + ": " + c.text + "\n");
  }
}

TEST(Output, FileNameEndsAtItsFirstNul) {
  const fs::path dir = test_dir();
  const std::string name = (dir / "named.log").string();
  make_file_of_size(name, 20 * 1024 * 1024 + 1);
  (void)log_and_sync({{name + std::string("\0ignored", 8), "t", "after"}});
  EXPECT_EQ(unstamped_file(name), "t: after\n");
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

TEST(Output, RelativeNamesFollowTheCurrentDirectoryWhenWritten) {
  // The line is queued in one directory and written once the process is in
  // another: the name is resolved there.
  const fs::path dir = test_dir();
  const fs::path queued_in = dir / "queued-in";
  const fs::path written_in = dir / "written-in";
  fs::create_directories(queued_in);
  fs::create_directories(written_in);
  const fs::path before = fs::current_path();
  StdoutCapture capture;
  {
    HeldWriter held(dir / "held.fifo");
    fs::current_path(queued_in);
    Quillet::put("relative.log", "t", "here");
    fs::current_path(written_in);
  }
  Quillet::sync();
  fs::current_path(before);
  (void)capture.stop();
  EXPECT_EQ(unstamped(read_file(written_in / "relative.log")), "t: here\n");
  EXPECT_FALSE(fs::exists(queued_in / "relative.log"));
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

namespace {

// Whether `text` holds, at `at`, a stamp, `line` and a newline; moves `at`
// past them. Compares in place: the lines here are up to megabytes long.
bool take_line(const std::string& text, std::size_t& at, const std::string& line) {
  constexpr std::size_t stamp_size = 26;  // "[YYYY-MM-DD HH:MM:SS.mmm] "
  if (text.size() - at < stamp_size + line.size() + 1 || !has_stamp(text.substr(at, stamp_size)) ||
      text.compare(at + stamp_size, line.size(), line) != 0 ||
      text[at + stamp_size + line.size()] != '\n') {
    return false;
  }
  at += stamp_size + line.size() + 1;
  return true;
}

}  // namespace

// The queue stores lines back to back in blocks, and gives a line too long
// for one a block of its own, a whole number of pages. Lines around those
// sizes and far past them, queued between short ones without a pause, must
// each arrive whole and in order. So must lines whose record in the queue
// (three 8-byte words, the file name and its NUL, the tag and the text,
// padded to 8 bytes) falls just below a page multiple, past 1 MiB: their
// block must still hold its header and the mark that ends it. Each size has
// a file of its own, so that none is rotated.
TEST(Output, LinesOfAnySizeQueuedTogetherArriveWholeAndInOrder) {
  constexpr int rounds = 3;
  constexpr std::size_t page = 4096;           // bytes
  constexpr std::size_t record_words = 3 * 8;  // bytes of the record before the strings
  constexpr std::size_t below_most = 72;       // bytes: a block's header and end mark
  const fs::path dir = test_dir();
  // Names of one length: "size-100.log" and on.
  const auto file_of = [&](std::size_t i) {
    return (dir / ("size-" + std::to_string(100 + i) + ".log")).string();
  };
  const std::string tag = "big";
  std::vector<std::size_t> sizes = {0,       1,       65'000,  65'450,  65'536, 65'537,
                                    200'000, 131'072, 262'000, 262'144, 7};
  for (const std::size_t pages : {256, 320}) {
    for (std::size_t below = 0; below <= below_most; below += 8) {
      const std::size_t record = pages * page - below;
      sizes.push_back(record - record_words - (file_of(0).size() + 1) - tag.size());
    }
  }
  const auto text_of = [&](std::size_t i) {
    return std::string(sizes[i], static_cast<char>('a' + i % 26));
  };

  StdoutCapture capture;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      Quillet::put(file_of(i), tag, text_of(i));
      Quillet::put(file_of(i), "small", std::to_string(round));
    }
  }
  Quillet::sync();
  const std::string echo = capture.stop();

  std::size_t echoed = 0;
  std::vector<std::string> files(sizes.size());
  std::vector<std::size_t> in_file(sizes.size(), 0);
  for (std::size_t i = 0; i < sizes.size(); ++i) files[i] = read_file(file_of(i));
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", text of " + std::to_string(sizes[i]));
      for (const std::string& line : {tag + ": " + text_of(i), "small: " + std::to_string(round)}) {
        ASSERT_TRUE(take_line(echo, echoed, line)) << "echo at byte " << echoed;
        ASSERT_TRUE(take_line(files[i], in_file[i], line)) << "file at byte " << in_file[i];
      }
    }
  }
  EXPECT_EQ(echoed, echo.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(in_file[i], files[i].size()) << i;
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
      EXPECT_EQ(unstamped_file(file), "t: next\n");
      EXPECT_EQ(difference(read_file(back), before), "");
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
  EXPECT_EQ(difference(read_file(back), second), "");
  EXPECT_EQ(unstamped_file(file), "t: two\n");
  EXPECT_FALSE(fs::exists(file.parent_path() / "app.back"));
}

TEST(Rotation, FilesPastTwoGibibytesCountAsLarge) {
  // 2 GiB and more does not fit a signed 32-bit size; such a file is still
  // over the limit. Sparse, so the fixture costs no disk until it is copied;
  // the backup is not sparse.
  const fs::path file = test_dir() / "huge.log";
  constexpr std::uintmax_t size = (std::uintmax_t{1} << 31) + 10;  // bytes
  constexpr std::uintmax_t spare_room = 64 * 1024 * 1024;          // bytes beyond the backup
  const std::uintmax_t available = fs::space(file.parent_path()).available;
  if (available < size + spare_room) {
    GTEST_SKIP() << "the backup of a 2 GiB file needs " << size + spare_room
                 << " bytes free in the build tree, and there are " << available;
  }
  { std::ofstream(file, std::ios::binary); }
  fs::resize_file(file, size);
  (void)log_and_sync({{file.string(), "t", "fresh"}});
  EXPECT_EQ(unstamped_file(file), "t: fresh\n");
  std::error_code no_backup;
  EXPECT_EQ(fs::file_size(file.string() + ".back", no_backup), size) << no_backup.message();
  fs::remove(file.string() + ".back");
}

TEST(Interface, AssignmentsReturnTheTarget) {
  Quillet a, b;
  EXPECT_EQ(&(a = b), &a);
  EXPECT_EQ(&(a = std::move(b)), &a);
}
