// A host that logs and then ends without calling sync(), while the writer is
// still busy, in the way its first argument names; exit_test.cpp checks how
// it ended and what reached the file.
//   exit_host MODE FILE COUNT
//     return  put COUNT lines, return 0 from main
//     exit    put COUNT lines, std::exit(3)
//     busy    four threads keep putting to FILE.busy while main puts COUNT lines and returns 0
//
// The loops format their numbers into strings that never grow, so that the
// host's own threads stay off the heap: under Wine a process whose threads
// are ended while they wait for the heap's lock can spin for ever in its own
// exit code, library or not, and that is not what is tested here.
#include <charconv>
#include <cstdlib>
#include <string>
#include <thread>

#include "quillet.hpp"

namespace {

constexpr std::size_t number_capacity = 24;  // characters; more than any long needs

// Sets `text` to the decimal `value` without allocating.
void set_number(std::string& text, long value) {
  char digits[number_capacity];
  const auto [end, error] = std::to_chars(digits, digits + number_capacity, value);
  (void)error;  // cannot fail: the buffer holds any long
  text.assign(digits, end);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  const std::string file = argv[2];
  const int count = std::atoi(argv[3]);

  if (mode == "busy") {
    for (int t = 0; t < 4; ++t) {
      std::thread([file, t] {
        const std::string busy_file = file + ".busy";
        const std::string tag = "busy" + std::to_string(t);
        std::string text;
        text.reserve(number_capacity);
        for (long i = 0;; ++i) {
          set_number(text, i);
          Quillet::put(busy_file, tag, text);
        }
      }).detach();
    }
  }
  const std::string tag = "main";
  std::string text;
  text.reserve(number_capacity);
  for (int i = 0; i < count; ++i) {
    set_number(text, i);
    Quillet::put(file, tag, text);
  }
  if (mode == "exit") std::exit(3);
  return 0;
}
