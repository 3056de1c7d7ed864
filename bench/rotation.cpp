// Rotation of a file just past the size limit: Quillet's put + sync against
// a plain copy, and against that copy followed by the deletion every
// rotation must do as well.
#include <fcntl.h>   // open
#include <unistd.h>  // read, write, fsync, unlink

#include <algorithm>  // std::min
#include <cstdio>     // std::FILE, the source file
#include <memory>     // the copy's buffer
#include <string>     // the file's lines

#include "quillet.hpp"   // what is measured
#include "sections.hpp"  // Section, Context and the harness

namespace bench {

namespace {

constexpr std::uint64_t rotation_bytes = 20 * 1024 * 1024 + 1;  // just past the limit
constexpr std::size_t copy_chunk_bytes = 1024 * 1024;

void make_file(const char* name, std::uint64_t bytes) {
  std::string chunk;
  while (chunk.size() < copy_chunk_bytes)
    chunk += "[2025-03-03 09:05:07.042] " + tag + ": " + text + "\n";
  std::FILE* out = std::fopen(name, "wb");
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    (void)std::fwrite(chunk.data(), 1, piece, out);
    left -= piece;
  }
  // On disk, as a log file that grew over time mostly is: deleting pages that
  // were never written back costs several times more.
  (void)std::fflush(out);
  (void)::fsync(::fileno(out));
  (void)std::fclose(out);
}

void plain_copy(const char* from, const char* to) {
  const std::unique_ptr<char[]> buffer(new char[copy_chunk_bytes]);
  const int src = ::open(from, O_RDONLY | O_CLOEXEC);
  const int dst = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  for (ssize_t got; (got = ::read(src, buffer.get(), copy_chunk_bytes)) > 0;) {
    (void)!::write(dst, buffer.get(), static_cast<std::size_t>(got));
  }
  (void)::close(src);
  (void)::close(dst);
}

void measure(Context& context, int run) {
  Results& results = context.results;
  for (int k = 0; k < 3; ++k) {
    if ((k + run) % 3 == 0) {
      (void)::unlink("copy.dst");
      make_file("copy.src", rotation_bytes);
      const std::int64_t start = now_ns();
      plain_copy("copy.src", "copy.dst");
      results.add("rotation,plain_copy,1,1,seconds", seconds_since(start));
    } else if ((k + run) % 3 == 1) {
      // The same copy, then the deletion every rotation must do as well.
      (void)::unlink("copy.dst");
      make_file("copy.src", rotation_bytes);
      const std::int64_t start = now_ns();
      plain_copy("copy.src", "copy.dst");
      (void)::unlink("copy.src");
      results.add("rotation,copy_and_delete,1,1,seconds", seconds_since(start));
    } else {
      (void)::unlink("rotate.log.back");
      make_file("rotate.log", rotation_bytes);
      const std::int64_t start = now_ns();
      Quillet::put("rotate.log", tag, text);  // rotates, then appends this line
      Quillet::sync();
      results.add("rotation,quillet,1,1,seconds", seconds_since(start));
    }
  }
}

void print(const Results& r, Table& table) {
  char buf[512];
  const double rotation = r.get("rotation,quillet,1,1,seconds");
  const double copy = r.get("rotation,plain_copy,1,1,seconds");
  const double copy_delete = r.get("rotation,copy_and_delete,1,1,seconds");
  table.row(table.number() +
            "Rotation of a 20 MiB + 1 byte file, Quillet's put + sync against a plain copy with a "
            "1 MiB buffer,");
  table.row("   and against that copy followed by deleting the source, as a rotation must");
  table.row("   vs copy  vs copy+delete |   Quillet ms  copy ms  copy+delete ms");
  std::snprintf(buf, sizeof buf, "   %7s %15s | %12s %8s %15s", ratio(rotation, copy).c_str(),
                ratio(rotation, copy_delete).c_str(), fmt(rotation * 1e3, 2).c_str(),
                fmt(copy * 1e3, 2).c_str(), fmt(copy_delete * 1e3, 2).c_str());
  table.row(buf);
}

}  // namespace

const Section rotation_section = {"rotation", false, false, measure, print, nullptr};

}  // namespace bench
