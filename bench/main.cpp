// Measures Quillet beside its peers (quill, when its headers were found at
// build time, and spdlog) and beside the bare system calls, all in one
// process and interleaved run by run, so that the ratios hold on a busy
// machine. Prints one table and writes every median to a CSV file.
//
// Only Quillet's public interface is used, so the figures stay comparable
// whatever its core looks like inside.
//
// The process points its own standard output at /dev/null, so the echo of
// every line costs what it costs in production without flooding the terminal;
// the table goes to the standard output the program was started with.
//
//   quillet-bench [--runs N] [--csv FILE] [--scratch DIR] [--only SECTION[,SECTION...]]
#include <fcntl.h>   // open
#include <unistd.h>  // dup, dup2, close

#include <algorithm>   // std::max, std::find_if
#include <cstdio>      // the table
#include <cstdlib>     // std::atoi
#include <cstring>     // std::strcmp
#include <filesystem>  // the scratch folder
#include <fstream>     // the CSV
#include <iterator>    // std::back_inserter
#include <memory>      // quill's instance
#include <set>         // the sections asked for
#include <sstream>     // splitting --only
#include <string>      // options
#include <vector>      // the sections

#include "peers.hpp"     // quill and spdlog, set up alike
#include "quillet.hpp"   // what is measured
#include "sections.hpp"  // Section, Context and the harness

namespace {

using namespace bench;
namespace fs = std::filesystem;

// In the table's order.
const std::vector<const Section*> sections = {
    &latency_section,          // as a host logs in bursts
    &scale_section,            // many threads flat out
    &first_call_section,       // new threads in a burst
    &end_to_end_section,       // lines per second, written
    &writer_section,           // the writer against the system calls
    &rotation_section,         // a rotation against a copy
    &memory_section,           // per queued line
    &memory_returned_section,  // after a burst
    &sporadic_section,         // now and then
    &threads_section,          // per live thread
    &start_section,            // the process's first puts
    &first_puts_section,       // a thread's first put
    &overload_section,         // flat out
    &lanes_section,            // a round trip beside idle threads
    &exit_section,             // a backlog at exit
};

void write_csv(const Results& r, const std::string& path) {
  std::ofstream out(path);
  out << "section,who,threads,calls,metric,median,min,max,runs\n";
  for (const auto& [key, values] : r.runs) {
    out << key << ',' << median(values) << ',' << *std::min_element(values.begin(), values.end())
        << ',' << *std::max_element(values.begin(), values.end()) << ',' << values.size() << '\n';
  }
}

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "quillet-bench: %s\nsections:", why.c_str());
  for (const Section* section : sections) std::fprintf(stderr, " %s", section->name);
  std::fprintf(stderr, "\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // A fresh process for one section: nothing else runs in it before it.
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
    for (const Section* section : sections) {
      if (section->child != nullptr && std::strcmp(argv[2], section->name) == 0)
        return section->child(std::vector<std::string>(argv + 3, argv + argc));
    }
    usage(std::string("no child part for ") + argv[2]);
  }
  int runs = 5;
  std::string csv = "quillet-bench.csv";
  std::string scratch = "quillet-bench-scratch";
  std::set<std::string> only;
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    if (i + 1 >= argc) usage(option + " needs a value");
    if (option == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (option == "--csv") {
      csv = argv[i + 1];
    } else if (option == "--scratch") {
      scratch = argv[i + 1];
    } else if (option == "--only") {
      std::istringstream names(argv[i + 1]);
      for (std::string name; std::getline(names, name, ',');) {
        if (std::none_of(sections.begin(), sections.end(),
                         [&name](const Section* s) { return name == s->name; }))
          usage("no section " + name);
        only.insert(name);
      }
    } else {
      usage("unknown option " + option);
    }
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  csv = fs::absolute(csv).string();
  fs::create_directories(scratch);
  fs::current_path(scratch);

  // The table keeps the original standard output; the echo goes to /dev/null.
  const int table_fd = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  if (table_fd < 0 || null_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0)
    return std::perror("stdout"), 1;
  (void)::close(null_fd);
  Table table;
  table.out = ::fdopen(table_fd, "w");

  std::vector<const Section*> wanted;
  for (const Section* section : sections)
    if (only.empty() || only.count(section->name) != 0) wanted.push_back(section);

  // This program's threads before either library starts one: the threads
  // that appear when each starts are its own.
  const std::vector<int> own_threads = task_ids();
  const auto new_threads = [](const std::vector<int>& before) {
    std::vector<int> now = task_ids();
    std::vector<int> added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    return added;
  };
  Results results;
  Context context{results, nullptr, self, {}, {}};
  for (const Section* section : wanted)
    if (section->before_the_runs) section->measure(context, 0);
  measure_timer(results);
  // Both libraries' background threads run before any timed call, as in a
  // host that has logged before: quill's starts here, after the memory figure.
  Quillet::put("/dev/null", tag, text);
  Quillet::sync();
  context.quillet_threads = new_threads(own_threads);  // the sections before have ended theirs
  std::unique_ptr<Quill> quill;
  if (std::any_of(wanted.begin(), wanted.end(), [](const Section* s) { return s->uses_quill; })) {
    (void)::unlink("quill.log");
    quill = std::make_unique<Quill>("quill.log");
    context.quill = quill.get();
    std::vector<int> known = own_threads;
    known.insert(known.end(), context.quillet_threads.begin(), context.quillet_threads.end());
    std::sort(known.begin(), known.end());
    context.quill_threads = new_threads(known);
  }
  for (int run = 0; run < runs; ++run) {
    std::fprintf(stderr, "run %d of %d\n", run + 1, runs);
    for (const Section* section : wanted)
      if (!section->before_the_runs) section->measure(context, run);
  }

  char heading[256];
  std::snprintf(
      heading, sizeof heading,
      "Quillet benchmark: medians of %d runs, %u cores, figures are noisy; compare the ratios.",
      runs, std::thread::hardware_concurrency());
  table.row(heading);
  if (!have_quill)
    table.row("quill: not measured (its headers were not found at build time; see QUILL_INCLUDE)");
  for (const Section* section : wanted) {
    table.row("");
    section->print(results, table);
  }
  write_csv(results, csv);
  std::fprintf(table.out, "\nCSV: %s\n", csv.c_str());
  (void)std::fflush(table.out);
  return 0;
}
