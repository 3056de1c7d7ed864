// Helpers for the quillet-pipe tests: the tool as a child process with chosen
// standard streams and signal dispositions, a watchdog on it, and what it
// logged.
#ifndef QUILLET_TESTS_TOOL_HPP
#define QUILLET_TESTS_TOOL_HPP

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

extern char** environ;

namespace quillet_test {

// How long a child may take before it counts as hung. Generous: sanitizer
// builds on a busy machine are slow, and a passing run never waits for it.
constexpr std::chrono::seconds hang_limit{120};

// The tool's surroundings: its directory, input from a descriptor (or
// closed when -1), output and errors to files, or output to a descriptor
// (`output`, when not -1).
struct Streams {
  fs::path dir;
  int input = -1;
  fs::path out;
  fs::path err;
  int output = -1;
};

// Starts `program` with `args`. The stop signals start with their default
// actions and unblocked, whatever the test runner left them as.
inline pid_t spawn(const std::string& program, const std::vector<std::string>& args,
                   const Streams& streams) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, streams.dir.c_str());
  if (streams.input >= 0) {
    posix_spawn_file_actions_adddup2(&actions, streams.input, 0);
  } else {
    posix_spawn_file_actions_addclose(&actions, 0);
  }
  if (streams.output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, streams.output, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, streams.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, streams.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t set;
  sigemptyset(&set);
  posix_spawnattr_setsigmask(&attributes, &set);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&set, s);
  posix_spawnattr_setsigdefault(&attributes, &set);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  const int failed =
      posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + program);
  return child;
}

// How a child ended.
struct Ending {
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
  bool hung = false;   // killed after hang_limit
};

inline Ending wait_for(pid_t child, std::chrono::seconds limit = hang_limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0) throw std::runtime_error("waitpid");
    if (std::chrono::steady_clock::now() > give_up) {
      (void)::kill(child, SIGKILL);
      (void)::waitpid(child, &status, 0);
      return Ending{-1, 0, true};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return WIFEXITED(status) ? Ending{WEXITSTATUS(status), 0, false}
                           : Ending{-1, WTERMSIG(status), false};
}

// A run of the tool to its end, with what it printed.
struct Result {
  Ending ending;
  std::string out;
  std::string err;
};

// Runs the tool in `dir`/work, which holds nothing else, with `input` as its
// standard input, a regular file.
inline Result run_tool(const std::string& program, const fs::path& dir,
                       const std::vector<std::string>& args, const std::string& input) {
  fs::create_directories(dir / "work");
  const fs::path in = dir / "stdin.txt";
  { std::ofstream(in, std::ios::binary) << input; }
  const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + in.string());
  const Streams streams{dir / "work", fd, dir / "stdout.txt", dir / "stderr.txt"};
  const pid_t child = spawn(program, args, streams);
  ::close(fd);
  Result result{wait_for(child), read_file(streams.out), read_file(streams.err)};
  fs::remove(in);
  return result;
}

// The lines of a log file without their stamps; an unstamped line is kept
// whole, so that it shows in a failure.
inline std::vector<std::string> logged(const fs::path& file) {
  std::vector<std::string> lines;
  for (const std::string& line : split_lines(read_file(file))) {
    lines.push_back(has_stamp(line) ? unstamped(line) : "unstamped: " + line);
  }
  return lines;
}

// Whether the child has ended, without reaping it: wait_for still can.
inline bool has_ended(pid_t child) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == child;
}

// Whether `signal` was sent to the process and waits there, not yet taken.
inline bool signal_waits(pid_t process, int signal) {
  std::ifstream status("/proc/" + std::to_string(process) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("ShdPnd:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (signal - 1) & 1) != 0;
  }
  return false;
}

// "line N" for N from 1, as the tool's input.
inline std::string input_line(std::uint64_t n) {
  return "line " + std::to_string(n) + "\n";
}

// Input that never pauses for long: a thread writes numbered lines into a
// pipe, a few at a time with a short pause between (so that the tool's file
// stays far from its rotation however long it reads), until stopped. The
// test keeps the pipe's read end too, so that once the tool has ended, what
// it left unread tells how much it read.
class EndlessInput {
 public:
  EndlessInput() {
    if (::pipe2(ends_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    (void)::fcntl(ends_[1], F_SETFL, O_NONBLOCK);
    writer_ = std::thread([this] { produce(); });
  }
  EndlessInput(const EndlessInput&) = delete;
  EndlessInput& operator=(const EndlessInput&) = delete;
  ~EndlessInput() {
    stop();
    ::close(ends_[0]);
  }

  int read_end() const { return ends_[0]; }

  // Whole lines the tool read, once it has ended.
  std::uint64_t lines_read() {
    stop();
    int unread = 0;
    if (::ioctl(ends_[0], FIONREAD, &unread) != 0) throw std::runtime_error("FIONREAD");
    const std::uint64_t taken = written_ - static_cast<std::uint64_t>(unread);
    std::uint64_t lines = 0, bytes = 0;
    while (bytes + input_line(lines + 1).size() <= taken) bytes += input_line(++lines).size();
    return lines;
  }

 private:
  void stop() {
    if (!writer_.joinable()) return;
    stopping_.store(true);
    writer_.join();
    ::close(ends_[1]);
  }

  void produce() {
    constexpr int lines_at_once = 16;
    constexpr auto pause = std::chrono::milliseconds(1);
    std::string pending;
    for (std::uint64_t n = 1; !stopping_.load();) {
      if (pending.empty()) {
        std::this_thread::sleep_for(pause);
        for (int i = 0; i < lines_at_once; ++i) pending += input_line(n++);
      }
      const ssize_t wrote = ::write(ends_[1], pending.data(), pending.size());
      if (wrote > 0) {
        written_ += static_cast<std::uint64_t>(wrote);
        pending.erase(0, static_cast<std::size_t>(wrote));
      } else {
        pollfd room{ends_[1], POLLOUT, 0};
        (void)::poll(&room, 1, 10);
      }
    }
  }

  int ends_[2] = {-1, -1};
  std::uint64_t written_ = 0;  // the writer's until it is joined
  std::atomic<bool> stopping_{false};
  std::thread writer_;
};

}  // namespace quillet_test

#endif  // QUILLET_TESTS_TOOL_HPP
