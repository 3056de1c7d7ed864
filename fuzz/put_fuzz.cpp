// Fuzzes put with arbitrary bytes as file name, tag and text, NULs and line
// feeds included, and checks both outputs against the line's shape: the echo
// is "[stamp] tag: text\n" whole, the file the same line up to its first NUL
// and a "\n". Files are made only inside a sandbox directory: '/' in the name
// becomes '_', so no name leaves it.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "quillet.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t max_name_size = 300;  // bytes: past the system's 255 for one name
constexpr std::size_t max_tag_size = 100;   // bytes
constexpr std::size_t max_leaf_size = 255;  // bytes the file system accepts in one name
constexpr std::size_t stamp_size = 26;      // bytes of "[YYYY-MM-DD HH:MM:SS.mmm] "

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "put_fuzz: %s\n", what);
  std::abort();
}

bool has_stamp(const std::string& line) {
  static constexpr char shape[] = "[dddd-dd-dd dd:dd:dd.ddd] ";  // d: any decimal digit
  if (line.size() < stamp_size) return false;
  for (std::size_t i = 0; i < stamp_size; ++i) {
    const bool ok = shape[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The sandbox, and standard output sent to a file in it, which each run
// reads and empties again.
struct Sandbox {
  fs::path box;
  Sandbox() {
    const char* root = std::getenv("QUILLET_FUZZ_DIR");
    const fs::path dir = root != nullptr ? fs::path(root) : fs::temp_directory_path();
    box = dir / ("quillet-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(box);
    fs::create_directories(box);
    const fs::path echo = dir / ("quillet-fuzz-" + std::to_string(::getpid()) + ".echo");
    const int fd = ::open(echo.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::dup2(fd, 1) < 0) fail("cannot send standard output to the echo file");
    (void)::close(fd);
    (void)::unlink(echo.c_str());  // the descriptor is enough
  }

  std::string take_echo() const {
    std::string text;
    char buffer[65536];
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(1, buffer, sizeof buffer, at);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
      at += got;
    }
    if (::ftruncate(1, 0) != 0 || ::lseek(1, 0, SEEK_SET) != 0) fail("cannot empty the echo");
    return text;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Sandbox sandbox;
  FuzzedDataProvider input(data, size);
  std::string leaf = input.ConsumeRandomLengthString(max_name_size);
  const std::string tag = input.ConsumeRandomLengthString(max_tag_size);
  const std::string text = input.ConsumeRemainingBytesAsString();
  for (char& c : leaf) c = c == '/' ? '_' : c;

  Quillet::put(sandbox.box.string() + "/" + leaf, tag, text);
  Quillet::sync();

  const std::string echo = sandbox.take_echo();
  if (echo.size() != stamp_size + tag.size() + 2 + text.size() + 1) fail("echo has the wrong size");
  if (!has_stamp(echo)) fail("echo has no stamp");
  if (echo.compare(stamp_size, std::string::npos, tag + ": " + text + "\n") != 0) {
    fail("echo is not tag: text");
  }

  // The name ends at its first NUL; "", "." and ".." name the sandbox or its
  // parent, and a name too long is refused: those leave no file.
  const std::string cut = leaf.substr(0, leaf.find('\0'));
  const bool makes_file = !cut.empty() && cut != "." && cut != ".." && cut.size() <= max_leaf_size;
  if (makes_file) {
    const fs::path file = sandbox.box / cut;
    const std::string line = echo.substr(0, echo.size() - 1);
    if (read_file(file) != line.substr(0, line.find('\0')) + "\n") fail("file is not the line");
    fs::remove(file);
  }
  if (!fs::is_empty(sandbox.box)) fail("a file was left in the sandbox");
  return 0;
}
