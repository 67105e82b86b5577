#pragma once

#include <filesystem>
#include <ostream>

// One periodic check: measure, decide, ease (unless observe-only), record.
namespace vorlix::checker::Check {

struct Options {
    // Observe only: measure, decide and record, never act on a process.
    bool dryRun = false;
};

// Runs one check against the data home with the real machine's measurements; takes the state
// lock itself. Returns the exit status (0, or 1 after a sentence on `err`).
int run(const std::filesystem::path& dataHome, const Options& options, std::ostream& err);

} // namespace vorlix::checker::Check
