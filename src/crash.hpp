// Internal: the lines queued when the process dies of a fatal signal (POSIX)
// or an unhandled exception (Windows) are written before it goes.
//
// The handler runs on whichever thread the signal hit, while the others go
// on, and may have interrupted anything, a lock holder included: so it takes
// no lock, allocates nothing and uses only async-signal-safe calls. When the
// writer is alive it lets the writer finish: it takes a sync ticket (an
// atomic) and naps until the ticket is served, or the writer sleeps, which
// it does only with nothing left to write. The handler writes the lines
// itself, through the platform's exit_* calls as the Windows exit does, once
// the writer cannot: it is the thread that crashed, or it made no progress
// for a while (stopped, or stuck on a pipe nobody reads), or a long backlog
// would keep the process from dying for too long. From then on the writer
// parks at its next checkpoint, so the two never touch the queue together.
#ifndef QUILLET_CRASH_HPP
#define QUILLET_CRASH_HPP

#include <string_view>  // the fault point's line

namespace quillet {

class LogCore;
namespace platform {
class AppendFile;
}

namespace crash {

// At the first put: installs the handler for each fatal signal whose
// disposition is still the default (see platform::install_crash_handler).
// Once per process; a forked child keeps the parent's.
void arm(LogCore* core) noexcept;
// Before the core goes (library unload, exit): the default comes back where
// our handler still stands, so that no signal runs code that is gone.
void disarm() noexcept;

// The writer thread's first step: the handler tells by it whether it
// interrupted the writer.
void writer_begins() noexcept;
// The writer, before each line and each round, where it holds no lock and
// the queue is whole: counts its progress for a waiting handler, and parks
// for good once a handler has taken the queue over.
void writer_checkpoint() noexcept;

// Test builds only (QUILLET_TEST_WRITER_FAULT): a line whose text is
// test_fault_text makes the writer wait until a file named after the log
// file with ".go" added exists, append part of the line, and die of SIGILL
// (a fault of its own, which the sanitizers leave to the program): the
// writer crashed mid-line with lines queued behind it.
#if defined(QUILLET_TEST_WRITER_FAULT)
inline constexpr std::string_view test_fault_text = "the writer crashes here";
void writer_fault_point(std::string_view text, const char* file_name, platform::AppendFile& file,
                        const std::string_view* pieces) noexcept;
#else
inline void writer_fault_point(std::string_view, const char*, platform::AppendFile&,
                               const std::string_view*) noexcept {}
#endif

}  // namespace crash
}  // namespace quillet

#endif  // QUILLET_CRASH_HPP
