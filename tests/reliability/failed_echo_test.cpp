// An echo that fails once (standard output a full non-blocking pipe, EAGAIN)
// costs that echo only: later echoes and the host's own std::cout output
// arrive, and a state of std::cout that the host set itself stays set.
#include "reliability.hpp"

using namespace quillet_test;

namespace {

// Standard output as a pipe of one page whose writes fail at once (EAGAIN)
// while it is full, read only when the test asks. Nothing may report to
// standard output while it lives: the test checks its results after
// restore().
class NonBlockingStdout : public StdoutPipe {
 public:
  NonBlockingStdout() {
    (void)::fcntl(1, F_SETPIPE_SZ, static_cast<int>(pipe_page_size));
    (void)::fcntl(1, F_SETFL, O_NONBLOCK);
    (void)::fcntl(read_end(), F_SETFL, O_NONBLOCK);
  }

  // Everything the pipe holds now.
  std::string drain() { return take_available(); }
};

constexpr int later_lines = 10;

}  // namespace

TEST(FailedEcho, LaterEchoesAndTheHostsOutputStillArrive) {
  const fs::path log = test_dir() / "echo.log";
  NonBlockingStdout out;
  fill_pipe(1);
  Quillet::put(log.string(), "t", "into a full pipe");
  Quillet::sync();
  const std::string filler = out.drain();
  for (int i = 0; i < later_lines; ++i) Quillet::put(log.string(), "t", std::to_string(i));
  Quillet::sync();
  std::cout << "host line" << std::endl;
  const bool good_after = std::cout.good();
  const bool c_error_after = std::ferror(stdout) != 0;
  const std::string echoed = out.drain();
  out.restore();

  EXPECT_EQ(filler.find("full pipe"), std::string::npos);
  EXPECT_TRUE(good_after);
  EXPECT_FALSE(c_error_after);
  const std::vector<std::string> lines = split_lines(echoed);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(later_lines + 1)) << echoed;
  for (int i = 0; i < later_lines; ++i) EXPECT_EQ(unstamped(lines[i]), "t: " + std::to_string(i));
  EXPECT_EQ(lines.back(), "host line");
  // The file has every line, the one whose echo failed too.
  EXPECT_EQ(count_lines(read_file(log)), static_cast<std::size_t>(later_lines + 1));
}

// A host that set a state on std::cout keeps it: the echo neither clears it
// nor gets written meanwhile.
TEST(FailedEcho, StateTheHostSetIsKept) {
  const fs::path log = test_dir() / "kept.log";
  NonBlockingStdout out;
  std::cout.setstate(std::ios::failbit);
  Quillet::put(log.string(), "t", "while the host's std::cout has failed");
  Quillet::sync();
  const std::ios::iostate state = std::cout.rdstate();
  std::cout.clear();
  const std::string echoed = out.drain();
  out.restore();

  EXPECT_EQ(state, std::ios::failbit);
  EXPECT_EQ(echoed, "");
  EXPECT_EQ(count_lines(read_file(log)), 1u);
}
