// First calls of new threads that call at once, nothing warmed up on them:
// every call's worst, and each thread's first call on its own.
#include <string>   // keys
#include <utility>  // std::pair, the rows

#include "peers.hpp"     // quill and spdlog, set up alike
#include "quillet.hpp"   // what is measured
#include "sections.hpp"  // Section, Context and the harness

namespace bench {

namespace {

constexpr int first_call_threads = 8;
// run_burst splits this into 512 calls for each of the 8 threads, so each has a first call to
// report.
constexpr std::size_t first_call_burst = 4096;  // calls over all threads

// Built during static initialization. config_key uses only its arguments and locals, so the order
// in which other files' globals are built does not matter. The value is ",8,4096,".
const std::string config = config_key(first_call_threads, first_call_burst);

void measure(Context& context, int run) {
  Quill& quill = *context.quill;
  const int count = have_quill ? 2 : 1;
  for (int k = 0; k < count; ++k) {
    const bool ours = (k + run) % count == 0;
    // No setup function is passed, as it would run on the new threads before their first timed
    // call.
    const BurstResult timed =
        ours ? run_burst(first_call_threads, first_call_burst, true,
                         [] { Quillet::put("first-call.log", tag, text); })
             : run_burst(first_call_threads, first_call_burst, true, [&quill] { quill.put(); });
    const std::string key = std::string("first_call,") + (ours ? "quillet" : "quill") + config;
    // Both lists come back sorted, so back() is the maximum; it needs at least one sample, which
    // the fixed burst size ensures. With 8 first calls the median is the fourth smallest, as
    // ceil(0.5 * 8) = 4.
    context.results.add(key + "max", static_cast<double>(timed.latencies_ns.back()));
    context.results.add(key + "first_median", percentile(timed.first_ns, 0.5));
    context.results.add(key + "first_max", static_cast<double>(timed.first_ns.back()));
    // Done once the figures are taken, so that lines still queued are not written during the next
    // contender's burst.
    if (ours)
      drain_quillet("first-call.log");
    else
      quill.drain();
  }
}

void print(const Results& r, Table& table) {
  auto row = [&table](const std::string& text_row) { table.row(text_row); };
  char buf[512];
  const auto get = [&](const char* who, const char* metric) {
    return r.get(std::string("first_call,") + who + config + metric);
  };
  row(table.number() + "First calls, ns: " + std::to_string(first_call_threads) + " new threads, " +
      std::to_string(first_call_burst) +
      " calls in all, nothing warmed up on them; max of every call, and each thread's");
  row("   first call (median and max over the threads); ratio = Quillet max / quill max (no "
      "preallocation)");
  row("   ratio | who              max  first median  first max");
  // The ratio compares the two maxima, so only the first row shows it. Below 1, Quillet's worst
  // call was the shorter one: 500 against 1000 prints 0.50.
  bool first = true;
  for (const auto& [who, label] : {std::pair{"quillet", "Quillet"}, std::pair{"quill", "quill"}}) {
    if (!have_quill && std::string(who) == "quill") continue;
    std::snprintf(buf, sizeof buf, "   %5s | %-12s %8s %13s %10s",
                  first ? ratio(get("quillet", "max"), get("quill", "max")).c_str() : "", label,
                  fmt(get(who, "max")).c_str(), fmt(get(who, "first_median")).c_str(),
                  fmt(get(who, "first_max")).c_str());
    row(buf);
    first = false;
  }
}

}  // namespace

const Section first_call_section = {"first_call", true, false, measure, print, nullptr};

}  // namespace bench
