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

// Threads of process `process_id`.
inline std::size_t threads_of(DWORD process_id) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  std::size_t n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == process_id) ++n;
  }
  (void)CloseHandle(snapshot);
  return n;
}

// Starts `command_line` with standard output sent to `out`, which it
// inherits; false if it could not be started.
inline bool start_process(std::string& command_line, HANDLE out, PROCESS_INFORMATION& child) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  child = {};
  return CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &child) != FALSE;
}

// The exit code of a child that has ended by now, else -1 once it has been
// killed; closes its handles either way.
inline long end_process(PROCESS_INFORMATION& child, DWORD wait_ms) {
  long code = -1;
  if (WaitForSingleObject(child.hProcess, wait_ms) == WAIT_OBJECT_0) {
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

// Runs `command_line` with standard output sent to `out`; returns its exit
// code, or -1 if it has not ended within `limit_ms` (it is then killed).
inline long run_process(std::string command_line, const fs::path& out, DWORD limit_ms) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE out_handle = CreateFileA(out.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                        &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out_handle == INVALID_HANDLE_VALUE) return -2;
  PROCESS_INFORMATION child;
  const bool started = start_process(command_line, out_handle, child);
  (void)CloseHandle(out_handle);
  if (!started) return -2;
  return end_process(child, limit_ms);
}

// The DLL loaded by hand, for the tests that unload it.
using put_function = void (*)(const std::string&, const std::string&, const std::string&);
using sync_function = void (*)();

// The exported names of Quillet::put and Quillet::sync, as each compiler spells them.
#if defined(_MSC_VER)
inline constexpr const char* put_symbol =
    "?put@Quillet@@SAXAEBV?$basic_string@DU?$char_traits@D@std@@V?$allocator@D@2@@std@@00@Z";
inline constexpr const char* sync_symbol = "?sync@Quillet@@SAXXZ";
#else
inline constexpr const char* put_symbol =
    "_ZN7Quillet3putERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES7_S7_";
inline constexpr const char* sync_symbol = "_ZN7Quillet4syncEv";
#endif
inline constexpr const char* library_name = "quillet.dll";

template <typename Function>
Function find_export(HMODULE library, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// The loader lock, held the way the loader holds it around DllMain and
// FreeLibrary: a thread started meanwhile runs none of its own code, and any
// call of another thread that goes through the loader waits, until it is let go.
class LoaderLockHeld {
 public:
  LoaderLockHeld() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    lock = find_export<lock_function>(ntdll, "LdrLockLoaderLock");
    unlock = find_export<unlock_function>(ntdll, "LdrUnlockLoaderLock");
    if (lock == nullptr || unlock == nullptr || lock(0, nullptr, &cookie) != 0) cookie = 0;
  }
  ~LoaderLockHeld() {
    if (held()) unlock(0, cookie);
  }
  bool held() const { return cookie != 0; }

 private:
  using lock_function = LONG(WINAPI*)(ULONG, ULONG*, ULONG_PTR*);
  using unlock_function = LONG(WINAPI*)(ULONG, ULONG_PTR);
  lock_function lock = nullptr;
  unlock_function unlock = nullptr;
  ULONG_PTR cookie = 0;
};

}  // namespace quillet_test

#endif  // QUILLET_TESTS_WIN_SUPPORT_HPP
