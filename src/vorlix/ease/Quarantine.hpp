#pragma once

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/system/ProcessTable.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

// Looping processes set aside: a local-AI process that is not one of the listed servers and
// keeps a core busy check after check under overload gets the lowest CPU priority (it is never
// stopped or killed) and a "quarantined" entry in the heat state, which the user acknowledges.
namespace vorlix::checker::Quarantine {

// Quarantined entries older than a week are dropped from the file; the app shows them for a day.
inline constexpr std::chrono::hours retention{24 * 7};

// Of a local-AI kind by the same rule the app uses to show set-aside entries: its command line
// (or, without one, its name) names an AI server.
bool isAiKind(const ProcessInfo& process);

// "q-<pid>-<start time>": stable for the life of the process, different for a reused pid.
std::string entryId(const ProcessInfo& process);

QuarantinedEntry entryFor(const ProcessInfo& process, const std::string& stamp, double coreRate,
                          std::int64_t checks);

// Drops entries set aside longer ago than the retention; entries with an unreadable time are
// kept (they are not ours to judge), and so is every acknowledged flag.
void prune(std::vector<QuarantinedEntry>& entries, std::chrono::system_clock::time_point now);

// Marks every "quarantined" entry whose "id" is exactly `id` acknowledged, changing nothing
// else in the file. No such entry: a sentence on `err` and exit status 1.
int acknowledge(const std::filesystem::path& dataHome, const std::string& id, std::ostream& out,
                std::ostream& err);

} // namespace vorlix::checker::Quarantine
