/*
 * Runs timed bursts of calls, keeps and summarises the figures, and supplies the process control
 * and /proc readings behind them. Samples come from now_ns(), are sorted or bucketed into
 * percentiles, go into Results by key and leave through fmt() and ratio() as table text, with NAN
 * standing for a missing figure all the way. WriterHold blocks Quillet's writer on a full FIFO
 * from construction until release(), so that lines pile up behind it. run_child() and
 * child_report() are the two ends of one pipe: the child writes "key value" lines, and the parent
 * parses them once the child has closed its end. Setup failures end the process through die().
 */
#include "harness.hpp"  // the workload, the timer, the table

#include <fcntl.h>      // open, fcntl, F_GETPIPE_SZ
#include <poll.h>       // poll, the child's report
#include <signal.h>     // kill, SIGKILL
#include <spawn.h>      // posix_spawn, the child
#include <sys/ioctl.h>  // FIONREAD, how full the FIFO is
#include <sys/stat.h>   // mkfifo, stat
#include <sys/wait.h>   // waitpid
#include <unistd.h>     // read, close, unlink, pipe

#include <atomic>      // the burst's start line
#include <cerrno>      // errno
#include <chrono>      // the clocks
#include <cstdlib>     // std::exit, std::atoll
#include <cstring>     // std::strerror, std::strlen
#include <filesystem>  // /proc/self/task
#include <fstream>     // /proc/self/status and clear_refs
#include <sstream>     // the child's report

#include "quillet.hpp"  // what is measured

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto hold_timeout = std::chrono::seconds(10);
constexpr auto hold_poll = std::chrono::microseconds(100);
constexpr std::size_t drain_chunk_bytes = 4096;
constexpr const char* hold_fifo = "hold.fifo";
constexpr const char* hold_probe = "hold-probe.log";
constexpr int child_watch_ms = 10;  // between looks at the child's memory
constexpr std::size_t report_chunk_bytes = 4096;

// C linkage makes this the process's one environ, even though it is declared inside an unnamed
// namespace.
extern "C" char** environ;  // the child's environment, as ours

volatile std::int64_t clock_sink;  // keeps the clock floor's reading alive

}  // namespace

// The lengths are counted again in line_bytes in the header (5 for the tag, 60 for the text), and
// WriterHold works out the held line's size from them, so change both places together.
const std::string tag = "bench";
const std::string text(60, 't');

void die(const char* what) {
  std::fprintf(stderr, "quillet-bench: %s\n", what);
  std::exit(1);
}
// Reads errno, so nothing that may change it can come between the failed call and this one.
void die_errno(const char* what) {
  std::fprintf(stderr, "quillet-bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// On Linux the steady clock is shared by all processes, which lets the exit section subtract a
// time taken in the child from "ended_at_ns" taken in the parent.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}
double seconds_since(std::int64_t start_ns) {
  return static_cast<double>(now_ns() - start_ns) / 1e9;
}

void read_clock() {
  clock_sink = std::chrono::system_clock::now().time_since_epoch().count();
}

// Takes a copy because it sorts. An even count gives the mean of the middle two: {9, 1, 4, 2}
// gives (2 + 4) / 2 = 3.
double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double Results::get(const std::string& key) const {
  const auto found = runs.find(key);
  return found == runs.end() ? NAN : median(found->second);
}
// The worst is the largest value, so this suits figures where more is worse, such as times, and
// not rates.
double Results::worst(const std::string& key) const {
  const auto found = runs.find(key);
  return found == runs.end() ? NAN : *std::max_element(found->second.begin(), found->second.end());
}

// config_key(1, 500) gives ",1,500,", commas at both ends, ready to stand between the contender
// and the metric. Other files call it to initialise their own constants before main, so it must
// not use tag or text, which may not be constructed yet.
std::string config_key(std::int64_t threads, std::uint64_t calls) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on chains of
  // operator+ that start with a literal.
  std::string key = ",";
  key += std::to_string(threads);
  key += ',';
  key += std::to_string(calls);
  key += ',';
  return key;
}

BurstResult run_burst(int threads, std::size_t calls, bool timed, const std::function<void()>& call,
                      const std::function<void()>& setup) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::vector<std::int64_t>> samples(static_cast<std::size_t>(threads));
  // Each thread writes its own slot here and in samples, and the slots are read after the joins,
  // so neither vector needs a lock.
  std::vector<std::int64_t> finished(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // The first thread also takes the remainder: 10 calls on 4 threads are shared out as 4, 2, 2,
    // 2.
    const std::size_t share = calls / static_cast<std::size_t>(threads) +
                              (t == 0 ? calls % static_cast<std::size_t>(threads) : 0);
    workers.emplace_back([&, t, share] {
      auto& mine = samples[static_cast<std::size_t>(t)];
      if (timed) mine.assign(share, 0);  // touched before the start, not during it
      if (setup) setup();
      // Counted after setup and the allocation, so neither falls inside the measured time.
      ready.fetch_add(1);
      // Spins without yielding, so that a thread starts as soon as it sees the flag.
      while (!go.load(std::memory_order_acquire)) {
      }
      if (timed) {
        for (std::size_t i = 0; i < share; ++i) {
          const std::int64_t before = now_ns();
          call();
          mine[i] = now_ns() - before;
        }
      } else {
        for (std::size_t i = 0; i < share; ++i) call();
      }
      finished[static_cast<std::size_t>(t)] = now_ns();
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  // Read before the flag is set, so no call can come before the start.
  const std::int64_t start = now_ns();
  go.store(true, std::memory_order_release);
  for (auto& worker : workers) worker.join();
  BurstResult result;
  result.seconds =
      static_cast<double>(*std::max_element(finished.begin(), finished.end()) - start) / 1e9;
  for (auto& mine : samples) {
    // Untimed threads, and timed ones whose share was zero, have no front() to take.
    if (mine.empty()) continue;
    result.first_ns.push_back(mine.front());
    result.latencies_ns.insert(result.latencies_ns.end(), mine.begin(), mine.end());
  }
  std::sort(result.latencies_ns.begin(), result.latencies_ns.end());
  std::sort(result.first_ns.begin(), result.first_ns.end());
  return result;
}

void measure_timer(Results& results) {
  constexpr std::size_t calls = 100'000;
  const BurstResult empty = run_burst(1, calls, true, [] {});
  results.add("timer,empty,1,100000,p50", percentile(empty.latencies_ns, 0.5));
}

void drain_quillet(const char* file) {
  Quillet::sync();
  (void)::unlink(file);
}

WriterHold::WriterHold() {
  (void)::unlink(hold_fifo);
  (void)::unlink(hold_probe);
  // Both names were removed first: mkfifo fails on an existing path, and a probe file left by an
  // earlier run would make release() report that the writer was not held.
  if (::mkfifo(hold_fifo, 0600) != 0) die_errno("mkfifo");
  // Open first: without a reader, opening a FIFO to write without blocking fails.
  reader = ::open(hold_fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0) die_errno("open the FIFO to read");
  const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
  if (capacity <= 0) die_errno("F_GETPIPE_SZ");
  const std::string big(static_cast<std::size_t>(capacity), 'h');
  // For a pipe of 65536 bytes the line is 33 + 65536 + 1 = 65570 bytes, 34 more than fit, so its
  // write cannot finish until someone reads.
  held_bytes = line_head_bytes + big.size() + 1;  // and the newline
  Quillet::put(hold_fifo, tag, big);
  // The pipe fills up only when the writer is inside that write.
  const auto deadline = Clock::now() + hold_timeout;
  for (int queued = 0; queued < capacity;) {
    if (Clock::now() > deadline) die("the writer did not block on the FIFO");
    std::this_thread::sleep_for(hold_poll);
    if (::ioctl(reader, FIONREAD, &queued) != 0) die_errno("FIONREAD");
  }
  // Queued after the pipe is seen to be full, so its file can appear only if the writer got past
  // the held line.
  Quillet::put(hold_probe, tag, "queued behind the held line");
}

void WriterHold::release() {
  // The destructor calls release() again; a second assignment to a running std::thread would
  // terminate the process.
  if (released) return;
  released = true;
  struct stat statbuf;
  if (::stat(hold_probe, &statbuf) == 0)
    die("the writer was not held: a line queued behind it was written");
  drain = std::thread([this] {
    // Back to blocking reads: otherwise an empty pipe would make read() return -1 and end the loop
    // with part of the line unread.
    const int flags = ::fcntl(reader, F_GETFL);
    (void)::fcntl(reader, F_SETFL, flags & ~O_NONBLOCK);
    char buffer[drain_chunk_bytes];
    // Counts down the held line's bytes instead of waiting for end of file, which would not come
    // while the writer keeps the FIFO open.
    for (std::size_t left = held_bytes; left > 0;) {
      const ssize_t got = ::read(reader, buffer, std::min(left, sizeof buffer));
      if (got <= 0) break;  // the writer closed the FIFO, or gave up on the line
      left -= static_cast<std::size_t>(got);
    }
  });
}

// release() comes first so that there is a thread to join; joining one that was never started
// throws.
WriterHold::~WriterHold() {
  release();
  drain.join();
  Quillet::sync();  // the writer is done with the FIFO before it goes
  (void)::close(reader);
  (void)::unlink(hold_fifo);
  (void)::unlink(hold_probe);
}

// The field is given with its colon and must begin the line. The kernel gives kB, so "VmRSS: 2048
// kB" returns 2097152; a field that is not found returns -1.
std::int64_t status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field)) * 1024;
  }
  return -1;
}

// Writing 5 sets the peak (VmHWM) back to the present resident size, not to zero.
void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void Counter::add() {
  const std::lock_guard<std::mutex> lock(mutex);
  ++count;
  // Wakes every waiter, since they may be waiting for different values.
  changed.notify_all();
}

void Counter::wait_for(int value) {
  std::unique_lock<std::mutex> lock(mutex);
  // The count never falls, so a thread that arrives after the last add() sees the value at once
  // and does not sleep.
  changed.wait(lock, [&] { return count >= value; });
}

int Counter::get() {
  const std::lock_guard<std::mutex> lock(mutex);
  return count;
}

// Values below 32 have a bucket each, and negative ones count as 0. Above that, the highest bit
// picks a group of 32 and the next five bits the bucket in it: 100 has top 6 and shift 1, so its
// index is (2 << 5) + (50 & 31) = 82.
void Histogram::record(std::int64_t ns) {
  const auto value = static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0));
  std::size_t index = value;
  if (value >= (1U << sub_bits)) {
    const int top = 63 - __builtin_clzll(value);  // the highest bit set
    const int shift = top - sub_bits;
    index = (static_cast<std::size_t>(shift + 1) << sub_bits) +
            ((value >> shift) & ((1U << sub_bits) - 1));
  }
  ++counts[index];
  ++total;
  largest = std::max(largest, ns);
}

void Histogram::merge(const Histogram& other) {
  for (std::size_t i = 0; i < buckets; ++i) counts[i] += other.counts[i];
  total += other.total;
  largest = std::max(largest, other.largest);
}

double Histogram::percentile(double fraction) const {
  if (total == 0) return NAN;
  const auto rank = std::clamp<std::uint64_t>(
      static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(total))), 1, total);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < buckets; ++i) {
    seen += counts[i];
    if (seen < rank) continue;
    if (i < (1U << sub_bits)) return static_cast<double>(i);
    // Undoes record(): index 82 gives shift 1 and low (32 + 18) << 1 = 100, so the bucket ends at
    // 101. The cap at the largest sample keeps a percentile from exceeding the true maximum.
    const std::size_t shift = (i >> sub_bits) - 1;
    const std::uint64_t low = ((1ULL << sub_bits) + (i & ((1U << sub_bits) - 1))) << shift;
    return std::min(static_cast<double>(low + (1ULL << shift) - 1), static_cast<double>(largest));
  }
  return static_cast<double>(largest);
}

std::vector<int> task_ids() {
  std::vector<int> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.push_back(std::atoi(entry.path().filename().c_str()));
  // Directory order is unspecified, so the ids are sorted to give a stable list.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::int64_t voluntary_switches(int task_id) {
  std::ifstream status("/proc/self/task/" + std::to_string(task_id) + "/status");
  const std::string field = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    // The match must be at the line's start, as "nonvoluntary_ctxt_switches:" contains the same
    // words.
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + field.size());
  }
  return -1;  // the thread has ended
}

std::map<std::string, double> run_child(const std::string& self,
                                        const std::vector<std::string>& args,
                                        std::int64_t rss_limit_bytes, double timeout_s,
                                        int expected_signal) {
  int report[2];
  // Close-on-exec keeps the pipe's original descriptors out of the child, which gets its write end
  // as descriptor 3. The parent closes its own write end after the spawn; while that stayed open,
  // read() would never return 0 and the child's end would go unseen.
  if (::pipe2(report, O_CLOEXEC) != 0) die_errno("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, report[1], child_report_fd);
  std::vector<std::string> words = {self, "--child"};
  words.insert(words.end(), args.begin(), args.end());
  // These pointers lead into the strings of words, which must stay unchanged until the spawn; argv
  // ends with a null pointer.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  (void)::close(report[1]);
  if (spawned != 0) {
    // posix_spawn returns its error instead of setting errno, which die_errno() reads.
    errno = spawned;
    die_errno("posix_spawn");
  }
  // Reads the report as it comes, and watches the child's memory and time.
  std::string text;
  const std::int64_t start = now_ns();
  const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
  std::string killed;
  std::int64_t ended = 0;
  for (;;) {
    pollfd ready{report[0], POLLIN, 0};
    // The short timeout lets the memory and time checks below run even while the child reports
    // nothing.
    if (::poll(&ready, 1, child_watch_ms) > 0) {
      char chunk[report_chunk_bytes];
      const ssize_t got = ::read(report[0], chunk, sizeof chunk);
      if (got == 0) {  // the child has closed it: it has ended
        ended = now_ns();
        break;
      }
      if (got > 0) text.append(chunk, static_cast<std::size_t>(got));
    }
    std::ifstream status(status_path);
    for (std::string line; killed.empty() && std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0 && std::atoll(line.c_str() + 6) * 1024 > rss_limit_bytes)
        killed = "outgrew its memory limit";
    }
    if (killed.empty() && seconds_since(start) > timeout_s) killed = "outlasted its time limit";
    if (!killed.empty()) {
      (void)::kill(pid, SIGKILL);
      break;
    }
  }
  (void)::close(report[0]);
  // Reached after a normal end and after a kill alike, so the child is reaped before its fate is
  // judged.
  int wstatus = 0;
  (void)::waitpid(pid, &wstatus, 0);
  std::string what = "the child for";
  for (const auto& arg : args) what += " " + arg;
  // Tested before the exit status, so that a child killed here is reported with the limit it
  // broke, not as a plain failure.
  if (!killed.empty()) die((what + " " + killed).c_str());
  const bool died_as_expected =
      expected_signal != 0 && WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == expected_signal;
  if (!died_as_expected && (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0))
    die((what + " failed").c_str());
  std::map<std::string, double> figures;
  std::istringstream lines(text);
  // Splits on white space, so a key must not contain any; a key reported twice keeps its last
  // value.
  for (std::string key; lines >> key;) lines >> figures[key];
  figures["ended_at_ns"] = static_cast<double>(ended);
  return figures;
}

void child_report(const std::string& key, double value) {
  char line[256];
  // 17 significant digits bring any double back exactly, which large figures such as
  // "queued_at_ns" need.
  const int size = std::snprintf(line, sizeof line, "%s %.17g\n", key.c_str(), value);
  if (size <= 0 || ::write(child_report_fd, line, static_cast<std::size_t>(size)) != size)
    die_errno("report to the parent");
}

void Table::row(const std::string& text_row) const {
  std::fprintf(out, "%s\n", text_row.c_str());
}

// Counts up on each call, so call it once per section; the first gives "1. ".
std::string Table::number() {
  return std::to_string(++sections) + ". ";
}

std::string fmt(double value, int decimals) {
  if (std::isnan(value)) return "-";
  char out[64];
  std::snprintf(out, sizeof out, "%.*f", decimals, value);
  return out;
}

// A missing figure on either side makes the quotient NAN, which fmt() prints as "-".
std::string ratio(double ours, double theirs) {
  return fmt(ours / theirs, 2);
}

}  // namespace bench
