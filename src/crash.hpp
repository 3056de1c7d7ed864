// Internal: the lines queued when the process dies of a fatal signal (POSIX)
// or an unhandled exception (Windows) are written before it goes.
//
// The handler runs on whichever thread the signal hit, while the others go
// on, and may have interrupted anything, a lock holder included: so it takes
// no lock, allocates nothing and uses only async-signal-safe calls. It asks
// the writer to stop at its next line (a checkpoint where it holds no lock
// and the queue is whole), and once it has, writes what is left itself,
// through the fast drain (drain.hpp). It writes without waiting for the
// writer when the writer is the thread that crashed, has not begun yet, or
// made no progress for a while (stuck on an output nobody reads); it does
// not write at all when the writer is at rest, as then every line is
// written. From a takeover on the writer stays parked, so the two never
// touch the queue together. During the teardown's drain (exit, unload) the
// handler waits for that drain to end instead; either way the process then
// dies as it would have, within a bounded time.
#ifndef QUILLET_CRASH_HPP
#define QUILLET_CRASH_HPP

#include <string_view>  // the fault point's line

#include "drain.hpp"  // drain::Source

namespace quillet {

namespace platform {
class AppendFile;
}

namespace crash {

// From the core's construction, so that the handlers stand before any put
// returns: installs the handler for each fatal signal whose disposition is
// still the default (see platform::install_crash_handler). Once per
// process; a forked child keeps the parent's.
void arm(drain::Source* core) noexcept;
// Once the core has gone quiet (library unload, exit): the default comes
// back where our handler still stands, so that no signal runs code that is
// gone. A handler that has begun is waited for: it ends the process.
void disarm() noexcept;
// The same at process exit on Windows, where the exiting thread is the only
// one left: handlers counted in belonged to threads the system has ended.
void disarm_alone() noexcept;

// The writer thread's first step: the handler tells by it whether it
// interrupted the writer.
void writer_begins() noexcept;
// The writer, before each line and each round, where it holds no lock and
// the queue is whole: counts its progress for a waiting handler, and parks
// for good once a handler has taken the queue over.
void writer_checkpoint() noexcept;
// The writer, before and after the teardown's drain, which a handler waits
// for rather than taking it over; before, it may park instead.
void writer_drains() noexcept;
void writer_drained() noexcept;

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
