// The drain at a fatal signal or an unhandled exception; see crash.hpp.
#include "crash.hpp"

#include <atomic>   // everything the handler shares: it may take no lock
#include <cstdint>  // clock readings

#include "log_core.hpp"  // LogCore's side of the drain
#include "platform.hpp"  // the handler's installation, thread ids, naps, clocks

namespace quillet::crash {
namespace {

constexpr std::int64_t ns_per_ms = 1'000'000;
// How often a handler that waits for the writer looks again.
constexpr std::int64_t wait_step = 1 * ns_per_ms;  // ns
// A writer that has not moved on for this long is stopped or stuck, and the
// handler writes the lines itself.
constexpr std::int64_t stall_limit = 2'000 * ns_per_ms;  // ns
// A writer still busy after this long (a very long backlog) is stopped at
// its next line, and the handler writes the rest itself: the process must
// die soon, as it would have without us.
constexpr std::int64_t writer_budget = 4'000 * ns_per_ms;  // ns
// The handler's own writing stops here, counted from the signal: output
// that takes no more by then (a pipe nobody reads) keeps what it has.
constexpr std::int64_t drain_budget = 8'000 * ns_per_ms;  // ns

// Set once by arm(), before any handler is installed, and never cleared: a
// handler that runs after disarm() on another thread still finds the core,
// whose memory lives as long as the library.
std::atomic<LogCore*> armed_core{nullptr};
std::atomic<bool> armed{false};
// Set by the first handler: a second fatal signal, on any thread, finds it
// and ends the process at once. Cleared again only where the writer wrote
// the lines and the process may go on (Windows: the host's filter decides).
std::atomic<bool> draining{false};
// While a handler drains: the teardown must not free what it reads.
std::atomic<bool> in_drain{false};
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

// Waits for the writer to write every line whose put returned before the
// signal; true when it did, false when the handler must write them itself.
// Then the writer is parked, stuck outside the queue, or the thread that
// crashed, and stays so.
bool writer_finished(LogCore& core, std::int64_t start) noexcept {
  const std::uint64_t ticket = core.request_sync();
  std::uint64_t steps = writer_steps.load(std::memory_order_relaxed);
  std::int64_t moved = start;
  for (;;) {
    // Served, or at rest, which (as sync() trusts it too) means the writer
    // found nothing unwritten after every such line: it wrote them. At rest
    // it would see the ticket only once a put or sync changes its state, and
    // nothing may wake it from a handler.
    if (core.sync_served(ticket) || core.writer_at_rest()) {
      taken_over.store(false);  // a writer parked meanwhile goes on
      return true;
    }
    if (writer_parked.load(std::memory_order_acquire)) return false;  // before the queue
    const std::int64_t now = platform::monotonic_now_ns();
    if (now - start > writer_budget) taken_over.store(true);  // it parks at its next line
    const std::uint64_t now_steps = writer_steps.load(std::memory_order_relaxed);
    if (now_steps != steps) {
      steps = now_steps;
      moved = now;
    } else if (now - moved > stall_limit) {
      taken_over.store(true);  // should it come back, it parks before the queue
      return false;            // stuck in the file or the echo, not in the queue
    }
    platform::nap(wait_step);
  }
}

// Once per process, from the first fatal signal's handler; on Windows again
// after a drain that the writer did, if the host's filter let the process go on.
void drain() noexcept {
  if (draining.exchange(true)) return;  // a second signal: no waiting
  LogCore* const core = armed_core.load(std::memory_order_acquire);
  if (core == nullptr || !core->writer_running()) return;  // nothing was ever queued
  in_drain.store(true);
  // Every line whose put returned before the signal was stamped earlier.
  const std::uint64_t cutoff = platform::ticks_now();
  const std::int64_t start = platform::monotonic_now_ns();
  const bool on_writer = platform::this_thread_id() == writer_thread.load();
  if (on_writer) {
    taken_over.store(true);  // should the process go on, the writer parks
  } else if (writer_finished(*core, start)) {
    draining.store(false);
    in_drain.store(false);
    return;
  }
  platform::exit_give_up_at(start + drain_budget);
  core->write_abandoned(cutoff);
  in_drain.store(false);
}

}  // namespace

void arm(LogCore* core) noexcept {
  armed_core.store(core, std::memory_order_release);
  if (!armed.exchange(true)) platform::install_crash_handler(&drain);
}

void disarm() noexcept {
  if (armed.exchange(false)) platform::remove_crash_handler();
  // A handler draining on another thread reads the core that the caller is
  // about to tear down; it ends the process soon, so wait for that.
  while (in_drain.load()) platform::nap(wait_step);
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
