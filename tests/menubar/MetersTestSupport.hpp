#pragma once

#include "VorlixCore/state/HeatState.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vorlix::testing {

// A measurement as the meters get it, with the summary line the sampler would write for it.
inline LastMetrics metrics(double load1, std::int64_t cpuCount, std::int64_t cpuLoadPct,
                           std::optional<double> swapPct = std::nullopt,
                           std::optional<double> swapUsedMB = std::nullopt,
                           bool swapCritical = false) {
    LastMetrics m;
    m.load1 = load1;
    m.cpuCount = cpuCount;
    m.cpuLoadPct = cpuLoadPct;
    m.swapPct = swapPct;
    m.swapUsedMB = swapUsedMB;
    m.swapCritical = swapCritical;
    m.menubarLine = "load " + std::to_string(cpuLoadPct) + "%";
    return m;
}

} // namespace vorlix::testing
