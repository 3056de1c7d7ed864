// Internal: a line's text, "[YYYY-MM-DD HH:MM:SS.mmm] tag: text", as the
// writer and the drains (drain.hpp) compose it.
#ifndef QUILLET_LINE_HPP
#define QUILLET_LINE_HPP

#include <array>        // the fixed-size timestamp
#include <cstddef>      // std::size_t
#include <cstdint>      // milliseconds since 1970
#include <limits>       // the empty second cache
#include <string_view>  // the pieces

namespace quillet {

constexpr std::size_t time_str_size = 23;    // characters of "YYYY-MM-DD HH:MM:SS.mmm"
constexpr std::size_t second_str_size = 19;  // characters of "YYYY-MM-DD HH:MM:SS"
using TimeStr = std::array<char, time_str_size>;

// The local time of `wall_ms`, to the millisecond, as "YYYY-MM-DD HH:MM:SS.mmm".
// The calendar part is converted once a second at most; writer thread only.
TimeStr make_time_str(std::int64_t wall_ms);

// The calendar part of the stamp changes once a second. The same epoch second
// always converts to the same local time, daylight saving included, so this
// is the conversion's own result, and its locks are taken once a second at
// most. Each user has its own.
struct SecondCache {
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  char text[second_str_size] = {};
};

// The same stamp, for the drains, which may have interrupted a conversion
// (a signal handler) or outlived the thread that held its lock (the exit on
// Windows): no conversion, no lock; the offset from UTC that the writer's
// latest conversion found is applied instead. Only a change of daylight
// saving time in the last seconds before could make such stamps an hour off.
TimeStr time_str_at_offset(SecondCache& cache, std::int64_t wall_ms) noexcept;

// Held by the fork handlers, so that a child never inherits the conversion's
// lock (ours, and the C library's behind it) taken by a thread it lacks.
void lock_conversions() noexcept;
void unlock_conversions() noexcept;

// One line as write_entry and the drains receive it.
struct LogEntry {
  std::string_view file_name;  // exactly as passed to put, followed by a '\0'
  TimeStr time_str;
  std::string_view tag;
  std::string_view text;
};

// The pieces of "[time_str] tag: text\n"; `count` of them, of which the file
// takes `for_file`: the line up to its first NUL, and the newline.
struct LinePieces {
  static constexpr std::size_t most = 8;
  std::string_view piece[most];
  std::size_t count = 0;
  std::string_view for_file[most];
  std::size_t for_file_count = 0;

  explicit LinePieces(const LogEntry& entry) noexcept {
    const std::string_view parts[] = {
        "[", {entry.time_str.data(), entry.time_str.size()}, "] ", entry.tag, ": ", entry.text};
    bool cut = false;
    for (const std::string_view part : parts) {
      piece[count++] = part;
      if (cut) continue;
      const std::size_t nul = part.find('\0');
      for_file[for_file_count++] = part.substr(0, nul);
      cut = nul != std::string_view::npos;
    }
    piece[count++] = "\n";
    for_file[for_file_count++] = "\n";
  }
};

}  // namespace quillet

#endif  // QUILLET_LINE_HPP
