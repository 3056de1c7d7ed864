// Resident memory per live thread that has logged a few lines: 512 threads
// started one after another (each once the one before has logged) or all
// together, and kept alive, in a fresh process per contender, pattern and
// run. Each figure is net of the same threads that log nothing ("bare"),
// measured the same way, so it is what logging costs a thread.
#include <unistd.h>  // unlink

#include <memory>  // the peers' instances
#include <string>  // keys
#include <thread>  // the threads
#include <vector>  // the threads

#include "peers.hpp"     // quill and spdlog, set up alike
#include "quillet.hpp"   // what is measured
#include "sections.hpp"  // Section, Context and the harness

namespace bench {

namespace {

constexpr int live_threads = 512;
constexpr int lines_per_thread = 4;
constexpr std::int64_t child_rss_limit = 4LL << 30;  // bytes
constexpr double child_timeout = 120;                // seconds
constexpr double kib_bytes = 1024.0;

const char* const patterns[] = {"spaced", "together"};

// One contender in the child: its setup, a line, and a wait until every
// line put so far is in its file.
struct Logger {
  std::string who;
  std::unique_ptr<Quill> quill;
  std::unique_ptr<SpdlogAsync> spd;

  explicit Logger(std::string name) : who(std::move(name)) {
    if (who == "quill") quill = std::make_unique<Quill>("threads-quill.log");
    if (who == "spdlog") spd = std::make_unique<SpdlogAsync>("threads-spdlog.log");
  }
  void put() const {
    if (who == "quillet") Quillet::put("threads-quillet.log", tag, text);
    if (quill) quill->put();
    if (spd) spd->put();
  }
  void wait_written() const {
    if (who == "quillet") Quillet::sync();
    if (quill) quill->drain();
    if (spd) spd->drain();
  }
};

int child(const std::vector<std::string>& args) {
  const Logger logger(args.at(0));
  const bool together = args.at(1) == "together";
  // The library's own threads and first memory come before the baseline.
  if (logger.who != "bare") logger.put();
  logger.wait_written();
  const std::int64_t before = rss_bytes();

  Counter go;    // 1 once the threads may log
  Counter done;  // 1 once every figure is read
  Counter logged;
  std::vector<std::thread> threads;
  for (int t = 0; t < live_threads; ++t) {
    threads.emplace_back([&] {
      go.wait_for(1);
      if (logger.who != "bare")
        for (int i = 0; i < lines_per_thread; ++i) logger.put();
      logged.add();
      done.wait_for(1);  // alive, asleep, until every figure is read
    });
    if (!together) {
      if (t == 0) go.add();
      logged.wait_for(t + 1);
    }
  }
  if (together) go.add();
  logged.wait_for(live_threads);
  logger.wait_written();
  const std::int64_t live = rss_bytes();
  done.add();
  for (auto& thread : threads) thread.join();
  child_report("kib_per_thread", static_cast<double>(live - before) / kib_bytes / live_threads);
  return 0;
}

std::vector<const char*> contenders() {
  std::vector<const char*> who = {"bare", "quillet", "spdlog"};
  if (have_quill) who.push_back("quill");
  return who;
}

std::string key(const std::string& who, const std::string& pattern) {
  return "threads," + who + config_key(live_threads, lines_per_thread) + pattern + "_kib";
}

void measure(Context& context, int run) {
  const auto who = contenders();
  for (const char* pattern : patterns) {
    for (std::size_t k = 0; k < who.size(); ++k) {
      const char* name = who[(k + static_cast<std::size_t>(run)) % who.size()];
      const auto figures =
          run_child(context.self, {"threads", name, pattern}, child_rss_limit, child_timeout);
      context.results.add(key(name, pattern), figures.at("kib_per_thread"));
    }
  }
  for (const char* file : {"threads-quillet.log", "threads-quill.log", "threads-spdlog.log"})
    (void)::unlink(file);
}

void print(const Results& r, Table& table) {
  char buf[512];
  table.row(table.number() + "Memory per live thread, KiB resident: " +
            std::to_string(live_threads) + " threads log " + std::to_string(lines_per_thread) +
            " lines each and stay alive; started one after another");
  table.row(
      "   (\"spaced\": each once the one before has logged) or together; a fresh process per "
      "figure, net of the same threads");
  table.row(std::string("   that log nothing (\"bare\", shown raw); ratio = Quillet / quill") +
            (have_quill ? "" : "; quill not measured"));
  table.row("   start     vs quill |   Quillet     quill    spdlog      bare");
  for (const char* pattern : patterns) {
    const double bare = r.get(key("bare", pattern));
    const double ours = r.get(key("quillet", pattern)) - bare;
    const double quill = r.get(key("quill", pattern)) - bare;
    std::snprintf(buf, sizeof buf, "   %-9s %8s | %9s %9s %9s %9s", pattern,
                  ratio(ours, quill).c_str(), fmt(ours, 1).c_str(), fmt(quill, 1).c_str(),
                  fmt(r.get(key("spdlog", pattern)) - bare, 1).c_str(), fmt(bare, 1).c_str());
    table.row(buf);
  }
}

}  // namespace

const Section threads_section = {"threads", false, false, measure, print, child};

}  // namespace bench
