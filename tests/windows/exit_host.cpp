// A host that logs and then ends without calling sync(), while the writer is
// still busy, in the way its first argument names; exit_test.cpp checks how
// it ended and what reached the file and standard output.
//   exit_host MODE FILE COUNT
//     return       put COUNT lines and return 7 from main
//     exit         put COUNT lines and call std::exit(3)
//     busy         four threads keep putting to FILE.busy while main puts
//                  COUNT lines and, once each thread has had a put return,
//                  returns 7
//     thread-exit  four threads keep putting to FILE; once each has put
//                  COUNT lines, another thread writes to FILE.returned how
//                  many puts of each had returned, and calls std::exit(3)
// The four threads stop after thread_lines lines each, so that their file is
// rotated once at most and the backup and the file hold every line.
//     long         put COUNT lines of 1 MiB in short text lines, and return 7
//                  as soon as the file holds part of a line: the writer is
//                  in the middle of one, or of its echo
//     blocked      put COUNT lines, wait until the writer has stopped in its
//                  echo (standard output is a pipe that nobody reads yet),
//                  and return 7
//     crash-filter set a filter for unhandled exceptions, which writes
//                  FILE.filter and ends the process; put COUNT lines and die
//                  of an unhandled access violation
//     crash-thread the same filter; put COUNT lines, then another thread
//                  dies of a real access violation while main waits
//     woken        another thread puts COUNT lines, syncs and waits until
//                  the writer has fallen asleep; main holds every other
//                  thread off the processor, the writer included, while that
//                  thread puts one line more, which wakes the writer; then
//                  ExitProcess(7): the writer is ended as it wakes, as on a
//                  machine too busy to run it
// Every text is the line's number in its thread, then filler (see line_text).
//
// The loops format their numbers into strings that never grow, so that the
// host's own threads stay off the heap: under Wine a process whose threads
// are ended while they wait for the heap's lock can spin for ever in its own
// exit code, library or not, and that is not what is tested here.
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
// tlhelp32.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>
#include <thread>

#include "exit_texts.hpp"
#include "quillet.hpp"

using namespace exit_texts;

namespace {

constexpr std::size_t number_capacity = 24;  // characters; more than any long needs
constexpr int threads = 4;
constexpr long thread_lines = 30000;  // about 15 MiB from all four
constexpr DWORD poll_ms = 10;
// The writer has stopped when the file has not changed over this many polls.
constexpr int still_polls = 20;

// Sets `text` to the decimal `value` padded with '.' to `size` characters,
// without allocating once `text` has the capacity.
void set_text(std::string& text, long value, std::size_t size) {
  char digits[number_capacity];
  const auto [end, error] = std::to_chars(digits, digits + number_capacity, value);
  (void)error;  // cannot fail: the buffer holds any long
  text.assign(digits, end);
  text.resize(size, '.');
}

std::uint64_t file_size(const std::string& file) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

// Bytes of one long line in the file: the stamp, the tag, the text with CR
// LF for each LF, and CR LF.
std::uint64_t long_line_bytes(const std::string& tag) {
  constexpr std::size_t stamp_bytes = 26;  // "[YYYY-MM-DD HH:MM:SS.mmm] "
  return stamp_bytes + tag.size() + 2 + long_rows * (long_row_size + 1) + 2;
}

// Starts the four threads; `returned[t]` is the number of puts of thread t
// that have returned.
std::atomic<long> returned[threads];
void start_threads(const std::string& file) {
  for (int t = 0; t < threads; ++t) {
    std::thread([file, t] {
      const std::string tag = "t" + std::to_string(t);
      std::string text;
      text.reserve(short_text_size + number_capacity);
      for (long i = 0; i < thread_lines; ++i) {
        set_text(text, i, short_text_size);
        Quillet::put(file, tag, text);
        returned[t].store(i + 1, std::memory_order_release);
      }
      for (;;) Sleep(INFINITE);
    }).detach();
  }
}

// Written with the system's calls: the C runtime's streams could wait for a
// thread that the exit is about to end.
void write_returned(const std::string& file) {
  std::string report;
  for (int t = 0; t < threads; ++t) {
    report += "t" + std::to_string(t) + " " + std::to_string(returned[t].load()) + "\n";
  }
  const HANDLE out = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD wrote = 0;
  (void)WriteFile(out, report.data(), static_cast<DWORD>(report.size()), &wrote, nullptr);
  (void)CloseHandle(out);
}

std::string filter_file;  // set before the filter is

// "woken": the lines come from a thread of their own, so that main can hold
// every other thread while that one makes the last put.
constexpr DWORD asleep_after_ms = 1500;  // the writer sleeps after a second without work
constexpr DWORD put_limit_ms = 5000;     // for the last put, which may wait for a held thread
constexpr int most_held = 64;            // threads

struct Woken {
  std::string file;
  long count;
  HANDLE asleep;  // set once the writer has had time to fall asleep
  HANDLE go;      // set once the other threads are held
};

DWORD WINAPI put_then_wake(void* parameter) {
  const Woken& woken = *static_cast<const Woken*>(parameter);
  const std::string tag = "main";
  std::string text;
  text.reserve(short_text_size + number_capacity);
  for (long i = 0; i < woken.count; ++i) {
    set_text(text, i, short_text_size);
    Quillet::put(woken.file, tag, text);
  }
  Quillet::sync();
  Sleep(asleep_after_ms);
  set_text(text, woken.count, short_text_size);
  (void)SetEvent(woken.asleep);
  (void)WaitForSingleObject(woken.go, INFINITE);
  Quillet::put(woken.file, tag, text);
  return 0;
}

// Suspends every thread of this process but the caller and `spared`; returns
// how many. Their handles are opened first: nothing is allocated once one is
// held, as it may hold the heap's lock.
int hold_other_threads(DWORD spared, HANDLE (&held)[most_held]) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more && count < most_held;
       more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId() ||
        entry.th32ThreadID == GetCurrentThreadId() || entry.th32ThreadID == spared) {
      continue;
    }
    if (const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID)) {
      held[count++] = thread;
    }
  }
  (void)CloseHandle(snapshot);
  for (int i = 0; i < count; ++i) (void)SuspendThread(held[i]);
  return count;
}

// The C runtime's exit is skipped: it would first wait for any lock of its
// own that a held thread has.
[[noreturn]] void woken_exit(const std::string& file, long count) {
  Woken woken{file, count, CreateEventA(nullptr, TRUE, FALSE, nullptr),
              CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  DWORD putter_id = 0;
  const HANDLE putter = CreateThread(nullptr, 0, put_then_wake, &woken, 0, &putter_id);
  (void)WaitForSingleObject(woken.asleep, INFINITE);
  HANDLE held[most_held];
  const int count_held = hold_other_threads(putter_id, held);
  (void)SetEvent(woken.go);
  // The writer may have been held with a lock that the put takes: then it
  // is let go, and this run ends as an ordinary exit.
  if (WaitForSingleObject(putter, put_limit_ms) == WAIT_TIMEOUT) {
    for (int i = 0; i < count_held; ++i) (void)ResumeThread(held[i]);
    (void)WaitForSingleObject(putter, INFINITE);
  }
  ExitProcess(7);
}

LONG WINAPI host_filter(EXCEPTION_POINTERS*) {
  write_returned(filter_file);
  return EXCEPTION_EXECUTE_HANDLER;  // the process ends with the exception's code
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  const std::string file = argv[2];
  const long count = std::atol(argv[3]);

  if (mode == "thread-exit") {
    start_threads(file);
    std::thread([file, count] {
      for (int t = 0; t < threads; ++t) {
        while (returned[t].load() < count) std::this_thread::yield();
      }
      write_returned(file + ".returned");
      std::exit(3);
    }).detach();
    for (;;) Sleep(INFINITE);
  }
  if (mode == "woken") woken_exit(file, count);
  if (mode == "busy") start_threads(file + ".busy");
  if (mode == "crash-filter" || mode == "crash-thread") {
    filter_file = file + ".filter";
    (void)SetUnhandledExceptionFilter(host_filter);
  }

  const std::string tag = mode == "long" ? "long" : "main";
  std::string text;
  text.reserve(short_text_size + number_capacity);
  for (long i = 0; i < count; ++i) {
    if (mode == "long") {
      Quillet::put(file, tag, long_text(i));
    } else {
      set_text(text, i, short_text_size);
      Quillet::put(file, tag, text);
    }
  }
  if (mode == "busy") {
    for (int t = 0; t < threads; ++t) {
      while (returned[t].load() == 0) Sleep(poll_ms);
    }
  }
  if (mode == "exit") std::exit(3);
  if (mode == "crash-filter")
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  if (mode == "crash-thread") {
    std::thread([] { *static_cast<volatile int*>(nullptr) = 1; }).detach();
    for (;;) Sleep(INFINITE);
  }
  if (mode == "long") {
    const std::uint64_t line = long_line_bytes(tag);
    while (file_size(file) % line == 0 && file_size(file) < count * line) Sleep(0);
  }
  if (mode == "blocked") {
    std::uint64_t size = 0;
    for (int still = 0; still < still_polls; ++still) {
      Sleep(poll_ms);
      const std::uint64_t now = file_size(file);
      if (now != size || now == 0) still = 0;
      size = now;
    }
  }
  return 7;
}
