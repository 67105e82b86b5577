#pragma once

#include "VorlixCore/state/HeatState.hpp"

#include <optional>

namespace vorlix {
class HostInfo;
}

// The app's own load and swap measurement, taken on every reload.
namespace vorlix::LiveMetricsSampler {

// One live measurement; none when the load average cannot be read. `swapCritical` is the
// checker's flag: it stays set, and live swap above 90 percent sets it too.
std::optional<LastMetrics> sample(bool swapCritical, const HostInfo& host);
std::optional<LastMetrics> sample(bool swapCritical);

// "load 37% · swap 1.2 GB (52%)".
std::string formatMenubarLine(double load1, std::int64_t cpuCount, std::optional<double> swapPct,
                              std::optional<double> swapUsedMB);

} // namespace vorlix::LiveMetricsSampler
