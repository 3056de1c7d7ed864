// A file size limit (RLIMIT_FSIZE, with SIGXFSZ ignored so writes fail with
// EFBIG instead of killing the process) stands in for a full disk: writes stop
// part-way, which is what a full disk does too.
#include <signal.h>
#include <sys/resource.h>

#include "reliability.hpp"

using namespace quillet_test;

namespace {

// Limits the size of every file this process writes while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    (void)::signal(SIGXFSZ, SIG_IGN);
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) throw std::runtime_error("getrlimit");
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit");
  }
  ~FileSizeLimit() { (void)::setrlimit(RLIMIT_FSIZE, &saved_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
};

constexpr rlim_t backup_room = 8 * 1024 * 1024;  // bytes: the copy stops in the middle

}  // namespace

// The copy stops part-way: the live file keeps every byte, the part of the
// backup is taken out again so it holds no room, and the rotation is not
// tried again at once (each try would copy the whole file), only later.
TEST(FileSizeLimit, CopyCutShortLeavesNoPartialBackupAndIsRetriedOnlyLater) {
  const fs::path dir = test_dir();
  const fs::path log = dir / "rotating.log";
  const fs::path back = dir / "rotating.log.back";
  make_file_of_size(log, max_log_size + 1);
  const std::string live_before = read_file(log);
  { std::ofstream(back) << "previous backup\n"; }

  StdoutCapture capture;
  {
    const FileSizeLimit limit(backup_room);
    Quillet::put(log.string(), "t", "during the limit");
    Quillet::sync();
  }
  // The live file is past the limit too, so the line cannot be appended; it
  // is echoed, and the live file is exactly as it was.
  EXPECT_EQ(difference(read_file(log), live_before), "");
  EXPECT_EQ(fs::file_size(back), 0u);
  Quillet::put(log.string(), "t", "after the limit");
  Quillet::sync();
  EXPECT_EQ(fs::file_size(back), 0u);
  // Lines until the rotation is tried again and succeeds.
  constexpr auto retry_deadline = std::chrono::seconds(120);
  int later = 0;
  const bool rotated = wait_until(
      [&] {
        Quillet::put(log.string(), "t", "later " + std::to_string(later++));
        Quillet::sync();
        return fs::file_size(back) > 0;
      },
      retry_deadline, std::chrono::milliseconds(20));
  const std::vector<std::string> echoed = split_lines(capture.stop());

  ASSERT_TRUE(rotated);
  ASSERT_EQ(echoed.size(), static_cast<std::size_t>(2 + later));
  EXPECT_EQ(unstamped(echoed[0]), "t: during the limit");
  std::string appended;  // before the rotation: every line but the last
  for (std::size_t i = 1; i + 1 < echoed.size(); ++i) appended += echoed[i] + "\n";
  EXPECT_EQ(difference(read_file(back), live_before + appended), "");
  EXPECT_EQ(difference(read_file(log), echoed.back() + "\n"), "");
}

// The limit falls inside the record, or right at its start: either way the
// file ends with a whole record afterwards, and the next line follows it.
TEST(FileSizeLimit, AppendCutShortLeavesNoPartOfTheLineAndEchoesIt) {
  constexpr std::uint64_t file_size = 1000;  // bytes
  for (const rlim_t room : {rlim_t{0}, rlim_t{10}}) {
    SCOPED_TRACE("bytes that fit: " + std::to_string(room));
    const fs::path log = test_dir() / ("append-" + std::to_string(room) + ".log");
    make_file_of_size(log, file_size);
    const std::string before = read_file(log);

    StdoutCapture capture;
    {
      const FileSizeLimit limit(file_size + room);
      Quillet::put(log.string(), "t", "a line longer than the room that is left");
      Quillet::sync();
    }
    Quillet::put(log.string(), "t", "next");
    Quillet::sync();
    const std::vector<std::string> echoed = split_lines(capture.stop());

    ASSERT_EQ(echoed.size(), 2u);
    EXPECT_EQ(unstamped(echoed[0]), "t: a line longer than the room that is left");
    EXPECT_EQ(difference(read_file(log), before + echoed[1] + "\n"), "");
  }
}
