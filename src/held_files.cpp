// The record of the writer's open descriptors; see held_files.hpp.
#include "held_files.hpp"

#include <atomic>   // the slots and the two flags
#include <chrono>   // the fork's bounded wait
#include <cstddef>  // std::size_t
#include <thread>   // sleeps while the other side finishes

namespace quillet::held_files {
namespace {

// The writer holds two files at most: a line's, or during a rotation the
// live file and its backup, then the deleted live file and the new one.
constexpr std::size_t slot_count = 4;
// How long a fork waits at most for an open or close the writer is inside,
// which takes microseconds; far longer only when the call is stuck in the
// system, or the machine so loaded that the writer waits for its turn.
constexpr auto fork_wait_limit = std::chrono::seconds(1);
constexpr auto wait_pause = std::chrono::microseconds(20);

// A descriptor plus one, 0 when free; written by the writer only, inside a
// change, and read by forking threads once no change is in progress.
std::atomic<std::intptr_t> slots[slot_count];
// The writer is inside a change. It sets this before it reads
// `forks_in_progress`, and a forking thread adds to that before it reads
// this: of a change and a fork that begin together, at least one sees the
// other and gives way.
std::atomic<bool> changing{false};
std::atomic<int> forks_in_progress{0};
// The slots as the forking thread found them, once no change could come
// before its fork: what its child closes. A change the fork gave up waiting
// for may still end before the fork, but only by opening what the child then
// keeps or by closing what the slots no longer list: the copy names nothing
// but the writer's. Trivially destructible, so it adds no thread-exit hook.
thread_local std::intptr_t held_at_fork[slot_count];

void wait_for_change() noexcept {
  const auto give_up = std::chrono::steady_clock::now() + fork_wait_limit;
  while (changing.load() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(wait_pause);
  }
}

}  // namespace

Change::Change() noexcept {
  for (;;) {
    changing.store(true);
    if (forks_in_progress.load() == 0) return;
    changing.store(false);
    while (forks_in_progress.load() != 0) std::this_thread::sleep_for(wait_pause);
  }
}

Change::~Change() {
  changing.store(false);  // publishes the slots' stores
}

void Change::opened(std::intptr_t descriptor) noexcept {
  if (descriptor < 0) return;
  for (std::atomic<std::intptr_t>& slot : slots) {
    if (slot.load(std::memory_order_relaxed) != 0) continue;
    slot.store(descriptor + 1, std::memory_order_relaxed);
    return;
  }
  // More than the writer ever holds: a child keeps this one.
}

void Change::closing(std::intptr_t descriptor) noexcept {
  for (std::atomic<std::intptr_t>& slot : slots) {
    if (slot.load(std::memory_order_relaxed) != descriptor + 1) continue;
    slot.store(0, std::memory_order_relaxed);
    return;
  }
}

void fork_begins() noexcept {
  forks_in_progress.fetch_add(1);
  if (changing.load()) wait_for_change();
  for (std::size_t i = 0; i < slot_count; ++i) held_at_fork[i] = slots[i].load();
}

void fork_ended_in_parent() noexcept {
  forks_in_progress.fetch_sub(1);
}

void close_in_child(void (*close)(std::intptr_t descriptor) noexcept) noexcept {
  for (std::size_t i = 0; i < slot_count; ++i) {
    if (held_at_fork[i] != 0) close(held_at_fork[i] - 1);
    held_at_fork[i] = 0;
    slots[i].store(0);
  }
  changing.store(false);
  forks_in_progress.store(0);
}

}  // namespace quillet::held_files
