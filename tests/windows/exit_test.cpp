// Windows ends every other thread before the DLL's destructors run at exit,
// the writer included, wherever it was, possibly holding the logger's lock.
// A host that exits while the writer is busy must still exit promptly with
// its own exit code; lines still queued may be lost, but whatever reached the
// file is whole and in order.
#include <map>

#include "win_support.hpp"

using namespace quillet_test;

namespace {

constexpr DWORD exit_limit_ms = 30 * 1000;  // far beyond a prompt exit; a hang fails within it

// Checks that every line of `file` is "TAG: i" for i = 0, 1, ... per tag, in order.
void check_whole_and_ordered(const fs::path& file) {
  std::map<std::string, long> next;
  for (const std::string& line : split_crlf(read_file(file))) {
    ASSERT_TRUE(has_stamp(line)) << line;
    const std::string rest = unstamped(line);
    const std::size_t colon = rest.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    long& expected = next[rest.substr(0, colon)];
    ASSERT_EQ(rest.substr(colon + 2), std::to_string(expected)) << line;
    ++expected;
  }
}

}  // namespace

TEST(Exit, BusyWriterAtExitKeepsTheExitCodeAndEndsPromptly) {
  struct Case {
    const char* mode;
    long status;
    int runs;  // where the fault shows only in some runs, each run is a fresh chance
  };
  constexpr int lines = 100000;
  const fs::path dir = test_dir();
  for (const Case c : {Case{"return", 0, 1}, Case{"exit", 3, 1}, Case{"busy", 0, 5}}) {
    for (int run = 0; run < c.runs; ++run) {
      const std::string name = std::string(c.mode) + std::to_string(run);
      SCOPED_TRACE(name);
      const fs::path file = dir / (name + ".log");
      const std::string command = std::string("\"") + EXIT_HOST_PATH + "\" " + c.mode + " \"" +
                                  file.string() + "\" " + std::to_string(lines);
      ASSERT_EQ(run_process(command, dir / (name + ".echo"), exit_limit_ms), c.status);
      check_whole_and_ordered(file);
      if (std::string(c.mode) == "busy") check_whole_and_ordered(file.string() + ".busy");
    }
  }
}
