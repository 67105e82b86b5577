/*
 * Undoes the easing for all servers or for chosen labels, then brings both state files in line
 * with what is really still held or slowed. The two entry points differ only in the label filter
 * and in whether the release covers everything. The records are saved before the heat state, whose
 * paused list, slow flag and story are worked out from the records left over.
 */
#include "vorlix/ease/Release.hpp"

#include "vorlix/StateStore.hpp"
#include "vorlix/ease/Ease.hpp"
#include "vorlix/ease/EaseRecords.hpp"

#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/status/VerdictStory.hpp"
#include "VorlixCore/text/RelativeTime.hpp"

#include <algorithm>
#include <functional>
#include <iterator>

namespace vorlix::checker::Release {
namespace {

// A failed save is added to the report's errors and does not end the release early, so the heat
// state is still updated when the records could not be written.
Report releaseWhere(const std::filesystem::path& dataHome,
                    const std::function<bool(const std::string&)>& ours, bool everything,
                    std::chrono::system_clock::time_point now) {
    Report report;
    EaseRecords::Loaded loaded = EaseRecords::load(dataHome);
    StateStore::LoadedHeatState heat = StateStore::loadHeatState(dataHome);

    // A copy: `loaded.book` stays as read, for the recovery below and to tell whether anything
    // changed.
    EaseBook book = loaded.book;
    // What the manager did not confirm undone stays on record, still held or still slowed, with
    // its backstop; the next step or release tries again.
    EaseRecords::releaseEvery(book, ours, report);
    // Asks about the whole book, not just `ours`: while another server is held, its cap check must
    // stay scheduled.
    if (!book.anyHeld()) {
        Ease::cancelCapCheck(Ease::managers(), dataHome);
    }
    if (loaded.lost || !loaded.existed) {
        // Without records only the heat state tells what was held.
        std::vector<PausedEntry> paused;
        std::copy_if(heat.state.paused.begin(), heat.state.paused.end(), std::back_inserter(paused),
                     [&](const PausedEntry& e) { return ours(e.label); });
        EaseRecords::recoverUnrecorded(paused, loaded.book, report);
    }

    if (loaded.existed) {
        // Cleared before the comparison, so that this flag alone is enough to cause a save. A
        // release of some labels leaves it as it was.
        if (everything) {
            book.inFlight = false;
        }
        if (book != loaded.book) {
            if (Expected<void> saved = EaseRecords::save(dataHome, book); !saved) {
                report.errors.push_back(saved.error());
            }
        }
    }

    HeatState& state = heat.state;
    const std::size_t pausedBefore = state.paused.size();
    std::erase_if(state.paused, [&](const PausedEntry& e) { return ours(e.label); });
    // Entries of holds that outlived this release stay: it is still held.
    for (const EaseRecord& r : book.records) {
        // A process stopped itself shows its own stop time; one held only through its unit shows
        // when the unit was frozen.
        if (book.held(r) && ours(r.label)) {
            const UnitRecord* unit = book.unitOf(r);
            state.paused.push_back({r.label, r.pid,
                                    r.stopped || unit == nullptr ? r.stoppedAt : unit->frozenAt,
                                    "Still held: it could not be let go; tried again."});
        }
    }
    // Looks at every server, not just `ours`. What is held counts as paused instead, so a frozen
    // unit with lowered weights does not set the flag.
    const bool slowStill =
        std::any_of(book.records.begin(), book.records.end(),
                    [&](const EaseRecord& r) { return !book.held(r) && book.slowed(r); }) ||
        std::any_of(book.units.begin(), book.units.end(),
                    [](const UnitRecord& u) { return u.weightsLowered && !u.frozen; });
    const bool changed =
        state.paused.size() != pausedBefore || state.slowActive != slowStill || report.released > 0;
    // A heat state that did not exist is not created here, and an unchanged one keeps its old
    // `updatedAt`.
    if (!heat.existed || !changed) {
        return report;
    }
    state.slowActive = slowStill;
    const std::string stamp = RelativeTime::formatISO(now);
    // Dropping stale paused entries alone is no restore, so the earlier time stands.
    if (report.released > 0) {
        state.lastRestoreAt = stamp;
    }
    state.updatedAt = stamp;
    // The story must tell of the holds that remain, not of those just ended.
    const bool swapCritical = state.lastMetrics && state.lastMetrics->swapCritical;
    // Comes after the updates above because it reads the new paused count, restore time and slow
    // flag.
    state.story = VerdictStoryLogic::story(
        state.thermalTruth, state.hot, static_cast<std::int64_t>(state.paused.size()),
        ProtectionFiles::readManagementDisabled(dataHome), state.lastRestoreAt, std::nullopt,
        swapCritical, state.slowActive);
    if (Expected<void> saved = StateStore::saveHeatState(dataHome, state); !saved) {
        report.errors.push_back(saved.error());
    }
    return report;
}

} // namespace

Report all(const std::filesystem::path& dataHome, std::chrono::system_clock::time_point now) {
    return releaseWhere(
        dataHome, [](const std::string&) { return true; }, true, now);
}

Report labels(const std::filesystem::path& dataHome, const std::set<std::string>& labels,
              std::chrono::system_clock::time_point now) {
    return releaseWhere(
        dataHome, [&](const std::string& label) { return labels.count(label) > 0; }, false, now);
}

} // namespace vorlix::checker::Release
