#pragma once

#include "VorlixCore/status/PellStatus.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorlix {

// The words of the menu-bar label beside the icon, in the order they are shown. Plain text, so
// the tray item and the status-bar feed show the same words from the same rules.
struct MenuBarLabelWords {
    std::string statusWord{};
    std::optional<std::string> strip{};
    std::optional<std::string> recency{};

    bool operator==(const MenuBarLabelWords&) const = default;
};

// Shortens the status's metrics line for the menu bar: "load 37% · swap 1.2 GB (52%)" becomes
// "37% · 1.2G".
std::string compactStripMetrics(std::string_view metricsLine);

// The label's words for the published state: the protection word, the compact strip when the
// status has a metrics line, and the recency line when a check runs or is overdue at `now`.
MenuBarLabelWords labelWords(const PellStatus& status, bool workSavedOn, bool checkInFlight,
                             std::chrono::system_clock::time_point now);

// The present words joined in order on one line, for places that show the label as plain text
// (tray tooltip, the title of the tray's menu).
std::string labelText(const MenuBarLabelWords& words);

// What labelText puts between two words: a space, the gap the label's picture leaves between
// them.
inline constexpr std::string_view labelWordSeparator = " ";

} // namespace vorlix
