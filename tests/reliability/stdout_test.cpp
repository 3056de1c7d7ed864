// Standard output that cannot take the echo: a reader that went away (EPIPE,
// and SIGPIPE for a careless writer), a closed descriptor, a full device. The
// host goes on to a normal exit, says nothing, and the file has every line.
#include "reliability.hpp"

using namespace quillet_test;

namespace {
constexpr int line_count = 20000;  // far more than the pipe holds once its reader is gone
}  // namespace

TEST(Stdout, UnwritableEchoCostsNeitherTheHostNorTheFile) {
  struct Case {
    const char* name;
    const char* redirect;  // applied to the host's standard output
  };
  const Case cases[] = {
      {"broken-pipe", "| head -n 1 >/dev/null"},
      {"closed", ">&-"},
      {"full-device", ">/dev/full"},
  };
  const fs::path dir = test_dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = dir / (std::string(c.name) + ".log");
    const fs::path err = dir / (std::string(c.name) + ".err");
    // PIPESTATUS[1] is the host's status, whatever head did.
    const std::string command = "bash -c 'seq 1 " + std::to_string(line_count) + " | " +
                                QUILLET_PIPE_PATH + " " + log.string() + " t 2>" + err.string() +
                                " " + c.redirect + "; exit ${PIPESTATUS[1]}'";
    EXPECT_EQ(run_command(command), 0) << command;
    EXPECT_EQ(read_file(err), "");
    const std::vector<std::string> lines = split_lines(read_file(log));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(line_count));
    for (int i = 0; i < line_count; ++i) {
      ASSERT_EQ(unstamped(lines[i]), "t: " + std::to_string(i + 1)) << "line " << i;
    }
  }
}
