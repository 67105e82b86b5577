#include "VorlixCore/status/StatusReading.hpp"

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/state/StateFileResolver.hpp"
#include "VorlixCore/state/StateLockProbe.hpp"
#include "VorlixCore/status/PellStatusBuilder.hpp"
#include "VorlixCore/system/InstallLayout.hpp"
#include "VorlixCore/system/LiveMetricsSampler.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vorlix::StatusReading {

namespace fs = std::filesystem;

StatusSources locate(const Subprocess::Environment& env, const fs::path& home,
                     const fs::path& cwd) {
    const StateFileLocation location = StateFileResolver::resolve(env, home, cwd);
    // The agent is looked for in the same environment and home that chose the data home. No
    // home: no agent, never a file found relative to the working directory.
    const std::optional<fs::path> agents = ProtectionFiles::agentDirectory(env, home);
    StatusSources sources;
    sources.dataHome = location.dataHome;
    sources.stateFile = location.stateFile;
    sources.launchAgentsDir = agents.value_or(fs::path());
    sources.noAgentDirectory = !agents.has_value();
    sources.defaultDataHomeMissing = location.defaultDataHomeMissing;
    return sources;
}

PellStatus withoutState(const StatusSources& sources, RelativeTime::TimePoint now) {
    // An empty directory tells the builder there is none, so there is no agent.
    return PellStatusBuilder::build(std::nullopt, sources.dataHome, sources.launchAgentsDir, now);
}

StatusReadingResult read(const StatusSources& sources, RelativeTime::TimePoint now,
                         const HostInfo* liveHost) {
    std::error_code error;
    if (!fs::exists(sources.stateFile, error)) {
        return {StateFileOutcome::absent, withoutState(sources, now)};
    }
    // A file that exists but cannot be read (no permission, not a regular file) gives nothing,
    // so the reader keeps what it showed rather than flashing "no heat state".
    std::optional<std::string> bytes = ProtectionFiles::readFile(sources.stateFile);
    if (!bytes) {
        return {StateFileOutcome::unreadable, std::nullopt};
    }
    const std::optional<HeatState> state = HeatState::parse(std::string_view(*bytes));
    PellStatus status =
        PellStatusBuilder::build(state, sources.dataHome, sources.launchAgentsDir, now);
    if (liveHost != nullptr) {
        if (std::optional<LastMetrics> live =
                LiveMetricsSampler::sample(status.swapCritical, *liveHost)) {
            status = status.withLiveMetrics(*live);
        }
    }
    return {StateFileOutcome::read, std::move(status)};
}

bool checkInFlight(const std::vector<ProcessInfo>& commandLines) {
    for (const std::string& pattern : InstallLayout::checkInFlightPatterns()) {
        const ProcessMatcher matcher({ProcessPattern::Kind::commandLine, pattern});
        if (std::any_of(commandLines.begin(), commandLines.end(),
                        [&](const ProcessInfo& process) { return matcher.matches(process); })) {
            return true;
        }
    }
    return false;
}

bool checkInFlight(const fs::path& dataHome, bool scriptForm,
                   const std::function<std::vector<ProcessInfo>()>& commandLines) {
    const fs::path lock = StateLockProbe::lockFile(dataHome);
    if (StateLockProbe::heldExclusively(lock)) {
        // Other checker commands take the lock too, for a moment or, for the unload, a few
        // seconds; they are no check. The holder is looked up only while the lock is held.
        if (const std::optional<pid_t> holder = StateLockProbe::exclusiveHolder(lock)) {
            if (const std::optional<ProcessInfo> process = ProcessTable::find(*holder)) {
                return !StateLockProbe::isNonCheckCommand(process->commandLine);
            }
        }
        return true;
    }
    return scriptForm && commandLines && checkInFlight(commandLines());
}

} // namespace vorlix::StatusReading
