// End to end: lines per second from the first put to the last line written,
// beside quill and spdlog, asynchronous and synchronous with a flush per line.
#include <unistd.h>  // unlink

#include <memory>  // spdlog's sink
#include <string>  // keys

#include "peers.hpp"     // quill and spdlog, set up alike
#include "quillet.hpp"   // what is measured
#include "sections.hpp"  // Section, Context and the harness

namespace bench {

namespace {

// Total over all threads, not per thread: run_burst gives each of 8 threads 12,500 lines, and a
// single thread all 100,000.
constexpr std::size_t end_to_end_lines = 100'000;

// Runs every contender once for each thread count. The order rotates with the run number, so that
// the same one does not come first in each run: with four contenders, run 1 takes cases 1, 2, 3,
// 0. Without quill the count is 3 and the default case is not reached.
void measure(Context& context, int run) {
  Results& results = context.results;
  Quill& quill = *context.quill;
  const int count = have_quill ? 4 : 3;
  for (const int threads : {1, 8}) {
    const std::string config = config_key(threads, end_to_end_lines);
    for (int k = 0; k < count; ++k) {
      switch ((k + run) % count) {
        case 0: {
          (void)::unlink("e2e-quillet.log");
          // The clock starts before the threads are made, so their creation counts for each
          // contender alike. The burst's own result is dropped, as its time ends when the last
          // call returns, not when the last line is written.
          const std::int64_t start = now_ns();
          (void)run_burst(threads, end_to_end_lines, false,
                          [] { Quillet::put("e2e-quillet.log", tag, text); });
          // Part of the timed span, as put can return while its line is still queued.
          Quillet::sync();
          results.add("end_to_end,quillet" + config + "lines_per_s",
                      end_to_end_lines / seconds_since(start));
          break;
        }
        case 1: {
          (void)::unlink("e2e-spdlog-async.log");
          SpdlogAsync spd("e2e-spdlog-async.log");
          const std::int64_t start = now_ns();
          (void)run_burst(threads, end_to_end_lines, false, [&spd] { spd.put(); });
          spd.finish();
          results.add("end_to_end,spdlog_async" + config + "lines_per_s",
                      end_to_end_lines / seconds_since(start));
          break;
        }
        case 2: {
          (void)::unlink("e2e-spdlog-sync.log");
          auto sink =
              std::make_shared<spdlog::sinks::basic_file_sink_mt>("e2e-spdlog-sync.log", true);
          spdlog::logger logger(tag, std::move(sink));
          logger.set_pattern(spdlog_pattern);
          // Trace is the lowest level, so every line is flushed before info returns. No wait is
          // therefore needed after the burst.
          logger.flush_on(spdlog::level::trace);
          const std::int64_t start = now_ns();
          (void)run_burst(threads, end_to_end_lines, false, [&logger] { logger.info(text); });
          results.add("end_to_end,spdlog_sync_flush" + config + "lines_per_s",
                      end_to_end_lines / seconds_since(start));
          break;
        }
        default: {
          const std::int64_t start = now_ns();
          (void)run_burst(threads, end_to_end_lines, false, [&quill] { quill.put(); });
          quill.drain();
          results.add("end_to_end,quill" + config + "lines_per_s",
                      end_to_end_lines / seconds_since(start));
          break;
        }
      }
    }
  }
}

// Shows medians over the runs. A contender that was not measured has no key, so its figure is NAN,
// and both its column and its ratio show a dash.
void print(const Results& r, Table& table) {
  auto row = [&table](const std::string& text_row) { table.row(text_row); };
  char buf[512];
  row(table.number() +
      "End to end, lines per second from the first put to the last line written (stdout to "
      "/dev/null)");
  row("threads  vs quill  vs async  vs sync |      Quillet        quill  spdlog async  spdlog "
      "sync+flush");
  for (const int threads : {1, 8}) {
    const std::string config = config_key(threads, end_to_end_lines) + "lines_per_s";
    const double ours = r.get("end_to_end,quillet" + config);
    const double quill = r.get("end_to_end,quill" + config);
    const double async = r.get("end_to_end,spdlog_async" + config);
    const double sync = r.get("end_to_end,spdlog_sync_flush" + config);
    // More lines per second is better, so a ratio above 1 favours Quillet: 3,000,000 against
    // 2,000,000 prints as 1.50.
    std::snprintf(buf, sizeof buf, "%7d %9s %9s %8s | %12s %12s %13s %18s", threads,
                  ratio(ours, quill).c_str(), ratio(ours, async).c_str(), ratio(ours, sync).c_str(),
                  fmt(ours).c_str(), fmt(quill).c_str(), fmt(async).c_str(), fmt(sync).c_str());
    row(buf);
  }
  row("   (the peers keep their file open and do not echo; Quillet opens, writes, closes and "
      "echoes per line)");
}

}  // namespace

const Section end_to_end_section = {"end_to_end", true, false, measure, print, nullptr};

}  // namespace bench
