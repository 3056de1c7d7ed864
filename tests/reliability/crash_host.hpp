// What crash_host and crash_test share: the lines, the signals and the
// host's exit statuses.
#ifndef QUILLET_TESTS_CRASH_HOST_HPP
#define QUILLET_TESTS_CRASH_HOST_HPP

#include <signal.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace crash_host {

constexpr int threads = 4;
constexpr int lines_each = 25'000;
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE,  SIGABRT,
                                 SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE};

// Room enough for the handler, as little as hosts give.
constexpr std::size_t alternate_stack_size = 16 * 1024;  // bytes

// The signal crash_test sends while the drain of the first one still waits
// for a writer stuck on standard output (it waits seconds).
constexpr int second_signal = SIGINT;

constexpr int own_handler_status = 42;
constexpr int handlers_touched = 3;
constexpr int held_elsewhere_status = 4;

// The writer-fault build's writer dies on the line with this text.
constexpr std::string_view writer_fault_text = "the writer crashes here";

inline std::string line_text(int thread, int n) {
  return "t" + std::to_string(thread) + " " + std::to_string(n);
}

}  // namespace crash_host

#endif  // QUILLET_TESTS_CRASH_HOST_HPP
