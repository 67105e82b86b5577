#include "VorlixCore/text/RelativeTime.hpp"

#include "VorlixCore/text/L10n.hpp"
#include "VorlixCore/text/NumberFormat.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

// Time stamps come from a file another program writes, so the reader is strict and total:
// every byte sequence either gives a time or none, without locale, exceptions or undefined
// behaviour.
//
// Accepted forms (upper-case "T" and "Z" only, no surrounding white space):
//   YYYY-MM-DDTHH:MM:SS.f+<zone>   one or more fraction digits; digits past nanoseconds are
//                                  read but do not count
//   YYYY-MM-DDTHH:MM:SS<zone>
//   YYYY-MM-DDTHH:MM:SS            no zone: taken as UTC
// where <zone> is "Z", "+HH:MM", "-HH:MM", "+HHMM" or "-HHMM" (offset hours 0-23, minutes
// 0-59). A fraction without a zone matches none of the forms.
//
// Field ranges: year 0000-9999, month 1-12, day valid for the month (leap years included),
// hour 0-23, minute 0-59, second 0-59. A leap second ("60") is refused: the system clock has
// no such second and the checker never writes one. Every year in range is read, including
// those the system clock cannot hold (before 1677 or after 2262 with nanosecond ticks).
namespace vorlix::RelativeTime {
namespace {

using namespace std::chrono;

class Cursor {
public:
    explicit Cursor(std::string_view text) noexcept : text_(text) {}

    bool atEnd() const noexcept { return pos_ == text_.size(); }

    std::optional<char> peek() const noexcept {
        if (atEnd()) {
            return std::nullopt;
        }
        return text_[pos_];
    }

    bool literal(char expected) noexcept {
        if (peek() == expected) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Exactly `count` ASCII digits (count is small, so the value cannot overflow).
    std::optional<int> digits(std::size_t count) noexcept {
        if (text_.size() - pos_ < count) {
            return std::nullopt;
        }
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (!isDigit(c)) {
                return std::nullopt;
            }
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        return value;
    }

    // One or more digits; the first nine give nanoseconds, the rest are consumed and dropped.
    std::optional<nanoseconds> fraction() noexcept {
        std::int64_t nanos = 0;
        std::size_t taken = 0;
        while (!atEnd() && isDigit(text_[pos_])) {
            if (taken < 9) {
                nanos = nanos * 10 + (text_[pos_] - '0');
            }
            ++taken;
            ++pos_;
        }
        if (taken == 0) {
            return std::nullopt;
        }
        for (std::size_t i = taken; i < 9; ++i) {
            nanos *= 10;
        }
        return nanoseconds{nanos};
    }

private:
    static bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

    std::string_view text_;
    std::size_t pos_ = 0;
};

struct CivilTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// "YYYY-MM-DDTHH:MM:SS", range-checked.
std::optional<CivilTime> readDateTime(Cursor& in) noexcept {
    const auto year = in.digits(4);
    if (!year || !in.literal('-')) {
        return std::nullopt;
    }
    const auto month = in.digits(2);
    if (!month || !in.literal('-')) {
        return std::nullopt;
    }
    const auto day = in.digits(2);
    if (!day || !in.literal('T')) {
        return std::nullopt;
    }
    const auto hour = in.digits(2);
    if (!hour || !in.literal(':')) {
        return std::nullopt;
    }
    const auto minute = in.digits(2);
    if (!minute || !in.literal(':')) {
        return std::nullopt;
    }
    const auto second = in.digits(2);
    if (!second) {
        return std::nullopt;
    }
    const CivilTime t{*year, *month, *day, *hour, *minute, *second};

    const year_month_day date{std::chrono::year{t.year},
                              std::chrono::month{static_cast<unsigned>(t.month)},
                              std::chrono::day{static_cast<unsigned>(t.day)}};
    if (!date.ok() || t.hour > 23 || t.minute > 59 || t.second > 59) {
        return std::nullopt;
    }
    return t;
}

// "Z", "+HH:MM", "-HH:MM", "+HHMM" or "-HHMM": the offset east of UTC.
std::optional<minutes> readZone(Cursor& in) noexcept {
    if (in.literal('Z')) {
        return minutes{0};
    }
    int sign = 0;
    if (in.literal('+')) {
        sign = 1;
    } else if (in.literal('-')) {
        sign = -1;
    } else {
        return std::nullopt;
    }
    const auto hours = in.digits(2);
    if (!hours) {
        return std::nullopt;
    }
    in.literal(':');
    const auto mins = in.digits(2);
    if (!mins || *hours > 23 || *mins > 59) {
        return std::nullopt;
    }
    return minutes{sign * (*hours * 60 + *mins)};
}

Instant toInstant(const CivilTime& t, minutes offset, nanoseconds fraction) noexcept {
    const sys_days date{std::chrono::year{t.year} /
                        std::chrono::month{static_cast<unsigned>(t.month)} /
                        std::chrono::day{static_cast<unsigned>(t.day)}};
    // Years 0000-9999 in 64-bit seconds cannot overflow.
    return Instant{date + hours{t.hour} + minutes{t.minute} + seconds{t.second} - offset, fraction};
}

std::optional<Instant> readWithFraction(std::string_view text) noexcept {
    Cursor in(text);
    const auto civil = readDateTime(in);
    if (!civil || !in.literal('.')) {
        return std::nullopt;
    }
    const auto fraction = in.fraction();
    if (!fraction) {
        return std::nullopt;
    }
    const auto zone = readZone(in);
    if (!zone || !in.atEnd()) {
        return std::nullopt;
    }
    return toInstant(*civil, *zone, *fraction);
}

std::optional<Instant> readWithoutFraction(std::string_view text) noexcept {
    Cursor in(text);
    const auto civil = readDateTime(in);
    if (!civil) {
        return std::nullopt;
    }
    const auto zone = readZone(in);
    if (!zone || !in.atEnd()) {
        return std::nullopt;
    }
    return toInstant(*civil, *zone, nanoseconds{0});
}

std::optional<Instant> readZoneless(std::string_view text) noexcept {
    Cursor in(text);
    const auto civil = readDateTime(in);
    if (!civil || !in.atEnd()) {
        return std::nullopt;
    }
    return toInstant(*civil, minutes{0}, nanoseconds{0});
}

// Age of a stamp at `now`; none when unreadable, in the future or not finite.
std::optional<double> ageOf(const std::optional<std::string>& iso, TimePoint now) noexcept {
    if (!iso) {
        return std::nullopt;
    }
    const auto parsed = dateFromISO(*iso);
    if (!parsed) {
        return std::nullopt;
    }
    const double age = secondsBetween(*parsed, Instant::from(now));
    if (!std::isfinite(age) || age < 0.0) {
        return std::nullopt;
    }
    return age;
}

} // namespace

Instant Instant::from(TimePoint t) noexcept {
    // Split the tick count itself: going through whole seconds and back to ticks would
    // overflow at the ends of the clock's range.
    using Tick = system_clock::duration;
    constexpr Tick::rep perSecond = duration_cast<Tick>(std::chrono::seconds{1}).count();
    const Tick::rep ticks = t.time_since_epoch().count();
    Tick::rep whole = ticks / perSecond;
    Tick::rep rest = ticks % perSecond;
    if (rest < 0) {
        rest += perSecond;
        --whole;
    }
    return Instant{sys_seconds{std::chrono::seconds{whole}},
                   duration_cast<nanoseconds>(Tick{rest})};
}

std::optional<TimePoint> toTimePoint(const Instant& t) noexcept {
    using Tick = system_clock::duration;
    constexpr auto limit = duration_cast<seconds>(Tick::max()).count();
    const auto count = t.seconds.time_since_epoch().count();
    // One second of margin on each side leaves room for the fraction.
    if (count >= limit || count <= -limit) {
        return std::nullopt;
    }
    return TimePoint{duration_cast<Tick>(t.seconds.time_since_epoch()) +
                     duration_cast<Tick>(t.fraction)};
}

std::optional<Instant> dateFromISO(std::string_view text) noexcept {
    if (auto t = readWithFraction(text)) {
        return t;
    }
    if (auto t = readWithoutFraction(text)) {
        return t;
    }
    return readZoneless(text);
}

double secondsBetween(const Instant& earlier, const Instant& later) noexcept {
    const double fraction = duration<double>(later.fraction - earlier.fraction).count();
    std::int64_t whole = 0;
    if (!__builtin_sub_overflow(later.seconds.time_since_epoch().count(),
                                earlier.seconds.time_since_epoch().count(), &whole)) {
        return static_cast<double>(whole) + fraction;
    }
    // Only reachable for instants far beyond any stamp's years; double keeps the magnitude.
    return static_cast<double>(later.seconds.time_since_epoch().count()) -
           static_cast<double>(earlier.seconds.time_since_epoch().count()) + fraction;
}

std::string formatISO(TimePoint t) {
    const Instant instant = Instant::from(t);
    const sys_days day = floor<days>(instant.seconds);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{instant.seconds - day};
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()),
                  static_cast<int>(duration_cast<milliseconds>(instant.fraction).count()));
    return text;
}

std::string ageAgo(const std::optional<std::string>& iso, TimePoint now) {
    const auto age = ageOf(iso, now);
    if (!age) {
        return {};
    }
    const std::int64_t s = NumberFormat::saturatingInt(std::floor(*age));
    using NumberFormat::formatInteger;
    if (s <= 59) {
        return formatInteger(s) + "s ago";
    }
    if (s <= 3599) {
        return formatInteger(s / 60) + "m " + formatInteger(s % 60) + "s ago";
    }
    return formatInteger(s / 3600) + "h " + formatInteger((s % 3600) / 60) + "m ago";
}

} // namespace vorlix::RelativeTime

namespace vorlix::RecencyCopy {

std::string checkingNow() {
    return L10n::t("checking_now");
}

std::string checkingInAMoment() {
    return L10n::t("checking_in_a_moment");
}

std::string cadenceQuiet() {
    return L10n::t("cadence_quiet");
}

std::optional<double> ageSeconds(const std::optional<std::string>& iso,
                                 RelativeTime::TimePoint now) {
    return RelativeTime::ageOf(iso, now);
}

bool isOverdue(std::optional<double> ageSeconds, bool iconStale) noexcept {
    return iconStale || !ageSeconds || *ageSeconds > overdueAfterSeconds;
}

std::optional<std::string> extraLine(std::optional<double> ageSeconds, bool iconStale,
                                     bool inFlight) {
    if (inFlight) {
        return checkingNow();
    }
    if (isOverdue(ageSeconds, iconStale)) {
        return checkingInAMoment();
    }
    return std::nullopt;
}

std::optional<std::string> dropdownLine(const std::string& /*age*/,
                                        std::optional<double> ageSeconds, bool iconStale,
                                        bool inFlight) {
    return extraLine(ageSeconds, iconStale, inFlight);
}

} // namespace vorlix::RecencyCopy
