#pragma once

#include "vorlix/ease/Release.hpp"

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

// Letting the held processes of some listed servers continue, and only theirs: a server that is
// about to be asked to unload must be able to answer, while the others stay as the check left
// them.
namespace vorlix::checker::UnloadHolds {

// Releases every record of these labels as Holds::releaseAll does (SIGCONT for a held process,
// priority back for a slowed one), drops them from the records, and takes their entries out of
// the heat state's "paused" list; "slowActive" then says whether any other server stays slowed.
// The caller holds the state lock.
Holds::ReleaseReport releaseLabels(const std::filesystem::path& dataHome,
                                   const std::set<std::string>& labels,
                                   std::chrono::system_clock::time_point now);

} // namespace vorlix::checker::UnloadHolds
