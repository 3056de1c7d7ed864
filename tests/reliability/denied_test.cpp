// Files the writer may not create, open or delete: the line is echoed, the
// files keep what they had, and entries for other files go on as usual.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "reliability.hpp"

using namespace quillet_test;

namespace {

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// Directories stand where the file, or its backup, would be: that stops root
// as well.
TEST(Denied, NameOrBackupNameIsADirectory) {
  const fs::path dir = test_dir();
  const fs::path blocked = dir / "blocked.log";
  fs::create_directory(blocked);
  const fs::path big = dir / "big.log";
  make_file_of_size(big, max_log_size + 1);
  fs::create_directory(dir / "big.log.back");
  const std::string big_before = read_file(big);
  const fs::path other = dir / "other.log";

  StdoutCapture capture;
  Quillet::put(blocked.string(), "t", "to a directory");
  Quillet::put(big.string(), "t", "backup cannot be made");
  Quillet::put(other.string(), "t", "unaffected");
  Quillet::sync();
  const std::vector<std::string> echoed = split_lines(capture.stop());

  ASSERT_EQ(echoed.size(), 3u);
  EXPECT_EQ(unstamped(echoed[0]), "t: to a directory");
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_TRUE(fs::is_empty(blocked));
  // No rotation is possible, so the line goes to the live file, past the limit.
  EXPECT_EQ(difference(read_file(big), big_before + echoed[1] + "\n"), "");
  EXPECT_TRUE(fs::is_empty(dir / "big.log.back"));
  EXPECT_EQ(read_file(other), echoed[2] + "\n");
}

// A directory that permits neither creating nor deleting files. Root keeps
// its user but runs the host without capabilities, so the permission bits
// bind it as they bind anyone, and the host stays reachable wherever the
// build tree is; anyone else just loses the directory's write permission.
TEST(Denied, DirectoryWithoutCreateOrDeletePermission) {
  std::string runner;
  if (::geteuid() == 0) {
    runner = "setpriv --inh-caps=-all --bounding-set=-all ";
    if (run_command(runner + "true") != 0) {
      GTEST_SKIP() << "root cannot drop its capabilities here (setpriv failed), so no directory "
                      "is closed to it";
    }
  }
  const fs::path dir = test_dir();
  const fs::path locked = dir / "locked";
  const fs::path open_dir = dir / "open";
  fs::create_directories(locked);
  fs::create_directories(open_dir);
  const fs::path missing = locked / "missing.log";
  const fs::path big = locked / "big.log";
  const fs::path back = locked / "big.log.back";
  const fs::path other = open_dir / "other.log";
  make_file_of_size(big, max_log_size + 1);
  write_text(back, "previous backup\n");
  const std::string big_before = read_file(big);
  const fs::path echo = dir / "echo.txt";
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);

  // The writer's rotation, not the exit drain's, which renames instead.
  const std::string command = runner + PUT_HOST_PATH + " --sync " + missing.string() + " t first " +
                              big.string() + " t second " + big.string() + " t third " +
                              other.string() + " t fourth > " + echo.string();
  const int status = run_command(command);
  fs::permissions(locked, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_EQ(status, 0) << command;

  const std::vector<std::string> echoed = split_lines(read_file(echo));
  ASSERT_EQ(echoed.size(), 4u);
  EXPECT_EQ(unstamped(echoed[0]), "t: first");
  EXPECT_FALSE(fs::exists(missing));
  // The second entry copies the file to the backup and cannot delete it, so
  // its line is appended; the third is appended without copying it again.
  EXPECT_EQ(difference(read_file(big), big_before + echoed[1] + "\n" + echoed[2] + "\n"), "");
  EXPECT_EQ(difference(read_file(back), big_before), "");
  EXPECT_EQ(read_file(other), echoed[3] + "\n");
}

// A FIFO nobody reads, put where a log file should be by another program: an
// open that waited for a reader would stop the writer, and with it sync()
// and the host's exit. Run as a host of its own, under a time limit.
TEST(Denied, FifoWithoutReaderDoesNotStopTheWriter) {
  const fs::path dir = test_dir();
  const fs::path fifo = dir / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const fs::path other = dir / "other.log";
  const fs::path echo = dir / "echo.txt";

  const std::string command = "timeout 60 " + std::string(PUT_HOST_PATH) + " " + fifo.string() +
                              " t first " + other.string() + " t second > " + echo.string();
  ASSERT_EQ(run_command(command), 0) << command << " (124: the host hung)";
  const std::vector<std::string> echoed = split_lines(read_file(echo));
  ASSERT_EQ(echoed.size(), 2u);
  EXPECT_EQ(unstamped(echoed[0]), "t: first");
  EXPECT_EQ(read_file(other), echoed[1] + "\n");
}

// A FIFO whose reader holds it open but reads only once the pipe is full: the
// writer waits for it, as it would for a slow standard output, and every line
// arrives whole and in order.
TEST(Denied, FifoWithLateReaderGetsEveryLine) {
  const fs::path dir = test_dir();
  const fs::path fifo = dir / "late.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Opened before any line, so the writer's open finds a reader.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // A writer of the test's own: the library's closes the FIFO after every
  // line, and without another writer the reader would see the end there.
  const int keep_open = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(keep_open, 0);
  const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  constexpr int lines = 5000;
  const std::string text(100, 'p');  // lines of about 130 bytes: 10 pipes full

  std::string received;
  std::thread late([&] {
    // Waits until the pipe is full, so the writer has had to wait for it.
    // Full means within a page of its capacity: a line that does not fit in
    // the last page's room takes a page of its own.
    constexpr int page = 4096;  // bytes
    for (int queued = 0; queued < capacity - page;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (::ioctl(reader, FIONREAD, &queued) != 0) return;
    }
    (void)::fcntl(reader, F_SETFL, 0);  // blocking reads from here on
    char buffer[65536];
    while (count_lines(received) < static_cast<std::size_t>(lines)) {
      const ssize_t got = ::read(reader, buffer, sizeof buffer);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  {
    StdoutToFile echo(dir / "echo.txt");
    for (int i = 0; i < lines; ++i)
      Quillet::put(fifo.string(), "t", std::to_string(i) + " " + text);
    Quillet::sync();
  }
  ::close(keep_open);  // the reader now sees the end once it has read everything
  late.join();
  ::close(reader);

  const std::vector<std::string> got = split_lines(received);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(lines));
  for (int i = 0; i < lines; ++i) {
    ASSERT_TRUE(has_stamp(got[static_cast<std::size_t>(i)])) << got[static_cast<std::size_t>(i)];
    ASSERT_EQ(unstamped(got[static_cast<std::size_t>(i)]), "t: " + std::to_string(i) + " " + text);
  }
}
