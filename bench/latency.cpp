// Put latency per call and calls per second, in bursts from new threads,
// beside quill (as a host first calls it, and with each thread's queue
// preallocated), spdlog's asynchronous logger and the bare clock read. Each
// timed burst runs in a fresh process, as a program's first burst after its
// start: the library's first memory and its pools as a program finds them,
// not as earlier bursts of the same run left them warm. The untimed bursts
// (calls per second) run in this process, one after another.
#include <algorithm>  // std::upper_bound
#include <cstdlib>    // std::stoul
#include <cstring>    // std::strcmp, std::strncmp
#include <memory>     // the child's peers
#include <string>     // keys
#include <utility>    // std::pair
#include <vector>     // the contenders

#include "peers.hpp"     // quill and spdlog, set up alike
#include "quillet.hpp"   // what is measured
#include "sections.hpp"  // Section, Context and the harness

namespace bench {

namespace {

constexpr std::size_t small_burst = 4096;            // calls; fits spdlog's default queue of 8192
constexpr std::size_t large_burst = 100'000;         // calls; overflows it
constexpr std::int64_t child_rss_limit = 2LL << 30;  // bytes
constexpr double child_timeout = 120;                // seconds
constexpr std::int64_t long_put = 1'000'000;         // ns: a put past this counts as long
constexpr const char* timed_names[] = {"clock", "quillet", "spdlog_async", "quill", "quill_pre"};

// One timed burst in a fresh process: the contender is set up as a host that
// has logged once from its main thread, then new threads make the burst.
int child(const std::vector<std::string>& args) {
  const std::string who = args.at(0);
  const int threads = std::stoi(args.at(1));
  const std::size_t calls = std::stoul(args.at(2));
  std::unique_ptr<SpdlogAsync> spd;
  std::unique_ptr<Quill> quill;
  std::function<void()> call = read_clock;
  std::function<void()> setup;
  if (who == "quillet") {
    Quillet::put("quillet.log", tag, text);
    Quillet::sync();
    call = [] { Quillet::put("quillet.log", tag, text); };
  } else if (who == "spdlog_async") {
    (void)::unlink("spdlog-async.log");
    spd = std::make_unique<SpdlogAsync>("spdlog-async.log");
    spd->put();
    spd->drain();
    call = [&spd] { spd->put(); };
  } else if (who == "quill" || who == "quill_pre") {
    if (!have_quill) return 1;
    (void)::unlink("latency-quill.log");
    quill = std::make_unique<Quill>("latency-quill.log");
    quill->put();
    quill->flush();
    call = [&quill] { quill->put(); };
    if (who == "quill_pre") setup = Quill::preallocate;
  }
  const BurstResult timed = run_burst(threads, calls, true, call, setup);
  child_report("p50", percentile(timed.latencies_ns, 0.5));
  child_report("p99", percentile(timed.latencies_ns, 0.99));
  child_report("p99.9", percentile(timed.latencies_ns, 0.999));
  child_report("max", static_cast<double>(timed.latencies_ns.back()));
  const auto long_ones =
      timed.latencies_ns.end() -
      std::upper_bound(timed.latencies_ns.begin(), timed.latencies_ns.end(), long_put);
  child_report("over_1ms_per_10k", 1e4 * static_cast<double>(long_ones) /
                                       static_cast<double>(timed.latencies_ns.size()));
  if (who == "quillet") drain_quillet("quillet.log");
  if (spd) spd->finish();
  if (quill) quill->drain();
  return 0;
}

// One contender of the latency and throughput bursts.
struct Contender {
  // Second field of every result key, so it must match the names print looks up.
  const char* name;
  std::function<void()> call;
  std::function<void()> setup;  // on each thread before its calls
  // Called without a test, so it must never be empty; the clock supplies a lambda that does
  // nothing.
  std::function<void()> drain;  // after a burst: waits for its lines, empties the file
};

void measure(Context& context, int run) {
  Results& results = context.results;
  Quill& quill = *context.quill;
  (void)::unlink("spdlog-async.log");
  SpdlogAsync spd("spdlog-async.log");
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
      const std::string config = config_key(threads, burst);
      // A different one goes first each run.
      const std::size_t timed_count = have_quill ? std::size(timed_names) : 3;
      for (std::size_t k = 0; k < timed_count; ++k) {
        const char* who = timed_names[(k + static_cast<std::size_t>(run)) % timed_count];
        (void)timed_burst(context, "latency", who, threads, burst);
      }
      for (std::size_t k = 0; k < count; ++k) {
        const Contender& who = contenders[(k + static_cast<std::size_t>(run)) % count];
        // The same burst untimed: calls per second.
        const BurstResult untimed = run_burst(threads, burst, false, who.call, who.setup);
        results.add(std::string("throughput,") + who.name + config + "calls_per_s",
                    static_cast<double>(burst) / untimed.seconds);
        who.drain();
      }
    }
  }
  spd.finish();
}

void print(const Results& r, Table& table) {
  auto row = [&table](const std::string& text_row) { table.row(text_row); };
  char buf[512];
  const double timer = r.get("timer,empty,1,100000,p50");
  row(table.number() +
      "put latency per call, ns, new threads every burst, each timed burst in a fresh process "
      "after one line from its main thread.");
  row("   Every figure includes the timer's own " + fmt(timer) +
      " ns (two clock reads around an empty call, median).");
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
      const std::string config = config_key(threads, burst);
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
      const std::string config = config_key(threads, burst) + "calls_per_s";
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
}

}  // namespace

std::map<std::string, double> timed_burst(Context& context, const char* section, const char* who,
                                          int threads, std::size_t calls) {
  const auto figures =
      run_child(context.self, {"latency", who, std::to_string(threads), std::to_string(calls)},
                child_rss_limit, child_timeout);
  std::string key = section;
  key += ',';
  key += who;
  key += config_key(threads, calls);
  for (const auto& [metric, value] : figures) context.results.add(key + metric, value);
  return figures;
}

const Section latency_section = {"latency", true, false, measure, print, child};

}  // namespace bench
