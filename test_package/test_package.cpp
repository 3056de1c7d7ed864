// test_package FILE: two threads log to FILE, then the program syncs and
// checks that FILE holds every line once, stamped, each thread's in order.
// Exits 0 when it does, 1 (saying why on standard error) when not.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <quillet.hpp>
#include <regex>
#include <string>
#include <thread>

namespace {

constexpr int lines_per_thread = 100;

void log_lines(const std::string& file, const std::string& tag) {
  for (int i = 0; i < lines_per_thread; ++i) Quillet::put(file, tag, "line " + std::to_string(i));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: test_package FILE\n";
    return 2;
  }
  const std::string file = argv[1];
  std::remove(file.c_str());  // lines are appended: start from nothing

  std::thread first(log_lines, file, "first");
  std::thread second(log_lines, file, "second");
  first.join();
  second.join();
  Quillet::sync();

  const std::regex line_form(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] (first|second): line (\d+))");
  int next_first = 0;
  int next_second = 0;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch parts;
    if (!std::regex_match(line, parts, line_form)) {
      std::cerr << file << ": unexpected line: " << line << "\n";
      return 1;
    }
    int& next = parts[1] == "first" ? next_first : next_second;
    if (std::stoi(parts[2]) != next) {
      std::cerr << file << ": " << line << " where line " << next << " of " << parts[1]
                << " was due\n";
      return 1;
    }
    ++next;
  }
  if (next_first != lines_per_thread || next_second != lines_per_thread) {
    std::cerr << file << ": " << next_first << " lines of first and " << next_second
              << " of second, not " << lines_per_thread << " of each\n";
    return 1;
  }
  return 0;
}
