#pragma once

// How a check is run, shared by the one-shot check and the resident agent.
namespace vorlix::checker::Check {

struct Options {
    // Observe only: measure, decide and record, never act on a process.
    bool dryRun = false;
    // A step of the resident agent: the heat state is rewritten only when what the app shows
    // changes, or when it is Thresholds::heatRefresh old.
    bool resident = false;
};

} // namespace vorlix::checker::Check
