// Programs the host starts while the writer holds a log file open, for a
// line's append or a rotation's copy, do not inherit that file. Every call
// that can open a file is interposed for this test program: when one opens
// a log file of the test, a program is started there and then, and lists the
// files it was given.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

#include "reliability.hpp"

extern char** environ;

using namespace quillet_test;

namespace {

struct Check {
  std::string opened;   // the log file's name
  std::string listing;  // the started program's open files, as `ls -l /proc/self/fd` lists them
  int status = -1;      // its exit status
};

std::mutex watch_lock;
std::set<std::string> watched;  // log files whose opens are checked
fs::path listing_file;
std::vector<Check> checks;
thread_local bool checking = false;  // the check's own opens are not checked

// Runs the lister now, while the file just opened is open.
void check_open(const char* name) {
  if (checking) return;
  {
    const std::lock_guard<std::mutex> hold(watch_lock);
    if (watched.count(name) == 0) return;
  }
  checking = true;
  posix_spawn_file_actions_t actions;
  (void)posix_spawn_file_actions_init(&actions);
  (void)posix_spawn_file_actions_addopen(&actions, 1, listing_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char ls[] = "ls", long_form[] = "-l", fds[] = "/proc/self/fd";
  char* argv[] = {ls, long_form, fds, nullptr};
  pid_t lister = -1;
  int status = -1;
  if (posix_spawnp(&lister, "ls", &actions, nullptr, argv, environ) == 0) {
    (void)::waitpid(lister, &status, 0);
  }
  (void)posix_spawn_file_actions_destroy(&actions);
  Check check{name, read_file(listing_file), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  {
    const std::lock_guard<std::mutex> hold(watch_lock);
    checks.push_back(std::move(check));
  }
  checking = false;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// The mode argument comes only with the flags that create a file.
mode_t mode_of(int flags, std::va_list& args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

}  // namespace

extern "C" int open(const char* name, int flags, ...) {
  static const auto real = next<int (*)(const char*, int, ...)>("open");
  std::va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  const int fd = real(name, flags, mode);
  if (fd >= 0) check_open(name);
  return fd;
}

extern "C" int open64(const char* name, int flags, ...) {
  static const auto real = next<int (*)(const char*, int, ...)>("open64");
  std::va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  const int fd = real(name, flags, mode);
  if (fd >= 0) check_open(name);
  return fd;
}

extern "C" int openat(int dir, const char* name, int flags, ...) {
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
  std::va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  const int fd = real(dir, name, flags, mode);
  if (fd >= 0) check_open(name);
  return fd;
}

extern "C" int openat64(int dir, const char* name, int flags, ...) {
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  std::va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  const int fd = real(dir, name, flags, mode);
  if (fd >= 0) check_open(name);
  return fd;
}

extern "C" std::FILE* fopen(const char* name, const char* mode) {
  static const auto real = next<std::FILE* (*)(const char*, const char*)>("fopen");
  std::FILE* file = real(name, mode);
  if (file != nullptr) check_open(name);
  return file;
}

extern "C" std::FILE* fopen64(const char* name, const char* mode) {
  static const auto real = next<std::FILE* (*)(const char*, const char*)>("fopen64");
  std::FILE* file = real(name, mode);
  if (file != nullptr) check_open(name);
  return file;
}

TEST(Exec, ProgramsStartedWhileALogFileIsOpenDoNotInheritIt) {
  const fs::path dir = test_dir();
  const std::string plain = (dir / "plain.log").string();
  const std::string big = (dir / "big.log").string();  // past the limit: its line rotates it first
  const std::string back = big + ".back";
  make_file_of_size(big, max_log_size + 1);
  listing_file = dir / "listing.txt";
  {
    const std::lock_guard<std::mutex> hold(watch_lock);
    watched = {plain, big, back};
  }
  StdoutCapture capture;
  Quillet::put(plain, "t", "appended");
  Quillet::put(big, "t", "after the rotation");
  Quillet::sync();
  (void)capture.stop();
  std::vector<Check> seen;
  {
    const std::lock_guard<std::mutex> hold(watch_lock);
    watched.clear();
    seen = checks;
  }

  std::set<std::string> opened;
  for (const Check& check : seen) {
    SCOPED_TRACE("started while " + check.opened + " was open");
    opened.insert(check.opened);
    ASSERT_EQ(check.status, 0) << check.listing;
    for (const std::string& name : {plain, big, back}) {
      EXPECT_EQ(check.listing.find("-> " + name + "\n"), std::string::npos)
          << "inherited " << name << ":\n"
          << check.listing;
    }
  }
  // The append opened both log files, and the rotation the backup.
  EXPECT_EQ(opened, (std::set<std::string>{plain, big, back}));
  EXPECT_EQ(fs::file_size(back), max_log_size + 1);
}
