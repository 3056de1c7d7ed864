// flushing_host FILE COUNT: logs "1".."COUNT" to FILE under tag "t" while a
// second thread keeps flushing std::cout, as any host thread does that reads
// std::cin (tied to std::cout) or prints with std::endl. Exits 0.
#include <atomic>
#include <iostream>
#include <string>
#include <thread>

#include "quillet.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: flushing_host FILE COUNT\n";
    return 2;
  }
  const std::string file = argv[1];
  const int count = std::stoi(argv[2]);
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done.load()) std::cout.flush();
  });
  for (int i = 1; i <= count; ++i) Quillet::put(file, "t", std::to_string(i));
  Quillet::sync();
  done = true;
  flusher.join();
  return 0;
}
