// Measures Quillet beside its peers (quill, when its headers were found at
// build time, and spdlog) and beside the bare system calls, all in one
// process and interleaved run by run, so that the ratios hold on a busy
// machine. Prints one table and writes every median to a CSV file.
//
// Only Quillet's public interface is used, so the figures stay comparable
// whatever its core looks like inside.
//
// The process points its own standard output at /dev/null, so the echo of
// every line costs what it costs in production without flooding the terminal;
// the table goes to the standard output the program was started with.
//
//   quillet-bench [--runs N] [--csv FILE] [--scratch DIR] [--only SECTION]
//
// SECTION is one of memory, latency, first_call, end_to_end, writer, rotation,
// memory_returned.
#include <fcntl.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#if QUILLET_BENCH_QUILL
#  include <quill/Backend.h>
#  include <quill/Frontend.h>
#  include <quill/LogMacros.h>
#  include <quill/Logger.h>
#  include <quill/sinks/FileSink.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quillet.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#if QUILLET_BENCH_QUILL
constexpr bool have_quill = true;
#else
constexpr bool have_quill = false;
#endif

// Workload of every timed call.
const std::string tag = "bench";
const std::string text(60, 't');                             // a 60-byte text
constexpr std::size_t line_bytes = 1 + 23 + 2 + 5 + 2 + 60;  // "[stamp] bench: " and the text
constexpr std::size_t line_head_bytes = line_bytes - 60;     // "[stamp] bench: "
constexpr std::size_t small_burst = 4096;     // calls; fits spdlog's default queue of 8192
constexpr std::size_t large_burst = 100'000;  // calls; overflows it
constexpr std::size_t spdlog_queue_slots = 8192;
constexpr int first_call_threads = 8;
constexpr std::size_t first_call_burst = 4096;  // calls over all threads
constexpr std::size_t end_to_end_lines = 100'000;
constexpr std::size_t writer_lines = 50'000;  // per run of the writer against its floor
constexpr std::size_t memory_lines = 1'000'000;
constexpr std::size_t returned_lines = 500'000;  // per burst whose memory must go back
constexpr auto returned_pause = std::chrono::milliseconds(100);
constexpr double mib_bytes = 1024.0 * 1024.0;
constexpr std::uint64_t rotation_bytes = 20 * 1024 * 1024 + 1;  // just past the limit
constexpr std::size_t copy_chunk_bytes = 1024 * 1024;
constexpr auto spdlog_settle = std::chrono::milliseconds(2);  // its last dequeued line
constexpr auto hold_timeout = std::chrono::seconds(10);
constexpr auto hold_poll = std::chrono::microseconds(100);
constexpr std::size_t drain_chunk_bytes = 4096;
const char* const spdlog_pattern = "[%Y-%m-%d %H:%M:%S.%e] %n: %v";

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "quillet-bench: %s\n", what);
  std::exit(1);
}
[[noreturn]] void die_errno(const char* what) {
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

volatile std::int64_t clock_sink;  // keeps the clock floor's reading alive

void read_clock() {
  clock_sink = std::chrono::system_clock::now().time_since_epoch().count();
}

double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Nearest-rank percentile of sorted samples.
template <class T>
double percentile(const std::vector<T>& sorted, double fraction) {
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1]);
}

// Every figure of every run, by key; the table and the CSV show medians, and
// the worst run where a goal must hold every time.
struct Results {
  std::map<std::string, std::vector<double>> runs;
  void add(const std::string& key, double value) { runs[key].push_back(value); }
  double get(const std::string& key) const {
    const auto found = runs.find(key);
    return found == runs.end() ? NAN : median(found->second);
  }
  double worst(const std::string& key) const {
    const auto found = runs.find(key);
    return found == runs.end() ? NAN
                               : *std::max_element(found->second.begin(), found->second.end());
  }
};

// ---------------------------------------------------------------------------
// Bursts of calls from new threads that start together.

struct BurstResult {
  std::vector<std::int64_t> latencies_ns;  // sorted; empty when untimed
  std::vector<std::int64_t> first_ns;      // each thread's first call, sorted; empty when untimed
  double seconds = 0;                      // first call to the last return, any thread
};

// `setup` runs on each thread before the start, untimed; it may be empty.
BurstResult run_burst(int threads, std::size_t calls, bool timed, const std::function<void()>& call,
                      const std::function<void()>& setup = {}) {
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

// ---------------------------------------------------------------------------
// The contenders

struct SpdlogAsync {
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;

  explicit SpdlogAsync(const std::string& file) {
    pool = std::make_shared<spdlog::details::thread_pool>(spdlog_queue_slots, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true);
    logger = std::make_shared<spdlog::async_logger>(tag, std::move(sink), pool,
                                                    spdlog::async_overflow_policy::block);
    logger->set_pattern(spdlog_pattern);
  }
  void put() { logger->info(text); }
  // The queue is empty and the worker has had time for its last line.
  void drain() {
    while (pool->queue_size() > 0) std::this_thread::yield();
    std::this_thread::sleep_for(spdlog_settle);
  }
  // Waits for every line: the pool's destructor joins its worker after the queue.
  void finish() {
    logger.reset();
    pool.reset();
  }
};

#if QUILLET_BENCH_QUILL
// quill set up as a host would to write the same lines: one logger named as
// the tag, a file sink, the same stamp in local time from the system clock,
// and the default unbounded per-thread queues. Its backend thread runs from
// the first use to the end of the process, like Quillet's writer.
struct Quill {
  std::string file;
  quill::Logger* logger = nullptr;

  explicit Quill(std::string file_name) : file(std::move(file_name)) {
    quill::BackendOptions options;
    // Its notes that a thread's queue grew are expected here; anything else is shown.
    options.error_notifier = [](const std::string& message) {
      if (message.find("Allocated a new SPSC queue") == std::string::npos)
        std::fprintf(stderr, "%s\n", message.c_str());
    };
    quill::Backend::start(options);
    // The sink appends (its default), so the file can be emptied between bursts.
    auto sink = quill::Frontend::create_or_get_sink<quill::FileSink>(file);
    logger = quill::Frontend::create_or_get_logger(
        tag, std::move(sink),
        quill::PatternFormatterOptions{"[%(time)] %(logger): %(message)", "%Y-%m-%d %H:%M:%S.%Qms",
                                       quill::Timezone::LocalTime},
        quill::ClockSourceType::System);
  }
  void put() { LOG_INFO(logger, "{}", text); }
  // Takes the creation of the calling thread's queue off its later calls.
  static void preallocate() { quill::Frontend::preallocate(); }
  // Waits until the backend wrote every line, then empties the file.
  void drain() {
    logger->flush_log();
    (void)::truncate(file.c_str(), 0);
  }
};
#else
struct Quill {
  explicit Quill(const std::string&) {}
  void put() {}
  static void preallocate() {}
  void drain() {}
};
#endif

void drain_quillet(const char* file) {
  Quillet::sync();
  (void)::unlink(file);
}

// Holds Quillet's writer with nothing but what any writer must do: the FIFO's
// reader is open but reads nothing, so the writer's write of a line larger
// than the pipe blocks once the pipe is full, and every line queued behind it
// waits. release() lets a thread read the FIFO, which frees the writer.
class WriterHold {
 public:
  WriterHold() {
    (void)::unlink(fifo);
    (void)::unlink(probe);
    if (::mkfifo(fifo, 0600) != 0) die_errno("mkfifo");
    // Open first: without a reader, opening a FIFO to write without blocking fails.
    reader = ::open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0) die_errno("open the FIFO to read");
    const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
    if (capacity <= 0) die_errno("F_GETPIPE_SZ");
    const std::string big(static_cast<std::size_t>(capacity), 'h');
    held_bytes = line_head_bytes + big.size() + 1;  // and the newline
    Quillet::put(fifo, tag, big);
    // The pipe fills up only when the writer is inside that write.
    const auto deadline = Clock::now() + hold_timeout;
    for (int queued = 0; queued < capacity;) {
      if (Clock::now() > deadline) die("the writer did not block on the FIFO");
      std::this_thread::sleep_for(hold_poll);
      if (::ioctl(reader, FIONREAD, &queued) != 0) die_errno("FIONREAD");
    }
    Quillet::put(probe, tag, "queued behind the held line");
  }
  // Fails the run when the probe line was written, as then the lines meant to
  // wait did not.
  void release() {
    if (released) return;
    released = true;
    struct stat statbuf;
    if (::stat(probe, &statbuf) == 0)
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
  ~WriterHold() {
    release();
    drain.join();
    Quillet::sync();  // the writer is done with the FIFO before it goes
    (void)::close(reader);
    (void)::unlink(fifo);
    (void)::unlink(probe);
  }
  WriterHold(const WriterHold&) = delete;
  WriterHold& operator=(const WriterHold&) = delete;

 private:
  static constexpr const char* fifo = "hold.fifo";
  static constexpr const char* probe = "hold-probe.log";
  int reader = -1;
  std::size_t held_bytes = 0;
  bool released = false;
  std::thread drain;
};

// Fields of /proc/self/status in bytes: resident memory (VmRSS) and its peak
// since the last reset (VmHWM).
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

// ---------------------------------------------------------------------------
// The measurements

void measure_memory(Results& results) {
  const std::string name = "/dev/null";  // the lines are queued, not written
  std::int64_t before = 0;
  std::int64_t after = 0;
  {
    WriterHold hold;
    Quillet::put(name, tag, text);  // start from a settled heap
    reset_peak_memory();
    before = status_bytes("VmHWM:");
    for (std::size_t i = 0; i < memory_lines; ++i) Quillet::put(name, tag, text);
    after = status_bytes("VmHWM:");
  }
  const double per_line = static_cast<double>(after - before) / static_cast<double>(memory_lines);
  results.add("memory,quillet,1,1000000,bytes_per_line", per_line);
  results.add("memory,quillet,1,1000000,overhead_per_line",
              per_line - static_cast<double>(line_bytes));
}

void measure_timer(Results& results) {
  const BurstResult empty = run_burst(1, large_burst, true, [] {});
  results.add("timer,empty,1,100000,p50", percentile(empty.latencies_ns, 0.5));
}

// One contender of the latency and throughput bursts.
struct Contender {
  const char* name;
  std::function<void()> call;
  std::function<void()> setup;  // on each thread before its calls
  std::function<void()> drain;  // after a burst: waits for its lines, empties the file
};

void measure_latency(Results& results, SpdlogAsync& spd, Quill& quill, int run) {
  std::vector<Contender> contenders = {
      {"clock", read_clock, {}, [] {}},
      {"quillet",
       [] { Quillet::put("quillet.log", tag, text); },
       {},
       [] { drain_quillet("quillet.log"); }},
      {"spdlog_async", [&spd] { spd.put(); }, {}, [&spd] { spd.drain(); }},
  };
  if (have_quill) {
    contenders.push_back({"quill", [&quill] { quill.put(); }, {}, [&quill] { quill.drain(); }});
    contenders.push_back(
        {"quill_pre", [&quill] { quill.put(); }, Quill::preallocate, [&quill] { quill.drain(); }});
  }
  const std::size_t count = contenders.size();
  for (const int threads : {1, 8}) {
    for (const std::size_t burst : {small_burst, large_burst}) {
      const std::string config = "," + std::to_string(threads) + "," + std::to_string(burst) + ",";
      for (std::size_t k = 0; k < count; ++k) {
        // A different one goes first each run.
        const Contender& who = contenders[(k + static_cast<std::size_t>(run)) % count];
        const BurstResult timed = run_burst(threads, burst, true, who.call, who.setup);
        const std::string key = std::string("latency,") + who.name + config;
        results.add(key + "p50", percentile(timed.latencies_ns, 0.5));
        results.add(key + "p99", percentile(timed.latencies_ns, 0.99));
        results.add(key + "p99.9", percentile(timed.latencies_ns, 0.999));
        results.add(key + "max", static_cast<double>(timed.latencies_ns.back()));
        who.drain();
        // The same burst once more without the timer: calls per second.
        const BurstResult untimed = run_burst(threads, burst, false, who.call, who.setup);
        results.add(std::string("throughput,") + who.name + config + "calls_per_s",
                    static_cast<double>(burst) / untimed.seconds);
        who.drain();
      }
    }
  }
}

// New threads that call at once, nothing warmed up on them: every call's
// worst, and each thread's first call on its own.
void measure_first_call(Results& results, Quill& quill, int run) {
  const std::string config =
      "," + std::to_string(first_call_threads) + "," + std::to_string(first_call_burst) + ",";
  const int count = have_quill ? 2 : 1;
  for (int k = 0; k < count; ++k) {
    const bool ours = (k + run) % count == 0;
    const BurstResult timed =
        ours ? run_burst(first_call_threads, first_call_burst, true,
                         [] { Quillet::put("first-call.log", tag, text); })
             : run_burst(first_call_threads, first_call_burst, true, [&quill] { quill.put(); });
    const std::string key = std::string("first_call,") + (ours ? "quillet" : "quill") + config;
    results.add(key + "max", static_cast<double>(timed.latencies_ns.back()));
    results.add(key + "first_median", percentile(timed.first_ns, 0.5));
    results.add(key + "first_max", static_cast<double>(timed.first_ns.back()));
    if (ours)
      drain_quillet("first-call.log");
    else
      quill.drain();
  }
}

void measure_end_to_end(Results& results, Quill& quill, int run) {
  const int count = have_quill ? 4 : 3;
  for (const int threads : {1, 8}) {
    const std::string config =
        "," + std::to_string(threads) + "," + std::to_string(end_to_end_lines) + ",";
    for (int k = 0; k < count; ++k) {
      switch ((k + run) % count) {
        case 0: {
          (void)::unlink("e2e-quillet.log");
          const std::int64_t start = now_ns();
          (void)run_burst(threads, end_to_end_lines, false,
                          [] { Quillet::put("e2e-quillet.log", tag, text); });
          Quillet::sync();
          results.add("end_to_end,quillet" + config + "lines_per_s",
                      end_to_end_lines / seconds_since(start));
          break;
        }
        case 1: {
          (void)::unlink("e2e-spdlog-async.log");
          SpdlogAsync spd("e2e-spdlog-async.log");
          const std::int64_t start = now_ns();
          (void)run_burst(threads, end_to_end_lines, false, [&spd] { spd.put(); });
          spd.finish();
          results.add("end_to_end,spdlog_async" + config + "lines_per_s",
                      end_to_end_lines / seconds_since(start));
          break;
        }
        case 2: {
          (void)::unlink("e2e-spdlog-sync.log");
          auto sink =
              std::make_shared<spdlog::sinks::basic_file_sink_mt>("e2e-spdlog-sync.log", true);
          spdlog::logger logger(tag, std::move(sink));
          logger.set_pattern(spdlog_pattern);
          logger.flush_on(spdlog::level::trace);
          const std::int64_t start = now_ns();
          (void)run_burst(threads, end_to_end_lines, false, [&logger] { logger.info(text); });
          results.add("end_to_end,spdlog_sync_flush" + config + "lines_per_s",
                      end_to_end_lines / seconds_since(start));
          break;
        }
        default: {
          const std::int64_t start = now_ns();
          (void)run_burst(threads, end_to_end_lines, false, [&quill] { quill.put(); });
          quill.drain();
          results.add("end_to_end,quill" + config + "lines_per_s",
                      end_to_end_lines / seconds_since(start));
          break;
        }
      }
    }
  }
}

// What each line must cost without the library: size query, open for
// append, one write, close, one write to standard output.
void floor_loop(const char* name, std::size_t lines) {
  const std::string line = "[2025-03-03 09:05:07.042] " + tag + ": " + text + "\n";
  for (std::size_t i = 0; i < lines; ++i) {
    struct stat statbuf;
    (void)::stat(name, &statbuf);
    const int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    (void)!::write(fd, line.data(), line.size());
    (void)::close(fd);
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
  }
}

void measure_writer(Results& results, int run) {
  for (int k = 0; k < 2; ++k) {
    if ((k + run) % 2 == 0) {
      (void)::unlink("floor.log");
      const std::int64_t start = now_ns();
      floor_loop("floor.log", writer_lines);
      results.add("writer,floor,1,50000,lines_per_s", writer_lines / seconds_since(start));
    } else {
      (void)::unlink("writer.log");
      WriterHold hold;
      for (std::size_t i = 0; i < writer_lines; ++i) Quillet::put("writer.log", tag, text);
      const std::int64_t start = now_ns();
      hold.release();
      Quillet::sync();
      results.add("writer,quillet,1,50000,lines_per_s", writer_lines / seconds_since(start));
    }
  }
}

// Resident memory before a burst queued behind the held writer, at its peak,
// and once the writer has written it all: at once, and after a pause for
// memory that is given back late.
void measure_memory_returned(Results& results, int run) {
  const std::string name = "/dev/null";  // what is measured is the queue, not a file
  for (int k = 0; k < 2; ++k) {
    const int threads = (k + run) % 2 == 0 ? 1 : 8;
    std::int64_t before = 0;
    std::int64_t peak = 0;
    {
      WriterHold hold;
      before = status_bytes("VmRSS:");
      (void)run_burst(threads, returned_lines, false, [&name] { Quillet::put(name, tag, text); });
      peak = status_bytes("VmRSS:");
    }  // released, and synced
    const std::int64_t left = status_bytes("VmRSS:");
    std::this_thread::sleep_for(returned_pause);
    const std::int64_t left_later = status_bytes("VmRSS:");
    const std::string key = "memory_returned,quillet," + std::to_string(threads) + "," +
                            std::to_string(returned_lines) + ",";
    results.add(key + "peak_mib", static_cast<double>(peak - before) / mib_bytes);
    results.add(key + "left_mib", static_cast<double>(left - before) / mib_bytes);
    results.add(key + "left_100ms_mib", static_cast<double>(left_later - before) / mib_bytes);
  }
}

void make_file(const char* name, std::uint64_t bytes) {
  std::string chunk;
  while (chunk.size() < copy_chunk_bytes)
    chunk += "[2025-03-03 09:05:07.042] " + tag + ": " + text + "\n";
  std::FILE* out = std::fopen(name, "wb");
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    (void)std::fwrite(chunk.data(), 1, piece, out);
    left -= piece;
  }
  // On disk, as a log file that grew over time mostly is: deleting pages that
  // were never written back costs several times more.
  (void)std::fflush(out);
  (void)::fsync(::fileno(out));
  (void)std::fclose(out);
}

void plain_copy(const char* from, const char* to) {
  const std::unique_ptr<char[]> buffer(new char[copy_chunk_bytes]);
  const int src = ::open(from, O_RDONLY | O_CLOEXEC);
  const int dst = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  for (ssize_t got; (got = ::read(src, buffer.get(), copy_chunk_bytes)) > 0;) {
    (void)!::write(dst, buffer.get(), static_cast<std::size_t>(got));
  }
  (void)::close(src);
  (void)::close(dst);
}

void measure_rotation(Results& results, int run) {
  for (int k = 0; k < 3; ++k) {
    if ((k + run) % 3 == 0) {
      (void)::unlink("copy.dst");
      make_file("copy.src", rotation_bytes);
      const std::int64_t start = now_ns();
      plain_copy("copy.src", "copy.dst");
      results.add("rotation,plain_copy,1,1,seconds", seconds_since(start));
    } else if ((k + run) % 3 == 1) {
      // The same copy, then the deletion every rotation must do as well.
      (void)::unlink("copy.dst");
      make_file("copy.src", rotation_bytes);
      const std::int64_t start = now_ns();
      plain_copy("copy.src", "copy.dst");
      (void)::unlink("copy.src");
      results.add("rotation,copy_and_delete,1,1,seconds", seconds_since(start));
    } else {
      (void)::unlink("rotate.log.back");
      make_file("rotate.log", rotation_bytes);
      const std::int64_t start = now_ns();
      Quillet::put("rotate.log", tag, text);  // rotates, then appends this line
      Quillet::sync();
      results.add("rotation,quillet,1,1,seconds", seconds_since(start));
    }
  }
}

// ---------------------------------------------------------------------------
// Report

std::FILE* table = stdout;  // replaced by the original standard output

std::string fmt(double value, int decimals = 0) {
  if (std::isnan(value)) return "-";
  char out[64];
  std::snprintf(out, sizeof out, "%.*f", decimals, value);
  return out;
}

std::string ratio(double ours, double theirs) {
  return fmt(ours / theirs, 2);
}

void print_table(const Results& r, int runs) {
  auto row = [](const std::string& text_row) { std::fprintf(table, "%s\n", text_row.c_str()); };
  char buf[512];
  std::snprintf(
      buf, sizeof buf,
      "Quillet benchmark: medians of %d runs, %u cores, figures are noisy; compare the ratios.",
      runs, std::thread::hardware_concurrency());
  row(buf);
  if (!have_quill)
    row("quill: not measured (its headers were not found at build time; see QUILL_INCLUDE)");
  row("");
  const double timer = r.get("timer,empty,1,100000,p50");
  row("1. put latency per call, ns, new threads every burst. Every figure includes the timer's "
      "own " +
      fmt(timer) + " ns (two clock reads around an empty call, median).");
  row("   p50 ratio = Quillet / quill (\"net\": the timer's " + fmt(timer) +
      " ns taken off both first); p99.9 ratio = Quillet / quill-pre;");
  row("   quill-pre: each thread preallocates its queue before its calls; spdlog = Quillet p50 / "
      "spdlog async p50");
  const std::vector<std::pair<const char*, const char*>> who_rows = {
      {"quillet", "Quillet"},
      {"quill", "quill"},
      {"quill_pre", "quill-pre"},
      {"spdlog_async", "spdlog async"},
      {"clock", "clock read"}};
  row("threads  burst  p50 ratio   net  p99.9 ratio  spdlog | who             p50    p99   p99.9 "
      "     max");
  for (const int threads : {1, 8}) {
    for (const std::size_t burst : {small_burst, large_burst}) {
      const std::string config = "," + std::to_string(threads) + "," + std::to_string(burst) + ",";
      const auto get = [&](const char* who, const char* metric) {
        return r.get(std::string("latency,") + who + config + metric);
      };
      const double ours = get("quillet", "p50");
      const double quill = get("quill", "p50");
      bool first = true;
      for (const auto& [who, label] : who_rows) {
        if (!have_quill && std::strncmp(who, "quill_", 6) == 0) continue;
        if (!have_quill && std::strcmp(who, "quill") == 0) continue;
        std::snprintf(
            buf, sizeof buf, "%7s %6s %10s %5s %12s %7s | %-12s %6s %6s %7s %8s",
            first ? std::to_string(threads).c_str() : "",
            first ? std::to_string(burst).c_str() : "", first ? ratio(ours, quill).c_str() : "",
            first ? ratio(ours - timer, quill - timer).c_str() : "",
            first ? ratio(get("quillet", "p99.9"), get("quill_pre", "p99.9")).c_str() : "",
            first ? ratio(ours, get("spdlog_async", "p50")).c_str() : "", label,
            fmt(get(who, "p50")).c_str(), fmt(get(who, "p99")).c_str(),
            fmt(get(who, "p99.9")).c_str(), fmt(get(who, "max")).c_str());
        row(buf);
        first = false;
      }
    }
  }
  row("");
  row("   put calls per second, untimed bursts; ratios = Quillet / the peer");
  row("threads  burst  vs quill  vs spdlog |      Quillet        quill    quill-pre  spdlog async");
  for (const int threads : {1, 8}) {
    for (const std::size_t burst : {small_burst, large_burst}) {
      const std::string config =
          "," + std::to_string(threads) + "," + std::to_string(burst) + ",calls_per_s";
      const double ours = r.get("throughput,quillet" + config);
      const double quill = r.get("throughput,quill" + config);
      const double spd = r.get("throughput,spdlog_async" + config);
      std::snprintf(buf, sizeof buf, "%7d %6zu %9s %9s | %12s %12s %12s %13s", threads, burst,
                    ratio(ours, quill).c_str(), ratio(ours, spd).c_str(), fmt(ours).c_str(),
                    fmt(quill).c_str(), fmt(r.get("throughput,quill_pre" + config)).c_str(),
                    fmt(spd).c_str());
      row(buf);
    }
  }
  row("");
  {
    const std::string config =
        "," + std::to_string(first_call_threads) + "," + std::to_string(first_call_burst) + ",";
    const auto get = [&](const char* who, const char* metric) {
      return r.get(std::string("first_call,") + who + config + metric);
    };
    row("2. First calls, ns: " + std::to_string(first_call_threads) + " new threads, " +
        std::to_string(first_call_burst) +
        " calls in all, nothing warmed up on them; max of every call, and each thread's");
    row("   first call (median and max over the threads); ratio = Quillet max / quill max (no "
        "preallocation)");
    row("   ratio | who              max  first median  first max");
    bool first = true;
    for (const auto& [who, label] : who_rows) {
      if (std::strcmp(who, "quillet") != 0 && std::strcmp(who, "quill") != 0) continue;
      if (!have_quill && std::strcmp(who, "quill") == 0) continue;
      std::snprintf(buf, sizeof buf, "   %5s | %-12s %8s %13s %10s",
                    first ? ratio(get("quillet", "max"), get("quill", "max")).c_str() : "", label,
                    fmt(get(who, "max")).c_str(), fmt(get(who, "first_median")).c_str(),
                    fmt(get(who, "first_max")).c_str());
      row(buf);
      first = false;
    }
  }
  row("");
  row("3. End to end, lines per second from the first put to the last line written (stdout to "
      "/dev/null)");
  row("threads  vs quill  vs async  vs sync |      Quillet        quill  spdlog async  spdlog "
      "sync+flush");
  for (const int threads : {1, 8}) {
    const std::string config =
        "," + std::to_string(threads) + "," + std::to_string(end_to_end_lines) + ",lines_per_s";
    const double ours = r.get("end_to_end,quillet" + config);
    const double quill = r.get("end_to_end,quill" + config);
    const double async = r.get("end_to_end,spdlog_async" + config);
    const double sync = r.get("end_to_end,spdlog_sync_flush" + config);
    std::snprintf(buf, sizeof buf, "%7d %9s %9s %8s | %12s %12s %13s %18s", threads,
                  ratio(ours, quill).c_str(), ratio(ours, async).c_str(), ratio(ours, sync).c_str(),
                  fmt(ours).c_str(), fmt(quill).c_str(), fmt(async).c_str(), fmt(sync).c_str());
    row(buf);
  }
  row("   (the peers keep their file open and do not echo; Quillet opens, writes, closes and "
      "echoes per line)");
  row("");
  const double writer = r.get("writer,quillet,1,50000,lines_per_s");
  const double floor = r.get("writer,floor,1,50000,lines_per_s");
  row("4. Writer, lines per second of lines queued while it was held: ratio = Quillet / the bare "
      "system calls");
  std::snprintf(buf, sizeof buf,
                "   ratio %s | Quillet %s  floor (stat, open, write, close, write to stdout) %s",
                ratio(writer, floor).c_str(), fmt(writer).c_str(), fmt(floor).c_str());
  row(buf);
  row("");
  const double rotation = r.get("rotation,quillet,1,1,seconds");
  const double copy = r.get("rotation,plain_copy,1,1,seconds");
  const double copy_delete = r.get("rotation,copy_and_delete,1,1,seconds");
  row("5. Rotation of a 20 MiB + 1 byte file, Quillet's put + sync against a plain copy with a 1 "
      "MiB buffer,");
  row("   and against that copy followed by deleting the source, as a rotation must");
  row("   vs copy  vs copy+delete |   Quillet ms  copy ms  copy+delete ms");
  std::snprintf(buf, sizeof buf, "   %7s %15s | %12s %8s %15s", ratio(rotation, copy).c_str(),
                ratio(rotation, copy_delete).c_str(), fmt(rotation * 1e3, 2).c_str(),
                fmt(copy * 1e3, 2).c_str(), fmt(copy_delete * 1e3, 2).c_str());
  row(buf);
  row("");
  row("6. Memory: peak resident growth per queued line, 1,000,000 lines queued while the writer is "
      "held");
  std::snprintf(buf, sizeof buf, "   %s bytes per line = %zu bytes of line + %s bytes overhead",
                fmt(r.get("memory,quillet,1,1000000,bytes_per_line"), 1).c_str(), line_bytes,
                fmt(r.get("memory,quillet,1,1000000,overhead_per_line"), 1).c_str());
  row(buf);
  row("");
  row("7. Memory given back, MiB of resident growth: " + std::to_string(returned_lines) +
      " lines queued while the writer is held,");
  row("   then written; left = after sync() returned, and 100 ms later; \"worst\" is the largest "
      "over the runs");
  row("threads |   peak  left median  left worst  100 ms median  100 ms worst");
  for (const int threads : {1, 8}) {
    const std::string key = "memory_returned,quillet," + std::to_string(threads) + "," +
                            std::to_string(returned_lines) + ",";
    std::snprintf(buf, sizeof buf, "%7d | %6s %11s %11s %14s %13s", threads,
                  fmt(r.get(key + "peak_mib"), 1).c_str(), fmt(r.get(key + "left_mib"), 1).c_str(),
                  fmt(r.worst(key + "left_mib"), 1).c_str(),
                  fmt(r.get(key + "left_100ms_mib"), 1).c_str(),
                  fmt(r.worst(key + "left_100ms_mib"), 1).c_str());
    row(buf);
  }
}

void write_csv(const Results& r, const std::string& path) {
  std::ofstream out(path);
  out << "section,who,threads,calls,metric,median,min,max,runs\n";
  for (const auto& [key, values] : r.runs) {
    out << key << ',' << median(values) << ',' << *std::min_element(values.begin(), values.end())
        << ',' << *std::max_element(values.begin(), values.end()) << ',' << values.size() << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string csv = "quillet-bench.csv";
  std::string scratch = "quillet-bench-scratch";
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--runs")
      runs = std::max(1, std::atoi(argv[i + 1]));
    else if (option == "--csv")
      csv = argv[i + 1];
    else if (option == "--scratch")
      scratch = argv[i + 1];
    else if (option == "--only")
      only = argv[i + 1];
  }
  csv = fs::absolute(csv).string();
  fs::create_directories(scratch);
  fs::current_path(scratch);

  // The table keeps the original standard output; the echo goes to /dev/null.
  const int table_fd = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  if (table_fd < 0 || null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0)
    return std::perror("stdout"), 1;
  (void)::close(null_fd);
  table = ::fdopen(table_fd, "w");

  const auto wanted = [&only](const char* section) { return only.empty() || only == section; };
  Results results;
  if (wanted("memory")) measure_memory(results);  // first, on a heap nothing else has grown yet
  measure_timer(results);
  // Both libraries' background threads run before any timed call, as in a
  // host that has logged before: quill's starts here, after the memory figure.
  Quillet::put("/dev/null", tag, text);
  Quillet::sync();
  std::unique_ptr<Quill> quill;
  if (wanted("latency") || wanted("first_call") || wanted("end_to_end")) {
    (void)::unlink("quill.log");
    quill = std::make_unique<Quill>("quill.log");
  }
  for (int run = 0; run < runs; ++run) {
    std::fprintf(stderr, "run %d of %d\n", run + 1, runs);
    if (wanted("latency")) {
      (void)::unlink("spdlog-async.log");
      SpdlogAsync spd("spdlog-async.log");
      measure_latency(results, spd, *quill, run);
      spd.finish();
    }
    if (wanted("first_call")) measure_first_call(results, *quill, run);
    if (wanted("end_to_end")) measure_end_to_end(results, *quill, run);
    if (wanted("writer")) measure_writer(results, run);
    if (wanted("rotation")) measure_rotation(results, run);
    if (wanted("memory_returned")) measure_memory_returned(results, run);
  }
  print_table(results, runs);
  write_csv(results, csv);
  std::fprintf(table, "\nCSV: %s\n", csv.c_str());
  (void)std::fflush(table);
  return 0;
}
