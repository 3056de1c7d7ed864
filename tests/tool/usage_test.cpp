// The README's usage program, examples/usage.cpp, does what the README says.
#include "tool.hpp"

using namespace quillet_test;

TEST(Usage, ReadmeProgramLogsItsTwoLines) {
  const fs::path dir = test_dir();
  const pid_t child =
      spawn(USAGE_EXAMPLE_PATH, {}, Streams{dir, -1, dir / "out.txt", dir / "err.txt"});
  EXPECT_EQ(wait_for(child).exit_code, 0);
  const std::vector<std::string> expected{"net: link up", "db: connected"};
  EXPECT_EQ(logged(dir / "app.log"), expected);
  EXPECT_EQ(read_file(dir / "out.txt"), read_file(dir / "app.log"));  // both echoed
  EXPECT_EQ(read_file(dir / "err.txt"), "");
}
