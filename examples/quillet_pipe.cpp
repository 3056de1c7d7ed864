// quillet-pipe FILE TAG: logs each line of standard input to FILE under TAG,
// echoing it stamped to standard output, e.g.
//   ping -c 3 127.0.0.1 | quillet-pipe ping.log ping
#include <iostream>
#include <string>

#include "quillet.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: quillet-pipe FILE TAG  (logs each line of standard input to FILE)\n";
    return 2;
  }
  const std::string file = argv[1];
  const std::string tag = argv[2];
  for (std::string line; std::getline(std::cin, line);) Quillet::put(file, tag, line);
  Quillet::sync();
  return 0;
}
