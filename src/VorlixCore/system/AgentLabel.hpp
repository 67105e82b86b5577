#pragma once

#include <string_view>

namespace vorlix {

// The checker's launch-agent label, and the label its predecessor used. Both are settings:
// the checker's installer and the app must agree on them, so they live here only.
inline constexpr std::string_view AgentLabel = "app.vorlix.checker";
inline constexpr std::string_view LegacyAgentLabel = "app.vorlix.pell";

} // namespace vorlix
