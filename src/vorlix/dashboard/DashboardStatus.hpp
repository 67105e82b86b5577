#pragma once

#include "VorlixCore/status/PellBarTint.hpp"
#include "VorlixCore/text/RelativeTime.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace vorlix {
class HostInfo;
}

// The document behind the dashboard's GET /api/status: the heat state and the side files as the
// app reads them (read afresh, with the app's size caps), the status the panel would show, and a
// live sample of load and swap.
namespace vorlix::checker::DashboardStatus {

// The panel's colour of a tint, as "#RRGGBB" (the menu-bar icon's palette).
std::string tintColor(PellBarTint tint);

// {"stateFile", "heatState" (the parsed file as the checker writes it; null when missing or
// unreadable), "status", "sideFiles", "live" (null when the load cannot be read), "now"}.
// `launchAgentsDir` empty means there is none (no home), so no agent.
nlohmann::json build(const std::filesystem::path& dataHome,
                     const std::filesystem::path& launchAgentsDir, RelativeTime::TimePoint now,
                     const HostInfo& host);

} // namespace vorlix::checker::DashboardStatus
