// What every section of the benchmark shares: the workload, the timer,
// percentiles, the figures of every run, bursts of calls from new threads,
// the writer hold, memory readings, and the table.
#pragma once

#include <algorithm>           // std::clamp
#include <cmath>               // NAN, std::ceil
#include <condition_variable>  // Counter
#include <cstddef>             // std::size_t
#include <cstdint>             // std::int64_t
#include <cstdio>              // std::FILE, the table
#include <functional>          // std::function, the calls a burst makes
#include <map>                 // Results, figures by key
#include <mutex>               // Counter
#include <string>              // keys and rows
#include <thread>              // std::thread, the writer hold's reader
#include <vector>              // samples

namespace bench {

// Workload of every timed call.
extern const std::string tag;
extern const std::string text;                               // a 60-byte text
constexpr std::size_t line_bytes = 1 + 23 + 2 + 5 + 2 + 60;  // "[stamp] bench: " and the text
constexpr std::size_t line_head_bytes = line_bytes - 60;     // "[stamp] bench: "
constexpr double mib_bytes = 1024.0 * 1024.0;

[[noreturn]] void die(const char* what);
[[noreturn]] void die_errno(const char* what);

std::int64_t now_ns();  // steady clock
double seconds_since(std::int64_t start_ns);
void read_clock();  // the floor of every timed call: one read of the wall clock

// The timer's own cost, two clock reads around an empty call (its p50 under
// "timer,empty,1,100000,p50"), which every timed figure includes.
struct Results;
void measure_timer(Results& results);

double median(std::vector<double> values);

// Nearest-rank percentile of sorted samples.
template <class T>
double percentile(const std::vector<T>& sorted, double fraction) {
  if (sorted.empty()) return NAN;
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1]);
}

// Every figure of every run, by key "section,who,threads,calls,metric"; the
// table and the CSV show medians, and the worst run where a goal must hold
// every time.
struct Results {
  std::map<std::string, std::vector<double>> runs;
  void add(const std::string& key, double value) { runs[key].push_back(value); }
  double get(const std::string& key) const;
  double worst(const std::string& key) const;
};

// ",threads,calls," of a key.
std::string config_key(std::int64_t threads, std::uint64_t calls);

// Bursts of calls from new threads that start together.
struct BurstResult {
  std::vector<std::int64_t> latencies_ns;  // sorted; empty when untimed
  std::vector<std::int64_t> first_ns;      // each thread's first call, sorted; empty when untimed
  double seconds = 0;                      // first call to the last return, any thread
};

// `setup` runs on each thread before the start, untimed; it may be empty.
BurstResult run_burst(int threads, std::size_t calls, bool timed, const std::function<void()>& call,
                      const std::function<void()>& setup = {});

// Waits for Quillet's lines, then removes their file.
void drain_quillet(const char* file);

// Holds Quillet's writer with nothing but what any writer must do: the FIFO's
// reader is open but reads nothing, so the writer's write of a line larger
// than the pipe blocks once the pipe is full, and every line queued behind it
// waits. release() lets a thread read the FIFO, which frees the writer.
class WriterHold {
 public:
  WriterHold();
  // Fails the run when the probe line was written, as then the lines meant to
  // wait did not.
  void release();
  ~WriterHold();
  WriterHold(const WriterHold&) = delete;
  WriterHold& operator=(const WriterHold&) = delete;

 private:
  int reader = -1;
  std::size_t held_bytes = 0;
  bool released = false;
  std::thread drain;
};

// Fields of /proc/self/status in bytes: resident memory (VmRSS) and its peak
// since the last reset (VmHWM).
std::int64_t status_bytes(const char* field);
void reset_peak_memory();

// A count that threads wait on, asleep (a mutex and a condition variable:
// std::atomic::wait in g++ 12 can miss a wake-up and sleep on).
class Counter {
 public:
  void add();
  void wait_for(int value);  // until the count is at least `value`
  int get();

 private:
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
};

// Latencies by the million in little memory: 32 buckets per power of two,
// so a percentile is within about 3 % of the truth; the maximum is exact.
class Histogram {
 public:
  void record(std::int64_t ns);
  void merge(const Histogram& other);
  double percentile(double fraction) const;  // the bucket's upper end
  std::int64_t max() const { return largest; }
  std::uint64_t count() const { return total; }

 private:
  static constexpr int sub_bits = 5;
  static constexpr std::size_t buckets = (64 - sub_bits + 1) << sub_bits;
  std::vector<std::uint64_t> counts = std::vector<std::uint64_t>(buckets);
  std::uint64_t total = 0;
  std::int64_t largest = 0;
};

// The threads of this process, and how often one gave up its processor to
// wait (voluntary_ctxt_switches in its /proc status): each is one sleep and
// one wake-up.
std::vector<int> task_ids();
std::int64_t voluntary_switches(int task_id);

// A section that needs a fresh process runs this program again as
// `quillet-bench --child SECTION ARG...` in the scratch folder. The child's
// standard output goes to /dev/null, and it reports its figures as
// "key value" lines on descriptor 3 with child_report(). The parent kills it
// when it outgrows `rss_limit_bytes` or outlasts `timeout_s`, and fails the
// run then or when it fails (but for dying of `expected_signal`). The
// figures also hold "ended_at_ns": the steady clock (now_ns()) when the
// child's report closed, as the process ended.
constexpr int child_report_fd = 3;
std::map<std::string, double> run_child(const std::string& self,
                                        const std::vector<std::string>& args,
                                        std::int64_t rss_limit_bytes, double timeout_s,
                                        int expected_signal = 0);
void child_report(const std::string& key, double value);

// Resident memory of this process, in bytes.
inline std::int64_t rss_bytes() {
  return status_bytes("VmRSS:");
}

// The table, on the standard output the program was started with.
struct Table {
  std::FILE* out = stdout;
  int sections = 0;  // printed so far, for their numbers
  void row(const std::string& text_row) const;
  // "N. " for the next section's first row.
  std::string number();
};

std::string fmt(double value, int decimals = 0);  // "-" for a missing figure
std::string ratio(double ours, double theirs);

}  // namespace bench
