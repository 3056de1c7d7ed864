// put_host FILE TAG TEXT [FILE TAG TEXT]...: logs each triple, in order, and
// exits without sync, so the library's exit drain writes them.
#include <iostream>
#include <string>

#include "quillet.hpp"

int main(int argc, char** argv) {
  constexpr int args_per_line = 3;
  if (argc < 1 + args_per_line || (argc - 1) % args_per_line != 0) {
    std::cerr << "usage: put_host FILE TAG TEXT [FILE TAG TEXT]...\n";
    return 2;
  }
  for (int i = 1; i < argc; i += args_per_line) Quillet::put(argv[i], argv[i + 1], argv[i + 2]);
  return 0;
}
