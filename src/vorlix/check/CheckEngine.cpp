#include "vorlix/check/CheckEngine.hpp"

#include "vorlix/IsoStamp.hpp"
#include "vorlix/StateStore.hpp"
#include "vorlix/check/CheckHistory.hpp"
#include "vorlix/check/Decision.hpp"
#include "vorlix/check/LoadPattern.hpp"
#include "vorlix/check/Thresholds.hpp"
#include "vorlix/ease/Ease.hpp"
#include "vorlix/ease/EaseRecords.hpp"
#include "vorlix/ease/ProcessActions.hpp"
#include "vorlix/ease/Quarantine.hpp"

#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/status/VerdictStory.hpp"
#include "VorlixCore/system/ListedTargets.hpp"
#include "VorlixCore/system/LiveMetricsSampler.hpp"
#include "VorlixCore/text/L10n.hpp"
#include "VorlixCore/text/MenuHelpCopy.hpp"
#include "VorlixCore/text/NumberFormat.hpp"
#include "VorlixCore/text/RelativeTime.hpp"

#include <algorithm>
#include <csignal>
#include <set>
#include <unistd.h>

namespace vorlix::checker::CheckEngine {
namespace {

namespace T = Thresholds;
using Clock = std::chrono::system_clock;

// Only a server's serving processes are eased: a client, a download or an editor with the same
// name is not the server.
std::vector<ListedTargets::ServingMatcher> listedMatchers() {
    std::vector<ListedTargets::ServingMatcher> listed;
    for (std::string_view label : ListedTargets::knownLabels) {
        listed.emplace_back(label);
    }
    return listed;
}

bool isStopped(char state) noexcept {
    return state == 'T' || state == 't';
}

// Zombies and dead tasks hold no CPU and cannot be eased.
bool hasEnded(char state) noexcept {
    return state == 'Z' || state == 'X';
}

struct ListedProcess {
    const ProcessInfo* process;
    const std::string* label;
    // The foreground job of a terminal (a server run by hand in the foreground): someone is at
    // that terminal, and easing it would take the terminal from them.
    bool foreground = false;
};

// The parts of the heat state the app shows. Time stamps and figures change on every step; the
// calm count only shows while something is held through calm ("k of 5 safe").
HeatState shownPart(HeatState state) {
    state.lastCheck.reset();
    state.updatedAt.reset();
    state.lastHotAt.reset();
    state.lastCoolAt.reset();
    state.hotStreak = 0;
    if (state.hot || state.paused.empty()) {
        state.coolStreak = 0;
    }
    const bool swapCritical = state.lastMetrics && state.lastMetrics->swapCritical;
    state.lastMetrics.reset();
    state.memoryReliefTip = swapCritical ? state.memoryReliefTip : std::nullopt;
    return state;
}

class CheckRun {
public:
    CheckRun(const std::filesystem::path& dataHome, const Check::Options& options,
             Measurements measurements, Clock::time_point now, std::filesystem::path program,
             std::optional<PressureSample> previousPressure,
             std::optional<Decision::Previous> previousVerdict, std::ostream& err)
        : dataHome_(dataHome), options_(options), m_(std::move(measurements)), now_(now),
          stamp_(RelativeTime::formatISO(now)), program_(std::move(program)), err_(err),
          previousPressure_(std::move(previousPressure)),
          previousVerdict_(std::move(previousVerdict)) {}

    StepSummary summary() const {
        StepSummary out;
        out.hot = verdict_.hot;
        out.level = verdict_.level;
        out.hotStreak = verdict_.hotStreak;
        out.coolStreak = verdict_.coolStreak;
        out.easing = !book_.records.empty();
        out.heatWritten = heatWritten_;
        out.heatUpdatedAt = heatWritten_ || !heat_.state.updatedAt
                                ? std::optional<Clock::time_point>(now_)
                                : IsoStamp::parse(*heat_.state.updatedAt);
        out.pressure = m_.pressureSample();
        return out;
    }

    int run() {
        load();
        decide();
        ease();
        quarantineLoopers();
        return record();
    }

private:
    void note(const std::string& sentence) { err_ << "vorlix: " << sentence << "\n"; }

    void load() {
        records_ = EaseRecords::load(dataHome_);
        if (records_.lost) {
            note("state/holds.json was unreadable; kept beside it as holds.json.bad.");
        }
        heat_ = StateStore::loadHeatState(dataHome_);
        if (heat_.movedAside) {
            note("state/heat-state.json was unreadable; kept as " +
                 heat_.movedAside->filename().string() + " and written afresh.");
        }
        history_ = CheckHistoryFile::load(dataHome_);
        disabled_ = ProtectionFiles::readManagementDisabled(dataHome_);
        acting_ = !options_.dryRun && !disabled_;
        book_ = records_.book;
        // A bad or partly unusable file is replaced by a sound one at the end of the check.
        bookChanged_ = !records_.sound;
    }

    void decide() {
        for (const ProcessInfo& p : m_.processes) {
            if (hasEnded(p.state) || p.pid == self_) {
                continue;
            }
            for (const ListedTargets::ServingMatcher& l : listed_) {
                if (l.matches(p)) {
                    listedProcesses_.push_back({&p, &l.label(), p.isTerminalForegroundJob()});
                    break;
                }
            }
        }
        // The AI's share of the load is known only when every listed process was seen before.
        std::optional<double> aiCores = 0.0;
        for (const ListedProcess& lp : listedProcesses_) {
            std::optional<double> rate = history_.coreRate(*lp.process, m_.clockSeconds);
            aiCores = aiCores && rate ? std::optional<double>(*aiCores + *rate) : std::nullopt;
        }
        reading_.load1 = m_.load1;
        reading_.cpuCount = std::max<std::int64_t>(m_.cpuCount, 1);
        // The share of the time since the previous step: the resident agent knows that sample,
        // a check on its own finds it in the history.
        const PressureShares shares = MeasurementReader::sharesSince(
            previousPressure_ ? previousPressure_ : history_.pressure, m_);
        reading_.cpuSome = shares.cpuSome;
        reading_.memorySome = shares.memorySome;
        reading_.memoryFull = shares.memoryFull;
        reading_.swapPct = m_.swapPct;
        reading_.aiCores = aiCores;
        const HeatState& before = heat_.state;
        verdict_ = Decision::decide(previousVerdict_.value_or(Decision::Previous{
                                        before.hot, before.hotStreak, before.coolStreak}),
                                    reading_);
    }

    // --- Easing and letting go ---------------------------------------------------------

    void ease() {
        if (book_.inFlight) {
            note("the previous check ended while it acted; everything it eased is let go.");
            releaseEverything();
            book_.inFlight = false;
            bookChanged_ = true;
        }
        if ((records_.lost || !records_.existed) && !heat_.state.paused.empty()) {
            countReleases(
                [&] { EaseRecords::recoverUnrecorded(heat_.state.paused, book_, report_); });
        }
        reconcile();
        if (!acting_) {
            // Observe-only and protection off ease nothing, so nothing stays eased either.
            releaseEverything();
            return;
        }
        applyHoldCap();
        const std::size_t coolOffs = book_.coolOffs.size();
        EaseRecords::pruneCoolOffs(book_, now_);
        bookChanged_ = bookChanged_ || coolOffs != book_.coolOffs.size();
        if (verdict_.releaseDue()) {
            releaseEverything();
        } else if (verdict_.hot) {
            easeListed();
        }
    }

    template <typename F> void countReleases(F f) {
        const int before = report_.released;
        f();
        restored_ = restored_ || report_.released > before;
        flushErrors();
    }

    void flushErrors() {
        for (const std::string& e : report_.errors) {
            note(e);
        }
        for (const std::string& e : report_.notes) {
            note(e);
        }
        report_.errors.clear();
        report_.notes.clear();
    }

    void releaseEverything() {
        if (book_.records.empty()) {
            return;
        }
        const EaseBook before = book_;
        countReleases([&] { EaseRecords::releaseEvery(book_.records, report_); });
        bookChanged_ = bookChanged_ || book_ != before;
    }

    const ProcessInfo* inTable(std::int64_t pid) const {
        for (const ProcessInfo& p : m_.processes) {
            if (p.pid == pid) {
                return &p;
            }
        }
        return nullptr;
    }

    // Records of processes that ended, whose pid now names another process, or that run as
    // another user are dropped untouched. A held process that runs again was let continue by
    // someone else: it is no longer held by us.
    void reconcile() {
        const std::size_t before = book_.records.size();
        std::erase_if(book_.records, [&](const EaseRecord& r) {
            const ProcessInfo* p = inTable(r.pid);
            return p == nullptr || p->startTime != r.startTime ||
                   (p->uid != uid_ && r.manager != "system") || hasEnded(p->state);
        });
        bookChanged_ = bookChanged_ || before != book_.records.size();
        for (EaseRecord& r : book_.records) {
            if (r.stopped && !isStopped(inTable(r.pid)->state)) {
                r.stopped = false;
                r.stoppedAt.clear();
                bookChanged_ = true;
            }
            // Thawed by its cap timer or by the user: either way not held again before a
            // cool-off, as after the cap.
            if (r.frozen && Ease::holdEndedElsewhere(managers_, r)) {
                r.frozen = false;
                r.frozenUntil.clear();
                r.stoppedAt.clear();
                r.reason = "Let go by its cap timer or by hand; still slowed.";
                std::erase_if(book_.coolOffs, [&](const CoolOff& c) { return c.label == r.label; });
                book_.coolOffs.push_back({r.label, RelativeTime::formatISO(now_ + T::holdCoolOff)});
                restored_ = true;
                bookChanged_ = true;
            }
        }
    }

    void applyHoldCap() {
        for (EaseRecord& r : book_.records) {
            if (!r.held()) {
                continue;
            }
            std::optional<Clock::time_point> at = IsoStamp::parse(r.stoppedAt);
            // An unreadable time, or one further ahead than the cap (the clock was set back),
            // cannot prove the hold is young: it ends.
            const bool due = !at || now_ - *at >= T::maxHold || *at - now_ > T::maxHold;
            if (!due) {
                continue;
            }
            ProcessActions::Result result = Ease::endHold(managers_, r);
            if (ProcessActions::failed(result)) {
                note(result.error().sentence);
                continue;
            }
            restored_ = true;
            r.stoppedAt.clear();
            r.reason = "Let continue after " +
                       NumberFormat::formatInteger(
                           std::chrono::duration_cast<std::chrono::minutes>(T::maxHold).count()) +
                       " minutes held; still slowed.";
            std::erase_if(book_.coolOffs, [&](const CoolOff& c) { return c.label == r.label; });
            book_.coolOffs.push_back({r.label, RelativeTime::formatISO(now_ + T::holdCoolOff)});
            bookChanged_ = true;
        }
    }

    std::optional<std::size_t> recordOf(const ProcessInfo& p) const {
        for (std::size_t i = 0; i < book_.records.size(); ++i) {
            if (book_.records[i].pid == p.pid && book_.records[i].startTime == p.startTime) {
                return i;
            }
        }
        return std::nullopt;
    }

    // First slow every listed server; the next hot check holds what was slowed before it.
    void easeListed() {
        const std::string reason = Decision::overloadReason(reading_);
        const std::size_t recordedBefore = book_.records.size();
        std::vector<std::size_t> toSlow;
        std::vector<std::size_t> toHold;
        std::vector<pid_t> listedPids;
        for (const ListedProcess& lp : listedProcesses_) {
            listedPids.push_back(lp.process->pid);
        }
        for (const ListedProcess& lp : listedProcesses_) {
            const ProcessInfo& p = *lp.process;
            // A process someone else stopped is left exactly as it is and never recorded; nor is
            // a terminal's foreground job touched.
            if (isStopped(p.state) || lp.foreground) {
                continue;
            }
            std::optional<std::size_t> index = recordOf(p);
            if (!index) {
                EaseRecord r;
                r.label = *lp.label;
                r.pid = p.pid;
                r.startTime = p.startTime;
                r.since = stamp_;
                r.reason = "Slowed: " + reason + ".";
                // Another user's process that is no system unit of its own is never eased.
                if (!Ease::prepare(managers_, Ease::plan(managers_, p, *lp.label, listedPids), p,
                                   book_.records, r)) {
                    continue;
                }
                toSlow.push_back(book_.records.size());
                book_.records.push_back(std::move(r));
            } else if (*index < recordedBefore && !book_.records[*index].held() &&
                       verdict_.level == Decision::LoadLevel::overloaded &&
                       !EaseRecords::coolingOff(book_, *lp.label, now_)) {
                EaseRecord& r = book_.records[*index];
                // On disk as held before it is: a check that dies now lets it go next time.
                r.stopped = true;
                r.frozen = !r.unit.empty();
                r.stoppedAt = stamp_;
                r.reason = "Held: " + reason + " after slowing.";
                toHold.push_back(*index);
            }
        }
        if (toSlow.empty() && toHold.empty()) {
            return;
        }
        // The records go to disk before any process is touched.
        book_.inFlight = true;
        if (Expected<void> saved = EaseRecords::save(dataHome_, book_); !saved) {
            note(saved.error() + " Nothing was eased.");
            book_.records.resize(recordedBefore);
            for (std::size_t i : toHold) {
                book_.records[i].stopped = false;
                book_.records[i].frozen = false;
                book_.records[i].stoppedAt.clear();
            }
            book_.inFlight = false;
            failed_ = true;
            return;
        }
        inFlightWritten_ = true;
        bookChanged_ = true;

        std::set<std::size_t> drop;
        std::vector<std::string> notes;
        for (std::size_t i : toSlow) {
            if (!Ease::slow(managers_, book_.records[i], book_.records, notes)) {
                drop.insert(i);
            }
        }
        for (std::size_t i : toHold) {
            book_.records[i].stopped = false;
            book_.records[i].frozen = false;
        }
        for (std::size_t i : toHold) {
            EaseRecord& r = book_.records[i];
            ProcessActions::Result stop = Ease::hold(managers_, r, book_.records, now_);
            if (stop) {
                continue;
            }
            r.stoppedAt.clear();
            if (ProcessActions::failed(stop)) {
                note(stop.error().sentence);
            } else {
                drop.insert(i);
            }
        }
        for (const std::string& n : notes) {
            note(n);
        }
        for (auto it = drop.rbegin(); it != drop.rend(); ++it) {
            book_.records.erase(book_.records.begin() + static_cast<std::ptrdiff_t>(*it));
        }
        const bool holding = std::any_of(book_.records.begin(), book_.records.end(),
                                         [](const EaseRecord& r) { return r.held(); });
        if (holding) {
            recordPauseMode();
        }
        // The earliest hold by signal sets when the cap's check must run.
        std::optional<Clock::time_point> firstHeld;
        for (const EaseRecord& r : book_.records) {
            std::optional<Clock::time_point> at = IsoStamp::parse(r.stoppedAt);
            if (r.stopped && at && (!firstHeld || *at < *firstHeld)) {
                firstHeld = at;
            }
        }
        if (firstHeld) {
            Ease::scheduleCapCheck(managers_, program_, dataHome_,
                                   std::max(*firstHeld + T::maxHold - now_, Clock::duration{}));
        }
    }

    // Holding keeps the servers' memory: their work is saved, not lost. The app reads the
    // protection mode from this file.
    void recordPauseMode() {
        if (ProtectionFiles::readWorkSavedOn(dataHome_)) {
            return;
        }
        if (Expected<void> saved = StateStore::saveObject(
                dataHome_, "protect-mode.json",
                ProtectionFiles::protectModeJson(ProtectionFiles::pauseMode));
            !saved) {
            note(saved.error());
        }
    }

    // --- Setting aside ---------------------------------------------------------------------

    bool isListed(const ProcessInfo& p) const {
        return std::any_of(listedProcesses_.begin(), listedProcesses_.end(),
                           [&](const ListedProcess& lp) { return lp.process == &p; });
    }

    bool alreadyQuarantined(const std::string& id) const {
        return std::any_of(quarantined_.begin(), quarantined_.end(),
                           [&](const QuarantinedEntry& e) { return e.id == id; });
    }

    void quarantineLoopers() {
        quarantined_ = heat_.state.quarantined;
        Quarantine::prune(quarantined_, now_);

        for (const ListedProcess& lp : listedProcesses_) {
            tracked_.push_back(
                {lp.process->pid, lp.process->startTime, lp.process->cpuSeconds, 0, std::nullopt});
        }
        for (const ProcessInfo& p : m_.processes) {
            if (hasEnded(p.state) || p.pid == self_ || isListed(p) || !Quarantine::isAiKind(p)) {
                continue;
            }
            std::optional<double> rate = history_.coreRate(p, m_.clockSeconds);
            const TrackedProcess* before = history_.find(p.pid, p.startTime);
            const bool spinning = rate && *rate >= T::spinCoreFraction;
            const bool spinGoesOn = spinning && verdict_.hot;
            const std::int64_t streak = spinGoesOn ? (before ? before->spinStreak : 0) + 1 : 0;
            // The spin began at the sample before its first spinning check.
            std::optional<double> since;
            if (spinGoesOn) {
                since = before && before->spinStreak > 0 && before->spinSince
                            ? before->spinSince
                            : history_.clockSeconds;
            }
            tracked_.push_back({p.pid, p.startTime, p.cpuSeconds, streak, since});
            const double spunFor = since ? m_.clockSeconds - *since : 0.0;

            if (!acting_ || !spinGoesOn ||
                spunFor < std::chrono::duration<double>(T::spinFor).count() || p.uid != uid_ ||
                isStopped(p.state)) {
                continue;
            }
            const std::string id = Quarantine::entryId(p);
            const bool entered = alreadyQuarantined(id);
            // An entry whose priority was given back (the overload ended) is slowed again.
            if (entered && recordOf(p)) {
                continue;
            }
            if (quarantine(p, id) && !entered) {
                quarantined_.push_back(Quarantine::entryFor(p, stamp_, *rate, streak));
            }
        }
    }

    // Quarantines a looping process: lowers its priority the way a listed server is slowed, with a
    // record of what to give back on disk first. False when nothing could be done reversibly.
    bool quarantine(const ProcessInfo& p, const std::string& id) {
        EaseRecord r;
        r.label = id;
        r.pid = p.pid;
        r.startTime = p.startTime;
        r.quarantined = true;
        r.since = stamp_;
        r.reason = "Set aside: spinning under overload.";
        if (!Ease::prepare(managers_, Ease::plan(managers_, p, id, {p.pid}), p, book_.records, r)) {
            return false;
        }
        book_.records.push_back(r);
        if (Expected<void> saved = EaseRecords::save(dataHome_, book_); !saved) {
            note(saved.error() + " Nothing was set aside.");
            book_.records.pop_back();
            return false;
        }
        bookChanged_ = true;
        std::vector<std::string> notes;
        EaseRecord& added = book_.records.back();
        const bool slowed = Ease::slow(managers_, added, book_.records, notes) &&
                            (added.weightsLowered || added.niceRaised);
        for (const std::string& n : notes) {
            note(n);
        }
        if (!slowed) {
            book_.records.pop_back();
        }
        return slowed;
    }

    // --- Recording ---------------------------------------------------------------------

    HeatState verdictState() const {
        const HeatState& before = heat_.state;
        HeatState out;
        out.lastCheck = stamp_;
        out.updatedAt = stamp_;
        out.thermalTruth = verdict_.thermalTruth();
        out.hot = verdict_.hot;
        out.hotStreak = verdict_.hotStreak;
        out.coolStreak = verdict_.coolStreak;
        out.lastHotAt = verdict_.hot ? std::optional<std::string>(stamp_) : before.lastHotAt;
        out.lastCoolAt = verdict_.hot ? before.lastCoolAt : std::optional<std::string>(stamp_);
        out.lastRestoreAt = restored_ ? std::optional<std::string>(stamp_) : before.lastRestoreAt;
        for (const EaseRecord& r : book_.records) {
            if (r.held()) {
                out.paused.push_back({r.label, r.pid, r.stoppedAt, r.reason});
            } else if (!r.quarantined && (r.weightsLowered || r.niceRaised || r.stuck)) {
                out.slowActive = true;
            }
        }
        out.quarantined = quarantined_;
        // Found again only when the file is written (see record): a plan may ask the manager.
        out.easeNotes = before.easeNotes;

        std::set<std::string> running;
        bool aiHoldsMemory = false;
        for (const ListedProcess& lp : listedProcesses_) {
            if (!isStopped(lp.process->state)) {
                running.insert(*lp.label);
            }
            aiHoldsMemory = aiHoldsMemory || lp.process->residentBytes > 0;
        }
        out.story = VerdictStoryLogic::story(
            out.thermalTruth, out.hot, static_cast<std::int64_t>(out.paused.size()),
            options_.dryRun || disabled_, out.lastRestoreAt,
            static_cast<std::int64_t>(running.size()), verdict_.swapCritical, out.slowActive);
        out.spectrumClass = LoadPattern::classify(history_.loadPerCore);

        LastMetrics metrics;
        metrics.load1 = m_.load1;
        metrics.swapPct = m_.swapPct;
        metrics.swapUsedMB = m_.swapUsedMB;
        metrics.cpuCount = reading_.cpuCount;
        metrics.cpuLoadPct = NumberFormat::loadPercent(m_.load1, reading_.cpuCount);
        metrics.swapCritical = verdict_.swapCritical;
        metrics.menubarLine = LiveMetricsSampler::formatMenubarLine(m_.load1, reading_.cpuCount,
                                                                    m_.swapPct, m_.swapUsedMB);
        metrics.gpu = m_.gpu;
        out.lastMetrics = metrics;
        // The file is read by every language's app alike; its machine texts stay English.
        if (MemoryReliefCopy::liveTip(verdict_.swapCritical, aiHoldsMemory)) {
            out.memoryReliefTip = L10n::textIn(AppLanguage::en, "help_extra_memory_tip");
        }
        return out;
    }

    std::vector<EaseNote> easeNotes() const {
        std::vector<Ease::Listed> listed;
        for (const ListedProcess& lp : listedProcesses_) {
            listed.push_back({*lp.label, lp.process});
        }
        return Ease::refusals(managers_, listed);
    }

    // The load pattern takes one sample a minute, whatever the cadence of the checks; a clock
    // set back starts the minute afresh.
    void sampleLoad() {
        const double wall = std::chrono::duration<double>(now_.time_since_epoch()).count();
        const double every = std::chrono::duration<double>(T::loadSampleEvery).count();
        const double tolerance = std::chrono::duration<double>(T::stepInterval).count() / 2.0;
        if (history_.loadSampledAt && wall >= *history_.loadSampledAt &&
            wall - *history_.loadSampledAt < every - tolerance) {
            return;
        }
        history_.pushLoad(std::max(m_.load1, 0.0) / static_cast<double>(reading_.cpuCount));
        history_.loadSampledAt = wall;
    }

    // A check on its own always writes. The resident agent writes when the app would show
    // something else, when it eased or let go, or when the file is due for a refresh.
    bool heatDue(const HeatState& out) const {
        if (!options_.resident || !heat_.existed || heat_.movedAside || bookChanged_ ||
            inFlightWritten_ || restored_) {
            return true;
        }
        if (shownPart(out) != shownPart(heat_.state)) {
            return true;
        }
        std::optional<Clock::time_point> written =
            heat_.state.updatedAt ? IsoStamp::parse(*heat_.state.updatedAt) : std::nullopt;
        const auto tolerance = T::stepInterval / 2;
        return !written || now_ < *written || now_ - *written >= T::heatRefresh - tolerance;
    }

    int record() {
        sampleLoad();
        history_.clockSeconds = m_.clockSeconds;
        history_.pressure = m_.pressureSample();
        history_.processes = tracked_;

        HeatState out = verdictState();
        const bool writeHeat = heatDue(out);
        if (writeHeat) {
            out.easeNotes = easeNotes();
        }
        const Expected<void> heatWrite =
            writeHeat ? StateStore::saveHeatState(dataHome_, out) : Expected<void>{};
        const bool heatSaved = writeHeat && heatWrite.has_value();
        heatWritten_ = heatSaved;
        bool letGoOpen = false;
        if (writeHeat && !heatSaved) {
            note(heatWrite.error());
            failed_ = true;
            // Fail open: what cannot be recorded is not held.
            if (!book_.records.empty()) {
                note("the state cannot be written, so everything eased is let go.");
                releaseEverything();
                letGoOpen = true;
            }
        }
        // Only a check whose verdict is on disk clears the in-flight mark; otherwise the next
        // check lets everything go.
        book_.inFlight = inFlightWritten_ && !heatSaved && !letGoOpen;
        const bool saveBook = letGoOpen || (inFlightWritten_ ? heatSaved : bookChanged_);
        if (saveBook) {
            if (Expected<void> saved = EaseRecords::save(dataHome_, book_); !saved) {
                note(saved.error());
                failed_ = true;
            }
        }
        // The resident agent keeps the history on disk while it tracks something (an overload,
        // an eased server, a spinning process) and with each heat-state write.
        const bool tracking = verdict_.hot || !book_.records.empty() ||
                              std::any_of(tracked_.begin(), tracked_.end(),
                                          [](const TrackedProcess& t) { return t.spinStreak > 0; });
        if (!options_.resident || heatSaved || tracking) {
            if (Expected<void> saved = CheckHistoryFile::save(dataHome_, history_); !saved) {
                note(saved.error());
            }
        }
        return failed_ ? 1 : 0;
    }

    const std::filesystem::path& dataHome_;
    const Check::Options& options_;
    const Measurements m_;
    const Clock::time_point now_;
    const std::string stamp_;
    const std::filesystem::path program_;
    std::ostream& err_;
    const uid_t uid_ = getuid();
    const pid_t self_ = getpid();
    const std::vector<ListedTargets::ServingMatcher> listed_ = listedMatchers();
    const Ease::Managers managers_ = Ease::managers();
    const std::optional<PressureSample> previousPressure_;
    const std::optional<Decision::Previous> previousVerdict_;
    bool heatWritten_ = false;

    EaseRecords::Loaded records_;
    StateStore::LoadedHeatState heat_;
    CheckHistory history_;
    bool disabled_ = false;
    bool acting_ = false;

    std::vector<ListedProcess> listedProcesses_;
    Decision::Reading reading_;
    Decision::Verdict verdict_;

    EaseBook book_;
    Release::Report report_;
    bool bookChanged_ = false;
    bool inFlightWritten_ = false;
    bool restored_ = false;
    bool failed_ = false;

    std::vector<QuarantinedEntry> quarantined_;
    std::vector<TrackedProcess> tracked_;
};

} // namespace

Seams systemSeams() {
    std::error_code error;
    return {[] { return MeasurementReader::measure(); }, [] { return Clock::now(); },
            std::filesystem::read_symlink("/proc/self/exe", error)};
}

int run(const std::filesystem::path& dataHome, const Check::Options& options, const Seams& seams,
        std::ostream& err) {
    StepSummary ignored;
    return run(dataHome, options, seams, err, ignored);
}

int run(const std::filesystem::path& dataHome, const Check::Options& options, const Seams& seams,
        std::ostream& err, StepSummary& summary) {
    Expected<StateLock> lock = StateLock::acquire(dataHome, T::lockWait);
    if (!lock) {
        err << "vorlix: " << lock.error() << "\n";
        return 1;
    }
    // A write that was killed half-way left its temporary file; nothing writes while we hold
    // the lock, so whatever is older than a moment is stale.
    StateStore::removeStaleTemporaries(dataHome, std::chrono::seconds(2));
    std::optional<Measurements> measurements = seams.measure();
    if (!measurements) {
        err << "vorlix: the load average cannot be read, so nothing was checked.\n";
        return 1;
    }
    std::optional<PressureSample> previous =
        seams.previousPressure ? seams.previousPressure() : std::nullopt;
    std::optional<Decision::Previous> verdict =
        seams.previousVerdict ? seams.previousVerdict() : std::nullopt;
    CheckRun check(dataHome, options, std::move(*measurements), seams.clock(), seams.program,
                   std::move(previous), std::move(verdict), err);
    const int status = check.run();
    summary = check.summary();
    return status;
}

} // namespace vorlix::checker::CheckEngine
