// What drain_host and drain_test share: the lines, their files, and how
// many threads log them.
#ifndef QUILLET_TESTS_DRAIN_HOST_HPP
#define QUILLET_TESTS_DRAIN_HOST_HPP

#include <string>

#include "library_symbols.hpp"  // put_symbol

namespace drain_host {

using quillet_test::put_function;
using quillet_test::put_symbol;

constexpr int threads = 4;
constexpr int lines_each = 100'000;
constexpr int race_threads = 16;
constexpr int idle_threads = 8;
constexpr int files = 16;                     // the fifo mode's plain files
constexpr int fifo_every = 16;                // ... and every 16th line to its FIFO
constexpr int many_files = 100;               // the many modes' files
constexpr int thousands_files = 5000;         // ... and the thousands mode's,
constexpr int thousands_lines_each = 10'000;  // with fewer lines
inline const std::string tag = "drain";

// About a hundred bytes a line, as a host's are: 400,000 lines pass the
// rotation limit twice.
inline std::string line_text(int thread, int n) {
  return "t" + std::to_string(thread) + " " + std::to_string(n) +
         " ............................................................";
}

inline std::string fifo_or_file(const std::string& file, int thread, int n) {
  const int line = thread * lines_each + n;
  return line % fifo_every == 0 ? file + ".fifo" : file + "." + std::to_string(line % files);
}

// The n-th of a thread's `lines` lines takes its turn among `files` files.
inline std::string one_of_many(const std::string& file, int files, int lines, int thread, int n) {
  return file + "." + std::to_string((thread * lines + n) % files);
}

}  // namespace drain_host

#endif  // QUILLET_TESTS_DRAIN_HOST_HPP
