// Whatever another program put at a log's backup name, a rotation neither
// writes through it nor waits on it: the thing is replaced by a regular file
// holding the log's old content, and what it pointed at keeps its own.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "reliability.hpp"

using namespace quillet_test;

namespace {

const std::string secret_text = "not for the log\n";

struct Place {
  fs::path live;    // the log, past the limit
  fs::path back;    // its backup's name
  fs::path secret;  // a file that must keep its content
};

struct Case {
  const char* name;
  std::function<void(const Place&)> plant;  // puts the thing at the backup's name
};

void check(int result, const char* what) {
  if (result != 0) throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

TEST(BackupName, WhateverStandsThereIsReplacedNeverWrittenThrough) {
  // A FIFO fault stops the writer in its open or its write, and sync with it.
  const HangWatchdog watchdog(std::chrono::seconds(120), "a rotation beside a hostile backup");
  int fifo_reader = -1;
  const Case cases[] = {
      {"a link to another file",
       [](const Place& p) { check(::symlink(p.secret.c_str(), p.back.c_str()), "symlink"); }},
      {"a link to the log itself",
       [](const Place& p) { check(::symlink(p.live.c_str(), p.back.c_str()), "symlink"); }},
      {"a link to a file not there yet",
       [](const Place& p) {
         check(::symlink((p.secret.parent_path() / "made").c_str(), p.back.c_str()), "symlink");
       }},
      {"another name of another file",
       [](const Place& p) { check(::link(p.secret.c_str(), p.back.c_str()), "link"); }},
      {"another name of the log itself",
       [](const Place& p) { check(::link(p.live.c_str(), p.back.c_str()), "link"); }},
      {"a FIFO nobody reads",
       [](const Place& p) { check(::mkfifo(p.back.c_str(), 0644), "mkfifo"); }},
      {"a FIFO whose reader never reads",
       [&fifo_reader](const Place& p) {
         check(::mkfifo(p.back.c_str(), 0644), "mkfifo");
         fifo_reader = ::open(p.back.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         check(fifo_reader < 0 ? -1 : 0, "open");
       }},
  };
  const fs::path top = test_dir();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = top / std::to_string(n++);
    fs::create_directories(dir);
    const Place place{dir / "app.log", dir / "app.log.back", dir / "secret"};
    std::ofstream(place.secret, std::ios::binary) << secret_text;
    make_file_of_size(place.live, max_log_size + 1);
    const std::string old_content = read_file(place.live);
    c.plant(place);
    const fs::path other = dir / "other.log";

    {
      const StdoutToFile echo(dir / "echo.txt");
      Quillet::put(place.live.string(), "t", "first of a new file");
      Quillet::put(other.string(), "t", "beside it");
      Quillet::sync();
    }
    if (fifo_reader >= 0) ::close(fifo_reader);
    fifo_reader = -1;

    EXPECT_EQ(difference(read_file(place.secret), secret_text), "");
    EXPECT_FALSE(fs::exists(dir / "made")) << "a file was made through the link";
    struct stat back {};
    ASSERT_EQ(::lstat(place.back.c_str(), &back), 0);
    EXPECT_TRUE(S_ISREG(back.st_mode)) << "the backup is not a regular file";
    EXPECT_EQ(back.st_nlink, 1u);
    EXPECT_EQ(difference(read_file(place.back), old_content), "");
    EXPECT_EQ(unstamped_file(place.live), "t: first of a new file\n");
    EXPECT_EQ(unstamped_file(other), "t: beside it\n");
  }
}
