// A live file past the limit on a file system with less room than the copy
// needs: the rotation does not begin, so the previous backup survives and the
// room goes to the lines, every one that fits; once room comes back, a later
// line rotates the file. The old backup's room counts: it comes free when
// the backup is emptied for the copy.
#include <set>

#include "scratch_mount.hpp"

using namespace quillet_test;

namespace {
constexpr std::uint64_t disk_size = 64 * 1024 * 1024;  // bytes of the image: room for one copy
constexpr std::uint64_t room_left = 4 * 1024 * 1024;   // bytes free once the fixtures are made
constexpr std::size_t text_size = 16 * 1024;           // bytes of each line's text
constexpr std::uint64_t lines_put = 3 * room_left / 2 / text_size;  // more than fit
// Room the file system may take for its own records as the file grows.
constexpr std::uint64_t metadata_room = 256 * 1024;  // bytes
// Less room than the live file, but with the old backup's, room for the copy.
constexpr std::uint64_t old_back_size = 16 * 1024 * 1024;    // bytes
constexpr std::uint64_t room_beside_back = 8 * 1024 * 1024;  // bytes
}  // namespace

TEST(SmallDisk, NoRoomForTheCopyKeepsTheBackupAndTheLinesThatFit) {
  const fs::path dir = test_dir();
  const ScratchMount disk(dir, disk_size);
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  const fs::path log = disk.path() / "app.log";
  const fs::path back = disk.path() / "app.log.back";
  const fs::path filler = disk.path() / "filler";
  make_file_of_size(log, max_log_size + 1);
  { std::ofstream(back) << "previous backup\n"; }
  ASSERT_GT(disk.room(), room_left);
  make_file_of_size(filler, disk.room() - room_left);
  const std::string live_before = read_file(log);

  const fs::path echo_file = dir / "echo.txt";
  const StdoutToFile echo(echo_file);
  for (std::uint64_t i = 0; i < lines_put; ++i) {
    Quillet::put(log.string(), "t", std::to_string(i) + " " + std::string(text_size, 'z'));
  }
  Quillet::sync();
  const std::vector<std::string> echoed = split_lines(read_file(echo_file));
  ASSERT_EQ(echoed.size(), lines_put);

  EXPECT_EQ(read_file(back), "previous backup\n");
  // The lines that fit, whole and in order, and room left for no more.
  const std::string live = read_file(log);
  ASSERT_EQ(live.compare(0, live_before.size(), live_before), 0);
  std::size_t kept = 0;
  for (std::size_t at = live_before.size(); at < live.size(); ++kept) {
    ASSERT_LT(kept, echoed.size());
    const std::string record = echoed[kept] + "\n";
    ASSERT_EQ(live.compare(at, record.size(), record), 0) << "line " << kept;
    at += record.size();
  }
  EXPECT_GE(kept * (text_size + 64), room_left - metadata_room);
  EXPECT_LT(disk.room(), metadata_room + 2 * text_size);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(disk.path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"app.log", "app.log.back", "filler", "lost+found"}));

  // Room again: a later line rotates the file, and that line starts the new
  // one. The lines before it went to the live file.
  fs::remove(filler);
  constexpr auto retry_deadline = std::chrono::seconds(120);
  const bool rotated = wait_until(
      [&] {
        const std::uintmax_t before = fs::file_size(log);
        Quillet::put(log.string(), "t", "with room");
        Quillet::sync();
        return fs::file_size(log) < before;
      },
      retry_deadline, std::chrono::milliseconds(20));
  ASSERT_TRUE(rotated);
  const std::vector<std::string> later = split_lines(read_file(echo_file));
  ASSERT_GT(later.size(), echoed.size());
  std::string appended;
  for (std::size_t i = echoed.size(); i + 1 < later.size(); ++i) appended += later[i] + "\n";
  EXPECT_EQ(difference(read_file(back), live + appended), "");
  EXPECT_EQ(read_file(log), later.back() + "\n");
}

TEST(SmallDisk, TheOldBackupsRoomCountsForTheCopy) {
  const fs::path dir = test_dir();
  const ScratchMount disk(dir, disk_size);
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  const fs::path log = disk.path() / "app.log";
  const fs::path back = disk.path() / "app.log.back";
  make_file_of_size(log, max_log_size + 1);
  make_file_of_size(back, old_back_size, 'b');
  ASSERT_GT(disk.room(), room_beside_back);
  make_file_of_size(disk.path() / "filler", disk.room() - room_beside_back);
  ASSERT_LT(disk.room(), max_log_size + 1);
  ASSERT_GT(disk.room() + old_back_size, max_log_size + 1 + metadata_room);
  const std::string live_before = read_file(log);

  {
    const StdoutToFile echo(dir / "echo.txt");
    Quillet::put(log.string(), "t", "first of a new file");
    Quillet::sync();
  }

  EXPECT_EQ(unstamped_file(log), "t: first of a new file\n");
  EXPECT_EQ(difference(read_file(back), live_before), "");
}
