#pragma once

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

// Letting eased processes go again: SIGCONT or thaw for a held one, its priority or its unit's
// weights back for a slowed one. What to give back comes from the checker's records (pid, start
// time, previous priority, since when, why) in the state directory, so a checker that was
// killed mid-check still releases them at its next run.
namespace vorlix::checker::Release {

struct Report {
    // Processes let continue or given their priority back (a unit with no process left on
    // record counts once).
    int released = 0;
    // Of those, the ones that run again: let continue by SIGCONT, or in a unit the manager
    // confirmed thawed. Only these are "let continue".
    int continued = 0;
    // Records dropped without touching the process: it has ended, its pid now belongs to another
    // process, or the user had stopped it themselves.
    int skipped = 0;
    // Sentences for what could not be let go: it is still held, on record, and tried again.
    std::vector<std::string> errors;
    // Sentences for priorities that could not be given back (the process runs on, only slower);
    // reported, but no failed release.
    std::vector<std::string> notes;
};

// Lets every eased process go, then clears the records and the heat state's "paused" list and
// "slowActive". The caller holds the state lock.
Report all(const std::filesystem::path& dataHome, std::chrono::system_clock::time_point now);

// The same for the processes of these listed servers only: a server about to be asked to
// unload must be able to answer, while the others stay as the check left them. Their entries
// leave the "paused" list; "slowActive" then says whether any other server stays slowed. The
// caller holds the state lock.
Report labels(const std::filesystem::path& dataHome, const std::set<std::string>& labels,
              std::chrono::system_clock::time_point now);

} // namespace vorlix::checker::Release
