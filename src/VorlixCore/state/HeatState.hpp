#pragma once

#include "VorlixCore/state/GpuFigures.hpp"
#include "VorlixCore/text/Vocabulary.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix {

// One listed AI server the checker holds in place.
struct PausedEntry {
    std::string label{};
    std::int64_t pid = 0;
    std::string pausedAt{};
    std::string reason{};

    bool operator==(const PausedEntry&) const = default;

    nlohmann::json toJson() const;
};

// One process or launch job the checker set aside.
struct QuarantinedEntry {
    std::string id{};
    std::string kind = "process";
    std::string cmd{};
    std::string quarantinedAt{};
    std::string reason{};
    bool acknowledged = false;

    bool operator==(const QuarantinedEntry&) const = default;

    nlohmann::json toJson() const;
};

// Why one listed server that runs now cannot be eased, in a sentence for its row in the panel
// (what to install, where something would help). The checker writes it in English.
struct EaseNote {
    std::string label{};
    std::string note{};

    bool operator==(const EaseNote&) const = default;

    nlohmann::json toJson() const;
};

// The checker's ready-made story line.
struct VerdictStory {
    std::string text{};
    PellTone tone = PellTone::watch;

    bool operator==(const VerdictStory&) const = default;

    nlohmann::json toJson() const;
};

// A load and swap measurement, from the heat-state file or taken live.
struct LastMetrics {
    double load1 = 0.0;
    std::optional<double> swapPct{};
    std::optional<double> swapUsedMB{};
    std::int64_t cpuCount = 1;
    std::int64_t cpuLoadPct = 0;
    bool swapCritical = false;
    std::string menubarLine{};
    // "gpu": the checker's GPU figures, taken while a listed server runs; absent in older files
    // and on machines without a GPU. The app's own sample has none and keeps the checker's.
    std::optional<GpuFigures> gpu{};

    bool operator==(const LastMetrics&) const = default;

    // Builds the record from a decoded JSON value; none when the value is not an object or has
    // no usable "load1". Never throws.
    static std::optional<LastMetrics> parseObject(const nlohmann::json& object) noexcept;

    // The "lastMetrics" object that parseObject reads back equal: the absent swap fields and an
    // empty line are left out, so the reader fills them in as it would for any file.
    nlohmann::json toJson() const;
};

// The parsed "heat-state.json".
struct HeatState {
    std::optional<std::string> lastCheck{};
    std::string thermalTruth = "cool";
    bool hot = false;
    std::int64_t coolStreak = 0;
    std::int64_t hotStreak = 0;
    std::optional<std::string> lastHotAt{};
    std::optional<std::string> lastCoolAt{};
    std::optional<std::string> lastRestoreAt{};
    std::vector<PausedEntry> paused{};
    std::vector<QuarantinedEntry> quarantined{};
    std::optional<std::string> updatedAt{};
    std::optional<VerdictStory> story{};
    std::optional<SpectrumClass> spectrumClass{};
    std::optional<LastMetrics> lastMetrics{};
    bool slowActive = false;
    std::optional<std::string> memoryReliefTip{};
    // "easeNotes": absent in older files, and left out when empty.
    std::vector<EaseNote> easeNotes{};

    bool operator==(const HeatState&) const = default;

    // The file's bytes: none when they are not valid JSON or the top level is not an object.
    static std::optional<HeatState> parse(std::span<const std::byte> data) noexcept;
    // The same for text (UTF-8).
    static std::optional<HeatState> parse(std::string_view text) noexcept;
    // From a decoded JSON object; field by field, never fails. A non-object gives defaults.
    static HeatState parseObject(const nlohmann::json& object) noexcept;

    // The file's object as the checker writes it: every key the reader reads, the optional ones
    // only when present. For any record the reader can produce, parseObject(toJson()) is equal
    // to it (an optional text holding "" cannot be produced: the reader takes "" as absent).
    nlohmann::json toJson() const;
};

} // namespace vorlix
