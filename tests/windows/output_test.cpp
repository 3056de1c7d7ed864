// What Windows adds to the written behaviour: text mode line ends, the
// exclusive append, and rotation next to other holders of the file.
#include <regex>

#include "win_support.hpp"

using namespace quillet_test;

namespace {

constexpr std::uintmax_t max_log_size = 20 * 1024 * 1024;  // bytes; a larger file is rotated

// Holds `path` open for reading the way another program would: sharing
// reading and writing but not deletion. Share modes apply to each open
// handle, whichever process holds it, so a handle of this process stands for
// another program's.
class Holder {
 public:
  explicit Holder(const fs::path& path)
      : handle_(CreateFileA(path.string().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() { release(); }
  bool holding() const { return handle_ != INVALID_HANDLE_VALUE; }
  void release() {
    if (holding()) (void)CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

// The stamped line without its stamp, or only its size when it is a whole
// fixture, so that a failure does not print megabytes.
std::string brief(const std::string& text) {
  return text.size() < 1000 ? unstamped(text) : "<" + std::to_string(text.size()) + " bytes>";
}

// Logs one line, waits for it, and returns its echo.
std::string log_one(const fs::path& file, const std::string& tag, const std::string& text) {
  StdoutCapture capture(file.string() + ".echo");
  Quillet::put(file.string(), tag, text);
  Quillet::sync();
  return capture.stop();
}

}  // namespace

TEST(TextMode, LineFeedsAreStoredAsCarriageReturnLineFeed) {
  struct Case {
    std::string name, text, stored;
  };
  const std::vector<Case> cases = {
      {"plain", "link up", "t: link up\r\n"},
      {"inner", "first\nsecond\n", "t: first\r\nsecond\r\n\r\n"},
      {"cut", std::string("cut\nhere\0gone\n", 14), "t: cut\r\nhere\r\n"},
  };
  const fs::path dir = test_dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (c.name + ".log");
    const std::string echo = log_one(file, "t", c.text);
    const std::string stored = read_file(file);
    ASSERT_TRUE(has_stamp(stored)) << stored;
    EXPECT_EQ(unstamped(stored), c.stored);
    // Standard output is in text mode too, and the echo carries the whole line.
    EXPECT_EQ(unstamped(echo),
              "t: " + std::regex_replace(c.text, std::regex("\n"), "\r\n") + "\r\n");
  }
}

TEST(Exclusive, AppendFailsWhileTheHostHoldsTheFile) {
  const fs::path file = test_dir() / "held.log";
  {
    // The C++ streams open files sharing them with everyone.
    std::ofstream held(file, std::ios::binary);
    ASSERT_TRUE(held.is_open());
    const std::string echo = log_one(file, "t", "while held");
    EXPECT_EQ(unstamped(echo), "t: while held\r\n");
    EXPECT_EQ(read_file(file), "");
  }
  (void)log_one(file, "t", "after");
  EXPECT_EQ(unstamped(read_file(file)), "t: after\r\n");
}

TEST(Rotation, CopiesAndDeletesAFileNobodyHolds) {
  struct Case {
    std::uintmax_t size;
    bool rotates;
  };
  const fs::path dir = test_dir();
  for (const Case c : {Case{max_log_size, false}, Case{max_log_size + 1, true}}) {
    SCOPED_TRACE(c.size);
    const fs::path file = dir / ("size" + std::to_string(c.size) + ".log");
    const fs::path back = file.string() + ".back";
    const std::string before = file_of_size(file, c.size);
    (void)log_one(file, "t", "next");
    const std::string live = read_file(file);
    if (c.rotates) {
      EXPECT_EQ(brief(live), "t: next\r\n");
      EXPECT_TRUE(read_file(back) == before) << "the backup is not a byte copy";
    } else {
      EXPECT_TRUE(live.substr(0, before.size()) == before) << "the file changed";
      EXPECT_EQ(unstamped(live.substr(before.size())), "t: next\r\n");
      EXPECT_FALSE(fs::exists(back));
    }
  }
}

TEST(Rotation, FileHeldByAnotherProgramIsCopiedOnceAndRotatedLaterOnceFree) {
  const fs::path file = test_dir() / "held.log";
  const fs::path back = file.string() + ".back";
  const std::string before = file_of_size(file, max_log_size + 1);
  Holder holder(file);
  ASSERT_TRUE(holder.holding());

  // The copy shares the file, the deletion cannot, and the exclusive append
  // cannot open it: the line reaches standard output only.
  EXPECT_EQ(unstamped(log_one(file, "t", "first")), "t: first\r\n");
  EXPECT_TRUE(read_file(file) == before) << "the held file changed";
  EXPECT_TRUE(read_file(back) == before) << "the backup is not a byte copy";

  // Still too large, but a copy that could not be deleted is not made again
  // for the next entry.
  write_file(back, "stale");
  (void)log_one(file, "t", "second");
  EXPECT_TRUE(read_file(file) == before) << "the held file changed";
  EXPECT_EQ(read_file(back), "stale");

  // Free again: the lines go on into the file, past the limit, until the
  // rotation is tried again and succeeds.
  holder.release();
  std::string appended;
  const bool rotated = wait_until(
      [&] {
        const std::uintmax_t size = fs::file_size(file);
        const std::string echo = log_one(file, "t", "later");
        if (fs::file_size(file) < size) return true;
        appended += echo;
        return false;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(20));
  ASSERT_TRUE(rotated);
  EXPECT_FALSE(appended.empty()) << "rotated again at once";
  EXPECT_TRUE(read_file(back) == before + appended) << "the backup is not a byte copy";
  EXPECT_EQ(brief(read_file(file)), "t: later\r\n");
}

// Another name of a file at the backup's name is replaced, and the file it
// names keeps its content. Another name of the log itself goes only once the
// log is closed, where the system deletes names as Windows long did (Wine
// does), so that rotation is put off until it is tried again. (Wine makes no
// symbolic links: its CreateSymbolicLinkA reports success and makes nothing,
// so a reparse point at the name is not tried here.)
TEST(Rotation, AnotherNameAtTheBackupNameIsReplacedNotWrittenThrough) {
  const fs::path top = test_dir();
  for (const bool of_the_log : {false, true}) {
    SCOPED_TRACE(of_the_log ? "another name of the log" : "another name of another file");
    const fs::path dir = top / (of_the_log ? "log" : "other");
    fs::create_directories(dir);
    const fs::path file = dir / "app.log", back = dir / "app.log.back", other = dir / "other.txt";
    const std::string before = file_of_size(file, max_log_size + 1);
    write_file(other, "not for the log");
    const fs::path target = of_the_log ? file : other;
    ASSERT_TRUE(CreateHardLinkA(back.string().c_str(), target.string().c_str(), nullptr));
    std::string appended;  // before the rotation
    if (of_the_log) {
      ASSERT_TRUE(wait_until(
          [&] {
            const std::string echo = log_one(file, "t", "next");
            if (fs::file_size(file) < max_log_size) return true;
            appended += echo;
            return false;
          },
          std::chrono::seconds(120), std::chrono::milliseconds(20)));
    } else {
      (void)log_one(file, "t", "next");
    }
    EXPECT_TRUE(read_file(other) == "not for the log") << "the other file was written through";
    EXPECT_TRUE(read_file(back) == before + appended) << "the backup is not a byte copy";
    EXPECT_EQ(brief(read_file(file)), "t: next\r\n");
  }
}

// The stamp is the local time of the call, as the system converts it: the
// writer converts on its own thread, without the C runtime.
TEST(Stamp, IsTheLocalTimeOfTheCall) {
  const auto local_now = [] {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", now.wYear, now.wMonth,
                  now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    return std::string(text);
  };
  const fs::path file = test_dir() / "stamp.log";
  StdoutCapture capture(file.string() + ".echo");
  const std::string before = local_now();
  Quillet::put(file.string(), "t", "now");
  const std::string after = local_now();
  Quillet::sync();
  (void)capture.stop();
  const std::vector<std::string> lines = split_crlf(read_file(file));
  ASSERT_EQ(lines.size(), 1u);
  const std::string stamp = lines[0].substr(1, 23);
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
}
