// Memory per queued line: peak resident growth while the writer is held.
#include "quillet.hpp"   // what is measured
#include "sections.hpp"  // Section, Context and the harness

namespace bench {

namespace {

constexpr std::size_t memory_lines = 1'000'000;

void measure(Context& context, int) {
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
  context.results.add("memory,quillet,1,1000000,bytes_per_line", per_line);
  context.results.add("memory,quillet,1,1000000,overhead_per_line",
                      per_line - static_cast<double>(line_bytes));
}

void print(const Results& r, Table& table) {
  char buf[512];
  table.row(table.number() +
            "Memory: peak resident growth per queued line, 1,000,000 lines queued while the "
            "writer is held");
  std::snprintf(buf, sizeof buf, "   %s bytes per line = %zu bytes of line + %s bytes overhead",
                fmt(r.get("memory,quillet,1,1000000,bytes_per_line"), 1).c_str(), line_bytes,
                fmt(r.get("memory,quillet,1,1000000,overhead_per_line"), 1).c_str());
  table.row(buf);
}

}  // namespace

const Section memory_section = {"memory", false, true, measure, print, nullptr};

}  // namespace bench
