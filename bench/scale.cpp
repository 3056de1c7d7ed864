// Many threads logging flat out: 8, 64 and 256 new threads released
// together, each making a burst of timed puts, on a machine with fewer cores
// than that. Each burst runs in a fresh process (the latency section's child),
// for Quillet, quill and quill with each thread's queue preallocated.
#include <algorithm>  // std::minmax_element
#include <cstring>    // std::strcmp
#include <map>        // each run's p99.9 by contender
#include <string>     // keys
#include <utility>    // std::pair
#include <vector>     // the contenders

#include "peers.hpp"     // have_quill
#include "sections.hpp"  // Section, Context and the harness

namespace bench {

namespace {

// Puts per thread, chosen so that every burst stays well inside Quillet's
// backlog bound (256 MiB): 0.8 and 1.28 million lines of 93 bytes, at most
// about 80 and 132 MiB of blocks with nothing written yet. The section times
// the put path, not the wait for room; the last blocks of the larger bursts
// come past half the bound, where lanes move on in the smallest blocks.
struct Burst {
  int threads;
  std::size_t per_thread;  // puts
  std::size_t calls() const { return static_cast<std::size_t>(threads) * per_thread; }
};
constexpr Burst bursts[] = {{8, 100'000}, {64, 20'000}, {256, 5'000}};
constexpr const char* contenders[] = {"quillet", "quill", "quill_pre"};

void measure(Context& context, int run) {
  const std::size_t count = have_quill ? std::size(contenders) : 1;
  for (const Burst& burst : bursts) {
    std::map<std::string, double> p999;        // by contender
    for (std::size_t k = 0; k < count; ++k) {  // a different one goes first each run
      const char* who = contenders[(k + static_cast<std::size_t>(run)) % count];
      p999[who] = timed_burst(context, "scale", who, burst.threads, burst.calls()).at("p99.9");
    }
    // Within the run, so that the range over runs compares bursts made side by side.
    if (have_quill)
      context.results.add("scale,ratio" + config_key(burst.threads, burst.calls()) + "p99.9",
                          p999["quillet"] / p999["quill_pre"]);
  }
}

void print(const Results& r, Table& table) {
  auto row = [&table](const std::string& text_row) { table.row(text_row); };
  char buf[512];
  row(table.number() +
      "Many threads flat out: put ns, new threads released together, each making a burst of "
      "timed puts,");
  row("   a fresh process per burst after one line from its main thread; \"> 1 ms\": puts over "
      "1 ms per 10,000;");
  row("   ratio = Quillet p99.9 / quill-pre p99.9 in the same run, median and range over the runs "
      "(quill-pre:");
  row("   each thread preallocates its queue first)");
  row("threads  puts each  p99.9 ratio    range | who             p50     p99   p99.9        max  "
      "> 1 ms");
  const std::pair<const char*, const char*> labels[] = {
      {"quillet", "Quillet"}, {"quill", "quill"}, {"quill_pre", "quill-pre"}};
  for (const Burst& burst : bursts) {
    const std::string config = config_key(burst.threads, burst.calls());
    const auto get = [&](const char* who, const char* metric) {
      return r.get(std::string("scale,") + who + config + metric);
    };
    const auto ratios = r.runs.find("scale,ratio" + config + "p99.9");
    std::string range = "-";
    if (ratios != r.runs.end()) {
      const auto [low, high] = std::minmax_element(ratios->second.begin(), ratios->second.end());
      range = fmt(*low, 1) + "-" + fmt(*high, 1);
    }
    bool first = true;
    for (const auto& [who, label] : labels) {
      if (!have_quill && std::strcmp(who, "quillet") != 0) continue;
      std::snprintf(buf, sizeof buf, "%7s %10s %12s %8s | %-12s %6s %7s %7s %10s %7s",
                    first ? std::to_string(burst.threads).c_str() : "",
                    first ? std::to_string(burst.per_thread).c_str() : "",
                    first ? fmt(r.get("scale,ratio" + config + "p99.9"), 2).c_str() : "",
                    first ? range.c_str() : "", label, fmt(get(who, "p50")).c_str(),
                    fmt(get(who, "p99")).c_str(), fmt(get(who, "p99.9")).c_str(),
                    fmt(get(who, "max")).c_str(), fmt(get(who, "over_1ms_per_10k"), 2).c_str());
      row(buf);
      first = false;
    }
  }
}

}  // namespace

const Section scale_section = {"scale", false, false, measure, print, nullptr};

}  // namespace bench
