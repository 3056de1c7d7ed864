#include "harness.hpp"

#include <fcntl.h>      // open, fcntl, F_GETPIPE_SZ
#include <sys/ioctl.h>  // FIONREAD, how full the FIFO is
#include <sys/stat.h>   // mkfifo, stat
#include <unistd.h>     // read, close, unlink

#include <atomic>   // the burst's start line
#include <cerrno>   // errno
#include <chrono>   // the clocks
#include <cstdlib>  // std::exit, std::atoll
#include <cstring>  // std::strerror, std::strlen
#include <fstream>  // /proc/self/status and clear_refs

#include "quillet.hpp"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto hold_timeout = std::chrono::seconds(10);
constexpr auto hold_poll = std::chrono::microseconds(100);
constexpr std::size_t drain_chunk_bytes = 4096;
constexpr const char* hold_fifo = "hold.fifo";
constexpr const char* hold_probe = "hold-probe.log";

volatile std::int64_t clock_sink;  // keeps the clock floor's reading alive

}  // namespace

const std::string tag = "bench";
const std::string text(60, 't');

void die(const char* what) {
  std::fprintf(stderr, "quillet-bench: %s\n", what);
  std::exit(1);
}
void die_errno(const char* what) {
  std::fprintf(stderr, "quillet-bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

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
double Results::worst(const std::string& key) const {
  const auto found = runs.find(key);
  return found == runs.end() ? NAN : *std::max_element(found->second.begin(), found->second.end());
}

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
  std::vector<std::int64_t> finished(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    const std::size_t share = calls / static_cast<std::size_t>(threads) +
                              (t == 0 ? calls % static_cast<std::size_t>(threads) : 0);
    workers.emplace_back([&, t, share] {
      auto& mine = samples[static_cast<std::size_t>(t)];
      if (timed) mine.assign(share, 0);  // touched before the start, not during it
      if (setup) setup();
      ready.fetch_add(1);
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
  const std::int64_t start = now_ns();
  go.store(true, std::memory_order_release);
  for (auto& worker : workers) worker.join();
  BurstResult result;
  result.seconds =
      static_cast<double>(*std::max_element(finished.begin(), finished.end()) - start) / 1e9;
  for (auto& mine : samples) {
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
  if (::mkfifo(hold_fifo, 0600) != 0) die_errno("mkfifo");
  // Open first: without a reader, opening a FIFO to write without blocking fails.
  reader = ::open(hold_fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0) die_errno("open the FIFO to read");
  const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
  if (capacity <= 0) die_errno("F_GETPIPE_SZ");
  const std::string big(static_cast<std::size_t>(capacity), 'h');
  held_bytes = line_head_bytes + big.size() + 1;  // and the newline
  Quillet::put(hold_fifo, tag, big);
  // The pipe fills up only when the writer is inside that write.
  const auto deadline = Clock::now() + hold_timeout;
  for (int queued = 0; queued < capacity;) {
    if (Clock::now() > deadline) die("the writer did not block on the FIFO");
    std::this_thread::sleep_for(hold_poll);
    if (::ioctl(reader, FIONREAD, &queued) != 0) die_errno("FIONREAD");
  }
  Quillet::put(hold_probe, tag, "queued behind the held line");
}

void WriterHold::release() {
  if (released) return;
  released = true;
  struct stat statbuf;
  if (::stat(hold_probe, &statbuf) == 0)
    die("the writer was not held: a line queued behind it was written");
  drain = std::thread([this] {
    const int flags = ::fcntl(reader, F_GETFL);
    (void)::fcntl(reader, F_SETFL, flags & ~O_NONBLOCK);
    char buffer[drain_chunk_bytes];
    for (std::size_t left = held_bytes; left > 0;) {
      const ssize_t got = ::read(reader, buffer, std::min(left, sizeof buffer));
      if (got <= 0) break;  // the writer closed the FIFO, or gave up on the line
      left -= static_cast<std::size_t>(got);
    }
  });
}

WriterHold::~WriterHold() {
  release();
  drain.join();
  Quillet::sync();  // the writer is done with the FIFO before it goes
  (void)::close(reader);
  (void)::unlink(hold_fifo);
  (void)::unlink(hold_probe);
}

std::int64_t status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field)) * 1024;
  }
  return -1;
}

void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void Table::row(const std::string& text_row) const {
  std::fprintf(out, "%s\n", text_row.c_str());
}

std::string Table::number() {
  return std::to_string(++sections) + ". ";
}

std::string fmt(double value, int decimals) {
  if (std::isnan(value)) return "-";
  char out[64];
  std::snprintf(out, sizeof out, "%.*f", decimals, value);
  return out;
}

std::string ratio(double ours, double theirs) {
  return fmt(ours / theirs, 2);
}

}  // namespace bench
