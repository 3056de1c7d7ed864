// Windows ends every other thread before the DLL's destructors run at exit,
// the writer included, wherever it was. A host that exits while the writer is
// busy must still find every line whose put returned before the exit began in
// its file and echoed, in order, and exit promptly with its own exit code.
#include <map>
#include <regex>

#include "exit_texts.hpp"
#include "win_support.hpp"

using namespace quillet_test;
using namespace exit_texts;

namespace {

constexpr DWORD exit_limit_ms = 30 * 1000;  // far beyond a prompt exit; a hang fails within it
constexpr long short_lines = 20000;
constexpr DWORD poll_ms = 10;

std::string command(const char* mode, const fs::path& file, long count) {
  return std::string("\"") + EXIT_HOST_PATH + "\" " + mode + " \"" + file.string() + "\" " +
         std::to_string(count);
}

std::string short_text(long number) {
  std::string text = std::to_string(number);
  text.resize(short_text_size, '.');
  return text;
}

// A line as the file and a console in text mode hold it, stamp included.
std::string in_text_mode(const std::string& tag, const std::string& text) {
  std::string line = "[0000-00-00 00:00:00.000] " + tag + ": ";
  for (const char c : text) {
    if (c == '\n') line += '\r';
    line += c;
  }
  return line + "\r\n";
}

// Every stamp's digits as zeros, so that content compares whatever the time.
std::string without_time(const std::string& text) {
  static const std::regex stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
  return std::regex_replace(text, stamp, "[0000-00-00 00:00:00.000] ");
}

// Checks that every line of `content` is "TAG: N...." with N = 0, 1, ... for
// each tag in order, and returns how many each tag has. `repeats` lines may
// come twice in a row: the echo of the line the writer was ended in.
std::map<std::string, long> count_in_order(const std::string& content, int repeats = 0) {
  std::map<std::string, long> next;
  for (const std::string& line : split_crlf(content)) {
    EXPECT_TRUE(has_stamp(line)) << line;
    const std::string rest = unstamped(line);
    const std::size_t colon = rest.find(": ");
    EXPECT_NE(colon, std::string::npos) << line;
    if (colon == std::string::npos) return next;
    long& expected = next[rest.substr(0, colon)];
    const std::string text = rest.substr(colon + 2);
    if (expected > 0 && text == short_text(expected - 1) && repeats-- > 0) continue;
    EXPECT_EQ(text, short_text(expected)) << line;
    if (text != short_text(expected)) return next;
    ++expected;
  }
  return next;
}

// Checks that `content` holds the `expected` lines in order, each whole, with
// at most one other piece before one of them: the echo that the writer had
// begun for it (a part, or the whole line again before the next).
void expect_lines_with_one_cut(const std::string& content,
                               const std::vector<std::string>& expected) {
  const auto shape = [](std::string text) {
    for (char& c : text) c = c >= '0' && c <= '9' ? '0' : c;  // a cut stamp is not matched
    return text;
  };
  const std::string normal = without_time(content);
  std::size_t at = 0;
  int extra = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::size_t found = normal.find(expected[i], at);
    ASSERT_NE(found, std::string::npos) << "line " << i << " is missing";
    if (found != at) {
      const std::string piece = shape(normal.substr(at, found - at));
      const bool part_of_it = piece.size() < expected[i].size() &&
                              shape(expected[i]).compare(0, piece.size(), piece) == 0;
      const bool repeated = i > 0 && piece == shape(expected[i - 1]);
      EXPECT_TRUE(part_of_it || repeated) << "before line " << i << ": " << piece.substr(0, 80);
      ++extra;
    }
    at = found + expected[i].size();
  }
  EXPECT_EQ(at, normal.size()) << "more after the last line";
  EXPECT_LE(extra, 1);
}

// The lines of a file that may have been rotated once, oldest first.
std::string with_backup(const fs::path& file) {
  return read_file(file.string() + ".back") + read_file(file);
}

// Runs `command_line` with standard output a pipe that is read only once the
// process is down to its exiting thread (or after `limit_ms`), so that a
// writer stopped on the full pipe is ended there. Returns the exit code, or
// -1 if it has not ended within `limit_ms` (it is then killed).
long run_with_pipe_read_late(std::string command_line, std::string& out, DWORD limit_ms) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end;
  HANDLE write_end;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return -2;
  (void)SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  PROCESS_INFORMATION child;
  const bool started = start_process(command_line, write_end, child);
  (void)CloseHandle(write_end);
  if (!started) return -2;
  const ULONGLONG deadline = GetTickCount64() + limit_ms;
  while (WaitForSingleObject(child.hProcess, 0) == WAIT_TIMEOUT &&
         threads_of(child.dwProcessId) > 1 && GetTickCount64() < deadline) {
    Sleep(poll_ms);
  }
  char buffer[64 * 1024];
  for (DWORD got = 0; GetTickCount64() < deadline;) {
    DWORD ready = 0;
    if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &ready, nullptr)) break;  // closed
    if (ready == 0) {
      Sleep(poll_ms / 10);
      continue;
    }
    if (!ReadFile(read_end, buffer, sizeof buffer, &got, nullptr)) break;
    out.append(buffer, got);
  }
  (void)CloseHandle(read_end);
  return end_process(child, 0);
}

// The local time of this moment as a stamp shows it, "YYYY-MM-DD HH:MM:SS.mmm".
std::string local_stamp_now() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  return text;
}

}  // namespace

TEST(Exit, EveryLineQueuedBeforeExitIsWrittenAndEchoed) {
  struct Case {
    const char* mode;
    long status;
    int runs;  // the writer is ended at a different place in each run
  };
  const fs::path dir = test_dir();
  for (const Case c : {Case{"return", 7, 5}, Case{"exit", 3, 2}, Case{"busy", 7, 3}}) {
    for (int run = 0; run < c.runs; ++run) {
      const std::string name = std::string(c.mode) + std::to_string(run);
      SCOPED_TRACE(name);
      const fs::path file = dir / (name + ".log");
      const fs::path echo = dir / (name + ".echo");
      ASSERT_EQ(run_process(command(c.mode, file, short_lines), echo, exit_limit_ms), c.status);
      EXPECT_EQ(count_in_order(read_file(file))["main"], short_lines);
      EXPECT_EQ(count_in_order(read_file(echo), 1)["main"], short_lines);
      if (std::string(c.mode) == "busy") {
        EXPECT_FALSE(count_in_order(with_backup(file.string() + ".busy")).empty());
      }
    }
  }
}

// The writer, woken by the host's last put, may not have run again by the
// time the exit ends it, as on a machine too busy to give it a processor (the
// host holds it off the processor for that put): the thread library's
// condition variable then stays taken, as its waiter lets it go only once it
// returns from the wait. The exit must wait for none of it, and writes the
// line itself. The host waits long enough for the writer to fall asleep,
// which only this fault needs: a writer still awake makes an ordinary exit.
TEST(Exit, AWriterEndedAsItWakesKeepsTheExitPrompt) {
  constexpr long lines = 100;
  const fs::path dir = test_dir();
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const fs::path file = dir / ("woken" + std::to_string(run) + ".log");
    const fs::path echo = dir / ("woken" + std::to_string(run) + ".echo");
    ASSERT_EQ(run_process(command("woken", file, lines), echo, exit_limit_ms), 7);
    EXPECT_EQ(count_in_order(read_file(file))["main"], lines + 1);
    EXPECT_EQ(count_in_order(read_file(echo), 1)["main"], lines + 1);
  }
}

// An unhandled exception writes every line queued before it, and the process
// still ends with the exception's code; the filter the host set before the
// first put runs after the drain. (Without a filter of the host's, Wine
// starts its debugger, which writes to the echo.)
TEST(Exit, AnUnhandledExceptionWritesEveryLineAndKeepsItsCode) {
  const fs::path dir = test_dir();
  const fs::path file = dir / "crash.log";
  const fs::path echo = dir / "crash.echo";
  ASSERT_EQ(run_process(command("crash-filter", file, short_lines), echo, exit_limit_ms),
            static_cast<long>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_EQ(count_in_order(read_file(file))["main"], short_lines);
  EXPECT_EQ(count_in_order(read_file(echo), 1)["main"], short_lines);
  EXPECT_TRUE(fs::exists(file.string() + ".filter"));
}

// An access violation on another thread takes about as long to end the
// process as exit(3) with the same lines: the handler stops the writer at
// its next line and drains the rest, rather than letting the writer write
// them one by one (then about ten times as long). Measured in the same run,
// with a margin a loaded machine stays within.
TEST(Exit, AnAccessViolationOnAnotherThreadDrainsAsFastAsExit) {
  constexpr long lines = 50000;
  constexpr double most_ratio = 3;  // the exit's time, times this
  constexpr ULONGLONG margin_ms = 1000;
  const fs::path dir = test_dir();
  const auto timed = [&](const char* mode, long status) {
    const fs::path file = dir / (std::string(mode) + ".log");
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(
        run_process(command(mode, file, lines), dir / (std::string(mode) + ".echo"), exit_limit_ms),
        status);
    const ULONGLONG took = GetTickCount64() - start;
    EXPECT_EQ(count_in_order(with_backup(file))["main"], lines) << mode;
    return took;
  };
  const ULONGLONG exit_ms = timed("exit", 3);
  const ULONGLONG crash_ms = timed("crash-thread", static_cast<long>(EXCEPTION_ACCESS_VIOLATION));
  EXPECT_LE(crash_ms, static_cast<ULONGLONG>(most_ratio * static_cast<double>(exit_ms)) + margin_ms)
      << "exit(3) took " << exit_ms << " ms";
}

TEST(Exit, ExitFromAnotherThreadKeepsEveryPutThatReturned) {
  constexpr long lines_each = 1000;  // before the exit; more come while it runs
  const fs::path dir = test_dir();
  const fs::path file = dir / "threads.log";
  ASSERT_EQ(
      run_process(command("thread-exit", file, lines_each), dir / "threads.echo", exit_limit_ms),
      3);
  std::map<std::string, long> in_file = count_in_order(with_backup(file));
  std::map<std::string, long> echoed = count_in_order(read_file(dir / "threads.echo"), 1);
  std::istringstream returned(read_file(file.string() + ".returned"));
  int tags = 0;
  for (std::string tag; returned >> tag; ++tags) {
    long count = 0;
    returned >> count;
    EXPECT_GE(count, lines_each) << tag;
    EXPECT_GE(in_file[tag], count) << tag;
    EXPECT_GE(echoed[tag], count) << tag;
  }
  EXPECT_EQ(tags, 4);
}

// The file gets the line the writer was in once and whole, whether it was
// ended in the append (long lines, returned from while the file holds part
// of one) or in the echo (stopped on a full pipe).
TEST(Exit, TheLineTheWriterWasInIsNeitherTornNorDoubled) {
  constexpr long long_lines = 6;
  constexpr long blocked_lines = 2000;
  const fs::path dir = test_dir();
  std::vector<std::string> long_expected;
  for (long i = 0; i < long_lines; ++i) long_expected.push_back(in_text_mode("long", long_text(i)));
  std::string long_file_expected;
  for (const std::string& line : long_expected) long_file_expected += line;
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE("long" + std::to_string(run));
    const fs::path file = dir / ("long" + std::to_string(run) + ".log");
    const fs::path echo = dir / ("long" + std::to_string(run) + ".echo");
    ASSERT_EQ(run_process(command("long", file, long_lines), echo, exit_limit_ms), 7);
    EXPECT_TRUE(without_time(read_file(file)) == long_file_expected) << "the file differs";
    expect_lines_with_one_cut(read_file(echo), long_expected);
  }
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("blocked" + std::to_string(run));
    const fs::path file = dir / ("blocked" + std::to_string(run) + ".log");
    std::string echo;
    ASSERT_EQ(run_with_pipe_read_late(command("blocked", file, blocked_lines), echo, exit_limit_ms),
              7);
    EXPECT_EQ(count_in_order(read_file(file))["main"], blocked_lines);
    EXPECT_EQ(count_in_order(echo, 1)["main"], blocked_lines);
  }
}

// The exit writes its lines without the system's conversion to local time,
// from the offset the writer last saw (see the other cases: the stamps'
// digits are blanked there). The test runs in a zone half an hour off the
// hour and hours away from UTC (Wine takes it from TZ, see CMakeLists.txt),
// where an offset applied the wrong way, or not at all, puts the stamps
// hours outside the run. Most of the lines are written at exit, as the host
// returns as soon as it has queued them.
TEST(Exit, LinesWrittenAtExitAreStampedInLocalTime) {
  TIME_ZONE_INFORMATION zone;
  (void)GetTimeZoneInformation(&zone);
  ASSERT_NE(zone.Bias, 0) << "the zone is UTC: TZ does not reach this process";
  const fs::path dir = test_dir();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const fs::path file = dir / ("local" + std::to_string(run) + ".log");
    const std::string before = local_stamp_now();
    ASSERT_EQ(run_process(command("return", file, short_lines),
                          dir / ("local" + std::to_string(run) + ".echo"), exit_limit_ms),
              7);
    const std::string after = local_stamp_now();
    const std::vector<std::string> lines = split_crlf(read_file(file));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(short_lines));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ASSERT_TRUE(has_stamp(lines[i])) << lines[i];
      const std::string stamp = lines[i].substr(1, 23);
      ASSERT_TRUE(before <= stamp && stamp <= after)
          << "line " << i << " stamped " << stamp << ", run from " << before << " to " << after;
    }
  }
}

// The file reaches the rotation limit among the lines the exit writes, past
// the few hundred the writer gets to first: the backup then holds the old
// content and the first lines, and the new file the rest.
TEST(Exit, TheExitRotatesAsTheWriterDoes) {
  constexpr std::uintmax_t max_log_size = 20 * 1024 * 1024;  // bytes; a larger file is rotated
  constexpr std::uintmax_t room = 1024 * 1024;  // bytes before the limit: about 8,000 lines
  const fs::path dir = test_dir();
  const fs::path file = dir / "rotated.log";
  const std::string old_content = file_of_size(file, max_log_size - room);
  ASSERT_EQ(run_process(command("return", file, short_lines), dir / "rotated.echo", exit_limit_ms),
            7);
  const std::string backup = read_file(file.string() + ".back");
  ASSERT_GE(backup.size(), old_content.size());
  ASSERT_TRUE(backup.compare(0, old_content.size(), old_content) == 0) << "old content lost";
  EXPECT_EQ(count_in_order(backup.substr(old_content.size()) + read_file(file))["main"],
            short_lines);
  EXPECT_LT(fs::file_size(file), max_log_size);
}
