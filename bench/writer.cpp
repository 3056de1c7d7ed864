// The writer: lines per second of lines queued while it was held, against
// the bare system calls every line must cost.
#include <fcntl.h>     // open
#include <sys/stat.h>  // stat
#include <unistd.h>    // write, close, unlink

#include <string>  // the floor's line

#include "quillet.hpp"   // what is measured
#include "sections.hpp"  // Section, Context and the harness

namespace bench {

namespace {

constexpr std::size_t writer_lines = 50'000;  // per run of the writer against its floor

// What each line must cost without the library: size query, open for
// append, one write, close, one write to standard output.
void floor_loop(const char* name, std::size_t lines) {
  const std::string line = "[2025-03-03 09:05:07.042] " + tag + ": " + text + "\n";
  for (std::size_t i = 0; i < lines; ++i) {
    struct stat statbuf;
    (void)::stat(name, &statbuf);
    const int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    (void)!::write(fd, line.data(), line.size());
    (void)::close(fd);
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
  }
}

void measure(Context& context, int run) {
  Results& results = context.results;
  for (int k = 0; k < 2; ++k) {
    if ((k + run) % 2 == 0) {
      (void)::unlink("floor.log");
      const std::int64_t start = now_ns();
      floor_loop("floor.log", writer_lines);
      results.add("writer,floor,1,50000,lines_per_s", writer_lines / seconds_since(start));
    } else {
      (void)::unlink("writer.log");
      WriterHold hold;
      for (std::size_t i = 0; i < writer_lines; ++i) Quillet::put("writer.log", tag, text);
      const std::int64_t start = now_ns();
      hold.release();
      Quillet::sync();
      results.add("writer,quillet,1,50000,lines_per_s", writer_lines / seconds_since(start));
    }
  }
}

void print(const Results& r, Table& table) {
  char buf[512];
  const double writer = r.get("writer,quillet,1,50000,lines_per_s");
  const double floor = r.get("writer,floor,1,50000,lines_per_s");
  table.row(table.number() +
            "Writer, lines per second of lines queued while it was held: ratio = Quillet / the "
            "bare system calls");
  std::snprintf(buf, sizeof buf,
                "   ratio %s | Quillet %s  floor (stat, open, write, close, write to stdout) %s",
                ratio(writer, floor).c_str(), fmt(writer).c_str(), fmt(floor).c_str());
  table.row(buf);
}

}  // namespace

const Section writer_section = {"writer", false, false, measure, print, nullptr};

}  // namespace bench
