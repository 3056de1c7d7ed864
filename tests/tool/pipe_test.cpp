// quillet-pipe as a command: its lines, its options, and how it reports a
// FILE it cannot write and input it cannot read.
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "tool.hpp"

using namespace quillet_test;
using namespace std::string_literals;

namespace {

const std::string tool = QUILLET_PIPE_PATH;

// The names in a directory, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string reason(int error) {
  return std::strerror(error);
}

}  // namespace

TEST(Pipe, LogsEachInputLineAndEchoesIt) {
  const fs::path dir = test_dir();
  // An empty line, a NUL, and a last line without newline.
  const std::string input = "one\ntwo words\n\nnul\0cut\nlast"s;
  const Result run = run_tool(tool, dir, {"pipe.log", "in"}, input);
  EXPECT_EQ(run.ending.exit_code, 0);
  EXPECT_EQ(run.err, "");
  // The file's copy of a line ends at its first NUL, as the library writes it.
  EXPECT_EQ(logged(dir / "work" / "pipe.log"),
            (std::vector<std::string>{"in: one", "in: two words", "in: ", "in: nul", "in: last"}));
  std::vector<std::string> echoed;
  for (const std::string& line : split_lines(run.out)) echoed.push_back(unstamped(line));
  EXPECT_EQ(echoed, (std::vector<std::string>{"in: one", "in: two words", "in: ", "in: nul\0cut"s,
                                              "in: last"}));
}

TEST(Pipe, OptionsAsGnuToolsHaveThem) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start;           // what standard output begins with
    std::string err_has;             // what standard error contains; empty: nothing at all
    std::vector<std::string> files;  // what the directory holds afterwards
  };
  const std::string usage = "Usage: quillet-pipe [OPTION]... FILE TAG\n";
  const std::string version = "quillet-pipe (Quillet) " QUILLET_PROJECT_VERSION "\n";
  const Case cases[] = {
      {{"--help"}, 0, usage, "", {}},
      {{"-h"}, 0, usage, "", {}},
      {{"--help", "x.log"}, 0, usage, "", {}},
      {{"x.log", "t", "--he"}, 0, usage, "", {}},  // anywhere before "--", abbreviated
      {{"--version"}, 0, version, "", {}},
      {{"--version", "x.log", "t"}, 0, version, "", {}},
      {{"--bogus", "x.log", "t"}, 2, "", "unrecognized option '--bogus'", {}},
      {{"-x", "x.log", "t"}, 2, "", "invalid option -- 'x'", {}},
      {{"--help=yes"}, 2, "", "doesn't allow an argument", {}},
      {{}, 2, "", "missing operand", {}},
      {{"x.log"}, 2, "", "missing TAG", {}},
      {{"x.log", "t", "extra"}, 2, "", "extra operand 'extra'", {}},
      // After "--", what looks like an option is FILE or TAG.
      {{"--", "--help", "-t"}, 0, "[", "", {"--help"}},
  };
  const fs::path top = test_dir();
  int n = 0;
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += " " + arg;
    SCOPED_TRACE("quillet-pipe" + shown);
    const fs::path dir = top / std::to_string(n++);
    const Result run = run_tool(tool, dir, c.args, "hi\n");
    EXPECT_EQ(run.ending.exit_code, c.status);
    EXPECT_EQ(run.out.substr(0, c.out_start.size()), c.out_start) << run.out;
    if (c.status == 2) {
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(usage), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(names_in(dir / "work"), c.files);
    for (const std::string& file : c.files) {
      EXPECT_EQ(logged(dir / "work" / file), std::vector<std::string>{"-t: hi"});
    }
  }
}

TEST(Pipe, UnwritableFileIsReportedBeforeAnyInputIsLogged) {
  struct Case {
    const char* name;
    std::string file;
    int error;
  };
  std::vector<Case> cases = {
      {"missing directory", "missing/x.log", ENOENT},
      {"a directory", "sub", EISDIR},
      {"empty name", "", ENOENT},
  };
  if (::geteuid() != 0) {
    cases.push_back({"no permission", "locked/x.log", EACCES});
    cases.push_back({"FIFO without permission", "fifo", EACCES});
  }
  const fs::path top = test_dir();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = top / std::to_string(n++);
    const fs::path work = dir / "work";
    fs::create_directories(work / "sub");
    ASSERT_EQ(::mkfifo((work / "fifo").c_str(), 0400), 0);
    fs::create_directories(work / "locked");
    fs::permissions(work / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const std::vector<std::string> before = names_in(work);

    const Result run = run_tool(tool, dir, {c.file, "t"}, "hi\n");
    EXPECT_EQ(run.ending.exit_code, 1);
    EXPECT_EQ(run.err, "quillet-pipe: " + c.file + ": " + reason(c.error) + "\n");
    EXPECT_EQ(run.out, "");  // not even echoed
    EXPECT_EQ(names_in(work), before);
    fs::permissions(work / "locked", fs::perms::owner_all);
  }
}

// A FIFO as FILE is opened for its lines only: opened before them, it would
// hand its reader an end of file before the first line, and fail without
// one. Since the file is closed after every line, a reader that holds the
// FIFO open for writing too sees no end of file between lines.
TEST(Pipe, FifoAsFileIsOpenedOnlyForItsLines) {
  const fs::path dir = test_dir();
  const fs::path fifo = dir / "work" / "fifo";
  fs::create_directories(dir / "work");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> sent = {"t: one", "t: two"};
  const auto unstamped_lines = [](const std::string& text) {
    std::vector<std::string> lines;
    for (const std::string& line : split_lines(text)) lines.push_back(unstamped(line));
    return lines;
  };
  {
    SCOPED_TRACE("no reader: the lines are echoed only");
    const Result run = run_tool(tool, dir, {"fifo", "t"}, "one\ntwo\n");
    EXPECT_EQ(run.ending.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(unstamped_lines(run.out), sent);
  }
  {
    SCOPED_TRACE("a reader that holds it open for writing");
    const int reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const Result run = run_tool(tool, dir, {"fifo", "t"}, "one\ntwo\n");
    std::string received;
    char buffer[4096];
    for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;)
      received.append(buffer, got);
    ::close(reader);
    EXPECT_EQ(run.ending.exit_code, 0);
    EXPECT_EQ(unstamped_lines(received), sent);
    EXPECT_EQ(received, run.out);
  }
}

TEST(Pipe, ReadErrorIsReportedAfterWhatWasReadIsWritten) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // logged before the error
    int error;
  };
  const Case cases[] = {
      {"a directory", {}, EISDIR},
      {"closed", {}, EBADF},
      // A socket whose peer goes away with data left unread: the read after
      // "first", "second" and the unfinished "part" fails.
      {"connection reset", {"t: first", "t: second", "t: part"}, ECONNRESET},
  };
  const fs::path top = test_dir();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = top / std::to_string(n++);
    fs::create_directories(dir);
    const fs::path log = dir / "t.log";
    int input = -1;
    int peer = -1;
    if (c.error == EISDIR) input = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (c.error == ECONNRESET) {
      int ends[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      input = ends[0];
      peer = ends[1];
      ASSERT_EQ(::write(input, "x", 1), 1);  // left unread in the peer
      const std::string sent = "first\nsecond\npart";
      ASSERT_EQ(::write(peer, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    }
    const pid_t child =
        spawn(tool, {log.string(), "t"}, Streams{dir, input, dir / "out.txt", dir / "err.txt"});
    if (input >= 0) ::close(input);
    if (peer >= 0) {
      EXPECT_TRUE(wait_until([&] { return count_lines(read_file(log)) == 2; }, hang_limit));
      ::close(peer);
    }
    const Ending ending = wait_for(child);
    EXPECT_EQ(ending.exit_code, 1);
    EXPECT_EQ(read_file(dir / "err.txt"),
              "quillet-pipe: standard input: " + reason(c.error) + "\n");
    EXPECT_EQ(logged(log), c.lines);
    EXPECT_EQ(read_file(dir / "out.txt"), read_file(log));
  }
}
