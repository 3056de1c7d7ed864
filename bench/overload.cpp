// Overload: 8 threads put flat out for 20 s, far faster than any writer
// writes them, to /dev/null (the lines' file, and the echo): the peak
// resident memory the queued lines took, the share of puts that waited (took
// longer than any put that only queues), the longest put and the tail.
// Quillet beside quill (its default queue, unbounded up to 2 GiB per thread)
// and spdlog (asynchronous, its default blocking queue). A fresh process per
// contender and run; it ends without writing what is still queued, since
// only the puts are measured.
//
// Then sync under overload, Quillet alone: two threads log 20,000 lines a
// second in all into a standard output read at 200 kB/s, and a sync is
// called once a backlog has built up; the lines in the file when it returns,
// against the lines whose put had returned when it was called.
#include <fcntl.h>   // the echo's pipe
#include <unistd.h>  // pipe, dup2, read

#include <atomic>   // the start line
#include <chrono>   // the producers' pace
#include <cstdlib>  // std::_Exit
#include <fstream>  // the file's lines at sync's return
#include <memory>   // quill's instance
#include <string>   // keys
#include <thread>   // the threads
#include <vector>   // their histograms

#include "peers.hpp"     // quill and spdlog, set up alike
#include "quillet.hpp"   // what is measured
#include "sections.hpp"  // Section, Context and the harness

namespace bench {

namespace {

constexpr int overload_threads = 8;
constexpr double flood_seconds = 20;
// A put that took longer waited: queueing a line, even into a block newly
// mapped, takes microseconds; a wait for the writer, a wake-up at least.
constexpr std::int64_t waited_ns = 100'000;
// A contender whose queue grows past this is stopped there, before the
// machine's memory runs out: its figures are those of a shorter flood.
constexpr std::int64_t flood_memory_cap = 4LL << 30;  // bytes of resident growth
constexpr auto memory_check = std::chrono::milliseconds(10);
constexpr std::int64_t child_rss_limit = 6LL << 30;  // bytes
constexpr double child_timeout = 120;                // seconds
const char* const overload_file = "/dev/null";

constexpr int sync_threads = 2;
constexpr double sync_lines_per_s = 20'000;        // both threads together
constexpr double sync_echo_bytes_per_s = 200'000;  // what the echo's reader takes
constexpr double sync_after_s = 0.25;              // of logging, before the sync
const char* const sync_file = "overload-sync.log";

const std::string config = config_key(overload_threads, 0);
const std::string sync_config = config_key(sync_threads, 0);
const char* const contenders[] = {"quillet", "quill", "spdlog"};

int flood(const std::string& who) {
  const bool ours = who == "quillet";
  std::unique_ptr<Quill> quill;
  std::unique_ptr<SpdlogAsync> spdlog;
  if (who == "quill") quill = std::make_unique<Quill>(overload_file);
  if (who == "spdlog") spdlog = std::make_unique<SpdlogAsync>(overload_file);
  const auto put = [&] {
    if (ours)
      Quillet::put(overload_file, tag, text);
    else if (quill)
      quill->put();
    else
      spdlog->put();
  };
  put();  // the library's own threads and first memory come before the baseline
  if (ours) Quillet::sync();
  reset_peak_memory();
  const std::int64_t before = status_bytes("VmHWM:");

  std::vector<Histogram> histograms(overload_threads);
  std::vector<std::uint64_t> waits(overload_threads);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < overload_threads; ++t) {
    threads.emplace_back([&, t] {
      put();  // each thread has logged before
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      Histogram& mine = histograms[static_cast<std::size_t>(t)];
      std::uint64_t waited = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const std::int64_t start = now_ns();
        put();
        const std::int64_t took = now_ns() - start;
        mine.record(took);
        if (took > waited_ns) ++waited;
      }
      waits[static_cast<std::size_t>(t)] = waited;
    });
  }
  while (ready.load() < overload_threads) std::this_thread::yield();
  const std::int64_t start = now_ns();
  go.store(true, std::memory_order_release);
  bool capped = false;
  while (seconds_since(start) < flood_seconds && !capped) {
    std::this_thread::sleep_for(memory_check);
    capped = rss_bytes() - before > flood_memory_cap;
  }
  stop.store(true);
  for (auto& thread : threads) thread.join();
  const double seconds = seconds_since(start);
  const std::int64_t peak = status_bytes("VmHWM:");

  Histogram all;
  std::uint64_t waited = 0;
  for (int t = 0; t < overload_threads; ++t) {
    all.merge(histograms[static_cast<std::size_t>(t)]);
    waited += waits[static_cast<std::size_t>(t)];
  }
  child_report("max", static_cast<double>(all.max()));
  child_report("p99.9", all.percentile(0.999));
  child_report("p99", all.percentile(0.99));
  child_report("p50", all.percentile(0.5));
  child_report("waited_pct",
               100.0 * static_cast<double>(waited) / static_cast<double>(all.count()));
  child_report("puts_per_s", static_cast<double>(all.count()) / seconds);
  child_report("rss_mib", static_cast<double>(peak - before) / mib_bytes);
  child_report("seconds", seconds);
  child_report("capped", capped ? 1 : 0);
  std::_Exit(0);  // without the drain at exit: what is queued is not measured
}

std::size_t lines_in(const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

int sync_behind_slow_echo() {
  (void)::unlink(sync_file);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) die_errno("pipe");
  if (::dup2(ends[1], 1) < 0) die_errno("dup2");
  (void)::close(ends[1]);
  std::atomic<bool> stop{false};
  // Reads the echo in pieces at the pace, then freely once the sync is done.
  std::thread reader([&] {
    constexpr std::size_t piece = 2000;  // bytes
    const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(piece / sync_echo_bytes_per_s));
    std::vector<char> buffer(1 << 16);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      const bool free_now = stop.load();
      const ssize_t got = ::read(ends[0], buffer.data(), free_now ? buffer.size() : piece);
      if (got <= 0) return;
      if (free_now) continue;
      next += step;
      std::this_thread::sleep_until(next);
    }
  });
  Quillet::put(sync_file, tag, text);  // the writer and its lanes
  Quillet::sync();

  std::atomic<std::uint64_t> returned{0};  // puts that had returned
  std::vector<std::thread> producers;
  const auto gap = std::chrono::duration<double>(sync_threads / sync_lines_per_s);
  for (int t = 0; t < sync_threads; ++t) {
    producers.emplace_back([&] {
      auto next = std::chrono::steady_clock::now();
      while (!stop.load()) {
        Quillet::put(sync_file, tag, text);
        returned.fetch_add(1);
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(gap);
        std::this_thread::sleep_until(next);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(sync_after_s));
  const std::uint64_t before = returned.load() + 1;  // and the first line
  const std::int64_t start = now_ns();
  Quillet::sync();
  const double seconds = seconds_since(start);
  const std::size_t written = lines_in(sync_file);
  stop.store(true);
  for (auto& thread : producers) thread.join();
  child_report("sync_ratio", static_cast<double>(written) / static_cast<double>(before));
  child_report("sync_seconds", seconds);
  child_report("sync_before", static_cast<double>(before));
  std::_Exit(0);  // the backlog left is not measured
}

int child(const std::vector<std::string>& args) {
  if (args.at(0) == "sync") return sync_behind_slow_echo();
  return flood(args.at(0));
}

void measure(Context& context, int run) {
  std::vector<const char*> who;
  for (const char* contender : contenders) {
    if (have_quill || std::string(contender) != "quill") who.push_back(contender);
  }
  for (std::size_t k = 0; k < who.size(); ++k) {
    const char* const name = who[(k + static_cast<std::size_t>(run)) % who.size()];
    const auto figures =
        run_child(context.self, {"overload", name}, child_rss_limit, child_timeout);
    for (const auto& [metric, value] : figures)
      context.results.add(std::string("overload,") + name + config + metric, value);
  }
  const auto figures =
      run_child(context.self, {"overload", "sync"}, child_rss_limit, child_timeout);
  for (const auto& [metric, value] : figures)
    context.results.add(std::string("overload,quillet") + sync_config + metric, value);
}

void print(const Results& r, Table& table) {
  char buf[512];
  table.row(table.number() + "Overload: " + std::to_string(overload_threads) +
            " threads that have logged before put flat out for " + fmt(flood_seconds) +
            " s, to /dev/null, a fresh process");
  table.row(
      "   per contender and run; peak resident growth in MiB, the share of puts that waited (took "
      "over " +
      fmt(waited_ns / 1000.0) + " us), put ns");
  table.row(
      "   (within 3 %, the max exact), puts per second; quill: its default queue; spdlog: async, "
      "blocking; max ratio = Quillet / peer;");
  table.row("   a contender stopped once it grew by " + fmt(flood_memory_cap / mib_bytes) +
            " MiB shows the seconds it lasted, in the worst run");
  table.row(
      "   who          RSS MiB  waited %      p50    p99   p99.9         max  max ratio    puts/s  "
      "stopped");
  for (const char* who : contenders) {
    if (!have_quill && std::string(who) == "quill") continue;
    const auto get = [&](const char* name, const char* metric) {
      return r.get(std::string("overload,") + name + config + metric);
    };
    const bool ours = std::string(who) == "quillet";
    const bool capped = r.worst(std::string("overload,") + who + config + "capped") > 0;
    const std::string lasted =
        capped ? "at " + fmt(get(who, "seconds"), 1) + " s" : std::string("no");
    std::snprintf(buf, sizeof buf, "   %-12s %8s %9s %8s %6s %7s %11s %10s %9s  %s",
                  ours ? "Quillet" : who, fmt(get(who, "rss_mib"), 0).c_str(),
                  fmt(get(who, "waited_pct"), 3).c_str(), fmt(get(who, "p50")).c_str(),
                  fmt(get(who, "p99")).c_str(), fmt(get(who, "p99.9")).c_str(),
                  fmt(get(who, "max")).c_str(),
                  ours ? "" : ratio(get("quillet", "max"), get(who, "max")).c_str(),
                  fmt(get(who, "puts_per_s")).c_str(), lasted.c_str());
    table.row(buf);
  }
  const auto sync = [&](const char* metric) {
    return std::string("overload,quillet") + sync_config + metric;
  };
  std::snprintf(buf, sizeof buf,
                "   sync behind a slow echo (%d threads, %s lines/s in all, echo read at %s kB/s, "
                "sync after %s s):",
                sync_threads, fmt(sync_lines_per_s).c_str(),
                fmt(sync_echo_bytes_per_s / 1000).c_str(), fmt(sync_after_s, 2).c_str());
  table.row(buf);
  std::snprintf(
      buf, sizeof buf,
      "   lines written at its return / lines queued before it: median %s, worst %s; "
      "%s lines before, %s s",
      fmt(r.get(sync("sync_ratio")), 2).c_str(), fmt(r.worst(sync("sync_ratio")), 2).c_str(),
      fmt(r.get(sync("sync_before"))).c_str(), fmt(r.get(sync("sync_seconds")), 2).c_str());
  table.row(buf);
}

}  // namespace

const Section overload_section = {"overload", false, false, measure, print, child};

}  // namespace bench
