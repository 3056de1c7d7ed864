// The benchmark's sections, each in a file named after it, in the order the
// table shows them.
#pragma once

#include <map>     // a child's figures
#include <string>  // the program's own path
#include <vector>  // a child's arguments

#include "harness.hpp"  // the workload, the timer, the table

namespace bench {

struct Quill;

// What a section measures with: the figures, quill when a section that uses
// it runs (its backend thread lives from its start to the end of the
// process), the path of this program, for sections that need a fresh
// process, and the libraries' own threads.
struct Context {
  Results& results;
  Quill* quill;
  std::string self;
  std::vector<int> quillet_threads;  // Quillet's own, by task id
  std::vector<int> quill_threads;    // quill's backend, by task id
};

struct Section {
  const char* name;      // for --only
  bool uses_quill;       // the shared quill instance, started before the runs
  bool before_the_runs;  // measured once, on a heap nothing else has grown yet
  void (*measure)(Context& context, int run);
  void (*print)(const Results& results, Table& table);
  // The part that runs in a fresh process (see run_child), or null; returns
  // the process's exit status.
  int (*child)(const std::vector<std::string>& args);
};

// One timed burst of `calls` puts in all from `threads` new threads, in a
// fresh process (the latency section's child): its p50, p99, p99.9, max and
// puts over 1 ms per 10,000 go under "SECTION,WHO,threads,calls,metric".
// `who` is one of clock, quillet, spdlog_async, quill and quill_pre. Returns
// the figures, keyed by metric.
std::map<std::string, double> timed_burst(Context& context, const char* section, const char* who,
                                          int threads, std::size_t calls);

extern const Section memory_section;
extern const Section latency_section;
extern const Section scale_section;
extern const Section first_call_section;
extern const Section end_to_end_section;
extern const Section writer_section;
extern const Section rotation_section;
extern const Section memory_returned_section;
extern const Section start_section;
extern const Section first_puts_section;
extern const Section overload_section;
extern const Section lanes_section;
extern const Section threads_section;
extern const Section sporadic_section;
extern const Section exit_section;

}  // namespace bench
