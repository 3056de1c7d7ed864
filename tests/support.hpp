// Helpers for the tests on Linux: exact-size fixtures, captures of what the
// process writes to stdout, a way to hold the writer thread, local-time
// stamps, child commands and thread counts; and a bound on the address
// space of every test program and of everything it starts.
#ifndef QUILLET_TESTS_SUPPORT_HPP
#define QUILLET_TESTS_SUPPORT_HPP

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"
#include "quillet.hpp"

// ThreadSanitizer does not support threads started in the child of a
// threaded process: it keeps the parent's threads on its books and fails on
// the first new one that reuses an identifier.
#if defined(__SANITIZE_THREAD__)
#  define QUILLET_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define QUILLET_TEST_UNDER_TSAN 1
#  endif
#endif
#if !defined(QUILLET_TEST_UNDER_TSAN)
#  define QUILLET_TEST_UNDER_TSAN 0
#endif
// AddressSanitizer's allocator (g++ 12's runtime) takes no fork handlers: a
// fork while another thread allocates or frees leaves its lock held in the
// child, which then hangs in its first allocation.
#if defined(__SANITIZE_ADDRESS__)
#  define QUILLET_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define QUILLET_TEST_UNDER_ASAN 1
#  endif
#endif
#if !defined(QUILLET_TEST_UNDER_ASAN)
#  define QUILLET_TEST_UNDER_ASAN 0
#endif

namespace quillet_test {

namespace fs = std::filesystem;

constexpr bool under_thread_sanitizer = QUILLET_TEST_UNDER_TSAN != 0;
constexpr bool under_address_sanitizer = QUILLET_TEST_UNDER_ASAN != 0;
// The sanitizers reserve terabytes of address space, so no limit on it fits.
constexpr bool sanitized = under_thread_sanitizer || under_address_sanitizer;

// The address space a test program, and each process it starts (fork,
// system and posix_spawn pass the limit on), may take: a fault that makes
// the queue or a child grow without end then fails its test within seconds,
// instead of taking the machine's memory from other work. The suite needs
// under 2 GiB, most of it address space that thread stacks reserve, not
// memory they use.
constexpr rlim_t address_space_limit = rlim_t{4} << 30;  // bytes
// The C library reserves 64 MiB of address space for each heap it makes for
// threads, up to eight heaps per core: a test with a hundred threads would
// pass the limit with those alone, and fail to start its next thread.
constexpr int most_heaps = 8;

// Set before main by every test program that includes this header, unless
// a sanitizer runs it or a lower limit is in force already.
inline const bool address_space_limited = [] {
  rlimit limit{};
  if (sanitized || ::getrlimit(RLIMIT_AS, &limit) != 0) return false;
  (void)::mallopt(M_ARENA_MAX, most_heaps);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= address_space_limit) return true;
  limit.rlim_cur = address_space_limit;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur) {
    limit.rlim_cur = limit.rlim_max;
  }
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}();

// Writes a file of exactly `bytes` bytes of newline-terminated filler.
inline void make_file_of_size(const fs::path& path, std::uintmax_t bytes, char fill = 'x') {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string chunk(1 << 16, fill);
    for (std::size_t i = 63; i < chunk.size(); i += 64) chunk[i] = '\n';
    for (std::uintmax_t left = bytes; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, chunk.size()));
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  if (fs::file_size(path) != bytes) throw std::runtime_error("fixture has the wrong size");
}

// Captures everything written to file descriptor 1 while it lives. A thread
// drains the pipe, so a writer echoing many lines never blocks on it.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::cout.flush();
    std::fflush(stdout);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    saved_ = ::dup(1);
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    read_end_ = fds[0];
    reader_ = std::thread([this] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(read_end_, buffer, sizeof buffer)) > 0;) {
        const std::lock_guard<std::mutex> hold(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  ~StdoutCapture() { stop(); }

  // Restores stdout and returns everything captured.
  std::string stop() {
    if (saved_ >= 0) {
      std::cout.flush();
      std::fflush(stdout);
      ::dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
      reader_.join();
      ::close(read_end_);
    }
    const std::lock_guard<std::mutex> hold(mutex_);
    return text_;
  }

 private:
  int saved_ = -1;
  int read_end_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
};

constexpr std::size_t pipe_page_size = 4096;    // bytes: a pipe stores what it holds in pages
constexpr std::size_t read_chunk_size = 65536;  // bytes per read of a pipe drained by a test

// Fills the pipe behind `write_end` until it takes no more, not one byte: the
// small writes at the end top up its last page, which would otherwise still
// take a short line.
inline void fill_pipe(int write_end) {
  const int flags = ::fcntl(write_end, F_GETFL);
  (void)::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
  const std::string page(pipe_page_size, '.');
  while (::write(write_end, page.data(), page.size()) > 0) {
  }
  while (::write(write_end, ".", 1) > 0) {
  }
  (void)::fcntl(write_end, F_SETFL, flags);
}

// Reads `fd` until its last writer has closed it.
inline void read_to_end(int fd) {
  char buffer[read_chunk_size];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno != EINTR) break;
  }
}

// Points file descriptor 1 at a pipe that only the test reads, when it
// chooses to: so a test sees what reached standard output at a given moment,
// without flushing anything itself, and can keep the pipe full so that the
// next write to standard output waits.
class StdoutPipe {
 public:
  StdoutPipe() {
    std::cout.flush();
    std::fflush(stdout);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_end_ = fds[0];
    saved_ = ::dup(1);
    (void)::dup2(fds[1], 1);
    (void)::close(fds[1]);
  }
  StdoutPipe(const StdoutPipe&) = delete;
  StdoutPipe& operator=(const StdoutPipe&) = delete;
  // Restores standard output. A writer still waiting on a full pipe would
  // keep the flush here waiting too, so the pipe is drained meanwhile.
  ~StdoutPipe() {
    drain_in_background();
    restore();
    drainer_.join();
    (void)::close(read_end_);
  }

  int read_end() const { return read_end_; }

  // Fills the pipe, so that the next write to standard output waits.
  void fill() { fill_pipe(1); }

  // What the pipe holds at this moment, read without waiting.
  std::string take_available() {
    int bytes = 0;
    if (::ioctl(read_end_, FIONREAD, &bytes) != 0 || bytes <= 0) return {};
    std::string text(static_cast<std::size_t>(bytes), '\0');
    const ssize_t got = ::read(read_end_, text.data(), text.size());
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
  }

  // Waits up to `limit` for bytes; returns those that came, or nothing.
  std::string read_some(std::chrono::milliseconds limit) {
    pollfd ready{read_end_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return {};
    char buffer[read_chunk_size];
    const ssize_t got = ::read(read_end_, buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }

  // From now on a thread of its own reads the pipe until every writer has
  // closed it, so nothing waits for it any longer.
  void drain_in_background() {
    if (drainer_.joinable()) return;
    drainer_ = std::thread([this] { read_to_end(read_end_); });
  }

  // Points file descriptor 1 back where it was. Drain first if a writer may
  // be waiting on the pipe.
  void restore() {
    if (saved_ < 0) return;
    std::cout.flush();
    std::fflush(stdout);
    (void)::dup2(saved_, 1);
    (void)::close(saved_);
    saved_ = -1;
  }

 private:
  int read_end_ = -1;
  int saved_ = -1;
  std::thread drainer_;
};

// Whether a thread of this process waits inside a write to standard output,
// as /proc tells: the call's number and its first argument, the descriptor.
inline bool a_thread_waits_writing_stdout() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    const int fd = ::open((task.path() / "syscall").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char call[256];
    const ssize_t got = ::read(fd, call, sizeof call - 1);
    (void)::close(fd);
    if (got <= 0) continue;
    call[got] = '\0';
    long number = -1;
    unsigned long descriptor = 0;
    if (std::sscanf(call, "%ld %lx", &number, &descriptor) == 2 &&
        (number == SYS_write || number == SYS_writev) && descriptor == 1) {
      return true;
    }
  }
  return false;
}

// Holds the writer thread at one line: the constructor queues a line for a
// FIFO whose pipe is full and whose reader reads nothing until release().
// The writer handles lines in queue order, so every line queued after that
// one stays queued, unwritten and unechoed, until then; and standard output
// stays free meanwhile. The FIFO ends up holding filler and that line.
class HeldWriter {
 public:
  explicit HeldWriter(const fs::path& fifo) {
    if (::mkfifo(fifo.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + fifo.string());
    // A reader must be there for the writer's open of the FIFO to succeed.
    reader_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader_ < 0 || filler < 0) throw std::runtime_error("open " + fifo.string());
    fill_pipe(filler);
    (void)::close(filler);
    Quillet::put(fifo.string(), "held", "until released");
  }
  HeldWriter(const HeldWriter&) = delete;
  HeldWriter& operator=(const HeldWriter&) = delete;
  ~HeldWriter() {
    release();
    reader_thread_.join();
    (void)::close(reader_);
  }

  // Reads the FIFO from now on, until its last writer closes it.
  void release() {
    if (reader_thread_.joinable()) return;
    (void)::fcntl(reader_, F_SETFL, 0);  // blocking reads: wait for the writer's line
    reader_thread_ = std::thread([this] { read_to_end(reader_); });
  }

 private:
  int reader_ = -1;
  std::thread reader_thread_;
};

// The local time of `t` as a stamp shows it, "YYYY-MM-DD HH:MM:SS.mmm".
inline std::string local_stamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04i-%02i-%02i %02i:%02i:%02i.%03i", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

// Waits until the local-time stamp of the clock has moved past `stamp`, so
// that anything stamped from now on shows a later time.
inline void wait_until_stamp_passes(const std::string& stamp) {
  while (local_stamp(std::chrono::system_clock::now()) <= stamp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Makes `dir` the current directory while it lives. A test that logs to a
// short relative name ("token.log") takes put's usual path, which copies the
// strings inline; a scratch directory's absolute path is too long for it.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(before_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  fs::path before_;
};

// Runs a shell command and returns its exit status as the shell reports it.
inline int run_command(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// How long a thread that has been joined may still be listed in /proc while
// the kernel finishes it; far longer than it ever takes.
constexpr auto thread_exit_deadline = std::chrono::seconds(10);

// Threads of this process, from /proc. The first call starts and joins a
// thread, so a sanitizer's own helper thread, made on the first thread
// creation, is already counted in every result; and waits until that thread
// has left /proc, as join returns a moment before the kernel lets it go.
inline std::size_t thread_count() {
  static const bool settled = [] {
    long tid = 0;
    std::thread([&tid] { tid = ::syscall(SYS_gettid); }).join();
    const fs::path entry = "/proc/self/task/" + std::to_string(tid);
    const auto give_up = std::chrono::steady_clock::now() + thread_exit_deadline;
    while (fs::exists(entry) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }();
  (void)settled;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The thread count once it is `expected`, or the last count seen when the
// deadline passes: threads joined just before may still be listed briefly.
inline std::size_t thread_count_settling_at(std::size_t expected) {
  const auto give_up = std::chrono::steady_clock::now() + thread_exit_deadline;
  std::size_t n = thread_count();
  while (n != expected && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = thread_count();
  }
  return n;
}

// Resident memory of the process, in bytes.
inline std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// The threads of this process other than the calling one, by id.
inline std::set<long> other_threads() {
  const long self = ::syscall(SYS_gettid);
  std::set<long> tids;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    const long tid = std::stol(entry.path().filename().string());
    if (tid != self) tids.insert(tid);
  }
  return tids;
}

// What /proc tells of a thread of this process: its state ('S': asleep,
// 'R': running or waiting for a processor), the system call it is inside
// (-1: none), how often it has gone to sleep (its voluntary switches), and
// how often it has been switched out at all (being preempted too).
struct ThreadActivity {
  char state = '?';
  long call = -1;
  long sleeps = -1;
  long switches = -1;
};

inline ThreadActivity activity_of(long tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  ThreadActivity seen;
  const std::string stat = read_file(task + "/stat");  // "tid (name) S ..."
  const std::size_t name_end = stat.rfind(')');
  if (name_end != std::string::npos && name_end + 2 < stat.size()) seen.state = stat[name_end + 2];
  std::istringstream(read_file(task + "/syscall")) >> seen.call;  // "running" leaves -1
  std::ifstream status(task + "/status");
  long preempted = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) seen.sleeps = std::stol(line.substr(24));
    if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) preempted = std::stol(line.substr(27));
  }
  if (seen.sleeps >= 0 && preempted >= 0) seen.switches = seen.sleeps + preempted;
  return seen;
}

// The library's writer, once a put has started it: the one thread that
// blocks the signals a host handles but not its own faults; 0 when there is
// none, or more than one. A thread the C library is starting or ending
// blocks every signal for a moment, and so is not taken for it; nor is a
// sanitizer's own thread, which blocks them all.
inline long writer_thread() {
  const auto bit = [](int signal) { return 1ull << (signal - 1); };
  long writer = 0;
  for (const long tid : other_threads()) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
      if ((blocked & bit(SIGTERM)) == 0 || (blocked & bit(SIGSEGV)) != 0) break;
      if (writer != 0) return 0;
      writer = tid;
    }
  }
  return writer;
}

// How long a test waits for the writer to reach a state: far longer than it
// takes on a machine loaded far beyond its cores.
constexpr auto state_deadline = std::chrono::seconds(60);

// Waits until `tid` has been asleep for `still` in a row, neither switched
// in nor out, as the writer asleep after a long quiet is (while it naps it
// is switched thousands of times a second); false after `limit`. Asleep, not
// only unswitched: a writer starved on a loaded machine is not switched
// either, but is runnable ('R') meanwhile.
inline bool wait_until_still(long tid,
                             std::chrono::milliseconds still = std::chrono::milliseconds(200),
                             std::chrono::milliseconds limit = state_deadline) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  ThreadActivity seen = activity_of(tid);
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const ThreadActivity now_seen = activity_of(tid);
    const auto now = std::chrono::steady_clock::now();
    if (now_seen.state != 'S' || seen.state != 'S' || now_seen.switches != seen.switches) {
      seen = now_seen;
      since = now;
    } else if (now - since >= still) {
      return true;
    }
  }
  return false;
}

}  // namespace quillet_test

#endif  // QUILLET_TESTS_SUPPORT_HPP
