// A rotation leaves the log's content no more open than it was: the backup
// and the new live file get the log's permission bits, owner and group, and a
// backup that another user made beforehand is replaced, not filled. Run as
// root, with the user nobody as the other user; skipped elsewhere.
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "reliability.hpp"

using namespace quillet_test;

namespace {

struct User {
  uid_t uid;
  gid_t gid;
};

// nobody, in its group nogroup where there is one (Debian), else its own.
std::optional<User> nobody() {
  const passwd* const user = ::getpwnam("nobody");
  if (user == nullptr) return std::nullopt;
  const group* const nogroup = ::getgrnam("nogroup");
  return User{user->pw_uid, nogroup != nullptr ? nogroup->gr_gid : user->pw_gid};
}

// Runs `steps` in a child process as `user` and returns its exit status (see
// wait_child). The child makes system calls only: this process has threads,
// and a child forked from it must not allocate.
template <class Steps>
int as_user(const User& user, Steps steps) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0) {
      ::_exit(100);
    }
    ::_exit(steps());
  }
  return wait_child(child);
}

// A directory that `user` may write in, as a log's directory that another
// user can write in is; empty when there is one, else why not.
std::string prepare_shared_dir(const fs::path& dir, const std::optional<User>& user) {
  if (::geteuid() != 0) return "giving files to another user needs root";
  if (!user) return "there is no user nobody";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  const char* const path = dir.c_str();
  if (as_user(*user, [path] { return ::access(path, W_OK | X_OK) == 0 ? 0 : 1; }) != 0) {
    return "nobody cannot reach the scratch directory " + dir.string();
  }
  return {};
}

struct Access {
  mode_t mode;
  uid_t uid;
  gid_t gid;
};

Access access_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("lstat " + path.string());
  return {status.st_mode & 07777, status.st_uid, status.st_gid};
}

}  // namespace

// The log, 0640 and nobody's, is rotated by root under umask 022: a new file
// would be 0644 and root's, open to everyone.
TEST(BackupOwner, ModeAndOwnerCarryOverToTheBackupAndTheNewFile) {
  const std::optional<User> user = nobody();
  const fs::path dir = test_dir() / "shared";
  const std::string reason = prepare_shared_dir(dir, user);
  if (!reason.empty()) GTEST_SKIP() << reason;
  const fs::path log = dir / "app.log", back = dir / "app.log.back";
  make_file_of_size(log, max_log_size + 1);
  ASSERT_EQ(::chown(log.c_str(), user->uid, user->gid), 0);
  ASSERT_EQ(::chmod(log.c_str(), 0640), 0);
  const mode_t umask_before = ::umask(022);
  {
    const StdoutToFile echo(dir.parent_path() / "echo.txt");
    Quillet::put(log.string(), "t", "first of a new file");
    Quillet::sync();
  }
  ::umask(umask_before);

  EXPECT_EQ(unstamped_file(log), "t: first of a new file\n");
  EXPECT_EQ(fs::file_size(back), max_log_size + 1);
  for (const fs::path& path : {back, log}) {
    SCOPED_TRACE(path.filename().string());
    const Access access = access_of(path);
    EXPECT_EQ(access.mode, 0640u);
    EXPECT_EQ(access.uid, user->uid);
    EXPECT_EQ(access.gid, user->gid);
  }
}

// nobody holds root's backup open, to read what the next rotation writes into
// it: one nobody made beforehand (open to everyone, or to nobody alone, who
// may open it up at will), or one of root's that an earlier rotation left
// open to everyone.
TEST(BackupOwner, BackupOpenToOthersBeforehandIsReplaced) {
  const std::optional<User> user = nobody();
  const fs::path top = test_dir();
  const std::string reason = prepare_shared_dir(top / "0", user);
  if (!reason.empty()) GTEST_SKIP() << reason;
  enum : int { kept_out = 0, read_through_its_descriptor = 1, opened_it_again = 2, no_setup = 3 };
  struct Case {
    const char* name;
    bool made_by_nobody;  // else root's
    mode_t mode;
  };
  const Case cases[] = {
      {"made by nobody at 0666", true, 0666},
      {"made by nobody at 0600", true, 0600},
      {"root's at 0644", false, 0644},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = top / std::to_string(n++);
    ASSERT_EQ(prepare_shared_dir(dir, user), "");
    const fs::path log = dir / "app.log", back = dir / "app.log.back";
    make_file_of_size(log, max_log_size + 1);
    ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
    if (!c.made_by_nobody) {
      std::ofstream(back) << "an earlier backup\n";
      ASSERT_EQ(::chmod(back.c_str(), c.mode), 0);
    }

    int ready[2], go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const char* const back_path = back.c_str();
    const bool make = c.made_by_nobody;
    const mode_t mode = c.mode;
    std::thread spy([&] {
      const int status = as_user(*user, [&] {
        (void)::umask(0);
        const int held =
            make ? ::open(back_path, O_RDWR | O_CREAT | O_EXCL, mode) : ::open(back_path, O_RDONLY);
        if (held < 0) return int{no_setup};
        char buffer[64];
        while (::read(held, buffer, sizeof buffer) > 0) {  // what it may read now
        }
        (void)::write(ready[1], "r", 1);
        char byte;
        (void)::read(go[0], &byte, 1);  // once the rotation is done
        if (::read(held, buffer, sizeof buffer) > 0) return int{read_through_its_descriptor};
        if (::open(back_path, O_RDONLY) >= 0) return int{opened_it_again};
        return int{kept_out};
      });
      EXPECT_EQ(status, kept_out) << "nobody: 1 read the log through its descriptor, 2 opened "
                                     "the backup, 3 could not set up";
    });
    pollfd set_up{ready[0], POLLIN, 0};
    EXPECT_EQ(::poll(&set_up, 1, 60'000), 1) << "nobody did not set up";
    {
      const StdoutToFile echo(dir / "echo.txt");
      Quillet::put(log.string(), "t", "first of a new file");
      Quillet::sync();
    }
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    spy.join();
    for (const int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

    EXPECT_EQ(fs::file_size(back), max_log_size + 1);
    const Access access = access_of(back);
    EXPECT_EQ(access.mode, 0600u);
    EXPECT_EQ(access.uid, 0u);
  }
}
