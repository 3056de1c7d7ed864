// A thread's first put, whatever the start pattern: 64 threads that start
// 2 ms apart, 64 that start together and 256 that start together. Each
// times its first put and stays alive until all have put, as threads of a
// server do; nothing is warmed up on them (quill's queue is not
// preallocated).
#include <algorithm>   // std::sort
#include <atomic>      // the start line
#include <chrono>      // the spacing
#include <functional>  // the contenders' calls
#include <string>      // keys
#include <thread>      // the threads
#include <vector>      // samples

#include "peers.hpp"     // quill and spdlog, set up alike
#include "quillet.hpp"   // what is measured
#include "sections.hpp"  // Section, Context and the harness

namespace bench {

namespace {

struct Pattern {
  const char* name;
  int threads;
  std::chrono::microseconds apart;  // zero: together
};
const Pattern patterns[] = {{"spaced_2ms", 64, std::chrono::milliseconds(2)},
                            {"together", 64, std::chrono::microseconds(0)},
                            {"together", 256, std::chrono::microseconds(0)}};

std::vector<std::int64_t> first_puts(const Pattern& pattern, const std::function<void()>& put) {
  const auto count = static_cast<std::size_t>(pattern.threads);
  std::vector<std::int64_t> first(count);
  // Threads that start together spin, yielding, until all exist: woken
  // from a condition variable they would start one after another.
  std::atomic<bool> go{false};
  std::atomic<int> ready{0};
  Counter done;  // 1 once every thread has put
  Counter put_so_far;
  const bool together = pattern.apart.count() == 0;
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (together && !go.load(std::memory_order_acquire)) std::this_thread::yield();
      const std::int64_t before = now_ns();
      put();
      first[t] = now_ns() - before;
      put_so_far.add();
      done.wait_for(1);
    });
    if (!together) std::this_thread::sleep_for(pattern.apart);
  }
  while (ready.load() < pattern.threads) std::this_thread::yield();
  go.store(true, std::memory_order_release);
  put_so_far.wait_for(pattern.threads);
  done.add();
  for (auto& thread : threads) thread.join();
  std::sort(first.begin(), first.end());
  return first;
}

std::string key(const char* who, const Pattern& pattern) {
  return std::string("first_puts,") + who + config_key(pattern.threads, 1) + pattern.name + "_";
}

void measure(Context& context, int run) {
  Quill& quill = *context.quill;
  const int count = have_quill ? 2 : 1;
  for (const Pattern& pattern : patterns) {
    for (int k = 0; k < count; ++k) {
      const bool ours = (k + run) % count == 0;
      const auto first =
          ours ? first_puts(pattern, [] { Quillet::put("first-puts.log", tag, text); })
               : first_puts(pattern, [&quill] { quill.put(); });
      const std::string prefix = key(ours ? "quillet" : "quill", pattern);
      context.results.add(prefix + "p50", percentile(first, 0.5));
      context.results.add(prefix + "max", static_cast<double>(first.back()));
      if (ours)
        drain_quillet("first-puts.log");
      else
        quill.drain();
    }
  }
}

void print(const Results& r, Table& table) {
  char buf[512];
  table.row(table.number() +
            "A thread's first put, ns: new threads that stay alive, started 2 ms apart or "
            "together, nothing warmed up");
  table.row("   on them; median and max over the threads; ratio = Quillet median / quill median");
  table.row("   threads start        ratio | Quillet p50       max | quill p50       max");
  for (const Pattern& pattern : patterns) {
    const auto get = [&](const char* who, const char* metric) {
      return r.get(key(who, pattern) + metric);
    };
    std::snprintf(buf, sizeof buf, "   %7d %-10s %7s | %11s %9s | %9s %9s", pattern.threads,
                  pattern.name, ratio(get("quillet", "p50"), get("quill", "p50")).c_str(),
                  fmt(get("quillet", "p50")).c_str(), fmt(get("quillet", "max")).c_str(),
                  fmt(get("quill", "p50")).c_str(), fmt(get("quill", "max")).c_str());
    table.row(buf);
  }
}

}  // namespace

const Section first_puts_section = {"first_puts", true, false, measure, print, nullptr};

}  // namespace bench
