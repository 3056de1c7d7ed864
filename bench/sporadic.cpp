// Sporadic puts, as a program that logs now and then: one thread that has
// logged before puts a line every 10 us, 100 us, 1 ms or 5 ms, paced by
// sleeping. Each put is timed, and a second thread watches the file's size
// to see when each line is in its file, without any sync. After the last
// line of the first run, the libraries' own threads are counted waking up
// while nothing is logged.
#include <sys/prctl.h>  // PR_SET_TIMERSLACK, exact sleeps
#include <sys/stat.h>   // stat, the file's size

#include <algorithm>   // std::sort
#include <atomic>      // the pacer's end
#include <chrono>      // the gaps
#include <functional>  // the contenders' calls
#include <limits>      // a line never seen
#include <string>      // keys
#include <thread>      // the pacer and the watcher
#include <vector>      // samples

#include "peers.hpp"     // quill and spdlog, set up alike
#include "quillet.hpp"   // what is measured
#include "sections.hpp"  // Section, Context and the harness

namespace bench {

namespace {

struct Gap {
  std::int64_t us;      // between one put's return and the next put
  std::size_t samples;  // puts at this gap, per contender and run
};
constexpr Gap gaps[] = {{10, 2000}, {100, 1000}, {1000, 400}, {5000, 150}};
constexpr auto watch_poll = std::chrono::microseconds(20);  // between looks at the file's size
constexpr auto watch_after = std::chrono::seconds(1);  // for the last lines, after the last put
constexpr auto idle_early = std::chrono::seconds(2);   // right after the last line
constexpr auto idle_late = std::chrono::seconds(3);    // then
constexpr unsigned long exact_slack_ns = 1;
constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

// Sleeps as long as asked, not the default 50 us longer.
void exact_sleeps() {
  (void)::prctl(PR_SET_TIMERSLACK, exact_slack_ns, 0, 0, 0);
}

struct Contender {
  const char* name;
  const char* file;
  std::function<void()> put;
  std::function<void()> drain;  // waits until every line is written, and empties the file
};

std::int64_t file_size(const char* file) {
  struct stat statbuf;
  return ::stat(file, &statbuf) == 0 ? statbuf.st_size : 0;
}

void measure_gap(Results& results, const Contender& who, const Gap& gap) {
  std::vector<std::int64_t> start(gap.samples);
  std::vector<std::int64_t> took(gap.samples);
  std::vector<std::int64_t> seen_at(gap.samples, never);
  // Both write "[stamp] tag: text" and a newline.
  constexpr auto bytes_per_line = static_cast<std::int64_t>(line_bytes + 1);
  Counter ready;
  std::atomic<bool> paced{false};
  std::thread pacer([&] {
    exact_sleeps();
    // Logged before, as such a program has, and the file empty.
    who.put();
    who.drain();
    ready.add();
    for (std::size_t i = 0; i < gap.samples; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(gap.us));
      start[i] = now_ns();
      who.put();
      took[i] = now_ns() - start[i];
    }
    paced.store(true, std::memory_order_release);
  });
  std::thread watcher([&] {
    exact_sleeps();
    ready.wait_for(1);
    std::size_t seen = 0;
    std::int64_t deadline = never;
    while (seen < gap.samples && now_ns() < deadline) {
      const auto lines = static_cast<std::size_t>(file_size(who.file) / bytes_per_line);
      const std::int64_t now = now_ns();
      for (; seen < std::min(lines, gap.samples); ++seen) seen_at[seen] = now;
      if (deadline == never && paced.load(std::memory_order_acquire))
        deadline = now + std::chrono::nanoseconds(watch_after).count();
      std::this_thread::sleep_for(watch_poll);
    }
  });
  pacer.join();
  watcher.join();
  who.drain();

  std::vector<std::int64_t> in_file(gap.samples);
  std::size_t unseen = 0;
  for (std::size_t i = 0; i < gap.samples; ++i) {
    in_file[i] = seen_at[i] == never ? never : seen_at[i] - start[i];
    unseen += seen_at[i] == never ? 1 : 0;
  }
  std::sort(took.begin(), took.end());
  std::sort(in_file.begin(), in_file.end());
  const double paced_ns =
      static_cast<double>(start.back() - start.front()) / static_cast<double>(gap.samples - 1);
  const std::string key =
      std::string("sporadic,") + who.name + config_key(1, static_cast<std::uint64_t>(gap.us));
  results.add(key + "p50", percentile(took, 0.5));
  results.add(key + "p99", percentile(took, 0.99));
  const double visible = percentile(in_file, 0.99);
  results.add(key + "in_file_p99_us", visible == static_cast<double>(never) ? NAN : visible / 1e3);
  results.add(key + "unseen", static_cast<double>(unseen));
  results.add(key + "period_us", paced_ns / 1e3);
}

std::int64_t switches(const std::vector<int>& threads) {
  std::int64_t sum = 0;
  for (const int id : threads) sum += std::max<std::int64_t>(voluntary_switches(id), 0);
  return sum;
}

// Wake-ups per second of each library's threads while nothing is logged.
void measure_idle(Context& context) {
  if (context.quillet_threads.empty()) return;  // not told apart: no figure rather than 0
  const std::int64_t ours = switches(context.quillet_threads);
  const std::int64_t theirs = switches(context.quill_threads);
  std::this_thread::sleep_for(idle_early);
  const std::int64_t ours_early = switches(context.quillet_threads);
  const std::int64_t theirs_early = switches(context.quill_threads);
  std::this_thread::sleep_for(idle_late);
  const std::int64_t ours_late = switches(context.quillet_threads);
  const std::int64_t theirs_late = switches(context.quill_threads);
  const double early_s = std::chrono::duration<double>(idle_early).count();
  const double late_s = std::chrono::duration<double>(idle_late).count();
  context.results.add("idle,quillet,1,0,early_per_s",
                      static_cast<double>(ours_early - ours) / early_s);
  context.results.add("idle,quillet,1,0,late_per_s",
                      static_cast<double>(ours_late - ours_early) / late_s);
  if (!have_quill) return;
  context.results.add("idle,quill,1,0,early_per_s",
                      static_cast<double>(theirs_early - theirs) / early_s);
  context.results.add("idle,quill,1,0,late_per_s",
                      static_cast<double>(theirs_late - theirs_early) / late_s);
}

void measure(Context& context, int run) {
  Quill& quill = *context.quill;
  std::vector<Contender> contenders = {{"quillet", "sporadic-quillet.log",
                                        [] { Quillet::put("sporadic-quillet.log", tag, text); },
                                        [] { drain_quillet("sporadic-quillet.log"); }}};
  if (have_quill)
    contenders.push_back(
        {"quill", quill.file.c_str(), [&quill] { quill.put(); }, [&quill] { quill.drain(); }});
  for (const Gap& gap : gaps) {
    for (std::size_t k = 0; k < contenders.size(); ++k)
      measure_gap(context.results,
                  contenders[(k + static_cast<std::size_t>(run)) % contenders.size()], gap);
  }
  if (run == 0) measure_idle(context);
}

void print(const Results& r, Table& table) {
  char buf[512];
  table.row(table.number() +
            "Sporadic puts: one thread that has logged before puts a line every GAP (sleeping, "
            "timer slack 1 ns);");
  table.row(
      "   put ns p50 and p99, ratios = Quillet / quill; \"in file\": put to the line in its file "
      "without sync, p99, us");
  table.row(
      "   (a thread looks at the file's size every 20 us; quill's file sink flushes on its own "
      "schedule); \"period\": put to put, us");
  table.row(
      "   gap us  p50 ratio  p99 ratio | Quillet p50   p99  in file  period | quill p50    p99  "
      "in file  period");
  for (const Gap& gap : gaps) {
    const std::string config = config_key(1, static_cast<std::uint64_t>(gap.us));
    const auto get = [&](const char* who, const char* metric) {
      return r.get(std::string("sporadic,") + who + config + metric);
    };
    std::snprintf(buf, sizeof buf, "   %6lld %10s %10s | %11s %5s %8s %7s | %9s %6s %8s %7s",
                  static_cast<long long>(gap.us),
                  ratio(get("quillet", "p50"), get("quill", "p50")).c_str(),
                  ratio(get("quillet", "p99"), get("quill", "p99")).c_str(),
                  fmt(get("quillet", "p50")).c_str(), fmt(get("quillet", "p99")).c_str(),
                  fmt(get("quillet", "in_file_p99_us"), 1).c_str(),
                  fmt(get("quillet", "period_us"), 1).c_str(), fmt(get("quill", "p50")).c_str(),
                  fmt(get("quill", "p99")).c_str(), fmt(get("quill", "in_file_p99_us"), 1).c_str(),
                  fmt(get("quill", "period_us"), 1).c_str());
    table.row(buf);
  }
  table.row(
      "   Idle, once, after the first run's last line: voluntary context switches per second of "
      "each library's own threads");
  std::snprintf(buf, sizeof buf,
                "   first 2 s: Quillet %s, quill %s; the 3 s after: Quillet %s, quill %s",
                fmt(r.get("idle,quillet,1,0,early_per_s"), 1).c_str(),
                fmt(r.get("idle,quill,1,0,early_per_s"), 1).c_str(),
                fmt(r.get("idle,quillet,1,0,late_per_s"), 1).c_str(),
                fmt(r.get("idle,quill,1,0,late_per_s"), 1).c_str());
  table.row(buf);
}

}  // namespace

const Section sporadic_section = {"sporadic", true, false, measure, print, nullptr};

}  // namespace bench
