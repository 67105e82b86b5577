/*
 * One search over the saturated devices and the listed servers on them answers both questions, and
 * only the test on the other clients differs. find wants them known to be active, suspected wants
 * their use unknown; known to be idle satisfies neither.
 */
#include "vorlix/check/GpuContention.hpp"

#include "vorlix/check/Thresholds.hpp"

#include "VorlixCore/text/NumberFormat.hpp"

#include <functional>

namespace vorlix::checker::GpuContention {
namespace {

namespace T = Thresholds;

std::string percent(double value) {
    return NumberFormat::formatInteger(
               NumberFormat::saturatingInt(NumberFormat::roundHalfAwayFromZero(value))) +
           "%";
}

// The busiest crowding of a saturated device by a listed server, among the devices whose other
// clients are as `others` says.
std::optional<Finding> crowding(const GpuFigures& figures,
                                const std::function<bool(const std::optional<bool>&)>& others) {
    std::optional<Finding> found;
    for (const GpuDevice& device : figures.devices) {
        // A missing busy figure drops the device, while one exactly at the mark keeps it.
        if (device.asleep || !device.busyPct || *device.busyPct < T::gpuSaturatedBusyPct ||
            !others(device.otherClientActive)) {
            continue;
        }
        for (const GpuServerUse& use : figures.servers) {
            if (use.device != device.id || !use.enginePct ||
                *use.enginePct < T::gpuDominantEnginePct) {
                continue;
            }
            // Compares the servers' shares, not how busy the devices are. On a tie the first one
            // found stays.
            if (!found || *use.enginePct > found->enginePct) {
                found = Finding{device.id, *device.busyPct, use.label, *use.enginePct};
            }
        }
    }
    return found;
}

} // namespace

std::optional<Finding> find(const GpuFigures& figures) {
    // An empty optional does not equal true, so unknown use finds nothing here.
    return crowding(figures, [](const std::optional<bool>& active) { return active == true; });
}

std::optional<Finding> find(const std::optional<GpuFigures>& figures) {
    return figures ? find(*figures) : std::nullopt;
}

bool suspected(const std::optional<GpuFigures>& figures) {
    // Here `!active` asks whether the optional is empty, not whether it holds false.
    return figures && crowding(*figures, [](const std::optional<bool>& active) { return !active; });
}

std::string describe(const Finding& finding) {
    return "GPU " + percent(finding.busyPct) + " busy, " + finding.label + " " +
           percent(finding.enginePct) + " of it";
}

} // namespace vorlix::checker::GpuContention
