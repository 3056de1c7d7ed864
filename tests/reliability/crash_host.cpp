// crash_host FILE SIGNAL HOW: logs crash_host::threads * crash_host::lines_each
// lines to FILE from as many threads ("t<thread> <n>", tag "crash"), without
// sync, and then dies of signal number SIGNAL, raised as HOW says:
//   raise    by the main thread, once the logging threads have ended
//   thread   by another thread, while main waits (abort() for SIGABRT)
//   process  by kill() to the whole process
//   twice    by kill() to the whole process once the writer has written
//            the first line (standard output is a pipe nobody reads, where
//            the writer then waits); crash_test then sends second_signal
//            while the first one's handler still waits for the writer, which
//            a thread that only waits may take
//   fault    by a real fault of the main thread (SIGSEGV, SIGILL)
//   overflow by the main thread overflowing its stack, with an alternate
//            signal stack of alternate_stack_size set up (SIGSEGV)
//   own      the host's own SIGSEGV handler, and SIGHUP ignored, both set
//            before the first put: raises SIGHUP, then SIGSEGV; the handler
//            exits with own_handler_status
//   writer   the library is the writer-fault build: the first line is the
//            one the writer dies on (of SIGILL); FILE.go tells it that all
//            are queued
// Before the first put it notes every fatal signal's disposition, and after
// it checks that the library installed its handler only where the default
// stood (exit status handlers_touched otherwise). A signal the process had
// already handled before (a sanitizer's) is then left to that handler, and
// the host exits with held_elsewhere_status instead of raising it.
#include "crash_host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "quillet.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#  define CRASH_HOST_SANITIZED 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#    define CRASH_HOST_SANITIZED 1
#  endif
#endif
#if !defined(CRASH_HOST_SANITIZED)
#  define CRASH_HOST_SANITIZED 0
#endif

namespace {

using namespace crash_host;

constexpr bool sanitized = CRASH_HOST_SANITIZED != 0;
// Many times what the lines take: a runaway drain or queue fails instead of
// taking the machine's memory.
constexpr rlim_t address_space_limit = rlim_t{2} * 1024 * 1024 * 1024;  // bytes

void own_segv_handler(int) {
  (void)!::write(2, "own handler\n", 12);
  ::_exit(own_handler_status);
}

bool is_default(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

bool same(const struct sigaction& a, const struct sigaction& b) {
  return (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO) &&
         ((a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction == b.sa_sigaction
                                         : a.sa_handler == b.sa_handler);
}

// Deeper and deeper until the stack runs out; `depth` is never negative.
[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;
  return recurse(depth + 1) + frame[0];
}

[[noreturn]] void fail(const std::string& why, int status) {
  std::cerr << "crash_host: " << why << '\n';
  std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: crash_host FILE SIGNAL HOW", 2);
  const std::string file = argv[1];
  const int signal = std::atoi(argv[2]);
  const std::string how = argv[3];

  const rlimit no_core{0, 0};  // a test's deaths fill no disk with cores
  (void)::setrlimit(RLIMIT_CORE, &no_core);
  if (!sanitized) {  // the sanitizers reserve far more address space for themselves
    const rlimit memory{address_space_limit, address_space_limit};
    (void)::setrlimit(RLIMIT_AS, &memory);
  }

  if (how == "own") {
    struct sigaction own = {};
    own.sa_handler = own_segv_handler;
    (void)sigemptyset(&own.sa_mask);
    (void)::sigaction(SIGSEGV, &own, nullptr);
    (void)::signal(SIGHUP, SIG_IGN);
  }
  struct sigaction before[std::size(fatal_signals)];
  for (std::size_t i = 0; i < std::size(fatal_signals); ++i)
    (void)::sigaction(fatal_signals[i], nullptr, &before[i]);

  if (how == "writer") Quillet::put(file, "crash", std::string(writer_fault_text));
  const auto log_from = [&](int t) {
    for (int n = 0; n < lines_each; ++n) Quillet::put(file, "crash", line_text(t, n));
  };
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t) loggers.emplace_back(log_from, t);
  for (auto& logger : loggers) logger.join();
  if (how == "writer") {  // first: the writer waits for it, also at exit
    const int go = ::open((file + ".go").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    (void)::close(go);
  }

  for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
    struct sigaction after = {};
    (void)::sigaction(fatal_signals[i], nullptr, &after);
    const bool kept = is_default(before[i]) ? !is_default(after) : same(before[i], after);
    if (!kept)
      fail("signal " + std::to_string(fatal_signals[i]) + " wrongly set", handlers_touched);
  }
  for (std::size_t i = 0; i < std::size(fatal_signals); ++i) {
    if (fatal_signals[i] == signal && !is_default(before[i]) && how != "own")
      return held_elsewhere_status;
  }

  if (how == "raise" || how == "own") {
    if (how == "own") (void)::raise(SIGHUP);  // ignored: the process goes on
    (void)::raise(signal);
  } else if (how == "thread") {
    std::thread([signal] {
      if (signal == SIGABRT) std::abort();
      (void)::raise(signal);
    }).join();
  } else if (how == "process") {
    (void)::kill(::getpid(), signal);
  } else if (how == "twice") {
    // Where the handler's thread holds the second signal off (ThreadSanitizer
    // runs a handler with every signal blocked), another thread takes it.
    std::thread([] {
      for (;;) ::pause();
    }).detach();
    while (::access(file.c_str(), F_OK) != 0 || std::filesystem::file_size(file) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)::kill(::getpid(), signal);
  } else if (how == "fault" && signal == SIGSEGV) {
    void* const page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile char*>(page) = 1;
  } else if (how == "fault" && signal == SIGILL) {
    __builtin_trap();
  } else if (how == "overflow") {
    static char alternate[alternate_stack_size];
    const stack_t stack{alternate, 0, sizeof alternate};
    (void)::sigaltstack(&stack, nullptr);
    return recurse(0);
  } else if (how != "writer") {
    fail("unknown HOW", 2);
  }
  // The signal may come a moment later (from another thread, or the writer).
  for (;;) ::pause();
}
