// Internal: points where a test build of the library lets a test hold a
// thread, to open a window that lasts microseconds in real runs (between the
// writer's last look and its sleep, inside sync's check) and land a call in
// it. Only the build with QUILLET_TEST_HOLDS calls out, to a function the
// test program defines; in every other build each point is nothing.
#ifndef QUILLET_TEST_HOLD_HPP
#define QUILLET_TEST_HOLD_HPP

#if defined(QUILLET_TEST_HOLDS)
// Defined by the test program, which exports it; weak, so that a program
// without it loads the test build too.
extern "C" [[gnu::weak]] void quillet_test_hold(int point);
#endif

namespace quillet::test_hold {

enum class Point : int {
  before_drowsy = 1,  // the writer, quiet for long, is about to say it falls asleep
  before_asleep = 2,  // ... has made the barrier and found nothing: about to sleep
  sync_checking = 3,  // sync holds the writer's state lock for its quick check
  sync_waits = 4,     // sync has taken its ticket and roused the writer
};

#if defined(QUILLET_TEST_HOLDS)
inline void at(Point point) noexcept {
  if (quillet_test_hold != nullptr) quillet_test_hold(static_cast<int>(point));
}
#else
inline void at(Point) noexcept {}
#endif

}  // namespace quillet::test_hold

#endif  // QUILLET_TEST_HOLD_HPP
