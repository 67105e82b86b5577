#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Locale-independent number reading and writing: the decimal separator is always a point and
// integers never carry grouping, whatever the process locale is.
namespace vorlix::NumberFormat {

// Rounds halves away from zero (2.5 -> 3, -2.5 -> -3). Non-finite values pass through.
double roundHalfAwayFromZero(double value) noexcept;

// Converts to a 64-bit integer, dropping the fractional part; saturates outside the range and
// gives 0 for NaN, so no input is undefined behaviour.
std::int64_t saturatingInt(double value) noexcept;

// Plain decimal, no grouping: 1234567 -> "1234567".
std::string formatInteger(std::int64_t value);

// Fixed point with the given number of decimals and a point as separator ("%.1f" style).
std::string formatFixed(double value, int decimals);

// A base-10 integer: an optional single "+" or "-", then one or more ASCII digits and nothing
// else, within the 64-bit signed range. Anything else gives none.
std::optional<std::int64_t> parseStrictInteger(std::string_view text) noexcept;

// A decimal floating-point number that is the whole text: optional sign, digits, optional
// fraction, optional exponent; also "nan" and "inf" spellings. Leading white space is refused.
std::optional<double> parseDecimal(std::string_view text) noexcept;

// load1 / max(cpuCount, 1) * 100, rounded half away from zero, capped at 100 (no lower bound).
std::int64_t loadPercent(double load1, std::int64_t cpuCount) noexcept;

// Used-swap text: "12 GB", "1.2 GB" or "512 MB"; none when absent, negative or not finite.
std::optional<std::string> usedSwapText(std::optional<double> swapUsedMB);

// Percent text: "52%"; none when absent or not finite.
std::optional<std::string> percentText(std::optional<double> swapPct);

// The one-line summary: "load 37% · swap 1.2 GB (52%)", "load 5% · swap 18%",
// "load 12% · swap n/a".
std::string menubarLine(std::int64_t cpuLoadPct, std::optional<double> swapPct,
                        std::optional<double> swapUsedMB);

} // namespace vorlix::NumberFormat
