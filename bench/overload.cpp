// Overload: 8 threads put flat out, 500,000 lines each, far faster than
// any writer writes them, to /dev/null (the lines' file, and the echo): the
// longest put, the tail, and the resident memory the queued lines took. A
// fresh process per contender and run; it ends without writing what is
// still queued, since only the puts are measured.
#include <atomic>   // the start line
#include <cstdlib>  // std::_Exit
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
constexpr std::size_t puts_per_thread = 500'000;
constexpr std::int64_t child_rss_limit = 3LL << 30;  // bytes
constexpr double child_timeout = 120;                // seconds
const char* const overload_file = "/dev/null";

const std::string config = config_key(overload_threads, puts_per_thread);

int child(const std::vector<std::string>& args) {
  const bool ours = args.at(0) == "quillet";
  std::unique_ptr<Quill> quill;
  if (!ours) quill = std::make_unique<Quill>(overload_file);
  const auto put = [&] {
    if (ours)
      Quillet::put(overload_file, tag, text);
    else
      quill->put();
  };
  put();  // the library's own threads and first memory come before the baseline
  if (ours) Quillet::sync();
  reset_peak_memory();
  const std::int64_t before = status_bytes("VmHWM:");

  std::vector<Histogram> histograms(overload_threads);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (auto& mine : histograms) {
    threads.emplace_back([&] {
      put();  // each thread has logged before
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      for (std::size_t i = 0; i < puts_per_thread; ++i) {
        const std::int64_t start = now_ns();
        put();
        mine.record(now_ns() - start);
      }
    });
  }
  while (ready.load() < overload_threads) std::this_thread::yield();
  const std::int64_t start = now_ns();
  go.store(true, std::memory_order_release);
  for (auto& thread : threads) thread.join();
  const double seconds = seconds_since(start);
  const std::int64_t peak = status_bytes("VmHWM:");

  Histogram all;
  for (const auto& mine : histograms) all.merge(mine);
  child_report("max", static_cast<double>(all.max()));
  child_report("p99.9", all.percentile(0.999));
  child_report("p99", all.percentile(0.99));
  child_report("p50", all.percentile(0.5));
  child_report("seconds", seconds);
  child_report("rss_mib", static_cast<double>(peak - before) / mib_bytes);
  std::_Exit(0);  // without the drain at exit: what is queued is not measured
}

void measure(Context& context, int run) {
  const int count = have_quill ? 2 : 1;
  for (int k = 0; k < count; ++k) {
    const char* who = (k + run) % count == 0 ? "quillet" : "quill";
    const auto figures = run_child(context.self, {"overload", who}, child_rss_limit, child_timeout);
    for (const auto& [metric, value] : figures)
      context.results.add(std::string("overload,") + who + config + metric, value);
  }
}

void print(const Results& r, Table& table) {
  char buf[512];
  table.row(table.number() + "Overload: " + std::to_string(overload_threads) +
            " threads that have logged before put flat out, " + std::to_string(puts_per_thread) +
            " lines each, to /dev/null,");
  table.row(
      "   a fresh process per contender and run; put ns (within 3 %, the max exact), the burst's "
      "seconds, and peak");
  table.row("   resident growth in MiB; ratios = Quillet / quill");
  table.row(
      "   max ratio  p99.9 ratio | who             p50    p99   p99.9        max  seconds  RSS "
      "MiB");
  bool first = true;
  for (const char* who : {"quillet", "quill"}) {
    if (!have_quill && std::string(who) == "quill") continue;
    const auto get = [&](const char* name, const char* metric) {
      return r.get(std::string("overload,") + name + config + metric);
    };
    std::snprintf(buf, sizeof buf, "   %9s %12s | %-12s %6s %6s %7s %10s %8s %8s",
                  first ? ratio(get("quillet", "max"), get("quill", "max")).c_str() : "",
                  first ? ratio(get("quillet", "p99.9"), get("quill", "p99.9")).c_str() : "",
                  first ? "Quillet" : "quill", fmt(get(who, "p50")).c_str(),
                  fmt(get(who, "p99")).c_str(), fmt(get(who, "p99.9")).c_str(),
                  fmt(get(who, "max")).c_str(), fmt(get(who, "seconds"), 2).c_str(),
                  fmt(get(who, "rss_mib"), 0).c_str());
    table.row(buf);
    first = false;
  }
}

}  // namespace

const Section overload_section = {"overload", false, false, measure, print, child};

}  // namespace bench
