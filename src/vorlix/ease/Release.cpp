#include "vorlix/ease/Release.hpp"

#include "vorlix/StateStore.hpp"
#include "vorlix/ease/Ease.hpp"
#include "vorlix/ease/EaseRecords.hpp"

#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/status/VerdictStory.hpp"
#include "VorlixCore/text/RelativeTime.hpp"

namespace vorlix::checker::Holds {

ReleaseReport releaseAll(const std::filesystem::path& dataHome,
                         std::chrono::system_clock::time_point now) {
    ReleaseReport report;
    HoldRecords::Loaded loaded = HoldRecords::load(dataHome);
    StateStore::LoadedHeatState heat = StateStore::loadHeatState(dataHome);

    // A record whose priority could not be given back stays, no longer held, so the heat state
    // goes on saying that it is slowed.
    std::vector<HoldRecord> stillSlowed = loaded.book.holds;
    HoldRecords::releaseEvery(stillSlowed, report);
    Ease::cancelCapCheck(Ease::managers(), dataHome);
    if (loaded.lost || !loaded.existed) {
        HoldRecords::recoverUnrecorded(heat.state.paused, loaded.book, report);
    }

    if (loaded.existed) {
        HoldBook cleared = loaded.book;
        cleared.holds = stillSlowed;
        cleared.inFlight = false;
        if (cleared != loaded.book) {
            if (Expected<void> saved = HoldRecords::save(dataHome, cleared); !saved) {
                report.errors.push_back(saved.error());
            }
        }
    }

    HeatState& state = heat.state;
    if (!heat.existed || (state.paused.empty() && !state.slowActive && report.released == 0)) {
        return report;
    }
    state.paused.clear();
    state.slowActive = !stillSlowed.empty();
    const std::string stamp = RelativeTime::formatISO(now);
    if (report.released > 0) {
        state.lastRestoreAt = stamp;
    }
    state.updatedAt = stamp;
    // The story must not go on telling of a hold that has ended.
    const bool swapCritical = state.lastMetrics && state.lastMetrics->swapCritical;
    state.story = VerdictStoryLogic::story(
        state.thermalTruth, state.hot, 0, ProtectionFiles::readManagementDisabled(dataHome),
        state.lastRestoreAt, std::nullopt, swapCritical, state.slowActive);
    if (Expected<void> saved = StateStore::saveHeatState(dataHome, state); !saved) {
        report.errors.push_back(saved.error());
    }
    return report;
}

} // namespace vorlix::checker::Holds
