// Ships a rotating log file with two real rsyslogd of the test's own: a
// shipper that follows the live name with imfile (inotify) and forwards over
// TCP through a disk-assisted queue, and a receiver (imtcp) that writes what
// arrives to a file. Every line must arrive exactly once and, per thread, in
// order, through three rotations and a SIGTERM restart of the shipper
// between two of them. docs/shipping.md gives the same configuration.
#include <arpa/inet.h>     // inet_pton, ntohs
#include <fcntl.h>         // open
#include <netinet/in.h>    // sockaddr_in
#include <signal.h>        // kill, SIGTERM, SIGKILL
#include <sys/prctl.h>     // PR_SET_PDEATHSIG: a daemon dies with the test
#include <sys/resource.h>  // setrlimit: the daemons' address-space bound
#include <sys/socket.h>    // socket, bind, connect
#include <sys/wait.h>      // waitpid
#include <unistd.h>        // fork, execv, access

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

using namespace quillet_test;

namespace {

constexpr std::uint64_t max_log_size = 20 * 1024 * 1024;  // bytes; a larger file is rotated
constexpr int producer_count = 4;
// Every record (stamp, tag, text, newline) has this size, so that the lines
// a file holds before it rotates are known: the limit is a multiple of it.
constexpr std::size_t record_size = 1024;  // bytes
constexpr std::size_t stamp_size = 26;     // bytes of "[YYYY-MM-DD HH:MM:SS.mmm] "
constexpr std::size_t tag_size = 2;        // bytes of "t0"
constexpr std::size_t separator_size = 2;  // bytes of ": " after the tag
constexpr std::size_t text_size = record_size - stamp_size - tag_size - separator_size - 1;
static_assert(max_log_size % record_size == 0);
// A file of max_log_size / record_size lines is exactly at the limit and
// stays; the next line takes it past, and the one after that rotates it.
constexpr int lines_per_file = static_cast<int>(max_log_size / record_size) + 1;
// Lines each phase puts, spread over the threads.
constexpr int lines_to_third_file = 2 * lines_per_file + 3002;  // two rotations
constexpr int lines_before_stop = 2000;                   // in flight when the shipper is stopped
constexpr int lines_while_down = 2000;                    // shipped after its restart
constexpr int lines_to_fourth_file = lines_per_file + 3;  // the third rotation
static_assert(lines_to_third_file + lines_before_stop + lines_while_down < 3 * lines_per_file,
              "no rotation while the shipper is down");

constexpr auto arrival_deadline = std::chrono::seconds(60);
constexpr auto start_deadline = std::chrono::seconds(10);
constexpr auto stop_deadline = std::chrono::seconds(10);
constexpr auto watchdog_deadline = std::chrono::seconds(150);  // under ctest's TIMEOUT
constexpr auto poll_pause = std::chrono::milliseconds(20);
constexpr rlim_t daemon_address_space = rlim_t{2} << 30;  // bytes

// Where rsyslogd is: on the search path, or in the system directories that
// a user's search path often lacks.
std::optional<fs::path> find_rsyslogd() {
  std::vector<fs::path> dirs;
  std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) dirs.emplace_back(dir);
  dirs.insert(dirs.end(), {"/usr/sbin", "/sbin"});
  for (const fs::path& dir : dirs) {
    const fs::path candidate = dir / "rsyslogd";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A TCP port on the loopback interface that nobody listens on now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Kills the daemons by their pids and ends the test if it is still running
// at the deadline, so that a hang cannot keep them, or the test, alive. It
// also reaps them: a pid it holds is an unreaped child, never one the system
// has given to another process since.
class Watchdog {
 public:
  Watchdog() = default;
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void watch(pid_t pid) {
    const std::lock_guard<std::mutex> hold(mutex_);
    pids_.push_back(pid);
  }

  // The child's shell-style status once it has ended, without waiting.
  std::optional<int> reap(pid_t pid) {
    const std::lock_guard<std::mutex> hold(mutex_);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
    pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  void kill_all() {
    const std::lock_guard<std::mutex> hold(mutex_);
    for (const pid_t pid : pids_) (void)::kill(pid, SIGKILL);
  }

  std::mutex mutex_;
  std::vector<pid_t> pids_;
  // Last: made once the pids' guard exists, and gone before it.
  HangWatchdog timer_{watchdog_deadline, "rsyslog_test (daemons killed)", [this] { kill_all(); }};
};

// One rsyslogd in the foreground (-n), with its own configuration and pid
// file, its output in a file. It is stopped by its pid when the object goes,
// also when the test fails, and killed by the kernel if the test dies first.
class Rsyslogd {
 public:
  Rsyslogd(Watchdog& watchdog, const fs::path& binary, const fs::path& config,
           const fs::path& pid_file, const fs::path& output)
      : watchdog_(watchdog), pid_file_(pid_file) {
    // Everything the child needs is made before fork: after it, a child of a
    // threaded process may only make async-signal-safe calls.
    const std::string program = binary.string();
    const std::string config_arg = config.string();
    const std::string pid_arg = pid_file.string();
    const std::string output_name = output.string();
    const std::array<const char*, 7> argv = {
        "rsyslogd", "-n", "-f", config_arg.c_str(), "-i", pid_arg.c_str(), nullptr};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      const rlimit bound{daemon_address_space, daemon_address_space};
      (void)::setrlimit(RLIMIT_AS, &bound);
      const int out = ::open(output_name.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      const int in = ::open("/dev/null", O_RDONLY);
      if (out < 0 || in < 0) ::_exit(126);
      (void)::dup2(in, 0);
      (void)::dup2(out, 1);
      (void)::dup2(out, 2);
      ::execv(program.c_str(), const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    watchdog_.watch(pid_);
  }
  Rsyslogd(const Rsyslogd&) = delete;
  Rsyslogd& operator=(const Rsyslogd&) = delete;
  ~Rsyslogd() { stop(); }

  // True once it has written its pid file, while it runs.
  bool started() {
    return running() && fs::exists(pid_file_) &&
           read_file(pid_file_).find(std::to_string(pid_)) == 0;
  }

  bool running() {
    if (pid_ <= 0) return false;
    if (const std::optional<int> status = watchdog_.reap(pid_)) {
      status_ = *status;
      pid_ = -1;
      return false;
    }
    return true;
  }

  // SIGTERM, then SIGKILL if it has not ended by the deadline. Returns its
  // status, shell-style: 0 when it shut down cleanly on SIGTERM.
  int stop() {
    if (running()) {
      (void)::kill(pid_, SIGTERM);
      if (!wait_until([&] { return !running(); }, stop_deadline)) {
        (void)::kill(pid_, SIGKILL);
        (void)wait_until([&] { return !running(); }, stop_deadline);
      }
    }
    return status_;
  }

 private:
  Watchdog& watchdog_;
  fs::path pid_file_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Points standard output at /dev/null while it lives: the echo of 68 MiB of
// lines is not what this test looks at.
class EchoDiscarded {
 public:
  EchoDiscarded() : saved_(::dup(1)) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    (void)::dup2(null, 1);
    (void)::close(null);
  }
  EchoDiscarded(const EchoDiscarded&) = delete;
  EchoDiscarded& operator=(const EchoDiscarded&) = delete;
  ~EchoDiscarded() {
    Quillet::sync();
    std::cout.flush();
    (void)::dup2(saved_, 1);
    (void)::close(saved_);
  }

 private:
  int saved_;
};

std::string text_of(int thread, int seq) {
  std::string text = "thread=" + std::to_string(thread) + " seq=" + std::to_string(seq) + " ";
  text.resize(text_size, static_cast<char>('a' + seq % 26));
  return text;
}

// Puts `count` lines spread over the threads, each continuing its own
// sequence, and waits until they are written.
void put_lines(const fs::path& log, int count, std::array<int, producer_count>& next_seq) {
  std::vector<std::thread> threads;
  for (int t = 0; t < producer_count; ++t) {
    threads.emplace_back([&, t] {
      const std::string tag = "t" + std::to_string(t);
      const int share = count / producer_count + (t < count % producer_count ? 1 : 0);
      for (int i = 0; i < share; ++i) {
        Quillet::put(log.string(), tag, text_of(t, next_seq[static_cast<std::size_t>(t)]++));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  Quillet::sync();
}

// Counts the lines of a growing file, reading only what is new each time.
class LineCounter {
 public:
  explicit LineCounter(fs::path path) : path_(std::move(path)) {}
  std::size_t count() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return lines_;
    in.seekg(static_cast<std::streamoff>(offset_));
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      const auto got = static_cast<std::size_t>(in.gcount());
      lines_ += static_cast<std::size_t>(std::count(buffer, buffer + got, '\n'));
      offset_ += got;
    }
    return lines_;
  }

 private:
  fs::path path_;
  std::uint64_t offset_ = 0;
  std::size_t lines_ = 0;
};

// What is wrong with the received lines, per thread: lines missing, twice,
// out of order or not the test's; empty when each thread's lines 0..n-1
// arrived once each, in order.
std::string delivery_faults(const std::string& received,
                            const std::array<int, producer_count>& sent) {
  std::array<std::vector<int>, producer_count> seqs;
  std::size_t foreign = 0;
  for (const std::string& line : split_lines(received)) {
    int thread = -1;
    int seq = -1;
    const std::size_t at = line.find("thread=");
    if (at == std::string::npos ||
        std::sscanf(line.c_str() + at, "thread=%d seq=%d", &thread, &seq) != 2 || thread < 0 ||
        thread >= producer_count || line.size() - at != text_size) {
      ++foreign;
      continue;
    }
    seqs[static_cast<std::size_t>(thread)].push_back(seq);
  }
  std::ostringstream faults;
  if (foreign > 0) faults << foreign << " lines not sent by the test; ";
  for (int t = 0; t < producer_count; ++t) {
    const std::vector<int>& got = seqs[static_cast<std::size_t>(t)];
    std::vector<int> count(static_cast<std::size_t>(sent[static_cast<std::size_t>(t)]), 0);
    int out_of_order = 0;
    int first_out_of_order = -1;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i] >= 0 && got[i] < static_cast<int>(count.size())) {
        ++count[static_cast<std::size_t>(got[i])];
      }
      if (i > 0 && got[i] <= got[i - 1] && out_of_order++ == 0) first_out_of_order = got[i];
    }
    const auto missing = std::count(count.begin(), count.end(), 0);
    const auto twice = std::count_if(count.begin(), count.end(), [](int n) { return n > 1; });
    if (missing > 0) {
      faults << "thread " << t << ": " << missing << " missing, first seq "
             << (std::find(count.begin(), count.end(), 0) - count.begin()) << "; ";
    }
    if (twice > 0) faults << "thread " << t << ": " << twice << " more than once; ";
    if (out_of_order > 0) {
      faults << "thread " << t << ": " << out_of_order << " out of order, first at seq "
             << first_out_of_order << "; ";
    }
  }
  return faults.str();
}

}  // namespace

TEST(Shipping, RsyslogShipsEveryLineOnceInOrderThroughRotationsAndARestart) {
  const std::optional<fs::path> rsyslogd = find_rsyslogd();
  if (!rsyslogd) GTEST_SKIP() << "rsyslogd is not installed (Debian: apt-get install rsyslog)";

  const fs::path dir = test_dir();
  const fs::path log = dir / "app.log";
  const fs::path received = dir / "received.txt";
  const int port = free_port();
  for (const char* daemon : {"shipper", "receiver"}) fs::create_directories(dir / daemon / "work");

  // The receiver writes each message's text alone, one per line.
  std::ofstream(dir / "receiver" / "rsyslog.conf")
      << "global(workDirectory=\"" << (dir / "receiver" / "work").string()
      << "\" net.enableDNS=\"off\")\n"
      << "module(load=\"imtcp\")\n"
      << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << port << "\" ruleset=\"store\")\n"
      << "template(name=\"text\" type=\"string\" string=\"%msg%\\n\")\n"
      << "ruleset(name=\"store\") {\n"
      << "  action(type=\"omfile\" file=\"" << received.string() << "\" template=\"text\")\n"
      << "}\n";
  // The shipper, as docs/shipping.md gives it: the live name only, never a
  // pattern that also matches the backup; a disk-assisted action queue far
  // larger than the default, which keeps lines in order, and the default
  // enqueue timeout; the queue and imfile's offsets kept across a restart.
  std::ofstream(dir / "shipper" / "rsyslog.conf")
      << "global(workDirectory=\"" << (dir / "shipper" / "work").string()
      << "\" net.enableDNS=\"off\")\n"
      << "module(load=\"imfile\" mode=\"inotify\")\n"
      << "input(type=\"imfile\" file=\"" << log.string() << "\" tag=\"app:\" ruleset=\"ship\")\n"
      << "ruleset(name=\"ship\") {\n"
      << "  action(type=\"omfwd\" target=\"127.0.0.1\" port=\"" << port << "\" protocol=\"tcp\"\n"
      << "         queue.type=\"LinkedList\" queue.size=\"100000\" queue.filename=\"ship\"\n"
      << "         queue.saveOnShutdown=\"on\"\n"
      << "         action.resumeRetryCount=\"-1\" action.resumeInterval=\"1\")\n"
      << "}\n";

  Watchdog watchdog;
  const auto start = [&](const char* daemon) {
    return std::make_unique<Rsyslogd>(watchdog, *rsyslogd, dir / daemon / "rsyslog.conf",
                                      dir / daemon / "rsyslogd.pid", dir / daemon / "output.txt");
  };
  const auto output_of = [&](const char* daemon) { return read_file(dir / daemon / "output.txt"); };

  // The receiver listens before the shipper starts: omfwd may send a line
  // twice when it reconnects to a receiver that was not there.
  std::unique_ptr<Rsyslogd> receiver = start("receiver");
  ASSERT_TRUE(wait_until([&] { return receiver->started() && accepts_connections(port); },
                         start_deadline, poll_pause))
      << output_of("receiver");
  std::unique_ptr<Rsyslogd> shipper = start("shipper");
  ASSERT_TRUE(wait_until([&] { return shipper->started(); }, start_deadline, poll_pause))
      << output_of("shipper");

  std::array<int, producer_count> next_seq{};
  LineCounter arrived(received);
  int sent = 0;
  const auto arrived_all = [&] {
    return wait_until([&] { return arrived.count() >= static_cast<std::size_t>(sent); },
                      arrival_deadline, poll_pause);
  };
  const auto lag = [&] {
    return std::to_string(arrived.count()) + " of " + std::to_string(sent) + " lines arrived\n";
  };
  // The lines as fast as the threads put them, but never a whole file ahead
  // of the shipper: before the line that rotates a file, the first line of
  // that file has arrived, so the shipper has the file open. The shipper
  // follows the live name, and one more than a file behind would find that
  // file gone, copied and deleted, before it looked (docs/shipping.md): a
  // loss this test is not about, which a loaded machine brought about.
  const auto put = [&](int lines) {
    for (int left = lines; left > 0;) {
      if (sent > 0 && sent % lines_per_file == 0) {
        const auto first_of_file = static_cast<std::size_t>(sent - lines_per_file);
        if (!wait_until([&] { return arrived.count() > first_of_file; }, arrival_deadline,
                        poll_pause)) {
          return false;
        }
      }
      const int now = std::min(left, lines_per_file - sent % lines_per_file);
      put_lines(log, now, next_seq);
      sent += now;
      left -= now;
    }
    return true;
  };
  // The first step that went wrong, with what the daemon said; reported once
  // standard output, where the test's failures go, is back.
  const std::string trouble = [&]() -> std::string {
    const EchoDiscarded echo_discarded;
    // Two rotations, all shipped, then more lines, and the shipper is
    // stopped while it may still be sending them.
    if (!put(lines_to_third_file) || !arrived_all()) return lag() + output_of("shipper");
    if (!put(lines_before_stop)) return lag() + output_of("shipper");
    if (shipper->stop() != 0) return "the shipper did not stop cleanly\n" + output_of("shipper");
    // Lines logged while it is down, before the next rotation, are shipped
    // once it is back: imfile kept its offset in the file.
    if (!put(lines_while_down)) return lag() + output_of("shipper");
    shipper = start("shipper");
    if (!wait_until([&] { return shipper->started(); }, start_deadline, poll_pause)) {
      return "the shipper did not start again\n" + output_of("shipper");
    }
    if (!put(lines_to_fourth_file) || !arrived_all()) return lag() + output_of("shipper");
    return "";
  }();
  EXPECT_EQ(trouble, "");
  EXPECT_EQ(shipper->stop(), 0) << output_of("shipper");
  EXPECT_EQ(receiver->stop(), 0) << output_of("receiver");

  // Three rotations: the live file holds what the fourth file got, the
  // backup a whole file.
  EXPECT_EQ(count_lines(read_file(log)), static_cast<std::size_t>(sent - 3 * lines_per_file));
  EXPECT_EQ(count_lines(read_file(log.string() + ".back")),
            static_cast<std::size_t>(lines_per_file));
  EXPECT_EQ(delivery_faults(read_file(received), next_seq), "");
}
