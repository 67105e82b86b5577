/*
 * Checks the number helpers behind the status texts: rounding, conversion to integers, strict
 * parsing, the load percentage and the one-line summary. It also checks UTF-8 validation and the
 * conversion between status words and their enum values. Text that can't be parsed gives an absent
 * value, while numbers too large for a double or an integer conversion end at a limit. One test
 * changes the locale of the whole process and sets it back at its end.
 */
#include "VorlixCore/text/NumberFormat.hpp"
#include "VorlixCore/status/PellBarTint.hpp"
#include "VorlixCore/text/Utf8.hpp"
#include "VorlixCore/text/Vocabulary.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

namespace vorlix {
namespace {

using namespace NumberFormat;

TEST(NumberFormat, RoundsHalvesAwayFromZero) {
    struct Case {
        double in;
        double out;
    };
    // A half goes to the larger magnitude, so 2.5 gives 3, where rounding to even would give 2,
    // and -2.5 gives -3.
    for (auto [in, out] : {Case{2.5, 3}, Case{-2.5, -3}, Case{1.4999, 1}, Case{0.5, 1},
                           Case{-0.5, -1}, Case{312.5, 313}}) {
        EXPECT_EQ(roundHalfAwayFromZero(in), out) << in;
    }
}

// Converting a double that does not fit into the integer type is undefined in C++, so the range
// has to be checked first. NaN becomes 0, and values that fit lose their fraction towards zero:
// -2.9 gives -2, not -3.
TEST(NumberFormat, SaturatingIntNeverOverflows) {
    EXPECT_EQ(saturatingInt(std::nan("")), 0);
    EXPECT_EQ(saturatingInt(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturatingInt(-1e300), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(saturatingInt(std::numeric_limits<double>::infinity()),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturatingInt(2.9), 2);
    EXPECT_EQ(saturatingInt(-2.9), -2);
}

TEST(NumberFormat, StrictIntegerAcceptsOnlySignAndDigits) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // Both ends of the 64-bit range are accepted, and one step above the maximum is refused, not
    // limited to it. Leading zeros don't switch to another base, and no spaces are skipped.
    const Case cases[] = {
        {"3", 3},
        {"+3", 3},
        {"-3", -3},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"3 ", std::nullopt},
        {" 3", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-3", std::nullopt},
        {"3.0", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseStrictInteger(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(NumberFormat, DecimalMustBeTheWholeText) {
    EXPECT_EQ(parseDecimal("2.5"), 2.5);
    EXPECT_EQ(parseDecimal("+2.5"), 2.5);
    EXPECT_EQ(parseDecimal("-1e3"), -1000.0);
    // Too large or too small is a value here, not a failure. Infinity and "nan" come through as
    // well, so a caller that needs a finite number must check for it.
    EXPECT_EQ(parseDecimal("1e999"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(parseDecimal("1e-999"), 0.0);
    EXPECT_TRUE(std::isnan(*parseDecimal("nan")));
    EXPECT_TRUE(std::isinf(*parseDecimal("inf")));
    for (const char* bad : {"", " 2.5", "2.5 ", "2,5", "abc", "+", "++1", "+-1", "1e"}) {
        EXPECT_EQ(parseDecimal(bad), std::nullopt) << '"' << bad << '"';
    }
}

TEST(NumberFormat, DecimalOutOfRangeSaturatesByMagnitude) {
    // Where the value lies decides, not the sign of the exponent alone.
    const std::string zeros(400, '0');
    constexpr double inf = std::numeric_limits<double>::infinity();
    // With 400 zeros, "1...e-10" is 10 to the 390th and beyond a double in spite of its negative
    // exponent, while "0.0...1e5" is far too small in spite of its positive one. Leading zeros add
    // no magnitude, and the last two exponents do not fit into 64 bits themselves.
    const std::pair<std::string, double> cases[] = {
        {"0." + zeros + "1", 0.0},
        {"-0." + zeros + "1", -0.0},
        {"0." + zeros + "1e5", 0.0},
        {"1" + zeros + "e-10", inf},
        {"-1" + zeros + "e-10", -inf},
        {"00" + zeros + "1e-400", 0.0},
        {"1" + zeros, inf},
        {"1e+999", inf},
        {"+1e-99999999999999999999999", 0.0},
        {"-1e99999999999999999999999", -inf},
    };
    for (const auto& [text, value] : cases) {
        const std::optional<double> parsed = parseDecimal(text);
        ASSERT_TRUE(parsed.has_value()) << text.substr(0, 12);
        EXPECT_EQ(*parsed, value) << text.substr(0, 12);
        // -0.0 equals 0.0, so the comparison above would not notice a lost sign.
        EXPECT_EQ(std::signbit(*parsed), std::signbit(value)) << text.substr(0, 12);
    }
}

TEST(NumberFormat, LoadPercentCapsAtHundredWithoutLowerBound) {
    EXPECT_EQ(loadPercent(3.7, 10), 37);
    EXPECT_EQ(loadPercent(25.0, 8), 100);
    EXPECT_EQ(loadPercent(0.125, 8), 2);
    // A count of 0 divides by one, giving 100.
    EXPECT_EQ(loadPercent(1.0, 0), 100);
    EXPECT_EQ(loadPercent(-1.0, 4), -25);
    EXPECT_EQ(loadPercent(std::nan(""), 4), 0);
}

TEST(NumberFormat, MenubarLineSwapForms) {
    struct Case {
        std::int64_t load;
        std::optional<double> pct;
        std::optional<double> usedMB;
        const char* line;
    };
    // The load arrives here as a finished percentage and is printed as it is, even 375; the cap
    // belongs to loadPercent. A negative or non-finite swap value is treated like an absent one.
    const Case cases[] = {
        {37, 52.0, 1228.8, "load 37% · swap 1.2 GB (52%)"},
        {5, 18.0, std::nullopt, "load 5% · swap 18%"},
        {12, std::nullopt, std::nullopt, "load 12% · swap n/a"},
        {12, std::nullopt, 512.0, "load 12% · swap 512 MB"},
        {1, std::nullopt, 10239.0, "load 1% · swap 10.0 GB"},
        {1, std::nullopt, 10240.0, "load 1% · swap 10 GB"},
        {1, std::nullopt, 1023.5, "load 1% · swap 1024 MB"},
        {0, 0.0, 0.0, "load 0% · swap 0 MB (0%)"},
        {375, std::nullopt, -5.0, "load 375% · swap n/a"},
        {1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
         "load 1% · swap n/a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(menubarLine(c.load, c.pct, c.usedMB), c.line);
    }
}

TEST(NumberFormat, IgnoresTheProcessLocale) {
    // install-deps.sh generates this locale; its decimal separator is a comma.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    // Without a comma as separator the checks below would prove nothing, so the test stops here.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    // 1.25 is exact in binary and this tie goes to the even digit, unlike in
    // roundHalfAwayFromZero.
    EXPECT_EQ(formatFixed(1.25, 1), "1.2");
    EXPECT_EQ(usedSwapText(1126.4), "1.1 GB");
    EXPECT_EQ(parseDecimal("2.5"), 2.5);
    EXPECT_EQ(parseDecimal("2,5"), std::nullopt);
    EXPECT_EQ(formatInteger(1234567), "1234567");
    EXPECT_EQ(menubarLine(37, 52.4, 1228.8), "load 37% · swap 1.2 GB (52%)");
    // The locale belongs to the whole process and would otherwise reach the tests that run later.
    std::setlocale(LC_ALL, "C");
}

TEST(Utf8, RejectsMalformedSequences) {
    EXPECT_TRUE(isValidUtf8("plain"));
    EXPECT_TRUE(isValidUtf8("load · 日本語 🌬"));
    // The samples break the encoding in different ways, from a sequence that is cut short to a
    // continuation byte standing alone.
    for (std::string_view bad : {std::string_view("\xC0\xAF"), std::string_view("\xED\xA0\x80"),
                                 std::string_view("\xF4\x90\x80\x80"), std::string_view("\xE6\x97"),
                                 std::string_view("\xFF"), std::string_view("\x80")}) {
        EXPECT_FALSE(isValidUtf8(bad));
    }
}

TEST(Vocabulary, RawValuesRoundTripAndMatchExactly) {
    // Walking the whole list shows that the two conversions agree for each tint in it. Below, a
    // change of case or an empty text is refused.
    for (PellBarTint tint : allPellBarTints) {
        EXPECT_EQ(parsePellBarTint(toString(tint)), tint);
    }
    EXPECT_EQ(parsePellBarTint("HotWatch"), std::nullopt);
    EXPECT_EQ(parseSpectrumClass("Loop"), std::nullopt);
    EXPECT_EQ(parseSpectrumClass("insufficient"), SpectrumClass::insufficient);
    EXPECT_EQ(parsePellTone("protect"), PellTone::protect);
    EXPECT_EQ(parsePellIcon("stale"), PellIcon::stale);
    EXPECT_EQ(parsePellIcon(""), std::nullopt);
}

} // namespace
} // namespace vorlix
