// drain_host FILE MODE: loads the library as a plug-in host does, logs to
// FILE (lines "t<thread> <n>", tag "drain", as crash_host's) without sync,
// and ends as MODE says, with lines still queued:
//   race         16 threads race into their first put; the first whose put
//                returns copies which puts have returned into FILE.returned
//                and faults at once (SIGSEGV)
//   exit-fault   4 threads log lines_each lines; main calls exit(0), and
//                another thread faults 1 ms into it
//   exit-term    the same, but that thread sends the process SIGTERM
//   unload-fault the same, but main calls dlclose, and the library stays
//                loaded in no other way
//   rotate-exit  4 threads log lines_each lines; main returns 0
//   rotate-abort the same, then abort()
//   fifo         as rotate-exit to 16 files FILE.0 ... FILE.15, with every
//                16th line to FILE.fifo (a FIFO the test holds open and never
//                reads) instead; then SIGTERM to itself
//   many-exit    as rotate-exit, each line to one of 100 files FILE.0 ...
//                FILE.99 in turn
//   many-abort   the same, then abort()
//   thousands-exit as many-exit, 10,000 lines a thread over 5000 files
//   burst        4 threads log lines_each lines, 8 more wait idle; FILE.ready
//                is made, and the host waits for the test's signals
//   pipe         4 threads log lines_each lines; main writes to a pipe whose
//                reader has gone (SIGPIPE)
#include "drain_host.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace drain_host;

put_function put = nullptr;
std::atomic<bool> exiting{false};

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "drain_host: " << why << '\n';
  std::_Exit(2);
}

void fault() {
  void* const page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile char*>(page) = 1;
}

void log_lines(const std::string& file, int threads) {
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t) {
    loggers.emplace_back([&file, t] {
      for (int n = 0; n < lines_each; ++n) put(file, tag, line_text(t, n));
    });
  }
  for (auto& logger : loggers) logger.join();
}

// The first thread whose put returns notes every put returned by then, and
// faults. Its own line's put returned before the note; the others' may
// return meanwhile, and count only when the note has them.
void race(const std::string& file) {
  const int fd = ::open((file + ".returned").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, race_threads) != 0) fail("returned file");
  std::atomic<bool> returned[race_threads] = {};
  std::atomic<bool> first{true};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < race_threads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) {
      }
      put(file, tag, line_text(t, 0));
      returned[t].store(true);
      if (!first.exchange(false)) return;
      char note[race_threads];
      for (int i = 0; i < race_threads; ++i) note[i] = returned[i].load() ? '1' : '0';
      if (::pwrite(fd, note, sizeof note, 0) != static_cast<ssize_t>(sizeof note)) fail("note");
      fault();
    });
  }
  while (ready.load() < race_threads) std::this_thread::yield();
  go.store(true);
  for (auto& thread : threads) thread.join();
  for (;;) ::pause();  // the fault ends the process
}

// A thread that acts 1 ms after main has begun to end the process.
void act_during_exit(bool by_fault) {
  std::thread([by_fault] {
    while (!exiting.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (by_fault) {
      fault();
    } else {
      (void)::kill(::getpid(), SIGTERM);
    }
    for (;;) ::pause();
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: drain_host FILE MODE");
  const std::string file = argv[1];
  const std::string mode = argv[2];
  const rlimit no_core{0, 0};  // a test's deaths fill no disk with cores
  (void)::setrlimit(RLIMIT_CORE, &no_core);

  void* const library = ::dlopen(QUILLET_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) fail(::dlerror());
  put = reinterpret_cast<put_function>(::dlsym(library, put_symbol));
  if (put == nullptr) fail("no put");

  if (mode == "race") race(file);
  if (mode == "fifo") {
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t) {
      loggers.emplace_back([&file, t] {
        for (int n = 0; n < lines_each; ++n) put(fifo_or_file(file, t, n), tag, line_text(t, n));
      });
    }
    for (auto& logger : loggers) logger.join();
    (void)::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
  }
  if (mode == "many-exit" || mode == "many-abort" || mode == "thousands-exit") {
    const bool thousands = mode == "thousands-exit";
    const int files = thousands ? thousands_files : many_files;
    const int lines = thousands ? thousands_lines_each : lines_each;
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t) {
      loggers.emplace_back([&file, files, lines, t] {
        for (int n = 0; n < lines; ++n) {
          put(one_of_many(file, files, lines, t, n), tag, line_text(t, n));
        }
      });
    }
    for (auto& logger : loggers) logger.join();
    if (mode == "many-abort") std::abort();
    return 0;
  }
  if (mode == "burst") {
    for (int i = 0; i < idle_threads; ++i) {
      std::thread([] {
        for (;;) ::pause();
      }).detach();
    }
  }
  if (mode == "exit-fault" || mode == "exit-term" || mode == "unload-fault") {
    act_during_exit(mode != "exit-term");
  }
  log_lines(file, threads);

  if (mode == "exit-fault" || mode == "exit-term") {
    exiting.store(true);
    std::exit(0);
  }
  if (mode == "unload-fault") {
    exiting.store(true);
    (void)::dlclose(library);
    for (;;) ::pause();  // the fault ends the process
  }
  if (mode == "rotate-abort") std::abort();
  if (mode == "burst") {
    const int ready = ::open((file + ".ready").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    (void)::close(ready);
    for (;;) ::pause();
  }
  if (mode == "pipe") {
    int fds[2];
    if (::pipe(fds) != 0) fail("pipe");
    (void)::close(fds[0]);
    (void)!::write(fds[1], "x", 1);  // SIGPIPE
    fail("no SIGPIPE");
  }
  if (mode != "rotate-exit") fail("unknown MODE");
  return 0;
}
