/*
 * Declares the derivation of the menu's status from a heat state. build is the entry point;
 * staleness, tint and detail are also callable separately, and build consults the last two only
 * for a fresh state with protection not switched off.
 */
#pragma once

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/status/PellStatus.hpp"
#include "VorlixCore/text/RelativeTime.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Turns one reading of the heat-state file and the installation facts into the status.
namespace vorlix::PellStatusBuilder {

// Compared with a strict "greater than", so a check exactly this old is still fresh.
inline constexpr double staleAfterSeconds = 120.0;
inline constexpr std::string_view unprotectedHeadline =
    "Protection Off. No easing, even under overload.";
inline constexpr std::string_view unprotectedDetail = unprotectedHeadline;

// No state is valid input and gives a waiting or switched-off status.
PellStatus build(const std::optional<HeatState>& state, const std::filesystem::path& dataHome,
                 const std::optional<std::filesystem::path>& launchAgentsDir,
                 RelativeTime::TimePoint now);

bool isStale(const HeatState& state, RelativeTime::TimePoint now);
PellBarTint resolveBarTint(const HeatState& state, PellIcon icon, bool observeOnly);
std::string detailLine(const HeatState& state, const std::optional<VerdictStory>& story,
                       bool observeOnly, bool swapCritical);

} // namespace vorlix::PellStatusBuilder
