#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorlix::RelativeTime {

using TimePoint = std::chrono::system_clock::time_point;

// ISO-8601 with fractional seconds, without, or a zone-less "yyyy-MM-ddTHH:mm:ss" taken as UTC.
std::optional<TimePoint> dateFromISO(std::string_view text) noexcept;

// "42s ago", "4m 12s ago", "2h 5m ago"; empty for no text, an unreadable one or the future.
std::string ageAgo(const std::optional<std::string>& iso, TimePoint now);

// now - t in seconds as a double.
double secondsBetween(TimePoint earlier, TimePoint later) noexcept;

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
