#include "vorlix/check/Measurements.hpp"

#include "VorlixCore/text/NumberFormat.hpp"

#include <cmath>

namespace vorlix::checker::MeasurementReader {
namespace {

// The value of "avg10=" on the line that starts with `kind` ("some" or "full").
std::optional<double> avg10Of(std::string_view text, std::string_view kind) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.substr(0, kind.size()) != kind || line.size() == kind.size() ||
            line[kind.size()] != ' ') {
            continue;
        }
        constexpr std::string_view key = "avg10=";
        const std::size_t at = line.find(key);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view value = line.substr(at + key.size());
        value = value.substr(0, value.find(' '));
        std::optional<double> parsed = NumberFormat::parseDecimal(value);
        // A share of time: anything outside 0..100 is not a reading.
        if (!parsed || !std::isfinite(*parsed) || *parsed < 0.0 || *parsed > 100.0) {
            return std::nullopt;
        }
        return parsed;
    }
    return std::nullopt;
}

} // namespace

std::optional<Pressure> parsePressure(std::string_view text) {
    std::optional<double> some = avg10Of(text, "some");
    if (!some) {
        return std::nullopt;
    }
    return Pressure{*some, avg10Of(text, "full")};
}

} // namespace vorlix::checker::MeasurementReader
