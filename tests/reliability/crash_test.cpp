// A process that dies of a fatal signal right after logging still writes
// every line it queued, and dies as it would have: same signal, status kept.
// Each case runs crash_host (or its writer-fault build) in a fresh process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "crash_host.hpp"
#include "reliability.hpp"

using namespace quillet_test;

extern char** environ;

namespace {

// Far longer than a drain takes, sanitized or not, and the drain's own
// deadlines included; a child still alive then is hung and is killed.
constexpr auto child_limit = std::chrono::seconds(60);

struct Ending {
  bool hung = false;
  int status = 0;  // as waitpid gives it
};

// Runs `host FILE SIGNAL HOW` with its standard output on `out`, and
// `meanwhile` with its pid once it runs.
Ending run_host(const char* host, const fs::path& file, int signal, const std::string& how, int out,
                const std::function<void(pid_t)>& meanwhile = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  const std::string signal_arg = std::to_string(signal);
  const std::string file_arg = file.string();
  char* const argv[] = {const_cast<char*>(host), const_cast<char*>(file_arg.c_str()),
                        const_cast<char*>(signal_arg.c_str()), const_cast<char*>(how.c_str()),
                        nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, host, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("posix_spawn " + std::string(host));
  if (meanwhile) meanwhile(child);
  Ending ending;
  const auto give_up = std::chrono::steady_clock::now() + child_limit;
  while (::waitpid(child, &ending.status, WNOHANG) != child) {
    if (std::chrono::steady_clock::now() > give_up) {
      (void)::kill(child, SIGKILL);
      (void)::waitpid(child, &ending.status, 0);
      ending.hung = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ending;
}

Ending run_host_to(const char* host, const fs::path& file, int signal, const std::string& how,
                   const fs::path& echo) {
  const int out = ::open(echo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const Ending ending = run_host(host, file, signal, how, out);
  (void)::close(out);
  return ending;
}

// What is wrong with the file's lines, if anything: every host line once,
// whole and stamped, each thread's in order; `extra` lines come first.
std::string check_lines(const std::vector<std::string>& lines,
                        const std::vector<std::string>& extra = {}) {
  std::size_t at = 0;
  for (const std::string& first : extra) {
    if (at >= lines.size() || unstamped(lines[at]) != "crash: " + first)
      return "expected first: " + first;
    ++at;
  }
  std::map<std::string, int> next_of;  // "t<thread>" -> next number expected
  for (; at < lines.size(); ++at) {
    const std::string& line = lines[at];
    const std::string body = unstamped(line);
    const std::size_t space = body.find(' ', 7);
    if (!has_stamp(line) || body.rfind("crash: t", 0) != 0 || space == std::string::npos)
      return "bad line " + std::to_string(at) + ": " + line;
    const std::string thread = body.substr(7, space - 7);
    if (body.substr(space + 1) != std::to_string(next_of[thread]))
      return "line " + std::to_string(at) + " out of order or doubled: " + line;
    ++next_of[thread];
  }
  if (next_of.size() != static_cast<std::size_t>(crash_host::threads))
    return "lines of " + std::to_string(next_of.size()) + " threads";
  for (const auto& [thread, count] : next_of) {
    if (count != crash_host::lines_each)
      return thread + " has " + std::to_string(count) + " lines of " +
             std::to_string(crash_host::lines_each);
  }
  return "";
}

// Every line of the file reached standard output too; a line the writer
// was echoing when it stopped may come twice.
std::string check_echo(const std::vector<std::string>& file_lines, const fs::path& echo) {
  const std::vector<std::string> echoed = split_lines(read_file(echo));
  const std::set<std::string> seen(echoed.begin(), echoed.end());
  for (const std::string& line : file_lines) {
    if (seen.count(line) == 0) return "not echoed: " + line;
  }
  return "";
}

// What the host's main thread's line `field` in /proc says; empty once the
// host has ended.
std::string main_thread_status(pid_t host, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(host) + "/task/" + std::to_string(host) +
                       "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  }
  return "";
}

// The host's main thread naps in a handler of `signal`, as the handler does
// while it waits for the writer: the signal stays blocked there meanwhile,
// and never otherwise; or the host has ended.
bool napping_in_handler_or_ended(pid_t host, int signal) {
  const std::string state = main_thread_status(host, "State");
  if (state.empty() || state.find('Z') != std::string::npos) return true;
  const std::string blocked = main_thread_status(host, "SigBlk");
  if (blocked.empty() || ((std::stoull(blocked, nullptr, 16) >> (signal - 1)) & 1) == 0) {
    return false;
  }
  long call = -1;
  std::ifstream("/proc/" + std::to_string(host) + "/task/" + std::to_string(host) + "/syscall") >>
      call;
  return call == SYS_nanosleep || call == SYS_clock_nanosleep;
}

bool signal_handled_here(int signal) {
  struct sigaction current = {};
  (void)::sigaction(signal, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL;
}

struct Case {
  int signal;
  const char* how;
};

}  // namespace

// Every fatal signal, raised in each of the ways it comes: the bar is every
// line in the file, and death by that very signal. Where the sanitizer of
// this build handles a signal itself, the host shows that the library left
// that handler alone.
TEST(Crash, EverySignalWritesEveryLineAndStillKills) {
  const Case cases[] = {
      {SIGSEGV, "raise"},   {SIGSEGV, "fault"},  {SIGSEGV, "overflow"}, {SIGBUS, "raise"},
      {SIGILL, "fault"},    {SIGFPE, "raise"},   {SIGABRT, "raise"},    {SIGABRT, "thread"},
      {SIGTERM, "process"}, {SIGTERM, "thread"}, {SIGINT, "process"},   {SIGHUP, "process"},
      {SIGQUIT, "process"}, {SIGPIPE, "thread"},
  };
  const fs::path dir = test_dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + ", " + c.how);
    const fs::path file = dir / (std::to_string(c.signal) + c.how + ".log");
    const fs::path echo = dir / (std::to_string(c.signal) + c.how + ".out");
    const Ending ending = run_host_to(CRASH_HOST_PATH, file, c.signal, c.how, echo);
    ASSERT_FALSE(ending.hung);
    if (signal_handled_here(c.signal)) {  // a sanitizer's
      EXPECT_TRUE(WIFEXITED(ending.status) &&
                  WEXITSTATUS(ending.status) == crash_host::held_elsewhere_status);
      continue;
    }
    ASSERT_TRUE(WIFSIGNALED(ending.status)) << "status " << ending.status;
    EXPECT_EQ(WTERMSIG(ending.status), c.signal);
    const std::vector<std::string> lines = split_lines(read_file(file));
    EXPECT_EQ(check_lines(lines), "");
    EXPECT_EQ(check_echo(lines, echo), "");
  }
}

// A handler the host set before its first put stays, and so does a signal
// it ignores: the ignored SIGHUP changes nothing, the own SIGSEGV handler runs.
TEST(Crash, HostHandlersSetBeforeTheFirstPutStay) {
  const fs::path dir = test_dir();
  const Ending ending =
      run_host_to(CRASH_HOST_PATH, dir / "own.log", SIGSEGV, "own", dir / "own.out");
  ASSERT_FALSE(ending.hung);
  ASSERT_TRUE(WIFEXITED(ending.status)) << "status " << ending.status;
  EXPECT_EQ(WEXITSTATUS(ending.status), crash_host::own_handler_status);
}

// The writer itself dies of a fault half-way through appending a line, with
// all the others still queued: the handler, on the writer, cuts the torn
// line back out and writes it and the rest once each.
TEST(Crash, WriterThatCrashesMidLineLeavesNothingTornOrLost) {
  const fs::path dir = test_dir();
  const fs::path file = dir / "writer.log";
  const Ending ending =
      run_host_to(CRASH_HOST_WRITER_FAULT_PATH, file, SIGILL, "writer", dir / "writer.out");
  ASSERT_FALSE(ending.hung);
  ASSERT_TRUE(WIFSIGNALED(ending.status)) << "status " << ending.status;
  EXPECT_EQ(WTERMSIG(ending.status), SIGILL);
  const std::vector<std::string> lines = split_lines(read_file(file));
  EXPECT_EQ(check_lines(lines, {std::string(crash_host::writer_fault_text)}), "");
  EXPECT_EQ(check_echo(lines, dir / "writer.out"), "");
}

// Standard output is a pipe that nobody reads, so the writer hangs on its
// first echo: the handler gives up waiting for it, writes every line to the
// file itself, gives up on the echo in turn, and the process still dies of
// the signal instead of hanging. A second fatal signal while the handler
// waits ends the process at once, by that second signal: it is sent once the
// handler naps, waiting for the writer, which it does for seconds.
TEST(Crash, HungWriterStillEndsWithEveryLineInTheFile) {
  const fs::path dir = test_dir();
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "a second signal" : "one signal");
    const fs::path file = dir / (twice ? "twice.log" : "once.log");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    fill_pipe(fds[1]);
    bool sent = !twice;
    const auto second_signal = [&](pid_t host) {
      sent = wait_until([&] { return napping_in_handler_or_ended(host, SIGTERM); }, child_limit) &&
             ::kill(host, crash_host::second_signal) == 0;
    };
    const Ending ending =
        run_host(CRASH_HOST_PATH, file, SIGTERM, twice ? "twice" : "process", fds[1],
                 twice ? std::function<void(pid_t)>(second_signal) : nullptr);
    (void)::close(fds[0]);
    (void)::close(fds[1]);
    ASSERT_FALSE(ending.hung);
    ASSERT_TRUE(sent) << "the handler never ran";
    ASSERT_TRUE(WIFSIGNALED(ending.status)) << "status " << ending.status;
    EXPECT_EQ(WTERMSIG(ending.status), twice ? crash_host::second_signal : SIGTERM);
    // The second signal came before the handler stopped waiting for the
    // writer: ended at once, the process had not written the lines yet.
    const std::string wrong = check_lines(split_lines(read_file(file)));
    if (twice) {
      EXPECT_NE(wrong, "");
    } else {
      EXPECT_EQ(wrong, "");
    }
  }
}
