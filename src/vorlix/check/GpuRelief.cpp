/*
 * Finds idle servers that hold memory on a nearly full GPU, and judges afterwards whether an
 * unload freed enough of it. unloads makes the proposals; relieved takes one of them with the
 * figures from before and after. Neither keeps any state.
 */
#include "vorlix/check/GpuRelief.hpp"

#include "vorlix/check/Thresholds.hpp"

#include <algorithm>

namespace vorlix::checker::GpuRelief {
namespace {

namespace T = Thresholds;

// The pointer leads into `figures` and is good only while that object lives unchanged.
const GpuDevice* deviceOf(const GpuFigures& figures, const std::string& id) {
    auto found = std::find_if(figures.devices.begin(), figures.devices.end(),
                              [&](const GpuDevice& d) { return d.id == id; });
    return found == figures.devices.end() ? nullptr : &*found;
}

bool nearlyFull(const GpuDevice& device) {
    // The total is tested above zero before it divides; a missing figure means not full.
    return !device.asleep && device.vramUsedMB && device.vramTotalMB && *device.vramTotalMB > 0.0 &&
           *device.vramUsedMB / *device.vramTotalMB * 100.0 >= T::gpuVramFullPct;
}

} // namespace

std::vector<Unload> unloads(const GpuFigures& figures) {
    std::vector<Unload> chosen;
    for (const GpuServerUse& use : figures.servers) {
        const GpuDevice* device = deviceOf(figures, use.device);
        // Each unknown figure rules the server out, so nothing is unloaded on a guess.
        if (device == nullptr || !nearlyFull(*device) || !use.vramMB ||
            *use.vramMB < T::gpuUnloadMinMB || !use.enginePct ||
            *use.enginePct > T::gpuIdleEnginePct) {
            continue;
        }
        auto same = std::find_if(chosen.begin(), chosen.end(),
                                 [&](const Unload& u) { return u.label == use.label; });
        // One entry per label, for the device where it holds most: 3000 MB on one and 8000 MB on
        // another gives a single entry of 8000.
        if (same == chosen.end()) {
            chosen.push_back({use.label, use.device, *use.vramMB});
        } else if (*use.vramMB > same->heldMB) {
            *same = {use.label, use.device, *use.vramMB};
        }
    }
    // Largest holder first; equal ones keep the order they were found in.
    std::stable_sort(chosen.begin(), chosen.end(),
                     [](const Unload& a, const Unload& b) { return a.heldMB > b.heldMB; });
    return chosen;
}

bool relieved(const GpuFigures& before, const GpuFigures& after, const Unload& unload) {
    const GpuDevice* was = deviceOf(before, unload.device);
    const GpuDevice* now = deviceOf(after, unload.device);
    if (was == nullptr || now == nullptr || !was->vramUsedMB || !now->vramUsedMB) {
        return false;
    }
    // Measured on the whole device, so the drop is net of what other clients took or freed
    // meanwhile.
    return *was->vramUsedMB - *now->vramUsedMB >= T::gpuReliefShare * unload.heldMB;
}

} // namespace vorlix::checker::GpuRelief
