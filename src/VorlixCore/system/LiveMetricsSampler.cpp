/*
 * Turns one reading of the host's load and swap into a metrics record with its finished menu bar
 * line. The load is read first and decides whether there is a record at all; missing swap only
 * leaves its fields empty. The stored percentage and the line are worked out from the same load
 * and processor count, so they agree.
 */
#include "VorlixCore/system/LiveMetricsSampler.hpp"
#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixCore/text/MenuHelpCopy.hpp"
#include "VorlixCore/text/NumberFormat.hpp"

#include <algorithm>

namespace vorlix::LiveMetricsSampler {

std::optional<LastMetrics> sample(bool swapCritical, const HostInfo& host) {
    std::optional<double> load1 = host.loadAverage1();
    if (!load1) {
        return std::nullopt;
    }
    // A count of zero or less, such as the -1 sysconf gives on failure, becomes 1 before the
    // percentage is worked out.
    std::int64_t cpuCount = std::max<std::int64_t>(host.activeProcessorCount(), 1);
    SwapReading swap = host.swap();
    // The record promises both swap values or neither.
    if (!swap.usedMB || !swap.pct) {
        swap = {};
    }

    LastMetrics metrics;
    metrics.load1 = *load1;
    metrics.swapPct = swap.pct;
    metrics.swapUsedMB = swap.usedMB;
    metrics.cpuCount = cpuCount;
    metrics.cpuLoadPct = NumberFormat::loadPercent(*load1, cpuCount);
    // A live reading may raise the checker's flag but never clears it.
    metrics.swapCritical =
        swapCritical || (swap.pct && *swap.pct > MemoryReliefCopy::swapCriticalPct);
    metrics.menubarLine = formatMenubarLine(*load1, cpuCount, swap.pct, swap.usedMB);
    return metrics;
}

std::optional<LastMetrics> sample(bool swapCritical) {
    return sample(swapCritical, HostInfo::system());
}

std::string formatMenubarLine(double load1, std::int64_t cpuCount, std::optional<double> swapPct,
                              std::optional<double> swapUsedMB) {
    return NumberFormat::menubarLine(NumberFormat::loadPercent(load1, cpuCount), swapPct,
                                     swapUsedMB);
}

} // namespace vorlix::LiveMetricsSampler
