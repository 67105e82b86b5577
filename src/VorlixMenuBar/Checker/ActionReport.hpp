#pragma once

#include "VorlixMenuBar/Checker/CLIRunner.hpp"
#include "VorlixMenuBar/Desktop/Notifier.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// What the user is told when an action of the panel did not do what it was asked: a title that
// names the action and a sentence that says why, the checker's own where it gave one.
namespace vorlix::ActionReport {

// A time bound as the user reads it: "30 seconds", "1 second", "0.3 seconds".
std::string durationText(std::chrono::milliseconds duration);

// The title for a failed run of the checker with these arguments ("enable", "install-agent",
// ...).
std::string summaryFor(const std::vector<std::string>& arguments);

// None when the run succeeded; otherwise what to tell. `bound` is the run's time limit, named
// when the run was stopped at it.
std::optional<Notification> forRun(const std::vector<std::string>& arguments, const CheckerRun& run,
                                   std::optional<std::chrono::milliseconds> bound = std::nullopt);

// None when the page was opened (or the wait was given up as the app quits).
std::optional<Notification> forDashboard(DashboardOutcome outcome);

// The feature named in the system log's line for a failed run ("Vorlix <feature> failed: ...").
// From what `uninstall --yes` wrote: its sentence on the files it left in the data home as not
// its own ("Left in D, as they are not the checker's: ...; the folder is kept."), so the user
// does not believe the folder gone. Empty when it left nothing there.
std::string leftInDataHome(const std::string& output);

std::string logFeatureFor(const std::vector<std::string>& arguments);

} // namespace vorlix::ActionReport
