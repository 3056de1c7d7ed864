// The texts that exit_host puts and exit_test expects back: each begins with
// the line's number in its thread, then filler.
#ifndef QUILLET_TESTS_EXIT_TEXTS_HPP
#define QUILLET_TESTS_EXIT_TEXTS_HPP

#include <cstddef>
#include <string>

namespace exit_texts {

constexpr std::size_t short_text_size = 96;  // characters: lines of about 100 bytes with the tag
constexpr std::size_t long_row_size =
    64;  // characters of each text line of a long line, LF included
constexpr std::size_t long_rows = 16 * 1024;  // text lines per long line: 1 MiB

// The 1 MiB text: rows of dots, each ended by a line feed, the first row
// starting with the number.
inline std::string long_text(long number) {
  std::string row(long_row_size - 1, '.');
  row += '\n';
  std::string text;
  for (std::size_t i = 0; i < long_rows; ++i) text += row;
  const std::string digits = std::to_string(number);
  text.replace(0, digits.size(), digits);
  return text;
}

}  // namespace exit_texts

#endif  // QUILLET_TESTS_EXIT_TEXTS_HPP
