/*
 * Checks the reading of ISO time stamps, the arithmetic on them and the short texts built from the
 * result. A stamp is parsed into an Instant, which holds whole seconds and a fraction separately
 * and so covers years that a nanosecond system clock cannot. Ages are differences between such
 * instants; they become either a text such as "4m 12s ago" or a number of seconds. That number,
 * together with the icon's state and whether a check is running, decides which recency line is
 * shown. The tests follow the same path from text to instant to age to line. Those for the lines
 * change a global language override, which their fixture restores.
 */
#include "VorlixCore/text/RelativeTime.hpp"
#include "VorlixCore/text/L10n.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>

namespace vorlix {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using RelativeTime::Instant;
using RelativeTime::TimePoint;

// Builds a time from a UTC date and an offset into that day; leaving out the offset gives
// midnight.
TimePoint at(sys_days day, system_clock::duration sinceMidnight = {}) {
    return TimePoint{day.time_since_epoch()} + sinceMidnight;
}

const TimePoint march1Noon = at(2025y / March / 1, 12h);

// An offset is subtracted from the written time to get UTC. Thus 06:30 at -05:30 is 12:00, and
// 00:30 at +01:00 falls on the previous day, 28 February at 23:30. Fraction digits count by their
// position, so ".5" is 500 ms and not 5 of some smaller unit.
TEST(RelativeTimeParse, ReadsEachAcceptedForm) {
    struct Case {
        const char* text;
        TimePoint expected;
    };
    const Case cases[] = {
        // With fraction and zone.
        {"2025-03-01T12:34:56.789Z", at(2025y / March / 1, 12h + 34min + 56s + 789ms)},
        {"2025-03-01T12:00:00.250Z", march1Noon + 250ms},
        {"2025-03-01T12:00:00.5+01:00", march1Noon - 1h + 500ms},
        // Digits past nanoseconds are read but do not count.
        {"2025-03-01T12:00:00.123456789999Z", march1Noon + 123456789ns},
        // Without fraction, with zone or offset.
        {"2025-03-01T12:00:00Z", march1Noon},
        {"2025-03-01T21:34:56+09:00", at(2025y / March / 1, 12h + 34min + 56s)},
        {"2025-03-01T21:34:56+0900", at(2025y / March / 1, 12h + 34min + 56s)},
        {"2025-03-01T06:30:00-05:30", march1Noon},
        {"2025-03-01T12:00:00-00:00", march1Noon},
        {"2025-03-01T00:30:00+01:00", at(2025y / February / 28, 23h + 30min)},
        // No zone: UTC.
        {"2025-03-01T12:00:00", march1Noon},
        // Calendar edges.
        {"2024-02-29T00:00:00Z", at(2024y / February / 29)},
        {"2000-02-29T00:00:00Z", at(2000y / February / 29)},
        {"2025-12-31T23:59:59Z", at(2025y / December / 31, 23h + 59min + 59s)},
        {"1970-01-01T00:00:00Z", TimePoint{}},
    };
    for (const auto& c : cases) {
        const auto parsed = RelativeTime::dateFromISO(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, Instant::from(c.expected)) << c.text;
    }
}

TEST(RelativeTimeParse, RefusesEverythingElse) {
    using namespace std::string_literals;
    // These are std::string values so that the case with the embedded NUL keeps its final bytes.
    // As a plain C string it would end after the seconds, which is the accepted form without a
    // zone, and the test would fail for the wrong reason.
    const std::string cases[] = {
        "",
        "2025-03-01 12:00:00",      // space instead of "T"
        "2025-03-01 12:00:00Z",     // same, with zone
        "2025-03-01",               // date only
        "2025-03-01T12:00Z",        // no seconds
        "2025-03-01T12:00:00.250",  // fraction needs a zone
        "2025-03-01T12:00:00.Z",    // empty fraction
        "2025-03-01T12:00:00,250Z", // comma fraction
        "2025-03-01t12:00:00Z",     // lower-case designators
        "2025-03-01T12:00:00z",
        " 2025-03-01T12:00:00Z", // surrounding white space
        "2025-03-01T12:00:00Z ",
        "2025-03-01T12:00:00Z\n",
        "2025-03-01T12:00:00Zjunk",
        "2025-03-01T12:00:00ZZ",
        "2025-3-01T12:00:00Z", // short fields
        "2025-03-1T12:00:00Z",
        "2025-03-01T2:00:00Z",
        "+2025-03-01T12:00:00Z", // signs and wide years
        "20250-03-01T12:00:00Z",
        "2025-+3-01T12:00:00Z",
        "2025-00-01T12:00:00Z", // field ranges
        "2025-13-01T12:00:00Z",
        "2025-03-00T12:00:00Z",
        "2025-03-32T12:00:00Z",
        "2025-04-31T12:00:00Z",
        "2025-02-29T12:00:00Z", // not a leap year
        "1900-02-29T12:00:00Z", // century, not a leap year
        "2025-03-01T24:00:00Z",
        "2025-03-01T12:60:00Z",
        "2025-03-01T12:00:60Z",     // leap second
        "2025-03-01T12:00:00+9:00", // offsets
        "2025-03-01T12:00:00+09",
        "2025-03-01T12:00:00+09:0",
        "2025-03-01T12:00:00+24:00",
        "2025-03-01T12:00:00+09:60",
        "2025-03-01T12:00:00 +09:00",
        "2025-03-01T12:00:00\0Z"s,                                          // embedded NUL
        "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x95-03-01T12:00:00Z", // full-width digits
        "yesterday",
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(RelativeTime::dateFromISO(text).has_value()) << text;
    }
}

// Every truncation is read without going past the end, and only complete forms are accepted.
TEST(RelativeTimeParse, OnlyCompletePrefixesParse) {
    // The full stamp has 29 characters: 19 up to the seconds, 4 for the fraction and 6 for the
    // offset.
    const std::string full = "2025-03-01T12:34:56.789+09:00";
    for (std::size_t length = 0; length <= full.size(); ++length) {
        const std::string prefix = full.substr(0, length);
        // Length 19 ends right after the seconds and is the accepted form without a zone. Length
        // 23 ends after the fraction and is refused, because a fraction needs a zone.
        const bool complete = length == 19 || length == full.size();
        EXPECT_EQ(RelativeTime::dateFromISO(prefix).has_value(), complete) << prefix;
    }
}

// A parser built on strtol, from_chars or isdigit lets signs, spaces or locale digits through.
TEST(RelativeTimeParse, EveryDigitPositionRefusesNonDigits) {
    // The stamp has both a fraction and an offset, so its 21 digits cover each numeric field the
    // parser reads.
    const std::string stamp = "2025-03-01T12:34:56.789+09:00";
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        if (stamp[i] < '0' || stamp[i] > '9') {
            continue;
        }
        // The counter is an int because an 8-bit one could not reach 256 and the loop would not
        // end. The range includes NUL, the separators and the bytes above 127, which are negative
        // where char is signed. Separators matter too: a "Z" in place of the last fraction digit
        // gives ".78Z+09:00", where the zone is followed by leftover text.
        for (int byte = 0; byte < 256; ++byte) {
            const char c = static_cast<char>(byte);
            if (c >= '0' && c <= '9') {
                continue;
            }
            std::string mutated = stamp;
            mutated[i] = c;
            EXPECT_FALSE(RelativeTime::dateFromISO(mutated).has_value())
                << "position " << i << " byte " << byte;
        }
    }
}

// The nanosecond system clock ends in 2262 and begins in 1677; stamps outside that stay exact.
TEST(RelativeTimeParse, ReadsYearsBeyondTheSystemClock) {
    struct Case {
        const char* text;
        std::int64_t seconds;
        nanoseconds fraction;
        bool clockHoldsIt;
    };
    // One hour of positive offset moves the 1600 stamp back by 3600 seconds, from -11676096000 to
    // -11676099600. A signed 64-bit count of nanoseconds ends about 9223372036.85 seconds after
    // the epoch, so midnight on 11 April 2262 fits and midnight on the 12th, at 9223372800, does
    // not.
    const Case cases[] = {
        {"2300-01-01T00:00:00Z", 10'413'792'000, 0ns, false},
        {"1600-01-01T00:00:00Z", -11'676'096'000, 0ns, false},
        {"1600-01-01T00:00:00+01:00", -11'676'099'600, 0ns, false},
        {"9999-12-31T23:59:59.999Z", 253'402'300'799, 999ms, false},
        {"0000-01-01T00:00:00Z", -62'167'219'200, 0ns, false},
        {"2262-04-12T00:00:00Z", 9'223'372'800, 0ns, false},
        {"2262-04-11T00:00:00Z", 9'223'286'400, 0ns, true},
        // Before the epoch the whole seconds round down and the fraction counts upwards.
        {"1969-12-31T23:59:59.250Z", -1, 250ms, true},
        {"2025-03-01T12:00:00.5Z", 1'740'830'400, 500ms, true},
    };
    for (const auto& c : cases) {
        const auto parsed = RelativeTime::dateFromISO(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed->seconds.time_since_epoch().count(), c.seconds) << c.text;
        EXPECT_EQ(parsed->fraction, c.fraction) << c.text;
        const auto onClock = RelativeTime::toTimePoint(*parsed);
        // The expected limits apply to a clock that ticks in nanoseconds. A platform with a
        // coarser tick holds a wider range of years, so the check is left out there.
        if constexpr (std::ratio_equal_v<system_clock::period, std::nano>) {
            EXPECT_EQ(onClock.has_value(), c.clockHoldsIt) << c.text;
        }
        // Where the clock can hold the stamp, converting there and back must give the same
        // instant, including the fraction before the epoch.
        if (onClock) {
            EXPECT_EQ(Instant::from(*onClock), *parsed) << c.text;
        }
    }
}

// The fraction is never negative, so times before the epoch round towards the past: -1.5 s is
// stored as -2 s plus 500 ms, not as -1 s minus 500 ms. This gives each time a single
// representation, which comparing seconds first and fraction second relies on.
TEST(RelativeTime, InstantFromTheClockRoundsDown) {
    EXPECT_EQ(Instant::from(TimePoint{} - 1500ms), (Instant{sys_seconds{-2s}, 500ms}));
    EXPECT_EQ(Instant::from(TimePoint{} + 1500ms), (Instant{sys_seconds{1s}, 500ms}));
    EXPECT_EQ(Instant::from(march1Noon), (Instant{sys_seconds{1'740'830'400s}, 0ns}));
    EXPECT_LT(Instant::from(TimePoint::min()), Instant::from(TimePoint{}));
    // The ends of the clock's range split without overflow.
    if constexpr (std::ratio_equal_v<system_clock::period, std::nano>) {
        // The smallest nanosecond count is -9223372036.854775808 s. Rounded down, that is
        // -9223372037 s plus 145224192 ns. Computing the rounded seconds back in nanoseconds would
        // already leave the 64-bit range, so the split must avoid that step.
        EXPECT_EQ(Instant::from(TimePoint::min()),
                  (Instant{sys_seconds{-9'223'372'037s}, 145'224'192ns}));
        EXPECT_EQ(Instant::from(TimePoint::max()),
                  (Instant{sys_seconds{9'223'372'036s}, 854'775'807ns}));
    }
    // Instants can be compared with a stamp that has no equivalent on the clock, so callers do not
    // have to convert first.
    EXPECT_LT(Instant::from(march1Noon), *RelativeTime::dateFromISO("2300-01-01T00:00:00Z"));
}

// The result is the second argument minus the first, in seconds. Seconds and fractions are
// combined with their signs: from 10.75 to 12.25 is 2 whole seconds minus 500 ms, which is 1.5.
TEST(RelativeTime, SecondsBetweenKeepsSignAndMagnitude) {
    const Instant noon = Instant::from(march1Noon);
    const Instant later = Instant::from(march1Noon + 1500ms);
    EXPECT_DOUBLE_EQ(RelativeTime::secondsBetween(noon, later), 1.5);
    EXPECT_DOUBLE_EQ(RelativeTime::secondsBetween(later, noon), -1.5);
    // Fractions that borrow across a whole second.
    EXPECT_DOUBLE_EQ(RelativeTime::secondsBetween(Instant{sys_seconds{10s}, 750ms},
                                                  Instant{sys_seconds{12s}, 250ms}),
                     1.5);
    // The whole clock range does not fit in one tick count; the difference must not overflow.
    const double span = RelativeTime::secondsBetween(Instant::from(TimePoint::min()),
                                                     Instant::from(TimePoint::max()));
    // The clock's range is nearly symmetric about the epoch, so its span is twice the maximum up
    // to one tick. That tick and the rounding of a double are why the next check uses a relative
    // tolerance.
    const double expected = 2.0 * duration<double>(TimePoint::max().time_since_epoch()).count();
    EXPECT_NEAR(span, expected, expected * 1e-9);
    // The widest stamps, year 0000 to year 9999.
    const auto first = RelativeTime::dateFromISO("0000-01-01T00:00:00Z");
    const auto last = RelativeTime::dateFromISO("9999-12-31T23:59:59.999Z");
    ASSERT_TRUE(first && last);
    // The value is 253402300799.999 seconds after the epoch plus 62167219200 before it.
    EXPECT_DOUBLE_EQ(RelativeTime::secondsBetween(*first, *last), 315'569'519'999.999);
    // Instants far beyond any stamp still give the magnitude rather than wrapping.
    const Instant lowest{sys_seconds{seconds{std::numeric_limits<std::int64_t>::min()}}, 0ns};
    // The true difference is 2^64 - 1, about 1.84e19. In signed 64-bit arithmetic it would wrap to
    // -1, so the subtraction has to take place in floating point.
    const Instant highest{sys_seconds{seconds{std::numeric_limits<std::int64_t>::max()}}, 0ns};
    EXPECT_GT(RelativeTime::secondsBetween(lowest, highest), 1.8e19);
}

// The age is cut, not rounded, to whole seconds and shown in at most two units, with hours as the
// largest: 26 hours stays "26h 0m". From one hour on the seconds are dropped. A stamp that is
// missing, unreadable or even one nanosecond in the future gives an empty text.
TEST(RelativeTime, AgeAgoText) {
    struct Case {
        std::optional<std::string> stamp;
        system_clock::duration age;
        const char* expected;
    };
    const std::string noon = "2025-03-01T12:00:00Z";
    // 59.9 s must read "59s" and 3599.999 s "59m 59s"; rounding would carry both into the next
    // unit. The stamp with .250 is itself a quarter second after noon, so with 42.25 s added to
    // noon its age is exactly 42 s.
    const Case cases[] = {
        {noon, 42s, "42s ago"},
        {noon, 4min + 12s, "4m 12s ago"},
        {noon, 2h + 5min + 30s, "2h 5m ago"},
        {noon, 0s, "0s ago"},
        {noon, 59900ms, "59s ago"},
        {noon, 60s, "1m 0s ago"},
        {noon, 3599999ms, "59m 59s ago"},
        {noon, 3600s, "1h 0m ago"},
        {noon, 26h, "26h 0m ago"},
        {"2025-03-01T12:00:00.250Z", 42s + 250ms, "42s ago"},
        {"2025-03-01T12:00:00", 42s, "42s ago"},
        {"2025-03-01T21:00:00+09:00", 42s, "42s ago"},
        {noon, -5s, ""},
        {noon, -1ns, ""},
        {"2025-03-01 12:00:00", 42s, ""},
        {"", 42s, ""},
        {std::nullopt, 42s, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RelativeTime::ageAgo(c.stamp, march1Noon + c.age), c.expected)
            << c.stamp.value_or("(none)") << " +" << duration<double>(c.age).count() << "s";
    }
}

// A stamp the system clock cannot hold still has an age when it lies in the past.
TEST(RelativeTime, AgeOfStampsBeyondTheClock) {
    struct Case {
        const char* stamp;
        const char* text;
        std::optional<double> seconds;
    };
    // For the year 1600 the age is 1740830400 + 11676096000 = 13416926400 seconds, and dividing by
    // 3600 gives 3726924 hours. Stamps past the clock's upper end lie in the future, so they give
    // no text and no number.
    const Case cases[] = {
        {"1600-01-01T00:00:00Z", "3726924h 0m ago", 13'416'926'400.0},
        {"0000-01-01T00:00:00Z", "17752236h 0m ago", 63'908'049'600.0},
        {"2300-01-01T00:00:00Z", "", std::nullopt},
        {"9999-12-31T23:59:59.999Z", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RelativeTime::ageAgo(std::string(c.stamp), march1Noon), c.text) << c.stamp;
        EXPECT_EQ(RecencyCopy::ageSeconds(std::string(c.stamp), march1Noon), c.seconds) << c.stamp;
    }
}

// Unlike the text, the number keeps its fraction. An age of zero still counts as past and gives
// 0.0, whereas a future, unreadable or missing stamp gives nullopt. Exact comparison works because
// the expected values, such as 42.5, have exact binary forms.
TEST(RecencyCopy, AgeSecondsOnlyForReadablePastStamps) {
    struct Case {
        std::optional<std::string> stamp;
        system_clock::duration age;
        std::optional<double> expected;
    };
    const std::string noon = "2025-03-01T12:00:00Z";
    const Case cases[] = {
        {noon, 42500ms, 42.5},
        {noon, 0s, 0.0},
        {"2025-03-01T12:00:00", 90s, 90.0},
        {noon, -5s, std::nullopt},
        {"2025-03-01 12:00:00", 42s, std::nullopt},
        {std::nullopt, 42s, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecencyCopy::ageSeconds(c.stamp, march1Noon + c.age), c.expected)
            << c.stamp.value_or("(none)");
    }
}

// Fixes the language to English while a test runs. The override is global state, so it has to be
// put back or later tests in the same process would see it.
class RecencyLines : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = L10n::testingLanguage;
        L10n::testingLanguage = AppLanguage::en;
    }
    void TearDown() override { L10n::testingLanguage = previous_; }

private:
    // Holds the override found at the start. It is optional so that having had no override is
    // restored as such.
    std::optional<AppLanguage> previous_;
};

TEST_F(RecencyLines, EnglishTexts) {
    EXPECT_EQ(RecencyCopy::checkingNow(), "Checking now");
    EXPECT_EQ(RecencyCopy::checkingInAMoment(), "Checking in a moment.");
    EXPECT_EQ(RecencyCopy::cadenceQuiet(), "Checks about every minute");
}

// The text is looked up on each call: a value cached at the first call would still be English
// after the switch. The Japanese text is fetched by naming the language, so it does not depend on
// the override.
TEST_F(RecencyLines, TextsFollowTheLanguageOnEveryRead) {
    const std::string english = RecencyCopy::checkingNow();
    const auto japanese = L10n::textIn(AppLanguage::ja, "checking_now");
    ASSERT_TRUE(japanese.has_value());
    // If both languages had the same text, the checks below would pass without showing that the
    // switch had any effect.
    ASSERT_NE(*japanese, english);
    L10n::testingLanguage = AppLanguage::ja;
    EXPECT_EQ(RecencyCopy::checkingNow(), *japanese);
    L10n::testingLanguage = AppLanguage::en;
    EXPECT_EQ(RecencyCopy::checkingNow(), english);
}

// A running check is considered first, then whether the state is overdue; otherwise there is no
// line. Overdue means that the age is unknown, is above 90 seconds, or that the icon is stale
// whatever the age.
TEST_F(RecencyLines, ExtraLineRule) {
    enum class Line { none, now, moment };
    struct Case {
        std::optional<double> ageSeconds;
        bool iconStale;
        bool inFlight;
        bool overdue;
        Line line;
    };
    // The limit is inclusive on the fresh side: 90.0 gives no line and 90.5 does. The overdue
    // column stays true in rows with a running check, because isOverdue is not told about the
    // check; the precedence is applied in extraLine.
    const Case cases[] = {
        // A running check wins over everything.
        {10.0, false, true, false, Line::now},
        {3600.0, true, true, true, Line::now},
        {std::nullopt, false, true, true, Line::now},
        // Fresh enough: no line, up to and including the limit.
        {0.0, false, false, false, Line::none},
        {90.0, false, false, false, Line::none},
        // Overdue, unknown, or the icon says stale.
        {90.5, false, false, true, Line::moment},
        {std::nullopt, false, false, true, Line::moment},
        {10.0, true, false, true, Line::moment},
    };
    for (const auto& c : cases) {
        // Left empty for Line::none, so the rule must return no value at all and not an empty
        // string.
        std::optional<std::string> expected;
        if (c.line == Line::now) {
            expected = "Checking now";
        } else if (c.line == Line::moment) {
            expected = "Checking in a moment.";
        }
        const std::string label = "age " + (c.ageSeconds ? std::to_string(*c.ageSeconds) : "none") +
                                  " stale " + std::to_string(c.iconStale) + " inFlight " +
                                  std::to_string(c.inFlight);
        EXPECT_EQ(RecencyCopy::isOverdue(c.ageSeconds, c.iconStale), c.overdue) << label;
        EXPECT_EQ(RecencyCopy::extraLine(c.ageSeconds, c.iconStale, c.inFlight), expected) << label;
        // The age text is passed along but must not affect the line: an empty or meaningless text
        // gives the same result as extraLine, which does not receive it.
        for (const char* age : {"", "4m 12s ago", "garbage"}) {
            EXPECT_EQ(RecencyCopy::dropdownLine(age, c.ageSeconds, c.iconStale, c.inFlight),
                      expected)
                << label << " age text " << age;
        }
    }
}

// A stamp five seconds ahead has no age, and an unknown age is overdue. A clock that was set back
// therefore leads to the waiting line and does not make the last check look fresh.
TEST_F(RecencyLines, StampInTheFutureCountsAsOverdue) {
    const auto age = RecencyCopy::ageSeconds("2025-03-01T12:00:05Z", march1Noon);
    EXPECT_EQ(RecencyCopy::extraLine(age, false, false), "Checking in a moment.");
}

} // namespace
} // namespace vorlix
