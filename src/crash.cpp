// The drain at a fatal signal or an unhandled exception; see crash.hpp.
#include "crash.hpp"

#include <atomic>   // everything the handler shares: it may take no lock
#include <cstdint>  // clock readings

#include "platform.hpp"  // the handler's installation, thread ids, naps, clocks

namespace quillet::crash {
namespace {

constexpr std::int64_t ns_per_ms = 1'000'000;
// How often a handler that waits for the writer looks again.
constexpr std::int64_t wait_step = 1 * ns_per_ms;  // ns
// A writer that has not moved on for this long is stopped or stuck, and the
// handler writes the lines itself.
constexpr std::int64_t stall_limit = 2'000 * ns_per_ms;  // ns
// Everything a handler does, waiting and writing, ends this long after the
// signal: output that takes no more by then (a pipe read slowly) keeps what
// it has, and the process dies as it would have without us.
constexpr std::int64_t drain_budget = 8'000 * ns_per_ms;  // ns

// Set once by arm(), before any handler is installed, and never cleared: a
// handler that runs after disarm() on another thread still finds the core,
// whose memory lives as long as the library.
std::atomic<drain::Source*> armed_core{nullptr};
std::atomic<bool> armed{false};
// Handlers that have begun, counted as their first step, before they look
// at `armed`: disarm() clears `armed` first, then waits for the count, so
// that no handler reads a core that is being torn down. A handler counts
// itself out only where the process may go on after it (Windows: the host's
// filter decides), once it is done with the core; on POSIX it ends the
// process in our code, which must stay mapped until then.
std::atomic<int> handlers_inside{0};
// The signal whose drain runs, set by the first handler; 0: none. Another
// fatal signal, on any thread, ends the process at once; a copy of the same
// one (kill loops, a process group) waits for the drain.
std::atomic<int> draining_signal{0};
// When the running drain gives up, on the monotonic clock; a copy of its
// signal waits until then at most.
std::atomic<std::int64_t> drain_ends_by{0};
// The writer's thread, set as its first step; 0 before. A forked child's
// first put starts a writer that sets its own.
std::atomic<long> writer_thread{0};
// The writer's checkpoints: its progress, and the handover. The writer bumps
// `writer_steps` and reads `taken_over`; once a handler has set it, the
// writer sets `writer_parked` and waits until the handler clears it again
// (the writer did the work after all), which a handler that wrote the lines
// itself never does.
std::atomic<std::uint64_t> writer_steps{0};
std::atomic<bool> taken_over{false};
std::atomic<bool> writer_parked{false};
// The teardown's drain, on the writer: begun (set before the writer's last
// look at `taken_over`), and done.
std::atomic<bool> teardown_drain{false};
std::atomic<bool> teardown_drained{false};

enum class Outcome { written, take_over, give_up };

// Asks the writer to stop at its next line, and waits until it has, or has
// nothing left to write from before the signal, or is stuck outside the
// queue, or the teardown's drain it runs has ended.
Outcome stop_writer(drain::Source& core, std::int64_t start) noexcept {
  const std::uint64_t ticket = core.request_sync();
  taken_over.store(true);
  // Not begun: it parks before its first look at the queue.
  if (writer_thread.load() == 0) return Outcome::take_over;
  std::uint64_t steps = writer_steps.load(std::memory_order_relaxed);
  std::int64_t moved = start;
  for (;;) {
    if (teardown_drained.load()) return Outcome::written;
    const bool in_teardown = teardown_drain.load();
    // Served, or at rest, which (as sync() trusts it too) means the writer
    // found nothing unwritten after every such line: it wrote them. At rest
    // it would see the ticket only once a put or sync changes its state, and
    // nothing may wake it from a handler.
    if (!in_teardown && (core.sync_served(ticket) || core.writer_at_rest())) {
      taken_over.store(false);  // a writer parked meanwhile goes on
      return Outcome::written;
    }
    if (writer_parked.load(std::memory_order_acquire)) return Outcome::take_over;
    const std::int64_t now = platform::monotonic_now_ns();
    if (now - start > drain_budget) return Outcome::give_up;
    const std::uint64_t now_steps = writer_steps.load(std::memory_order_relaxed);
    if (now_steps != steps) {
      steps = now_steps;
      moved = now;
    } else if (!in_teardown && now - moved > stall_limit) {
      return Outcome::take_over;  // stuck in the file or the echo, not in the queue
    }
    platform::nap(wait_step);
  }
}

// The first fatal signal's drain. True where the writer wrote the lines and
// the process may go on (Windows: the host's filter decides).
bool drain(drain::Source& core) noexcept {
  // Every line whose put returned before the signal was stamped earlier.
  const std::uint64_t cutoff = platform::ticks_now();
  const std::int64_t start = platform::monotonic_now_ns();
  drain_ends_by.store(start + drain_budget);
  drain::give_up_at(start + drain_budget);
  const long writer = writer_thread.load();
  if (writer != 0 && platform::this_thread_id() == writer) {
    taken_over.store(true);  // should the process go on, the writer parks
    // A fault inside the teardown's drain: its state is not to be trusted.
    if (teardown_drain.load()) return false;
  } else {
    const Outcome outcome = stop_writer(core, start);
    if (outcome == Outcome::written) return true;
    if (outcome == Outcome::give_up) return false;
  }
  core.stop_queueing();
  drain::write_backlog(core.backlog(), cutoff);
  return false;
}

// Every handler's first step, from the platform's handler.
void handle(int signal) noexcept {
  handlers_inside.fetch_add(1);
  if (!armed.load()) return;  // disarmed meanwhile: the core may be going
  drain::Source* const core = armed_core.load(std::memory_order_acquire);
  int running = 0;
  if (!draining_signal.compare_exchange_strong(running, signal)) {
    // A copy of the signal being drained waits until the drain ends the
    // process; any other ends it now.
    if (running != signal) return;
    const std::int64_t limit = platform::monotonic_now_ns() + drain_budget;
    for (std::int64_t now = 0; (now = platform::monotonic_now_ns()) < limit;) {
      const std::int64_t ends_by = drain_ends_by.load();
      if (ends_by != 0 && now >= ends_by) break;  // 0: the drain has not said yet
      platform::nap(wait_step);
    }
    return;
  }
  if (core != nullptr && drain(*core)) draining_signal.store(0);
}

// Windows, before the host's filter, which may let the process go on.
void handler_done() noexcept {
  handlers_inside.fetch_sub(1);
}

}  // namespace

void arm(drain::Source* core) noexcept {
  armed_core.store(core, std::memory_order_release);
  if (!armed.exchange(true)) platform::install_crash_handler(&handle, &handler_done);
}

void disarm() noexcept {
  if (armed.exchange(false)) platform::remove_crash_handler();
  // A handler that began before reads the core that the caller is about to
  // tear down; it ends the process soon, so wait for that.
  while (handlers_inside.load() != 0) platform::nap(wait_step);
}

void disarm_alone() noexcept {
  if (armed.exchange(false)) platform::remove_crash_handler();
}

void writer_begins() noexcept {
  writer_thread.store(platform::this_thread_id());
}

void writer_checkpoint() noexcept {
  // The writer's alone to write: a load and a store, no read-modify-write.
  writer_steps.store(writer_steps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (!taken_over.load()) [[likely]]
    return;
  writer_parked.store(true, std::memory_order_release);
  while (taken_over.load()) platform::nap(wait_step);
  writer_parked.store(false);
}

// Set before the checkpoint's look at `taken_over`, as a handler sets that
// before it looks here: either the handler waits for this drain, or the
// writer parks and the handler writes.
void writer_drains() noexcept {
  teardown_drain.store(true);
  writer_checkpoint();
}

void writer_drained() noexcept {
  teardown_drained.store(true);
}

#if defined(QUILLET_TEST_WRITER_FAULT)
void writer_fault_point(std::string_view text, const char* file_name, platform::AppendFile& file,
                        const std::string_view* pieces) noexcept {
  if (text != test_fault_text) return;
  platform::test_wait_for_go(file_name);
  (void)file.write(pieces, 2);  // "[" and the stamp: a torn line
  platform::test_crash();
}
#endif

}  // namespace quillet::crash
