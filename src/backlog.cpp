// The bound on the backlog, and the wait of a put that finds it reached; see
// backlog.hpp.
#include "backlog.hpp"

#include <algorithm>  // std::min

#include "platform.hpp"  // the sleep on a word and its wake-up

namespace quillet {
namespace {

// How often a waiting put looks again on its own: only a safety net where the
// system lets it sleep on a word (see wait_for_room), the pace elsewhere.
constexpr std::int64_t recheck_after = 100'000'000;  // ns
// The smallest block, which a put that waited takes (see LineQueue::push):
// the room each waiting put is let go on for, up to half the bound for all.
constexpr std::int64_t room_per_put = 16 * 1024;  // bytes

}  // namespace

// The orderings, all sequentially consistent, as only puts that wait and
// the writer's give-backs take them:
// - A put counts itself waiting, then reads `changes`, then `held`; the
//   writer lowers `held`, then reads the count, then moves `changes` and
//   wakes. If the put's read of `held` missed the writer's give-back, its
//   count came before that give-back, so the writer sees it, and the word the
//   put sleeps on has changed or the wake-up comes after the sleep began.
// - The releases are read before the put registers: a release by a catch-up
//   either saw the registration (and counts one more after it, which the
//   put sees), or did not, and then needs_look() keeps the writer from
//   pausing until a later catch-up does.
// - The put registers before it reads the writer's state to rouse it, and
//   the writer, about to pause, announces it before it asks needs_look()
//   (see LogCore::settle): one of the two sees the other.
bool Backlog::wait_for_room(std::size_t bytes, void (*rouse)(void*), void* context) noexcept {
  const std::uint64_t released = releases.load();
  waiting.fetch_add(1);
  registered.fetch_add(1);
  rouse(context);
  bool go_on = true;
  for (;;) {
    const std::uint32_t seen = changes.load();
    const int now = mode.load();
    if (now == abandoned) {
      go_on = false;
      break;
    }
    if (now == lifted || releases.load() != released ||
        held.load() + static_cast<std::int64_t>(bytes) <= backlog_bound) {
      break;
    }
    platform::wait_for_change(changes, seen, recheck_after);
  }
  waiting.fetch_sub(1);
  return go_on;
}

void Backlog::discharge(std::size_t bytes) noexcept {
  held.fetch_sub(static_cast<std::int64_t>(bytes));
  const int puts = waiting.load();
  if (puts > 0 && held.load() + std::min(puts * room_per_put, backlog_bound / 2) <= backlog_bound) {
    let_go();
  }
}

void Backlog::caught_up() noexcept {
  registered_seen = registered.load();
  let_go();
}

void Backlog::let_go() noexcept {
  releases.fetch_add(1);
  wake_all();
}

void Backlog::lift() noexcept {
  mode.store(lifted);
  wake_all();
}

void Backlog::abandon() noexcept {
  mode.store(abandoned);
  wake_all();
}

void Backlog::reset() noexcept {
  held.store(0);
  mode.store(bounded);
  waiting.store(0);
  registered.store(0);
  registered_seen = 0;
}

void Backlog::wake_all() noexcept {
  changes.fetch_add(1);
  platform::wake_waiters(changes);
}

}  // namespace quillet
