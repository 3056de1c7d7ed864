// Internal: the clock put reads, turned into wall-clock time by the writer.
#ifndef QUILLET_CLOCK_HPP
#define QUILLET_CLOCK_HPP

#include <cstddef>  // std::size_t
#include <cstdint>  // clock readings

namespace quillet {

constexpr std::int64_t ns_per_ms = 1'000'000;

// Division that rounds towards the past, as the calendar does before 1970.
constexpr std::int64_t floor_div(std::int64_t value, std::int64_t unit) noexcept {
  const std::int64_t quotient = value / unit;
  return value % unit < 0 ? quotient - 1 : quotient;
}

// Turns the ticks put took into wall-clock milliseconds. The writer reads
// both clocks side by side now and then (a sample), and a line's time is
// interpolated between the samples before and after its put, so the stamp
// follows the wall clock, corrections included. Where the clocks moved apart
// between two samples (the wall clock was set, the machine slept), a line
// gets the later sample's time less the ticks since: lines taken after the
// earlier sample get the new time. The ticks' rate, which that needs, is
// measured once by calibrate(), then again over every stretch of a tenth of
// a second or more against the monotonic clock, which nobody sets. The
// writer's alone.
class StampClock {
 public:
  // The ticks' first rate: the counter's is measured for half a millisecond,
  // which is why the writer does it, never a caller of put. Before any other
  // member; the lines queued meanwhile keep their ticks.
  void calibrate() noexcept;
  void sample() noexcept;
  double tick_ns() const noexcept { return ns_per_tick; }
  std::int64_t wall_ms(std::uint64_t ticks) const noexcept;
  // At process exit on Windows: the writer may have been ended while it
  // overwrote the oldest sample, so that one is no longer used.
  void drop_oldest() noexcept;

 private:
  struct Sample {
    std::uint64_t ticks;
    std::int64_t wall;       // ns since 1970
    std::int64_t monotonic;  // ns
  };
  std::int64_t wall_from(const Sample& at, std::uint64_t ticks) const noexcept;
  void measure_rate(const Sample& now) noexcept;

  static constexpr std::size_t kept = 8;
  Sample samples[kept] = {};
  std::size_t newest = 0;
  std::size_t count = 0;
  double ns_per_tick = 0;  // 0: not known yet
  Sample rate_from = {};   // the start of the stretch the rate is measured over
};

}  // namespace quillet

#endif  // QUILLET_CLOCK_HPP
