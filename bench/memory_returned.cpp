// Memory given back: resident memory before a burst queued behind the held
// writer, at its peak, and once the writer has written it all: at once, and
// after a pause for memory that is given back late.
#include <chrono>  // the pause
#include <string>  // keys
#include <thread>  // std::this_thread

#include "quillet.hpp"   // what is measured
#include "sections.hpp"  // Section, Context and the harness

namespace bench {

namespace {

constexpr std::size_t returned_lines = 500'000;  // per burst whose memory must go back
constexpr auto returned_pause = std::chrono::milliseconds(100);

void measure(Context& context, int run) {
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
    context.results.add(key + "peak_mib", static_cast<double>(peak - before) / mib_bytes);
    context.results.add(key + "left_mib", static_cast<double>(left - before) / mib_bytes);
    context.results.add(key + "left_100ms_mib",
                        static_cast<double>(left_later - before) / mib_bytes);
  }
}

void print(const Results& r, Table& table) {
  char buf[512];
  table.row(table.number() + "Memory given back, MiB of resident growth: " +
            std::to_string(returned_lines) + " lines queued while the writer is held,");
  table.row(
      "   then written; left = after sync() returned, and 100 ms later; \"worst\" is the largest "
      "over the runs");
  table.row("threads |   peak  left median  left worst  100 ms median  100 ms worst");
  for (const int threads : {1, 8}) {
    const std::string key = "memory_returned,quillet," + std::to_string(threads) + "," +
                            std::to_string(returned_lines) + ",";
    std::snprintf(buf, sizeof buf, "%7d | %6s %11s %11s %14s %13s", threads,
                  fmt(r.get(key + "peak_mib"), 1).c_str(), fmt(r.get(key + "left_mib"), 1).c_str(),
                  fmt(r.worst(key + "left_mib"), 1).c_str(),
                  fmt(r.get(key + "left_100ms_mib"), 1).c_str(),
                  fmt(r.worst(key + "left_100ms_mib"), 1).c_str());
    table.row(buf);
  }
}

}  // namespace

const Section memory_returned_section = {"memory_returned", false, false, measure, print, nullptr};

}  // namespace bench
