// quillet-pipe FILE TAG: logs each line of standard input to FILE under TAG,
// echoing it stamped to standard output, e.g.
//   ping -c 3 127.0.0.1 | quillet-pipe ping.log ping
// The manual page quillet-pipe.1 beside this file describes it for users.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "quillet.hpp"

#if defined(_WIN32)
#  include <io.h>  // _read
#else
#  include <fcntl.h>
#  include <limits.h>  // PIPE_BUF
#  include <poll.h>
#  include <sys/signalfd.h>
#  include <sys/stat.h>  // stat, to leave a FIFO unopened
#  include <unistd.h>
#endif

namespace {

constexpr const char* program = "quillet-pipe";

// How far reading may run ahead of the background writer. Once this many
// lines, or this many bytes of them, have been queued since the last wait,
// the tool waits (Quillet::sync) until the writer has written them. Memory
// then stays constant whatever the input's pace. Reading is far faster than
// the writer's open, write, close and echo per line, so the writer is left
// idle only for the moment it takes to read and queue the next line.
constexpr std::size_t backlog_lines = 16384;            // lines
constexpr std::size_t backlog_bytes = 4 * 1024 * 1024;  // bytes of file name, tag and text
constexpr std::size_t read_chunk_bytes = 64 * 1024;     // bytes asked for per read
// A line longer than this is written in pieces of this size, each a line of
// its own, so that input without newlines runs in bounded memory too. A
// twentieth of the rotation's limit: a file still ends within 20 MiB and a
// piece.
constexpr std::size_t max_line_bytes = 1024 * 1024;  // bytes of text

// After a stop signal the tool reads on while input keeps coming: a server
// whose processes log their last lines just after they signalled it loses
// none. It ends once none has come for quiet_after_stop, or after
// reading_on_limit in all, so that input that never pauses cannot hold up
// the stop; a second stop signal ends the reading at once.
constexpr auto quiet_after_stop = std::chrono::milliseconds(100);
constexpr auto reading_on_limit = std::chrono::seconds(2);

constexpr int exit_failure = 1;  // FILE, reading or memory failed
constexpr int exit_usage = 2;    // as GNU tools do for a bad command line

constexpr const char* usage_line = "Usage: quillet-pipe [OPTION]... FILE TAG\n";
constexpr const char* help_text =
    "Stamp each line of standard input with the local time, append it to FILE\n"
    "as \"[YYYY-MM-DD HH:MM:SS.mmm] TAG: line\", and echo it to standard output.\n"
    "\n"
    "  -h, --help     display this help and exit\n"
    "      --version  output version information and exit\n"
    "  --             end of options: what follows is FILE and TAG\n"
    "\n"
    "FILE is created if missing and moved to FILE.back once it grows past\n"
    "20 MiB. A line longer than 1 MiB is written in pieces of 1 MiB, each a\n"
    "line of its own. On SIGINT, SIGTERM or SIGHUP the tool reads on while\n"
    "input keeps coming (until none has come for 100 ms, for 2 s at most),\n"
    "writes every line it has read to FILE, and ends by that signal; a second\n"
    "such signal cuts that reading short. After the signal, an echo that\n"
    "standard output does not take for 1 s, or within 5 s, is dropped.\n"
    "\n"
    "Exit status: 0 at the end of input; 1 if FILE cannot be opened, reading\n"
    "fails or memory runs out; 2 for a wrong command line; 128+N after signal N.\n"
    "\n"
    "Full documentation: man quillet-pipe\n";

// The library's version, from the header built with it.
std::string version_text() {
  return std::string(program) + " (Quillet) " + std::to_string(QUILLET_VERSION_MAJOR) + "." +
         std::to_string(QUILLET_VERSION_MINOR) + "." + std::to_string(QUILLET_VERSION_PATCH) + "\n";
}

// One message line on standard error, "quillet-pipe: <what>".
void complain(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
}

int usage_error(const std::string& what) {
  complain(what);
  std::fputs(usage_line, stderr);
  std::fprintf(stderr, "Try '%s --help' for more information.\n", program);
  return exit_usage;
}

// Help and version go to standard output; a failure to write them is an
// error, as `quillet-pipe --help >/dev/full` should say.
int print(const char* text, const char* more = "") {
  const bool written =
      std::fputs(text, stdout) >= 0 && std::fputs(more, stdout) >= 0 && std::fflush(stdout) == 0;
  if (written) return 0;
  complain(std::string("write error: ") + std::strerror(errno));
  return exit_failure;
}

struct CommandLine {
  enum class Action { run, help, version, wrong } action = Action::run;
  std::string error;  // for Action::wrong
  std::vector<std::string> operands;
};

// GNU style: options may stand anywhere before "--" and long ones may be
// abbreviated; the first of --help, --version or an unknown option decides.
CommandLine parse(int argc, char** argv) {
  CommandLine line;
  const auto decide = [&line](CommandLine::Action action, std::string error = {}) {
    line.action = action;
    line.error = std::move(error);
  };
  bool options_ended = false;
  for (int i = 1; i < argc && line.action == CommandLine::Action::run; ++i) {
    const std::string_view arg = argv[i];
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      line.operands.emplace_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg[1] == '-') {
      const std::string_view name = arg.substr(2, arg.find('=') - 2);
      const bool has_value = arg.find('=') != std::string_view::npos;
      const bool help = std::string_view("help").substr(0, name.size()) == name;
      const bool version = std::string_view("version").substr(0, name.size()) == name;
      if (name.empty() || (!help && !version)) {
        decide(CommandLine::Action::wrong, "unrecognized option '" + std::string(arg) + "'");
      } else if (has_value) {
        decide(CommandLine::Action::wrong, std::string("option '--") + (help ? "help" : "version") +
                                               "' doesn't allow an argument");
      } else {
        decide(help ? CommandLine::Action::help : CommandLine::Action::version);
      }
    } else if (arg[1] == 'h') {
      decide(CommandLine::Action::help);  // whatever is grouped after it
    } else {
      decide(CommandLine::Action::wrong, std::string("invalid option -- '") + arg[1] + "'");
    }
  }
  if (line.action != CommandLine::Action::run) return line;
  if (line.operands.empty()) {
    decide(CommandLine::Action::wrong, "missing operand");
  } else if (line.operands.size() == 1) {
    decide(CommandLine::Action::wrong, "missing TAG after '" + line.operands[0] + "'");
  } else if (line.operands.size() > 2) {
    decide(CommandLine::Action::wrong, "extra operand '" + line.operands[2] + "'");
  }
  return line;
}

// Splits the input into lines and queues each one, waiting for the writer
// whenever the backlog is full.
class Lines {
 public:
  Lines(std::string file, std::string tag) : file_(std::move(file)), tag_(std::move(tag)) {}

  // Queues every complete line in `data`, and every max_line_bytes of a
  // longer one; the rest waits for more input. A line of exactly
  // max_line_bytes followed by its newline stays one line.
  void take(const char* data, std::size_t size) {
    const char* const end = data + size;
    while (data < end) {
      const std::size_t room = max_line_bytes - line_.size();
      const std::size_t left = static_cast<std::size_t>(end - data);
      const void* found = std::memchr(data, '\n', std::min(left, room + 1));
      if (found != nullptr) {
        const char* const newline = static_cast<const char*>(found);
        line_.append(data, newline);
        queue_line();
        data = newline + 1;
      } else if (left > room) {
        line_.append(data, room);  // a full piece, and more of the line follows
        data += room;
        queue_line();
      } else {
        line_.append(data, end);
        data = end;
      }
    }
  }

  // At the end of the input, or where reading it failed, what was read of an
  // unfinished line is the last line. A signal instead leaves such a part
  // unlogged: the rest of that line is still unread, and half a line logged
  // as a whole one would be a record the input never held.
  void finish() {
    if (!line_.empty()) queue_line();
  }

 private:
  void queue_line() {
    Quillet::put(file_, tag_, line_);
    const std::size_t bytes = file_.size() + tag_.size() + line_.size();
    ++backlog_lines_;
    backlog_bytes_ += bytes;
    line_.clear();
    if (backlog_lines_ >= backlog_lines || backlog_bytes_ >= backlog_bytes) {
      Quillet::sync();
      backlog_lines_ = 0;
      backlog_bytes_ = 0;
    }
  }

  const std::string file_;
  const std::string tag_;
  std::string line_;
  std::size_t backlog_lines_ = 0;
  std::size_t backlog_bytes_ = 0;
};

// Outcome of one read: bytes (> 0), the end of input (0), a failure (-1,
// with errno), a stop by signal (-2), or nothing waiting to be read (-3,
// from read_waiting only).
constexpr long read_failed = -1;
constexpr long read_stopped = -2;
constexpr long read_nothing = -3;

#if defined(_WIN32)

// Windows has no SIGHUP and delivers console signals on a thread of its own,
// which cannot interrupt the read: there the default actions stay.
bool prepare_standard_streams() {
  return true;
}
void watch_signals() {}
int caught_signal() {
  return 0;
}
[[noreturn]] void end_by_signal(int) {
  std::_Exit(exit_failure);
}
long read_input(char* buffer, std::size_t size) {
  const int got = _read(0, buffer, static_cast<unsigned>(size));
  return got < 0 ? read_failed : got;
}
// Never called: no read here ends by a signal.
long read_waiting(char*, std::size_t, std::chrono::milliseconds) {
  return read_nothing;
}
// The echo goes straight to standard output.
class EchoRelay {
 public:
  void start() {}
  void stopping() {}
  void finish() {}
};

#else

int stop_signal = 0;    // the first stop signal taken, once one was
sigset_t watched;       // the stop signals this tool handles
int signal_input = -1;  // where they arrive while blocked
bool input_was_closed = false;

// Opens /dev/null in place of a closed standard descriptor: otherwise the
// next file opened, FILE included, would take its number, and the echo or
// a message would land in it.
bool prepare_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (fd == 0) input_was_closed = true;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      complain(std::string("/dev/null: ") + std::strerror(errno));
      return false;
    }
  }
  return true;
}

// SIGINT, SIGTERM and SIGHUP stay blocked, and arrive as data on a signalfd
// that the wait for input also watches: a signal that comes while lines are
// queued, or while the tool waits for the writer, ends the next wait at once,
// and none is lost between looking for one and starting to wait. No handler
// runs, so nothing depends on when a handler would run (ThreadSanitizer, for
// one, defers them). Once stopping, further ones stay blocked and cannot cut
// short the writing of what was read; SIGQUIT (once the library has written
// what it holds) and SIGKILL still end the tool without reading on. The
// library's writer thread blocks every signal itself. A signal ignored when
// the tool starts stays ignored, as nohup(1) (SIGHUP) or a shell starting a
// background job (SIGINT) intend: blocked, it would be held instead.
void watch_signals() {
  sigemptyset(&watched);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction before {};
    if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaddset(&watched, s);
  }
  (void)pthread_sigmask(SIG_BLOCK, &watched, nullptr);
  signal_input = ::signalfd(-1, &watched, SFD_CLOEXEC);
  // Without one, the signals keep their default action: better than none.
  if (signal_input < 0) (void)pthread_sigmask(SIG_UNBLOCK, &watched, nullptr);
}

int caught_signal() {
  // One still held is taken now, so that it decides the exit status.
  sigset_t pending;
  if (stop_signal == 0 && sigpending(&pending) == 0) {
    for (int s = 1; s < NSIG; ++s) {
      if (sigismember(&watched, s) == 1 && sigismember(&pending, s) == 1) return s;
    }
  }
  return stop_signal;
}

// Ends the process by the signal's default action, so that the parent sees
// "killed by signal N" (status 128+N in a shell), as with any program that
// does not catch it.
[[noreturn]] void end_by_signal(int signal_number) {
  std::fflush(stderr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  (void)std::raise(signal_number);  // held until unblocked
  (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::_Exit(128 + signal_number);  // not reached
}

long read_input(char* buffer, std::size_t size) {
  if (input_was_closed) {
    errno = EBADF;
    return read_failed;
  }
  for (;;) {
    pollfd watch[2] = {{0, POLLIN, 0}, {signal_input, POLLIN, 0}};
    if (::poll(watch, signal_input >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return read_failed;
    }
    if (watch[1].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signal_input, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        stop_signal = static_cast<int>(info.ssi_signo);
        return read_stopped;
      }
    }
    if (watch[0].revents == 0) continue;
    // Input is ready, so the read returns at once. (Only if another reader
    // of the same input took it first does the read wait, and a signal with
    // it, until more comes.)
    const ssize_t got = ::read(0, buffer, size);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return read_failed;
  }
}

// After a stop signal: reads what comes within `wait`; read_nothing if
// nothing does, read_stopped at a further stop signal. The input is not
// made non-blocking: its open file description is shared with the
// producer, a terminal with the shell.
long read_waiting(char* buffer, std::size_t size, std::chrono::milliseconds wait) {
  if (input_was_closed) return read_nothing;
  for (;;) {
    pollfd watch[2] = {{0, POLLIN, 0}, {signal_input, POLLIN, 0}};
    const int ready =
        ::poll(watch, signal_input >= 0 ? 2 : 1, static_cast<int>(std::max<long>(wait.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return read_failed;
    if (watch[1].revents != 0) {
      signalfd_siginfo info{};
      // Taken, so that it does not end the next wait; the first signal
      // still decides the exit status.
      (void)::read(signal_input, &info, sizeof info);
      return read_stopped;
    }
    if (watch[0].revents == 0) return read_nothing;
    const ssize_t got = ::read(0, buffer, size);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return read_failed;
  }
}

// The echo's own way out. The library's writer echoes each line to standard
// output and waits while the output is full, so that a slow reader loses
// nothing; but a reader that never reads would then hold up FILE's lines
// too, and a stop with them, for as long as it lives. So where standard
// output can stay full (a pipe, a FIFO, a socket, a terminal), the writer's
// echo goes into a pipe of the tool's own, and a thread relays it to the
// real output. While the tool runs it waits as long as the output needs.
// Once a stop signal has come, an output that takes nothing for
// stuck_echo_limit, or more after stop_echo_limit, loses the rest of the
// echo, so that the writer, and the tool, can end.
constexpr auto stuck_echo_limit = std::chrono::seconds(1);
constexpr auto stop_echo_limit = std::chrono::seconds(5);
constexpr std::size_t relay_buffer_bytes = 64 * 1024;  // bytes held between reads
// A pipe that poll() says has room takes a write this size whole, at once:
// no write of the relay's waits past its limits.
constexpr std::size_t echo_write_bytes = PIPE_BUF;  // bytes
constexpr auto poll_retry_delay = std::chrono::milliseconds(1);
// How long the echo waits for more lines to gather before it is relayed: a
// fraction of a millisecond, unseen on a terminal.
constexpr auto echo_gather_time = std::chrono::microseconds(200);

class EchoRelay {
 public:
  EchoRelay() = default;
  EchoRelay(const EchoRelay&) = delete;
  EchoRelay& operator=(const EchoRelay&) = delete;
  ~EchoRelay() { finish(); }

  // Puts the pipe in as file descriptor 1, where the output can stay full;
  // else, or if the relay cannot be set up, the echo goes straight out.
  void start() {
    struct stat status {};
    if (::fstat(1, &status) != 0) return;
    if (!S_ISFIFO(status.st_mode) && !S_ISSOCK(status.st_mode) && ::isatty(1) == 0) return;
    int echo[2], wake[2];
    if (::pipe2(echo, O_CLOEXEC) != 0) return;
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      close_all({echo[0], echo[1]});
      return;
    }
    output_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (output_ < 0) {
      close_all({echo[0], echo[1], wake[0], wake[1]});
      return;
    }
    // Ours alone, so it may be non-blocking: the relay then reads what has
    // gathered without waiting for more.
    (void)::fcntl(echo[0], F_SETFL, O_NONBLOCK);
    input_ = echo[0];
    wake_input_ = wake[0];
    wake_output_ = wake[1];
    try {
      thread_ = std::thread([this] { relay(); });
    } catch (const std::system_error&) {
      close_all({echo[0], echo[1], wake[0], wake[1], output_});
      input_ = wake_input_ = wake_output_ = output_ = -1;
      return;
    }
    (void)::dup2(echo[1], 1);  // the real output stays open in output_
    (void)::close(echo[1]);
  }

  // A stop signal has come (the relay also sees one on its own, while the
  // main thread waits for the writer).
  void stopping() {
    if (wake_output_ >= 0) (void)::write(wake_output_, "s", 1);
  }

  // Once every line is written and echoed into the pipe: the relay writes
  // what it holds, within its limits after a stop, and ends.
  void finish() {
    if (!thread_.joinable()) return;
    // The pipe's last writer goes, so the relay sees its end; descriptor 1
    // stays taken, so that nothing opened later gets its number.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      (void)::dup2(null, 1);
      (void)::close(null);
    } else {
      (void)::close(1);
    }
    thread_.join();
    close_all({input_, wake_input_, wake_output_, output_});
  }

 private:
  using Clock = std::chrono::steady_clock;

  static void close_all(std::initializer_list<int> fds) {
    for (const int fd : fds) {
      if (fd >= 0) (void)::close(fd);
    }
  }

  // Runs on its own thread, with the stop signals blocked as they are on
  // the main thread, and SIGPIPE too: an output whose reader has gone costs
  // the rest of the echo (EPIPE), not the tool.
  void relay() {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    (void)pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::vector<char> buffer(relay_buffer_bytes);
    std::size_t held = 0, sent = 0;
    bool input_open = true, stopped = false, dropping = false;
    Clock::time_point last_taken{}, give_up_at{};
    while (input_open || sent < held) {
      if (dropping) sent = held;
      pollfd watch[3];
      nfds_t count = 0;
      const bool reading = input_open && sent == held;
      const bool writing = sent < held;
      if (reading) watch[count++] = {input_, POLLIN, 0};
      if (writing) watch[count++] = {output_, POLLOUT, 0};
      if (!stopped) {
        watch[count++] = {wake_input_, POLLIN, 0};
        if (signal_input >= 0) watch[count++] = {signal_input, POLLIN, 0};
      }
      int timeout_ms = -1;
      if (stopped && writing) {
        const auto until = std::min(last_taken + stuck_echo_limit, give_up_at);
        timeout_ms = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count());
        if (timeout_ms <= 0) {
          dropping = true;
          continue;
        }
      }
      if (::poll(watch, count, timeout_ms) < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(poll_retry_delay);  // out of memory
        continue;
      }
      for (nfds_t i = 0; i < count; ++i) {
        if (watch[i].revents == 0) continue;
        if (watch[i].fd == input_) {
          const ssize_t got = ::read(input_, buffer.data(), buffer.size());
          if (got > 0) {
            held = static_cast<std::size_t>(got);
            sent = 0;
            if (held < echo_write_bytes) held += gather_more(buffer, held);
          } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            input_open = false;
          }
        } else if (watch[i].fd == output_) {
          const ssize_t wrote =
              ::write(output_, buffer.data() + sent, std::min(held - sent, echo_write_bytes));
          if (wrote > 0) {
            sent += static_cast<std::size_t>(wrote);
            last_taken = Clock::now();
          } else if (wrote < 0 && errno != EINTR && errno != EAGAIN) {
            sent = held;  // lost, as a failed echo is: the reader has gone, say
          }
        } else if (!stopped) {
          // The wake-up or a stop signal, left for the main thread to take.
          stopped = true;
          last_taken = Clock::now();
          give_up_at = last_taken + stop_echo_limit;
        }
      }
    }
  }

  // After a read that found only a line or two: the writer echoes each line
  // with a write of its own, and a relay woken for each would cost as many
  // system calls again. A short nap lets the next lines gather.
  std::size_t gather_more(std::vector<char>& buffer, std::size_t held) {
    std::this_thread::sleep_for(echo_gather_time);
    const ssize_t got = ::read(input_, buffer.data() + held, buffer.size() - held);
    return got > 0 ? static_cast<std::size_t>(got) : 0;  // the end, if it came, is read next
  }

  int input_ = -1;       // the pipe's read end; its write end is descriptor 1
  int output_ = -1;      // the real standard output
  int wake_input_ = -1;  // stopping() writes here
  int wake_output_ = -1;
  std::thread thread_;  // last: it uses the members above
};

#endif

// Creates FILE as its first line would, so that a FILE that cannot be
// written is reported before any input is taken.
bool open_for_appending(const std::string& file) {
#if defined(_WIN32)
  std::FILE* opened = std::fopen(file.c_str(), "a");
  if (opened == nullptr) return false;
  (void)std::fclose(opened);
#else
  // A FIFO is only checked for permission: opening and closing it would hand
  // its reader an end of file before the first line, and without a reader
  // the open would fail, where the library still echoes the lines.
  struct stat status {};
  if (::stat(file.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) {
    return ::access(file.c_str(), W_OK) == 0;
  }
  // The library's own flags.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return false;
  (void)::close(fd);
#endif
  return true;
}

// After a stop signal, what waits in the input and what comes soon after
// is logged too: a web server's last lines, written just before or just
// after it signalled its piped loggers. The reading ends once nothing has
// come for quiet_after_stop, after reading_on_limit in all, at a further stop
// signal, or at the end of the input. Returns how it ended, as read_input does.
long take_waiting(Lines& lines, std::vector<char>& buffer) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end_by = Clock::now() + reading_on_limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_by - Clock::now());
    if (left.count() <= 0) return read_stopped;
    const long got = read_waiting(buffer.data(), buffer.size(), std::min(left, quiet_after_stop));
    if (got == read_nothing) return read_stopped;
    if (got <= 0) return got;
    lines.take(buffer.data(), static_cast<std::size_t>(got));
  }
}

int run(const std::string& file, const std::string& tag) {
  if (!prepare_standard_streams()) return exit_failure;
  if (!open_for_appending(file)) {
    complain(file + ": " + std::strerror(errno));
    return exit_failure;
  }
  watch_signals();
  EchoRelay relay;
  relay.start();

  std::string failure;  // the message for exit status 1, if any
  try {
    Lines lines(file, tag);
    std::vector<char> buffer(read_chunk_bytes);
    long got = 0;
    while ((got = read_input(buffer.data(), buffer.size())) > 0) {
      lines.take(buffer.data(), static_cast<std::size_t>(got));
    }
    if (got == read_stopped) {
      relay.stopping();
      got = take_waiting(lines, buffer);
    }
    if (got == read_failed) failure = std::string("standard input: ") + std::strerror(errno);
    if (got != read_stopped) lines.finish();
  } catch (const std::bad_alloc&) {
    // Nothing after the line that failed is queued, so the file keeps the
    // input's order with only its end missing.
    failure = "memory exhausted";
  } catch (const std::system_error& error) {
    failure = error.what();  // the writer thread could not be started
  }
  Quillet::sync();
  relay.finish();
  if (!failure.empty()) complain(failure);
  const int signal_number = caught_signal();
  if (signal_number != 0) end_by_signal(signal_number);
  return failure.empty() ? 0 : exit_failure;
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine line = parse(argc, argv);
  switch (line.action) {
    case CommandLine::Action::help:
      return print(usage_line, help_text);
    case CommandLine::Action::version:
      return print(version_text().c_str());
    case CommandLine::Action::wrong:
      return usage_error(line.error);
    case CommandLine::Action::run:
      break;
  }
  return run(line.operands[0], line.operands[1]);
}
