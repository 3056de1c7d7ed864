// Files the writer may not create, open or delete: the line is echoed, the
// files keep what they had, and entries for other files go on as usual.
#include <sys/stat.h>

#include "reliability.hpp"

using namespace quillet_test;

namespace {

constexpr uid_t nobody = 65534;  // uid and gid of the unprivileged user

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

// A directory that permits neither creating nor deleting files, as an
// unprivileged user: root runs the host as nobody, anyone else just loses the
// directory's write permission.
TEST(Denied, DirectoryWithoutCreateOrDeletePermission) {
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

  std::string runner;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(open_dir.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(big.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(back.c_str(), nobody, nobody), 0);
    runner = "setpriv --reuid=" + std::to_string(nobody) + " --regid=" + std::to_string(nobody) +
             " --clear-groups ";
  }
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);

  const std::string command = runner + PUT_HOST_PATH + " " + missing.string() + " t first " +
                              big.string() + " t second " + big.string() + " t third " +
                              other.string() + " t fourth > " + echo.string();
  const int status = run_command(command);
  fs::permissions(locked, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_EQ(status, 0) << command;

  const std::vector<std::string> echoed = split_lines(read_file(echo));
  ASSERT_EQ(echoed.size(), 4u);
  EXPECT_EQ(unstamped(echoed[0]), "t: first");
  EXPECT_FALSE(fs::exists(missing));
  // Each entry copies the file to the backup and cannot delete it, so the
  // line is appended and the next entry copies again.
  const std::string after_second = big_before + echoed[1] + "\n";
  EXPECT_EQ(difference(read_file(big), after_second + echoed[2] + "\n"), "");
  EXPECT_EQ(difference(read_file(back), after_second), "");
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
