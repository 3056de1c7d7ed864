// On a file system that hands a freed inode number straight to the next new
// file (ext4), the live file after a rotation still gets a number of its
// own: a follower that keys on the number must not take it for the old file
// grown, and skip its start.
#include <sys/stat.h>

#include "scratch_mount.hpp"

using namespace quillet_test;

namespace {
constexpr std::uint64_t disk_size = 96 * 1024 * 1024;  // bytes: the file and its backup, with room
constexpr int rotations = 3;

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("stat " + path.string());
  return info.st_ino;
}
}  // namespace

TEST(Inode, NewFileAfterARotationHasANumberOfItsOwn) {
  const fs::path dir = test_dir();
  const ScratchMount disk(dir, disk_size);
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  const fs::path log = disk.path() / "app.log";
  make_file_of_size(log, max_log_size + 1);

  const StdoutToFile echo(dir / "echo.txt");
  for (int i = 0; i < rotations; ++i) {
    SCOPED_TRACE("rotation " + std::to_string(i + 1));
    const ino_t old_number = inode_of(log);
    Quillet::put(log.string(), "t", "first of a new file");
    Quillet::sync();
    ASSERT_EQ(unstamped_file(log), "t: first of a new file\n");
    EXPECT_NE(inode_of(log), old_number);
    // Past the limit again, for the next rotation.
    std::ofstream(log, std::ios::binary | std::ios::app) << std::string(max_log_size, 'x');
  }
}
