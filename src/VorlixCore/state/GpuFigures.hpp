#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vorlix {

// One graphics processor as the checker last read it. Every figure is optional: absent means
// unknown (not readable by this user, not offered by the driver, or a source that did not answer
// in time), never zero.
struct GpuDevice {
    // The PCI slot ("0000:03:00.0") where known, else the card's name ("card1", "nvidia0").
    std::string id{};
    // The kernel driver or the vendor library that gave the figures ("amdgpu", "i915", "nvidia").
    std::string driver{};
    // Runtime-suspended: it was not asked, because asking would wake it.
    bool asleep = false;
    // Share of time the GPU was busy, percent.
    std::optional<double> busyPct{};
    std::optional<double> vramUsedMB{};
    std::optional<double> vramTotalMB{};
    // Whether a DRM client other than the listed servers used the GPU's engines since the
    // previous sample. Looked for only while the GPU is saturated and a server holds most of it
    // (asking costs a walk over this user's processes); absent when not looked for or not
    // known, as in files written before it was kept.
    std::optional<bool> otherClientActive{};

    bool operator==(const GpuDevice&) const = default;
};

// What one listed server holds of one GPU.
struct GpuServerUse {
    std::string label{};
    // The GpuDevice id it uses.
    std::string device{};
    // Device memory its processes hold.
    std::optional<double> vramMB{};
    // Its share of the busiest engine since the previous sample, percent.
    std::optional<double> enginePct{};

    bool operator==(const GpuServerUse&) const = default;
};

// The "gpu" object of a measurement: absent on machines without a GPU and while no listed server
// runs, so older readers and older files see nothing new.
struct GpuFigures {
    std::vector<GpuDevice> devices{};
    std::vector<GpuServerUse> servers{};

    bool operator==(const GpuFigures&) const = default;

    // The device a meter shows when there is room for one: the one that servers hold the most
    // memory of, else the one with the most memory, else the first. None when there is none.
    const GpuDevice* primary() const noexcept;

    // Tolerant like every reader of the checker's files: a non-object gives none; entries
    // without an "id" (devices) or a "label" (servers) are dropped; a figure of the wrong type,
    // negative or not finite is unknown; busy shares are kept within 0..100. None when no device
    // is left.
    static std::optional<GpuFigures> parseObject(const nlohmann::json& object) noexcept;
    nlohmann::json toJson() const;
};

} // namespace vorlix
