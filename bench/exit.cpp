// Exit with a backlog: one thread puts 2,000,000 lines as fast as it can,
// far faster than any writer writes them, and returns from main; the time
// from its last put to the end of the process is what the exit takes to
// write what is still queued. Also Quillet's abort() with the same backlog,
// which its fatal-signal drain writes (quill writes nothing then). A fresh
// process per contender and run, its lines to a file in the scratch folder
// (on the disk the benchmark runs from) and standard output to /dev/null.
#include <signal.h>        // SIGABRT
#include <sys/resource.h>  // no core file for the abort
#include <unistd.h>        // unlink

#include <cstdlib>  // std::abort
#include <memory>   // quill's instance
#include <string>   // keys

#include "peers.hpp"     // quill and spdlog, set up alike
#include "quillet.hpp"   // what is measured
#include "sections.hpp"  // Section, Context and the harness

namespace bench {

namespace {

constexpr std::size_t exit_lines = 2'000'000;
constexpr std::int64_t child_rss_limit = 3LL << 30;  // bytes
constexpr double child_timeout = 120;                // seconds
constexpr double ns_per_s = 1e9;

const std::string config = config_key(1, exit_lines);

std::string file_of(const std::string& who) {
  return "exit-" + who + ".log";
}

void remove_files(const std::string& who) {
  (void)::unlink(file_of(who).c_str());
  (void)::unlink((file_of(who) + ".back").c_str());
}

// exit WHO HOW: HOW is "return" or "abort".
int child(const std::vector<std::string>& args) {
  const std::string who = args.at(0);
  const bool ours = who == "quillet";
  const std::string file = file_of(who);
  remove_files(who);
  std::unique_ptr<Quill> quill;
  if (!ours) quill = std::make_unique<Quill>(file);
  // The library's own threads and first memory come before the timed part.
  if (ours) {
    Quillet::put(file, tag, text);
    Quillet::sync();
  } else {
    quill->put();
    quill->flush();
  }
  const std::int64_t start = now_ns();
  for (std::size_t i = 0; i < exit_lines; ++i) {
    if (ours)
      Quillet::put(file, tag, text);
    else
      quill->put();
  }
  const std::int64_t queued = now_ns();
  child_report("queue_s", static_cast<double>(queued - start) / ns_per_s);
  child_report("queued_at_ns", static_cast<double>(queued));
  if (args.at(1) == "abort") {
    const rlimit no_core{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
    std::abort();
  }
  return 0;  // the exit writes what is queued
}

void measure(Context& context, int run) {
  struct Case {
    const char* who;
    const char* how;
  };
  const Case cases[] = {{"quillet", "return"}, {"quill", "return"}, {"quillet", "abort"}};
  const int count = have_quill ? 3 : 2;
  for (int k = 0; k < count; ++k) {
    const Case c = have_quill ? cases[(k + run) % count] : cases[k == 0 ? 0 : 2];
    const bool aborts = std::string(c.how) == "abort";
    const auto figures = run_child(context.self, {"exit", c.who, c.how}, child_rss_limit,
                                   child_timeout, aborts ? SIGABRT : 0);
    const std::string prefix = std::string("exit,") + c.who + config + c.how + "_";
    const double exit_s =
        (figures.at("ended_at_ns") - figures.at("queued_at_ns")) / static_cast<double>(ns_per_s);
    context.results.add(prefix + "exit_s", exit_s);
    context.results.add(prefix + "queue_s", figures.at("queue_s"));
    context.results.add(prefix + "lines_per_s", static_cast<double>(exit_lines) / exit_s);
    remove_files(c.who);
  }
}

void print(const Results& r, Table& table) {
  char buf[512];
  const auto get = [&](const char* who, const char* how, const char* metric) {
    return r.get(std::string("exit,") + who + config + how + "_" + metric);
  };
  table.row(table.number() + "Exit with a backlog: one thread puts " + std::to_string(exit_lines) +
            " lines flat out, then returns from main (or aborts);");
  table.row(
      "   seconds from the last put to the process's end, the lines per second that makes, and "
      "the puts' seconds;");
  table.row(
      "   a fresh process per contender and run, stdout to /dev/null; ratio = Quillet / quill");
  table.row("   exit ratio | who            exit s    lines/s   queue s");
  const struct {
    const char* who;
    const char* how;
    const char* name;
  } rows[] = {{"quillet", "return", "Quillet"},
              {"quill", "return", "quill"},
              {"quillet", "abort", "Quillet abort"}};
  bool first = true;
  for (const auto& row : rows) {
    if (!have_quill && std::string(row.who) == "quill") continue;
    std::snprintf(
        buf, sizeof buf, "   %10s | %-13s %7s %10s %9s",
        first ? ratio(get("quillet", "return", "exit_s"), get("quill", "return", "exit_s")).c_str()
              : "",
        row.name, fmt(get(row.who, row.how, "exit_s"), 2).c_str(),
        fmt(get(row.who, row.how, "lines_per_s")).c_str(),
        fmt(get(row.who, row.how, "queue_s"), 2).c_str());
    table.row(buf);
    first = false;
  }
}

}  // namespace

const Section exit_section = {"exit", false, false, measure, print, child};

}  // namespace bench
