// The clock put reads, turned into wall-clock time: the samples, the
// interpolation between them, and the measurement of the ticks' rate.
#include "clock.hpp"

#include <atomic>  // std::atomic_ref, for the samples the exit path reads

#include "platform.hpp"  // the clocks

namespace quillet {
namespace {

// A wall-clock reading counts only when the two tick readings around it are
// this close. Between two samples the wall clock may run this much faster or
// slower than the ticks (a time service slews by 0.05% at most) before the
// difference counts as the clock having been set.
constexpr double max_reading_gap = 20'000;  // ns
constexpr double max_clock_drift = 0.001;   // fraction of the time between samples
// The ticks' rate is measured again over stretches at least this long, and
// taken when within this fraction of the rate it replaces.
constexpr std::int64_t rate_span = 100'000'000;  // ns
constexpr double max_rate_error = 0.05;

// The counter's first rate, against the monotonic clock over half a
// millisecond: enough for the interpolation, which uses the rate only to
// reach a little past the samples, and corrected by measure_rate later. Each
// reading of the clock sits between two of the counter, so that a slow call
// (the first one maps the clock's page) shifts neither end; a pair whose
// counter readings are further apart than max_pair_ticks was interrupted
// between them, and is read again.
constexpr std::int64_t calibration_span = 500'000;  // ns
constexpr std::uint64_t max_pair_ticks = 10'000;
constexpr int pair_tries = 1000;

struct ClockPair {
  double ticks;
  std::int64_t ns;
};

ClockPair read_pair() noexcept {
  ClockPair pair{};
  for (int attempt = 0; attempt < pair_tries; ++attempt) {
    const std::uint64_t before = platform::ticks_now();
    const std::int64_t ns = platform::monotonic_now_ns();
    const std::uint64_t after = platform::ticks_now();
    pair = {(static_cast<double>(before) + static_cast<double>(after)) / 2, ns};
    if (after >= before && after - before <= max_pair_ticks) break;
  }
  return pair;
}

}  // namespace

// Once a process: a forked child's writer finds the rate its parent measured.
void StampClock::calibrate() noexcept {
  if (ns_per_tick != 0) return;
  if (!platform::counter_ticks()) {
    ns_per_tick = platform::ns_per_tick();
    return;
  }
  (void)read_pair();  // the first call of each clock is slow
  const ClockPair start = read_pair();
  ClockPair end;
  do {
    end = read_pair();
  } while (end.ns - start.ns < calibration_span);
  ns_per_tick = end.ticks > start.ticks
                    ? static_cast<double>(end.ns - start.ns) / (end.ticks - start.ticks)
                    : platform::ns_per_tick();
}

// The wall clock is read between two tick readings, so a sample whose
// reading was interrupted is dropped rather than trusted.
void StampClock::sample() noexcept {
  // Not calibrated only at process exit on Windows, the writer ended first.
  if (ns_per_tick == 0) ns_per_tick = platform::ns_per_tick();
  const std::uint64_t before = platform::ticks_now();
  const std::int64_t wall = platform::wall_now_ns();
  const std::int64_t monotonic = platform::monotonic_now_ns();
  const std::uint64_t after = platform::ticks_now();
  const double gap = static_cast<double>(after - before) * ns_per_tick;
  if (count > 0 && (gap > max_reading_gap || after <= samples[newest].ticks)) return;
  const Sample now{before + (after - before) / 2, wall, monotonic};
  measure_rate(now);
  const std::size_t slot = count == 0 ? 0 : (newest + 1) % kept;
  samples[slot] = now;
  // Named once written, and counted once named: the exit path reads them as
  // an ended writer left them, and must not take a sample half-written.
  std::atomic_ref<std::size_t>(newest).store(slot, std::memory_order_release);
  if (count < kept) std::atomic_ref<std::size_t>(count).store(count + 1, std::memory_order_release);
}

// Only a full ring had its oldest sample in use while the next was written.
void StampClock::drop_oldest() noexcept {
  if (count == kept) count = kept - 1;
}

// The rate measured once at the start comes from half a millisecond; the
// longer the stretch, the smaller its error. A stretch whose rate is far off
// (the machine slept, and one clock counted it) starts a new one instead.
void StampClock::measure_rate(const Sample& now) noexcept {
  if (rate_from.ticks == 0) {
    rate_from = now;
    return;
  }
  const std::int64_t span = now.monotonic - rate_from.monotonic;
  if (span < rate_span) return;
  const double measured =
      static_cast<double>(span) / static_cast<double>(now.ticks - rate_from.ticks);
  if (measured > ns_per_tick * (1 - max_rate_error) &&
      measured < ns_per_tick * (1 + max_rate_error)) {
    ns_per_tick = measured;
  } else {
    rate_from = now;
  }
}

std::int64_t StampClock::wall_from(const Sample& at, std::uint64_t ticks) const noexcept {
  const double ticks_since = ticks >= at.ticks ? static_cast<double>(ticks - at.ticks)
                                               : -static_cast<double>(at.ticks - ticks);
  return at.wall + static_cast<std::int64_t>(ticks_since * ns_per_tick);
}

std::int64_t StampClock::wall_ms(std::uint64_t ticks) const noexcept {
  const Sample* later = nullptr;
  for (std::size_t back = 0; back < count; ++back) {
    const Sample& earlier = samples[(newest + kept - back) % kept];
    if (earlier.ticks <= ticks) {
      if (later == nullptr) return floor_div(wall_from(earlier, ticks), ns_per_ms);
      const double span_ticks = static_cast<double>(later->ticks - earlier.ticks);
      const double span_wall = static_cast<double>(later->wall - earlier.wall);
      const double expected = span_ticks * ns_per_tick;
      const double drift = span_wall - expected;
      if (drift > max_clock_drift * expected + max_reading_gap ||
          drift < -(max_clock_drift * expected + max_reading_gap)) {
        return floor_div(wall_from(*later, ticks), ns_per_ms);  // set in between
      }
      const double into = static_cast<double>(ticks - earlier.ticks) / span_ticks;
      return floor_div(earlier.wall + static_cast<std::int64_t>(into * span_wall), ns_per_ms);
    }
    later = &earlier;
  }
  // Older than every sample kept, or none yet: the nominal rate from the oldest.
  return floor_div(later != nullptr ? wall_from(*later, ticks) : platform::wall_now_ns(),
                   ns_per_ms);
}

}  // namespace quillet
