#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorlix::RelativeTime {

// "Now" as callers pass it: the system clock.
using TimePoint = std::chrono::system_clock::time_point;

// A moment read from a file. The system clock's nanosecond ticks end in 2262, yet a stamp may
// name any year from 0000 to 9999; whole seconds in 64 bits span far more than that.
struct Instant {
    std::chrono::sys_seconds seconds{};   // whole seconds since the epoch, rounded down
    std::chrono::nanoseconds fraction{0}; // within the second: 0 up to 999'999'999

    static Instant from(TimePoint t) noexcept;

    auto operator<=>(const Instant&) const = default;
    bool operator==(const Instant&) const = default;
};

// The same moment on the system clock; none when the clock cannot hold it.
std::optional<TimePoint> toTimePoint(const Instant& t) noexcept;

// ISO-8601 with fractional seconds, without, or a zone-less "yyyy-MM-ddTHH:mm:ss" taken as UTC.
std::optional<Instant> dateFromISO(std::string_view text) noexcept;

// The moment as the checker writes it: UTC with milliseconds, "2024-05-01T12:34:56.789Z" (the
// fraction rounded down). dateFromISO reads it back to the millisecond.
std::string formatISO(TimePoint t);

// "42s ago", "4m 12s ago", "2h 5m ago"; empty for no text, an unreadable one or the future.
std::string ageAgo(const std::optional<std::string>& iso, TimePoint now);

// later - earlier in seconds as a double.
double secondsBetween(const Instant& earlier, const Instant& later) noexcept;

} // namespace vorlix::RelativeTime

namespace vorlix::RecencyCopy {

inline constexpr double overdueAfterSeconds = 90.0;

std::string checkingNow();
std::string checkingInAMoment();
std::string cadenceQuiet();

// Age in seconds; none when absent, unreadable, in the future or not finite.
std::optional<double> ageSeconds(const std::optional<std::string>& iso,
                                 RelativeTime::TimePoint now);
bool isOverdue(std::optional<double> ageSeconds, bool iconStale) noexcept;
std::optional<std::string> extraLine(std::optional<double> ageSeconds, bool iconStale,
                                     bool inFlight);
std::optional<std::string> dropdownLine(const std::string& age, std::optional<double> ageSeconds,
                                        bool iconStale, bool inFlight);

} // namespace vorlix::RecencyCopy
