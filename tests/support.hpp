// Helpers for the tests on Linux: exact-size fixtures, a capture of what the
// process writes to stdout, child commands and thread counts.
#ifndef QUILLET_TESTS_SUPPORT_HPP
#define QUILLET_TESTS_SUPPORT_HPP

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"
#include "quillet.hpp"

namespace quillet_test {

namespace fs = std::filesystem;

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

}  // namespace quillet_test

#endif  // QUILLET_TESTS_SUPPORT_HPP
