#pragma once

#include "VorlixCore/status/PellStatus.hpp"
#include "VorlixCore/system/ProcessTable.hpp"
#include "VorlixCore/system/Subprocess.hpp"
#include "VorlixCore/text/RelativeTime.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace vorlix {
class HostInfo;

// Where a reader of the checker's files finds them, chosen once at start: the app's watcher and
// the status-bar feed take it from the same rule, so both always show the same data home.
struct StatusSources {
    std::filesystem::path dataHome;
    std::filesystem::path stateFile;
    // Where the agent file is looked for; empty when there is no home, and then there is no
    // agent.
    std::filesystem::path launchAgentsDir;
    bool noAgentDirectory = false;
    // The default data home could not be formed (no home directory and no usable
    // $XDG_DATA_HOME).
    bool defaultDataHomeMissing = false;

    bool operator==(const StatusSources&) const = default;
};

// What one reading of the heat-state file gave.
enum class StateFileOutcome {
    // No file: the status is the one built without a heat state, with no live sample.
    absent,
    // The file exists but could not be read: no status, the reader keeps the one it had.
    unreadable,
    // Read (and parsed, when it holds a JSON object); the live sample, if any, is laid over it.
    read,
};

struct StatusReadingResult {
    StateFileOutcome file = StateFileOutcome::absent;
    // None exactly when `file` is `unreadable`.
    std::optional<PellStatus> status{};

    bool operator==(const StatusReadingResult&) const = default;
};

// The pure part of one reload: heat-state file → status → live sample, and the look for a
// running check. Shared by the app's watcher and the status-bar feed.
namespace StatusReading {

// The data home and heat-state file (StateFileResolver) and the agent's directory
// (ProtectionFiles::agentDirectory) for this environment, home and working directory.
StatusSources locate(const Subprocess::Environment& env, const std::filesystem::path& home,
                     const std::filesystem::path& cwd);

// The status built without a heat state, as a reader shows before its first reading and when
// the file is absent.
PellStatus withoutState(const StatusSources& sources, RelativeTime::TimePoint now);

// One reading at `now`. `liveHost` null takes no live sample: the status shows the checker's
// recorded measurement.
StatusReadingResult read(const StatusSources& sources, RelativeTime::TimePoint now,
                         const HostInfo* liveHost);

// Whether one of these command lines is a checker that is checking right now.
bool checkInFlight(const std::vector<ProcessInfo>& commandLines);

// Whether a check is at work, as the app and the status-bar feed both tell it: a checker holds
// the state lock of this data home (StateLockProbe) and is not one of the other commands that
// take it; a holder that cannot be named counts as a check. The resident agent holds the lock
// only while it checks, so this follows it where its command line ("vorlix watch") cannot. The
// checker's script form, which need not take the lock, is recognised by its command line, so
// `commandLines` is called only when `scriptForm` and the lock is free.
bool checkInFlight(const std::filesystem::path& dataHome, bool scriptForm,
                   const std::function<std::vector<ProcessInfo>()>& commandLines);

} // namespace StatusReading

} // namespace vorlix
