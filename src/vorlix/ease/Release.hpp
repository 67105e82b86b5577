#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// The processes the checker has slowed or holds in place, and letting them go again. The records
// (pid, start time, previous priority, since when, why) live in a file of the checker's own in
// the state directory, so a checker that was killed mid-check still releases them at its next run.
namespace vorlix::checker::Holds {

struct ReleaseReport {
    // Processes let continue (SIGCONT) or given their priority back.
    int released = 0;
    // Records dropped without touching the process: it has ended, its pid now belongs to another
    // process, or the user had stopped it themselves.
    int skipped = 0;
    // Sentences for processes that could not be released: they are still held.
    std::vector<std::string> errors;
    // Sentences for priorities that could not be given back (the process runs on, only slower);
    // reported, but no failed release.
    std::vector<std::string> notes;
};

// Lets every held process continue and gives every slowed one its priority back, then clears the
// records and the heat state's "paused" list and "slowActive". The caller holds the state lock.
ReleaseReport releaseAll(const std::filesystem::path& dataHome,
                         std::chrono::system_clock::time_point now);

} // namespace vorlix::checker::Holds
