#include "vorlix/check/Measurements.hpp"

#include "VorlixCore/text/NumberFormat.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace vorlix::checker {

PressureSample Measurements::pressureSample() const {
    PressureSample sample;
    sample.clockSeconds = clockSeconds;
    if (cpuPressure) {
        sample.cpuSomeUs = cpuPressure->someTotalUs;
    }
    if (memoryPressure) {
        sample.memorySomeUs = memoryPressure->someTotalUs;
        sample.memoryFullUs = memoryPressure->fullTotalUs;
    }
    return sample;
}

} // namespace vorlix::checker

namespace vorlix::checker::MeasurementReader {
namespace {

// The word after `key` on the line of a pressure file that starts with `kind` ("some" or
// "full"); none when there is no such line, or it has no such key.
std::optional<std::string_view> fieldOf(std::string_view text, std::string_view kind,
                                        std::string_view key) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.starts_with(kind) || line.size() == kind.size() || line[kind.size()] != ' ') {
            continue;
        }
        const std::size_t at = line.find(key);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
        std::string_view value = line.substr(at + key.size());
        return value.substr(0, value.find(' '));
    }
    return std::nullopt;
}

// The value of "avg10=" on the `kind` line: the share of the last ten seconds spent stalled.
std::optional<double> avg10Of(std::string_view text, std::string_view kind) {
    const std::optional<std::string_view> value = fieldOf(text, kind, "avg10=");
    std::optional<double> parsed = value ? NumberFormat::parseDecimal(*value) : std::nullopt;
    // A share of time: anything outside 0..100 is not a reading.
    if (!parsed || !std::isfinite(*parsed) || *parsed < 0.0 || *parsed > 100.0) {
        return std::nullopt;
    }
    return parsed;
}

// The value of "total=" on the `kind` line: microseconds of stall since boot.
std::optional<double> totalOf(std::string_view text, std::string_view kind) {
    const std::optional<std::string_view> value = fieldOf(text, kind, "total=");
    if (!value || value->empty()) {
        return std::nullopt;
    }
    std::uint64_t total = 0;
    const auto [ptr, error] = std::from_chars(value->data(), value->data() + value->size(), total);
    if (error != std::errc() || ptr != value->data() + value->size()) {
        return std::nullopt;
    }
    return static_cast<double>(total);
}

} // namespace

std::optional<Pressure> parsePressure(std::string_view text) {
    std::optional<double> some = avg10Of(text, "some");
    if (!some) {
        return std::nullopt;
    }
    Pressure p{*some, avg10Of(text, "full")};
    p.someTotalUs = totalOf(text, "some");
    p.fullTotalUs = totalOf(text, "full");
    return p;
}

PressureShares sharesSince(const std::optional<PressureSample>& previous, const Measurements& now) {
    PressureShares shares;
    if (now.cpuPressure) {
        shares.cpuSome = now.cpuPressure->someAvg10;
    }
    if (now.memoryPressure) {
        shares.memorySome = now.memoryPressure->someAvg10;
        shares.memoryFull = now.memoryPressure->fullAvg10;
    }
    if (!previous) {
        return shares;
    }
    const double interval = now.clockSeconds - previous->clockSeconds;
    if (!(interval > 0.5) || interval > maxShareIntervalSeconds) {
        return shares;
    }
    const PressureSample current = now.pressureSample();
    // A counter that went back (another boot's sample) or is missing gives no share.
    auto share = [&](const std::optional<double>& before,
                     const std::optional<double>& after) -> std::optional<double> {
        if (!before || !after || *after < *before) {
            return std::nullopt;
        }
        return std::clamp((*after - *before) / (interval * 1e6) * 100.0, 0.0, 100.0);
    };
    std::optional<double> cpu = share(previous->cpuSomeUs, current.cpuSomeUs);
    if (!cpu) {
        return shares;
    }
    shares.cpuSome = cpu;
    shares.sinceLastSample = true;
    if (std::optional<double> some = share(previous->memorySomeUs, current.memorySomeUs)) {
        shares.memorySome = some;
    }
    if (std::optional<double> full = share(previous->memoryFullUs, current.memoryFullUs)) {
        shares.memoryFull = full;
    }
    return shares;
}

} // namespace vorlix::checker::MeasurementReader
