#pragma once

#include "VorlixCore/state/GpuFigures.hpp"

#include <string>
#include <vector>

// Which listed servers to ask to unload their models because the GPU's memory is nearly full,
// and whether asking helped: the policy only, from the figures of one or two samples. Freezing a
// server frees no VRAM; only its own unload does.
namespace vorlix::checker::GpuRelief {

struct Unload {
    std::string label{};
    std::string device{};
    // What the server held when it was chosen.
    double heldMB = 0.0;

    bool operator==(const Unload&) const = default;
};

// On each awake GPU whose VRAM is at least Thresholds::gpuVramFullPct used: every listed server
// that holds at least Thresholds::gpuUnloadMinMB of it and whose share of the busiest engine is
// known and at most Thresholds::gpuIdleEnginePct. Largest holder first; a server on two full
// GPUs is named once, for the GPU it holds most of.
std::vector<Unload> unloads(const GpuFigures& figures);

// The unload freed memory: the device's used VRAM in `after` is lower than in `before` by at
// least Thresholds::gpuReliefShare of what the server held. False when either figure is unknown
// or the device is gone.
bool relieved(const GpuFigures& before, const GpuFigures& after, const Unload& unload);

} // namespace vorlix::checker::GpuRelief
