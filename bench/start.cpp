// The process's first puts: 16 threads that start together when the process
// starts, each timing its first put, in a fresh process per contender. quill
// is set up first, as a host must before its first call (its backend's start
// and the logger, timed apart); Quillet needs nothing before.
#include <unistd.h>  // unlink

#include <algorithm>  // std::sort
#include <atomic>     // the start line
#include <memory>     // quill's instance
#include <string>     // keys
#include <thread>     // the threads
#include <vector>     // their figures

#include "peers.hpp"     // quill and spdlog, set up alike
#include "quillet.hpp"   // what is measured
#include "sections.hpp"  // Section, Context and the harness

namespace bench {

namespace {

constexpr int start_threads = 16;
constexpr std::int64_t child_rss_limit = 1LL << 30;  // bytes
constexpr double child_timeout = 60;                 // seconds

const std::string config = config_key(start_threads, 1);

int child(const std::vector<std::string>& args) {
  const bool ours = args.at(0) == "quillet";
  std::unique_ptr<Quill> quill;
  const std::int64_t setup_start = now_ns();
  if (!ours) quill = std::make_unique<Quill>("start-quill.log");
  const auto setup_ns = static_cast<double>(now_ns() - setup_start);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::int64_t> first(start_threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < start_threads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      const std::int64_t before = now_ns();
      if (ours)
        Quillet::put("start-quillet.log", tag, text);
      else
        quill->put();
      first[static_cast<std::size_t>(t)] = now_ns() - before;
    });
  }
  while (ready.load() < start_threads) std::this_thread::yield();
  go.store(true, std::memory_order_release);
  for (auto& thread : threads) thread.join();
  std::sort(first.begin(), first.end());
  child_report("first_median", percentile(first, 0.5));
  child_report("first_max", static_cast<double>(first.back()));
  child_report("setup", setup_ns);
  if (ours)
    drain_quillet("start-quillet.log");
  else
    quill->drain();
  return 0;
}

void measure(Context& context, int run) {
  const int count = have_quill ? 2 : 1;
  for (int k = 0; k < count; ++k) {
    const char* who = (k + run) % count == 0 ? "quillet" : "quill";
    const auto figures = run_child(context.self, {"start", who}, child_rss_limit, child_timeout);
    for (const auto& [metric, value] : figures)
      context.results.add(std::string("start,") + who + config + metric, value);
  }
  (void)::unlink("start-quill.log");
}

void print(const Results& r, Table& table) {
  char buf[512];
  const auto get = [&](const char* who, const char* metric) {
    return r.get(std::string("start,") + who + config + metric);
  };
  table.row(table.number() + "The process's first puts, ns: " + std::to_string(start_threads) +
            " threads start together as the process starts, each timing its first put;");
  table.row(
      "   a fresh process per contender and run; ratios = Quillet / quill (quill set up first, as "
      "a host must: \"setup\")");
  table.row("   max ratio  median ratio | who          first max  first median      setup");
  std::snprintf(buf, sizeof buf, "   %9s %13s | %-12s %9s %13s %10s",
                ratio(get("quillet", "first_max"), get("quill", "first_max")).c_str(),
                ratio(get("quillet", "first_median"), get("quill", "first_median")).c_str(),
                "Quillet", fmt(get("quillet", "first_max")).c_str(),
                fmt(get("quillet", "first_median")).c_str(), "-");
  table.row(buf);
  if (!have_quill) return;
  std::snprintf(buf, sizeof buf, "   %9s %13s | %-12s %9s %13s %10s", "", "", "quill",
                fmt(get("quill", "first_max")).c_str(), fmt(get("quill", "first_median")).c_str(),
                fmt(get("quill", "setup")).c_str());
  table.row(buf);
}

}  // namespace

const Section start_section = {"start", false, false, measure, print, child};

}  // namespace bench
