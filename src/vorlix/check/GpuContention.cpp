#include "vorlix/check/GpuContention.hpp"

#include "vorlix/check/Thresholds.hpp"

#include "VorlixCore/text/NumberFormat.hpp"

namespace vorlix::checker::GpuContention {
namespace {

namespace T = Thresholds;

std::string percent(double value) {
    return NumberFormat::formatInteger(
               NumberFormat::saturatingInt(NumberFormat::roundHalfAwayFromZero(value))) +
           "%";
}

} // namespace

std::optional<Finding> find(const GpuFigures& figures) {
    std::optional<Finding> found;
    for (const GpuDevice& device : figures.devices) {
        if (device.asleep || !device.busyPct || *device.busyPct < T::gpuSaturatedBusyPct ||
            device.otherClientActive != true) {
            continue;
        }
        for (const GpuServerUse& use : figures.servers) {
            if (use.device != device.id || !use.enginePct ||
                *use.enginePct < T::gpuDominantEnginePct) {
                continue;
            }
            if (!found || *use.enginePct > found->enginePct) {
                found = Finding{device.id, *device.busyPct, use.label, *use.enginePct};
            }
        }
    }
    return found;
}

std::optional<Finding> find(const std::optional<GpuFigures>& figures) {
    return figures ? find(*figures) : std::nullopt;
}

std::string describe(const Finding& finding) {
    return "GPU " + percent(finding.busyPct) + " busy, " + finding.label + " " +
           percent(finding.enginePct) + " of it";
}

} // namespace vorlix::checker::GpuContention
