// A follower by name (tail -F) sees every line exactly once, in order, while
// the file rotates several times: the rotation deletes the file after copying
// it, so to a follower it looks like a rename rotation, the old file ending
// and a new one starting under the same name.
//
// Like any follower by name, tail only sees a file that still stands when it
// next looks: one that fills and rotates away between two looks is never
// opened. The lines come in chunks, each waited for, so that every file lives
// through several of the follower's looks however loaded the machine is.
#include <signal.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "reliability.hpp"

using namespace quillet_test;

namespace {

constexpr std::uint64_t head_room = 64 * 1024;  // bytes logged before the first rotation
constexpr std::size_t text_size = 4000;         // bytes per line
constexpr int line_count = 11000;               // about 42 MiB: three rotations
constexpr int chunk_lines = 500;                // about 2 MiB: ten chunks to a file
constexpr std::size_t stamp_size = 26;          // "[YYYY-MM-DD HH:MM:SS.mmm] "
constexpr auto probe_pause = std::chrono::milliseconds(10);
constexpr std::string_view probe = "probe\n";
constexpr auto give_up_after = std::chrono::seconds(120);

// The follower's process, stopped however the test leaves its scope, failed
// assertions included. Not a child of the test (the shell that started it
// has ended), so nothing waits for it.
class Follower {
 public:
  explicit Follower(pid_t pid) : pid_(pid) {}
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;
  ~Follower() { stop(); }
  void stop() {
    if (pid_ > 0) (void)::kill(pid_, SIGTERM);
    pid_ = -1;  // once gone, its number may name another process
  }

 private:
  pid_t pid_;
};

}  // namespace

TEST(Follower, TailByNameSeesEveryLineOnceThroughRotations) {
  struct Case {
    const char* name;
    const char* options;
  };
  const Case cases[] = {
      {"inotify", ""},
      {"polling", "---disable-inotify -s 0.01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = test_dir();
    const fs::path log = dir / "followed.log";
    const fs::path seen = dir / "seen.txt";
    const fs::path pid_file = dir / "tail.pid";
    make_file_of_size(log, max_log_size - head_room);

    // --pid: the follower also ends by itself once this process has gone,
    // should the test crash.
    ASSERT_EQ(run_command("tail -n 0 -F --pid=" + std::to_string(::getpid()) + " " +
                          std::string(c.options) + " " + log.string() + " >" + seen.string() +
                          " 2>/dev/null & echo $! >" + pid_file.string()),
              0);
    Follower follower(std::stoi(read_file(pid_file)));
    // The follower starts at the end of the file; once a probe line appended
    // by hand comes out, it is watching.
    ASSERT_TRUE(wait_until(
        [&] {
          std::ofstream(log, std::ios::app) << probe;
          return read_file(seen).find(probe) != std::string::npos;
        },
        give_up_after, probe_pause));

    // Probes appended before the follower opened the file are not shown.
    const auto followed = [&] {
      std::string text = read_file(seen);
      std::size_t start = 0;
      while (text.compare(start, probe.size(), probe) == 0) start += probe.size();
      return text.substr(start);
    };
    const auto followed_at_least = [&](std::uint64_t bytes) {
      return fs::file_size(seen) >= bytes && followed().size() >= bytes;
    };

    StdoutCapture capture;
    std::uint64_t logged = 0;  // bytes of the lines put so far
    bool caught_up = true;
    for (int i = 0; i < line_count && caught_up; ++i) {
      const std::string text = std::to_string(i) + "-" + std::string(text_size, 'y');
      Quillet::put(log.string(), "t", text);
      logged += stamp_size + std::string_view("t: ").size() + text.size() + 1;
      if ((i + 1) % chunk_lines == 0 || i + 1 == line_count) {
        Quillet::sync();
        caught_up =
            wait_until([&] { return followed_at_least(logged); }, give_up_after, probe_pause);
      }
    }
    const std::string echoed = capture.stop();
    follower.stop();
    EXPECT_TRUE(caught_up) << "the follower fell silent";
    EXPECT_EQ(difference(followed(), echoed), "");
    EXPECT_TRUE(fs::exists(log.string() + ".back"));  // it did rotate
  }
}
