#pragma once

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/text/RelativeTime.hpp"

#include <string>
#include <string_view>
#include <vector>

// Which set-aside entries the menu shows, and the short label of each.
namespace vorlix::QuarantineDisplay {

inline constexpr double retentionHours = 24.0;

bool isAiManagedCommand(std::string_view command);
bool isAiManagedLaunchd(std::string_view label);
bool isAiScoped(const QuarantinedEntry& entry);
std::vector<QuarantinedEntry> visible(const std::vector<QuarantinedEntry>& entries,
                                      RelativeTime::TimePoint now);
std::string rowLabel(const QuarantinedEntry& entry);

} // namespace vorlix::QuarantineDisplay
