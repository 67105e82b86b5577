#include "VorlixCore/text/NumberFormat.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace vorlix::NumberFormat {

double roundHalfAwayFromZero(double value) noexcept {
    // std::round rounds halves away from zero, independently of the floating-point mode.
    return std::round(value);
}

std::int64_t saturatingInt(double value) noexcept {
    if (std::isnan(value)) {
        return 0;
    }
    // 2^63 is exactly representable; anything at or above it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (value >= limit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value < -limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

std::string formatInteger(std::int64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string formatFixed(double value, int decimals) {
    if (!std::isfinite(value)) {
        return std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
    }
    char buffer[400];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc{}) {
        return "0";
    }
    return std::string(buffer, result.ptr);
}

std::optional<std::int64_t> parseStrictInteger(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    // Parse with the sign attached so that the most negative value is in range.
    std::string signedText;
    signedText.reserve(text.size() + 1);
    if (negative) {
        signedText.push_back('-');
    }
    signedText.append(text);
    std::int64_t value = 0;
    auto [ptr, ec] =
        std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (ec != std::errc{} || ptr != signedText.data() + signedText.size()) {
        return std::nullopt;
    }
    return value;
}

namespace {

// For an unsigned decimal number already known to be well formed: whether its magnitude is
// below 1, judged from where its first significant digit lands once the exponent is applied.
// The sign of the exponent alone is not enough: 0.000…1 has none, 1000…0e-10 a negative one.
bool magnitudeBelowOne(std::string_view number) noexcept {
    const std::size_t e = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e);
    // Saturated far beyond any double's range, so that no sum below can overflow.
    constexpr std::int64_t bound = 1'000'000'000'000'000;
    std::int64_t exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = number.substr(e + 1);
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
            digits.remove_prefix(1);
        }
        for (char c : digits) {
            exponent = std::min(bound, exponent * 10 + (c - '0'));
        }
        exponent = negative ? -exponent : exponent;
    }
    const std::size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
    std::int64_t leading = 0;
    if (const std::size_t first = whole.find_first_not_of('0'); first != std::string_view::npos) {
        leading = static_cast<std::int64_t>(whole.size() - first) - 1;
    } else if (const std::size_t firstFraction = fraction.find_first_not_of('0');
               firstFraction != std::string_view::npos) {
        leading = -static_cast<std::int64_t>(firstFraction) - 1;
    } else {
        return true;
    }
    // Mantissas longer than the bound do not fit in memory, so `leading` is within it too.
    return leading + exponent < 0;
}

} // namespace

std::optional<double> parseDecimal(std::string_view text) noexcept {
    if (text.empty()) {
        return std::nullopt;
    }
    // from_chars refuses a leading "+", which a decimal number may carry.
    std::string_view body = text;
    if (body.front() == '+') {
        body.remove_prefix(1);
        if (body.empty() || body.front() == '-' || body.front() == '+') {
            return std::nullopt;
        }
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    if (ec == std::errc::result_out_of_range) {
        // Out of double range: keep the reading total by saturating to the right infinity
        // or zero instead of refusing a syntactically valid number.
        bool negative = body.front() == '-';
        if (magnitudeBelowOne(negative ? body.substr(1) : body)) {
            return negative ? -0.0 : 0.0;
        }
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }
    if (ec != std::errc{}) {
        return std::nullopt;
    }
    return value;
}

std::int64_t loadPercent(double load1, std::int64_t cpuCount) noexcept {
    double divisor = static_cast<double>(cpuCount < 1 ? 1 : cpuCount);
    double rounded = roundHalfAwayFromZero(load1 / divisor * 100.0);
    if (rounded > 100.0) {
        return 100;
    }
    return saturatingInt(rounded);
}

std::optional<std::string> usedSwapText(std::optional<double> swapUsedMB) {
    if (!swapUsedMB || !std::isfinite(*swapUsedMB) || *swapUsedMB < 0) {
        return std::nullopt;
    }
    double megabytes = *swapUsedMB;
    double gigabytes = megabytes * 0.0009765625;
    if (gigabytes >= 10.0) {
        return formatInteger(saturatingInt(roundHalfAwayFromZero(gigabytes))) + " GB";
    }
    if (gigabytes >= 1.0) {
        double tenths = roundHalfAwayFromZero(gigabytes * 10.0) / 10.0;
        return formatFixed(tenths, 1) + " GB";
    }
    return formatInteger(saturatingInt(roundHalfAwayFromZero(megabytes))) + " MB";
}

std::optional<std::string> percentText(std::optional<double> swapPct) {
    if (!swapPct || !std::isfinite(*swapPct)) {
        return std::nullopt;
    }
    return formatInteger(saturatingInt(roundHalfAwayFromZero(*swapPct))) + "%";
}

std::string menubarLine(std::int64_t cpuLoadPct, std::optional<double> swapPct,
                        std::optional<double> swapUsedMB) {
    std::optional<std::string> used = usedSwapText(swapUsedMB);
    std::optional<std::string> percent = percentText(swapPct);
    std::string swapPart;
    if (used && percent) {
        swapPart = *used + " (" + *percent + ")";
    } else if (percent) {
        swapPart = *percent;
    } else if (used) {
        swapPart = *used;
    } else {
        swapPart = "n/a";
    }
    return "load " + formatInteger(cpuLoadPct) + "% \u00B7 swap " + swapPart;
}

} // namespace vorlix::NumberFormat
