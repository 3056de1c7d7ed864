// Helpers for the Windows tests: a scratch directory per test, file reading,
// exact-size fixtures, a capture of standard output, and child processes.
#ifndef QUILLET_TESTS_WIN_SUPPORT_HPP
#define QUILLET_TESTS_WIN_SUPPORT_HPP

#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#  define NOMINMAX
#endif
// tlhelp32.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common.hpp"
#include "quillet.hpp"

namespace quillet_test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Splits at "\r\n"; a final piece without terminator is returned as it is.
inline std::vector<std::string> split_crlf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Writes a file of exactly `bytes` bytes of CR LF terminated filler.
inline std::string file_of_size(const fs::path& path, std::uintmax_t bytes) {
  std::string content(static_cast<std::size_t>(bytes), 'x');
  for (std::size_t i = 63; i < content.size(); i += 64) {
    content[i - 1] = '\r';
    content[i] = '\n';
  }
  write_file(path, content);
  if (fs::file_size(path) != bytes) throw std::runtime_error("fixture has the wrong size");
  return content;
}

// Sends everything written to file descriptor 1 into a file while it lives.
// Text mode, as a console is; the writer thread echoes through the same
// C runtime stream.
class StdoutCapture {
 public:
  explicit StdoutCapture(fs::path file) : file_(std::move(file)) {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = _dup(1);
    const int fd = _open(file_.string().c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT,
                         _S_IREAD | _S_IWRITE);
    if (saved_ < 0 || fd < 0) throw std::runtime_error("cannot capture standard output");
    (void)_dup2(fd, 1);
    (void)_close(fd);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  ~StdoutCapture() { (void)stop(); }

  // Restores standard output and returns everything captured.
  std::string stop() {
    if (saved_ >= 0) {
      std::cout.flush();
      std::fflush(stdout);
      (void)_dup2(saved_, 1);
      (void)_close(saved_);
      saved_ = -1;
    }
    return read_file(file_);
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

// Runs `command_line` with standard output sent to `out`; returns its exit
// code, or -1 if it has not ended within `limit_ms` (it is then killed).
inline long run_process(std::string command_line, const fs::path& out, DWORD limit_ms) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE out_handle = CreateFileA(out.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                        &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out_handle == INVALID_HANDLE_VALUE) return -2;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out_handle;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  const BOOL started = CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &child);
  (void)CloseHandle(out_handle);
  if (!started) return -2;
  long code = -1;
  if (WaitForSingleObject(child.hProcess, limit_ms) == WAIT_OBJECT_0) {
    DWORD exit_code = 0;
    (void)GetExitCodeProcess(child.hProcess, &exit_code);
    code = static_cast<long>(exit_code);
  } else {
    (void)TerminateProcess(child.hProcess, 99);
    (void)WaitForSingleObject(child.hProcess, INFINITE);
  }
  (void)CloseHandle(child.hThread);
  (void)CloseHandle(child.hProcess);
  return code;
}

}  // namespace quillet_test

#endif  // QUILLET_TESTS_WIN_SUPPORT_HPP
