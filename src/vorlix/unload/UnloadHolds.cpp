/*
 * Ends the holds of the chosen labels in the two places that remember them, the hold records and
 * the heat state. The records come first, because whether anything is still slowed is worked out
 * from the holds that remain. A failed save is added to the report and does not undo the releases
 * already made.
 */
#include "vorlix/unload/UnloadHolds.hpp"

#include "vorlix/StateStore.hpp"
#include "vorlix/ease/EaseRecords.hpp"

#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/status/VerdictStory.hpp"
#include "VorlixCore/text/RelativeTime.hpp"

#include <algorithm>

namespace vorlix::checker::UnloadHolds {

Holds::ReleaseReport releaseLabels(const std::filesystem::path& dataHome,
                                   const std::set<std::string>& labels,
                                   std::chrono::system_clock::time_point now) {
    Holds::ReleaseReport report;
    HoldRecords::Loaded loaded = HoldRecords::load(dataHome);
    StateStore::LoadedHeatState heat = StateStore::loadHeatState(dataHome);
    auto ours = [&](const std::string& label) { return labels.count(label) > 0; };

    // A working copy: `loaded.book` stays as it was read, so the comparison further down can tell
    // whether anything needs saving.
    HoldBook book = loaded.book;
    for (const HoldRecord& record : book.holds) {
        if (ours(record.label)) {
            HoldRecords::release(record, report);
        }
    }
    std::erase_if(book.holds, [&](const HoldRecord& r) { return ours(r.label); });
    if (loaded.lost || !loaded.existed) {
        // Without records only the heat state tells what was held.
        std::vector<PausedEntry> paused;
        std::copy_if(heat.state.paused.begin(), heat.state.paused.end(), std::back_inserter(paused),
                     [&](const PausedEntry& e) { return ours(e.label); });
        HoldRecords::recoverUnrecorded(paused, book, report);
    }

    // Records that were not there before are not created here, and an unchanged book is not
    // written again.
    if (loaded.existed && book != loaded.book) {
        if (Expected<void> saved = HoldRecords::save(dataHome, book); !saved) {
            report.errors.push_back(saved.error());
        }
    }

    HeatState& state = heat.state;
    const std::size_t pausedBefore = state.paused.size();
    std::erase_if(state.paused, [&](const PausedEntry& e) { return ours(e.label); });
    const bool slowStill = std::any_of(book.holds.begin(), book.holds.end(),
                                       [](const HoldRecord& r) { return !r.stopped; });
    // A release counts as a change even if no list entry went, since the restore time below must
    // then be written.
    const bool changed =
        state.paused.size() != pausedBefore || state.slowActive != slowStill || report.released > 0;
    if (!heat.existed || !changed) {
        return report;
    }
    state.slowActive = slowStill;
    const std::string stamp = RelativeTime::formatISO(now);
    if (report.released > 0) {
        state.lastRestoreAt = stamp;
    }
    state.updatedAt = stamp;
    // The story must tell of the holds that remain, not of those just ended.
    const bool swapCritical = state.lastMetrics && state.lastMetrics->swapCritical;
    // Built last, from the shortened list and the new restore time and slow flag set above.
    state.story = VerdictStoryLogic::story(
        state.thermalTruth, state.hot, static_cast<std::int64_t>(state.paused.size()),
        ProtectionFiles::readManagementDisabled(dataHome), state.lastRestoreAt, std::nullopt,
        swapCritical, state.slowActive);
    if (Expected<void> saved = StateStore::saveHeatState(dataHome, state); !saved) {
        report.errors.push_back(saved.error());
    }
    return report;
}

} // namespace vorlix::checker::UnloadHolds
