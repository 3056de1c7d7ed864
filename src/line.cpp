// The stamp of a line: the local time, converted once a second.
#include "line.hpp"

#include <atomic>   // the offset the drains apply
#include <cstring>  // std::memcpy
#include <ctime>    // std::tm
#include <mutex>    // the conversion's lock

#include "clock.hpp"     // floor_div
#include "platform.hpp"  // local_time

namespace quillet {
namespace {

// Held around each of our calls of the local-time conversion, and by the fork
// handlers: the C library's conversion takes a process-wide lock of its own,
// and a fork while the writer held it would leave it held in the child for
// ever, hanging the child's first stamp.
std::mutex time_lock;

// ---------------------------------------------------------------------------
// Timestamp

// Writes the low `width` decimal digits of |value|, zero-padded.
void put_digits(char* out, std::int64_t value, int width) noexcept {
  std::uint64_t rest =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
}

SecondCache second_cache;  // the writer's

constexpr std::int64_t seconds_per_day = 86'400;
constexpr std::int64_t days_per_era = 146'097;      // the Gregorian cycle of 400 years
constexpr std::int64_t days_before_1970 = 719'468;  // from 0000-03-01, where the eras start

// Days since 1970 of a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) noexcept {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(year, 400);
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * days_per_era + day_of_era - days_before_1970;
}

// The date and time of day of `local` seconds since 1970 in local time.
std::tm civil_from_seconds(std::int64_t local) noexcept {
  const std::int64_t days = floor_div(local, seconds_per_day);
  const std::int64_t of_day = local - days * seconds_per_day;
  const std::int64_t shifted = days + days_before_1970;
  const std::int64_t era = floor_div(shifted, days_per_era);
  const std::int64_t day_of_era = shifted - era * days_per_era;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const std::int64_t month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  std::tm tm{};
  tm.tm_year = static_cast<int>(year_of_era + era * 400 + (month <= 2 ? 1 : 0) - 1900);
  tm.tm_mon = static_cast<int>(month - 1);
  tm.tm_mday = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  tm.tm_hour = static_cast<int>(of_day / 3600);
  tm.tm_min = static_cast<int>(of_day / 60 % 60);
  tm.tm_sec = static_cast<int>(of_day % 60);
  return tm;
}

// How far local time was ahead of UTC at the latest conversion, in seconds,
// for the drains (see time_str_at_offset).
constexpr std::int64_t no_offset = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> local_offset{no_offset};

std::tm converted(std::int64_t second) noexcept {
  std::tm tm{};  // stays zero if the conversion fails
  {
    const std::lock_guard<std::mutex> hold(time_lock);
    platform::local_time(static_cast<std::time_t>(second), tm);
  }
  if (tm.tm_mday != 0) {
    const std::int64_t local =
        days_from_civil(std::int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, tm.tm_mday) *
            seconds_per_day +
        tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    local_offset.store(local - second, std::memory_order_release);
  }
  return tm;
}

std::tm at_offset(std::int64_t second) noexcept {
  const std::int64_t offset = local_offset.load(std::memory_order_acquire);
  return civil_from_seconds(second + (offset == no_offset ? 0 : offset));
}

void format_second(const std::tm& tm, char* out) noexcept {
  // A year past 9999 keeps its last four digits: the stamp keeps its width.
  put_digits(out, std::int64_t{tm.tm_year} + 1900, 4);
  out[4] = '-';
  put_digits(out + 5, tm.tm_mon + 1, 2);
  out[7] = '-';
  put_digits(out + 8, tm.tm_mday, 2);
  out[10] = ' ';
  put_digits(out + 11, tm.tm_hour, 2);
  out[13] = ':';
  put_digits(out + 14, tm.tm_min, 2);
  out[16] = ':';
  put_digits(out + 17, tm.tm_sec, 2);
}

// `calendar`: the local date and time of a second.
TimeStr time_str_from(SecondCache& cache, std::int64_t wall_ms,
                      std::tm (*calendar)(std::int64_t)) noexcept {
  const std::int64_t second = floor_div(wall_ms, 1000);
  const std::int64_t millis = wall_ms - second * 1000;
  if (cache.second != second) {
    format_second(calendar(second), cache.text);
    cache.second = second;
  }
  TimeStr time_str;
  std::memcpy(time_str.data(), cache.text, second_str_size);
  time_str[second_str_size] = '.';
  put_digits(time_str.data() + second_str_size + 1, millis, 3);
  return time_str;
}

}  // namespace

TimeStr make_time_str(std::int64_t wall_ms) {
  return time_str_from(second_cache, wall_ms, converted);
}

TimeStr time_str_at_offset(SecondCache& cache, std::int64_t wall_ms) noexcept {
  return time_str_from(cache, wall_ms, at_offset);
}

void lock_conversions() noexcept {
  time_lock.lock();
}

void unlock_conversions() noexcept {
  time_lock.unlock();
}

}  // namespace quillet
