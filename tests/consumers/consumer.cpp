// A host program outside Quillet's tree: the consumer projects beside this
// file build it against an installed Quillet, or against its sources.
//   consumer FILE   logs one line to FILE and returns once it is written
#include <iostream>
#include <quillet.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer FILE\n";
    return 2;
  }
  Quillet::put(argv[1], "consumer", "hello from outside the tree");
  Quillet::sync();
  return 0;
}
