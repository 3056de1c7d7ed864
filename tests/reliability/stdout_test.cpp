// Standard output that cannot take the echo: a reader that went away (EPIPE,
// and SIGPIPE for a careless writer), a closed descriptor, a full device. The
// host goes on to a normal exit, says nothing, and the file has every line.
#include "reliability.hpp"

using namespace quillet_test;

namespace {
constexpr int line_count = 5000;  // far more than the pipe holds once its reader is gone
// A host thread flushing std::cout meets the echo only in a narrow window,
// once: after the first failed echo the stream stays failed.
constexpr int runs_per_case = 8;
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
  // Hosts: one that reads the lines from std::cin, and one whose other
  // thread keeps flushing std::cout while the echo is being written.
  const auto hosts = [](const std::string& log, const std::string& err) {
    const std::string count = std::to_string(line_count);
    return std::vector<std::string>{
        "seq 1 " + count + " | " + QUILLET_PIPE_PATH + " " + log + " t 2>" + err,
        std::string(FLUSHING_HOST_PATH) + " " + log + " " + count + " 2>" + err,
    };
  };
  const fs::path dir = test_dir();
  int n = 0;
  for (const Case& c : cases) {
    for (int run = 0; run < 2 * runs_per_case; ++run) {
      const bool from_stdin = run % 2 == 0;
      const fs::path log = dir / (std::to_string(n) + ".log");
      const fs::path err = dir / (std::to_string(n) + ".err");
      ++n;
      const std::string host = hosts(log.string(), err.string())[from_stdin ? 0 : 1];
      SCOPED_TRACE(std::string(c.name) + ": " + host);
      // The last PIPESTATUS entry before head's is the host's status.
      const std::string command = "bash -c '" + host + " " + c.redirect +
                                  "; status=(${PIPESTATUS[@]}); exit ${status[" +
                                  (from_stdin ? "1" : "0") + "]}'";
      EXPECT_EQ(run_command(command), 0) << command;
      EXPECT_EQ(read_file(err), "");
      const std::vector<std::string> lines = split_lines(read_file(log));
      ASSERT_EQ(lines.size(), static_cast<std::size_t>(line_count));
      for (int i = 0; i < line_count; ++i) {
        ASSERT_EQ(unstamped(lines[i]), "t: " + std::to_string(i + 1)) << "line " << i;
      }
    }
  }
}
