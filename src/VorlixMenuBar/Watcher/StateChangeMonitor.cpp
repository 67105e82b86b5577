/*
 * Answers each reload from values kept between calls, so file contents are read again only when a
 * fresh stat gives another signature. Status, work-saved and throttle readings each keep their own
 * signature, while the checker program is kept by path and tested for being executable. The
 * checker search also records whether it found a script, and the in-flight test relies on that, so
 * cliAvailable must run first, as StateWatcher::reload does.
 */
#include "VorlixMenuBar/Watcher/StateChangeMonitor.hpp"

#include "VorlixCore/status/PellStatusBuilder.hpp"
#include "VorlixCore/system/LiveMetricsSampler.hpp"
#include "VorlixCore/system/SearchPath.hpp"

#include <string_view>
#include <utility>

namespace vorlix {

namespace fs = std::filesystem;

StatusReadingResult StateChangeMonitor::readStatus(const StatusSources& sources,
                                                   RelativeTime::TimePoint now,
                                                   const HostInfo* liveHost) {
    // Stat before read: a file replaced between the two is read in its new form under the old
    // signature, and the next reload, seeing the new signature, reads it once more.
    const FileSignature signature = FileSignature::of(sources.stateFile);
    if (!signature.present) {
        heatState_.reset();
        return {StateFileOutcome::absent, StatusReading::withoutState(sources, now)};
    }
    // Ten reloads over one unchanged, readable file make ten stats but one parse. An empty parse
    // result is kept too.
    if (!heatState_ || heatState_->signature != signature) {
        std::optional<std::string> bytes = ProtectionFiles::readFile(sources.stateFile);
        if (!bytes) {
            // Not kept: a file that could not be read is tried again at the next reload.
            heatState_.reset();
            // With no status to hand over, StateWatcher::reload leaves the published one standing.
            return {StateFileOutcome::unreadable, std::nullopt};
        }
        heatState_ = HeatStateReading{signature, HeatState::parse(std::string_view(*bytes))};
    }
    PellStatus status =
        PellStatusBuilder::build(heatState_->state, sources.dataHome, sources.launchAgentsDir, now);
    // Sampling needs swapCritical from the built status, so it comes second; without a host or a
    // sample the built status stands.
    if (liveHost != nullptr) {
        if (std::optional<LastMetrics> live =
                LiveMetricsSampler::sample(status.swapCritical, *liveHost)) {
            status = status.withLiveMetrics(*live);
        }
    }
    return {StateFileOutcome::read, std::move(status)};
}

bool StateChangeMonitor::workSavedOn(const fs::path& dataHome) {
    const FileSignature signature =
        FileSignature::of(ProtectionFiles::stateFile(dataHome, "protect-mode.json"));
    // The valid flag forces the first read even if the signature equals a default-constructed one.
    if (!workSavedOn_.valid || workSavedOn_.signature != signature) {
        workSavedOn_ = {signature, ProtectionFiles::readWorkSavedOn(dataHome), true};
    }
    return workSavedOn_.value;
}

ProtectionFiles::Throttle StateChangeMonitor::throttle(const fs::path& dataHome) {
    const FileSignature signature =
        FileSignature::of(ProtectionFiles::stateFile(dataHome, "throttle.json"));
    if (!throttle_.valid || throttle_.signature != signature) {
        throttle_ = {signature, ProtectionFiles::readThrottle(dataHome), true};
    }
    // Returned by value, so refreshThrottle can move the labels out without emptying the kept
    // reading.
    return throttle_.value;
}

bool StateChangeMonitor::cliAvailable(const fs::path& dataHome, const CLIContext& context) {
    if (located_ && SearchPath::isExecutableFile(*located_)) {
        return true;
    }
    located_ = CLIRunner::locate(dataHome, context);
    // Becomes false when the search finds nothing, so no earlier script result lingers.
    locatedIsScript_ = located_ && CLIRunner::isScriptCLI(*located_);
    return located_.has_value();
}

bool StateChangeMonitor::checkInFlight(const fs::path& dataHome, const CommandLines& commandLines) {
    return StatusReading::checkInFlight(dataHome, locatedIsScript_, commandLines);
}

} // namespace vorlix
