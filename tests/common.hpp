// Helpers every test group shares, on every platform: a scratch directory per
// test, removed again when the test passes, reading files back, comparing
// them, the stamp's shape, waiting for a condition with a deadline, and a
// watchdog that ends a test that hangs.
#ifndef QUILLET_TESTS_COMMON_HPP
#define QUILLET_TESTS_COMMON_HPP

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <process.h>  // _getpid
#  include <windows.h>  // GetEnvironmentVariableA
#else
#  include <unistd.h>  // getpid

#  include <cstdlib>  // getenv
#endif

namespace quillet_test {

namespace fs = std::filesystem;

#if defined(_WIN32)
// Not getenv, which MSVC's warnings reject.
inline std::string scratch_root() {
  char root[MAX_PATH];
  const DWORD size = GetEnvironmentVariableA("QUILLET_TEST_TMP", root, sizeof root);
  return size > 0 && size < sizeof root ? std::string(root) : std::string();
}
inline int process_id() {
  return _getpid();
}
// Not ExitProcess, which waits for the loader lock: the thread that hangs
// may hold it.
[[noreturn]] inline void end_process_now(int status) {
  (void)TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::abort();
}
#else
inline std::string scratch_root() {
  const char* root = std::getenv("QUILLET_TEST_TMP");
  return root != nullptr ? std::string(root) : std::string();
}
inline int process_id() {
  return static_cast<int>(::getpid());
}
// Without exit's handlers, which would wait for the library's writer.
[[noreturn]] inline void end_process_now(int status) {
  ::_exit(status);
}
#endif

// Polls `done` every `pause` until it holds; false if it still does not
// after `limit`, so that a test fails instead of hanging.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(1)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

// Ends the process, failed, if it still lives `limit` after it was made,
// saying on standard error that `what` hung. For a test whose fault can hang
// it where no assertion comes back (a sync that never returns, a thread
// holding the loader lock): the test fails within the limit instead of at
// ctest's timeout, and its exit waits for nothing. `last_words`, when given,
// runs just before (to kill processes the test started, say). Make it
// before the test holds anything a new thread would wait for.
class HangWatchdog {
 public:
  // Returns once the watchdog's thread runs: on Windows a new thread first
  // waits for the loader lock, which the test may take next.
  HangWatchdog(std::chrono::seconds limit, std::string what, std::function<void()> last_words = {})
      : what_(std::move(what)),
        last_words_(std::move(last_words)),
        thread_([this, limit] { watch(limit); }) {
    std::unique_lock<std::mutex> hold(lock_);
    ended_.wait(hold, [this] { return watching_; });
  }
  HangWatchdog(const HangWatchdog&) = delete;
  HangWatchdog& operator=(const HangWatchdog&) = delete;
  ~HangWatchdog() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    ended_.notify_all();
    thread_.join();
  }

 private:
  void watch(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    watching_ = true;
    ended_.notify_all();
    if (ended_.wait_for(hold, limit, [this] { return done_; })) return;
    std::fprintf(stderr, "watchdog: %s did not end within %lld s\n", what_.c_str(),
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    if (last_words_) last_words_();
    end_process_now(124);
  }

  std::string what_;
  std::function<void()> last_words_;
  std::mutex lock_;
  std::condition_variable ended_;
  bool watching_ = false;
  bool done_ = false;
  std::thread thread_;  // last: it uses the members above
};

// The scratch directory of a test, under the build tree's scratch area (or
// the system temp directory). The process id keeps apart runs of one test at
// the same time (one per zone).
inline fs::path test_dir_of(const ::testing::TestInfo* info) {
  std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name()
                                     : std::string("no_test");
  std::replace(name.begin(), name.end(), '/', '_');
  const std::string root = scratch_root();
  return (root.empty() ? fs::temp_directory_path() : fs::path(root)) /
         ("quillet-" + std::to_string(process_id()) + "-" + name);
}

// A fresh directory for the running test, emptied on creation.
inline fs::path test_dir() {
  const fs::path dir = test_dir_of(::testing::UnitTest::GetInstance()->current_test_info());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Removes a test's scratch directory once the test has passed (or was
// skipped), so that a run where all pass leaves nothing behind; a failed
// test keeps its files to look at.
class ScratchCleanup : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (info.result() == nullptr || info.result()->Failed()) return;
    std::error_code ignored;  // a file still held (Windows) only leaves the folder behind
    fs::remove_all(test_dir_of(&info), ignored);
  }
};

// Registered before main by every test program that includes this header;
// the listener list owns it.
inline const bool scratch_cleanup_registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ScratchCleanup);
  return true;
}();

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Empty when equal, else where and how the two differ: the sizes, and a
// small window around the first differing byte. Comparing megabytes with
// EXPECT_EQ would print them all.
inline std::string difference(const std::string& actual, const std::string& expected) {
  if (actual == expected) return {};
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  // Streamed, not joined with +: g++ 12 at -O3 warns (-Wrestrict) about
  // "literal" + std::string temporaries.
  const auto around = [at](std::ostream& out, const std::string& text) -> std::ostream& {
    const std::size_t from = at < 40 ? 0 : at - 40;
    return out << '"' << text.substr(from, 80) << '"';
  };
  std::ostringstream out;
  out << "sizes " << actual.size() << " and " << expected.size() << ", first difference at byte "
      << at << ": ";
  around(out, actual) << " vs ";
  around(out, expected);
  return out.str();
}

inline std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "[YYYY-MM-DD HH:MM:SS.mmm] " followed by the rest; the stamp's shape only.
// Checked by hand: std::regex trips g++'s uninitialised-use warnings in the
// sanitizer builds, and is slow there.
inline bool has_stamp(const std::string& line) {
  static constexpr char shape[] = "[dddd-dd-dd dd:dd:dd.ddd] ";  // d: any decimal digit
  constexpr std::size_t shape_size = sizeof shape - 1;
  if (line.size() < shape_size) return false;
  for (std::size_t i = 0; i < shape_size; ++i) {
    const bool ok = shape[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The line with its 26-character stamp prefix removed.
inline std::string unstamped(const std::string& line) {
  return line.size() >= 26 ? line.substr(26) : std::string();
}

// Bytes beyond which unstamped_file does not read a file: far more than the
// few lines it is meant for, far less than a file that missed its rotation.
constexpr std::uintmax_t small_file_limit = 1024 * 1024;

// A file of a few stamped lines, each with its stamp removed; for a file
// past small_file_limit only its size, so that an assertion on a file that
// should be small never reads or prints a huge one.
inline std::string unstamped_file(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return "<no file: " + error.message() + ">";
  if (size > small_file_limit) return "<" + std::to_string(size) + " bytes, not read>";
  std::string lines;
  for (const std::string& line : split_lines(read_file(path))) lines += unstamped(line) + "\n";
  return lines;
}

}  // namespace quillet_test

#endif  // QUILLET_TESTS_COMMON_HPP
