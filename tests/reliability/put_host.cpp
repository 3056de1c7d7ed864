// put_host [--sync] FILE TAG TEXT [FILE TAG TEXT]...: logs each triple, in
// order, and exits without sync, so the library's exit drain writes them;
// with --sync it waits for the writer first, which writes them one by one.
#include <iostream>
#include <string>

#include "quillet.hpp"

int main(int argc, char** argv) {
  constexpr int args_per_line = 3;
  const bool sync = argc > 1 && std::string(argv[1]) == "--sync";
  const int first = sync ? 2 : 1;
  if (argc < first + args_per_line || (argc - first) % args_per_line != 0) {
    std::cerr << "usage: put_host [--sync] FILE TAG TEXT [FILE TAG TEXT]...\n";
    return 2;
  }
  for (int i = first; i < argc; i += args_per_line) Quillet::put(argv[i], argv[i + 1], argv[i + 2]);
  if (sync) Quillet::sync();
  return 0;
}
