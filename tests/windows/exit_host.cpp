// A host that logs and then ends without calling sync(), while the writer is
// still busy, in the way its first argument names; exit_test.cpp checks how
// it ended and what reached the file.
//   exit_host MODE FILE COUNT
//     return  put COUNT lines, return 0 from main
//     exit    put COUNT lines, std::exit(3)
//     busy    four threads keep putting to FILE.busy while main puts COUNT lines and returns 0
#include <cstdlib>
#include <string>
#include <thread>

#include "quillet.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  const std::string file = argv[2];
  const int count = std::atoi(argv[3]);

  if (mode == "busy") {
    for (int t = 0; t < 4; ++t) {
      std::thread([file, t] {
        const std::string tag = "busy" + std::to_string(t);
        for (long i = 0;; ++i) Quillet::put(file + ".busy", tag, std::to_string(i));
      }).detach();
    }
  }
  for (int i = 0; i < count; ++i) Quillet::put(file, "main", std::to_string(i));
  if (mode == "exit") std::exit(3);
  return 0;
}
