#pragma once

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/status/PellBarTint.hpp"
#include "VorlixCore/text/Vocabulary.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vorlix {

// Everything the menu shows about protection, derived once per reload.
struct PellStatus {
    PellIcon icon = PellIcon::stale;
    PellBarTint barTint = PellBarTint::waiting;
    std::string headline{};
    std::string detail{};
    std::optional<std::string> lastCheckISO{};
    std::string lastCheckAge{};
    std::vector<PausedEntry> pausedTargets{};
    std::vector<QuarantinedEntry> quarantine{};
    std::optional<PellTone> tone{};
    bool observeOnly = false;
    bool managementDisabled = false;
    std::optional<std::string> metricsLine{};
    std::optional<LastMetrics> lastMetrics{};
    bool swapCritical = false;
    bool stillOverloaded = false;
    bool slowActive = false;
    bool agentInstalled = false;
    std::optional<std::string> memoryReliefTip{};
    // Why a listed server cannot be eased, per label, as the checker wrote it.
    std::vector<EaseNote> easeNotes{};

    bool operator==(const PellStatus&) const = default;

    // A copy with the live measurement laid over it: detail (old metrics line replaced),
    // metricsLine, lastMetrics and swapCritical change; nothing else does.
    PellStatus withLiveMetrics(const LastMetrics& live) const;
};

} // namespace vorlix
