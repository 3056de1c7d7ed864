// A host program outside Quillet's tree: the consumer projects beside this
// file build it against an installed Quillet, or against its sources.
//   consumer FILE   logs one line to FILE and returns once it is written
// Built with QUILLET_CONSUMER_CPLUSPLUS defined, it also checks that it was
// compiled at that language standard (__cplusplus), and so that Quillet asked
// for no later one.
#include <iostream>
#include <quillet.hpp>

#if defined(QUILLET_CONSUMER_CPLUSPLUS)
static_assert(__cplusplus == QUILLET_CONSUMER_CPLUSPLUS,
              "compiled at another standard than the one asked for");
#endif

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer FILE\n";
    return 2;
  }
  Quillet::put(argv[1], "consumer", "hello from outside the tree");
  Quillet::sync();
  return 0;
}
