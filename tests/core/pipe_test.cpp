// The example host quillet-pipe: logs its standard input, or explains its use.
#include "support.hpp"

using namespace quillet_test;

TEST(Pipe, LogsEachInputLineAndEchoesIt) {
  const fs::path dir = test_dir();
  const fs::path file = dir / "pipe.log", echo = dir / "echo.txt";
  // The doubled backslashes leave \n for the shell's printf to expand. The third line is empty and
  // the last has no newline; both must still be logged.
  ASSERT_EQ(run_command("printf 'one\\ntwo words\\n\\nlast' | " QUILLET_PIPE_PATH " " +
                        file.string() + " in > " + echo.string()),
            0);
  std::vector<std::string> lines;
  for (const std::string& line : split_lines(read_file(file))) lines.push_back(unstamped(line));
  EXPECT_EQ(lines, (std::vector<std::string>{"in: one", "in: two words", "in: ", "in: last"}));
  // Whole contents are compared, so the echo must carry the same stamps too.
  EXPECT_EQ(read_file(echo), read_file(file));
}

TEST(Pipe, WrongArgumentsPrintUsageAndExitTwo) {
  const fs::path err = test_dir() / "stderr.txt";
  for (const char* args : {"", " only-file", " a b c"}) {
    // Each 2> truncates the file, so the count below covers this run alone, not the earlier
    // argument lists.
    EXPECT_EQ(run_command(std::string(QUILLET_PIPE_PATH) + args + " </dev/null 2>" + err.string()),
              2);
    const std::string message = read_file(err);
    EXPECT_EQ(count_lines(message), 1u) << message;
    EXPECT_NE(message.find("usage"), std::string::npos) << message;
  }
}
