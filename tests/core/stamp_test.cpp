// The stamp is local time, checked in zones away from UTC (the test runs once
// per zone, see CMakeLists.txt): it must equal the local time of a moment
// between just before and just after the call, also across a change of the
// second, where the calendar part of the stamp changes.
#include <ctime>

#include "support.hpp"

using namespace quillet_test;

namespace {
constexpr auto put_spacing = std::chrono::milliseconds(10);
}  // namespace

TEST(Stamp, IsLocalTimeOfTheCall) {
  const std::time_t now = std::time(nullptr);
  std::tm local{}, utc{};
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
  ASSERT_TRUE(local.tm_hour != utc.tm_hour || local.tm_min != utc.tm_min)
      << "TZ=" << (std::getenv("TZ") ? std::getenv("TZ") : "") << " is not away from UTC";

  const fs::path file = test_dir() / "stamp.log";
  StdoutCapture capture;
  std::vector<std::pair<std::string, std::string>> bounds;
  // Lines spread over time until two of them lie on both sides of a change
  // of the second.
  const auto second_of = [](const std::string& stamp) { return stamp.substr(0, 19); };
  for (int i = 0;
       bounds.size() < 2 || second_of(bounds.front().second) == second_of(bounds.back().first);
       ++i) {
    const std::string before = local_stamp(std::chrono::system_clock::now());
    Quillet::put(file.string(), "zone", std::to_string(i));
    const std::string after = local_stamp(std::chrono::system_clock::now());
    bounds.emplace_back(before, after);
    std::this_thread::sleep_for(put_spacing);
  }
  Quillet::sync();
  (void)capture.stop();

  const auto lines = split_lines(read_file(file));
  ASSERT_EQ(lines.size(), bounds.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ASSERT_TRUE(has_stamp(lines[i])) << lines[i];
    const std::string stamp = lines[i].substr(1, 23);
    EXPECT_LE(bounds[i].first, stamp) << "line " << i;
    EXPECT_LE(stamp, bounds[i].second) << "line " << i;
  }
}
