// put() followed by sync(), over and over: each round hands one line to a
// writer that has just gone back to sleep, which is where a semaphore that
// loses a wake-up leaves sync() waiting for ever (the suite's time limit
// then fails this test).
#include "win_support.hpp"

using namespace quillet_test;

TEST(HandOff, EveryPutThenSyncRoundIsWritten) {
  constexpr int rounds = 20000;
  const fs::path dir = test_dir();
  // A file that cannot be opened keeps each round short: only the echo is written.
  const std::string file = (dir / "missing" / "handoff.log").string();
  StdoutCapture capture(dir / "echo.txt");
  for (int i = 0; i < rounds; ++i) {
    Quillet::put(file, "round", std::to_string(i));
    Quillet::sync();
  }
  const std::vector<std::string> echoed = split_crlf(capture.stop());
  ASSERT_EQ(echoed.size(), static_cast<std::size_t>(rounds));
  EXPECT_EQ(unstamped(echoed.back()), "round: " + std::to_string(rounds - 1));
}
