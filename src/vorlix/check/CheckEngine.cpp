#include "vorlix/check/CheckEngine.hpp"

#include "vorlix/IsoStamp.hpp"
#include "vorlix/StateStore.hpp"
#include "vorlix/check/CheckHistory.hpp"
#include "vorlix/check/Decision.hpp"
#include "vorlix/check/EventCounters.hpp"
#include "vorlix/check/GpuContention.hpp"
#include "vorlix/check/GpuMeasure.hpp"
#include "vorlix/check/LoadPattern.hpp"
#include "vorlix/check/Thresholds.hpp"
#include "vorlix/ease/Ease.hpp"
#include "vorlix/ease/EaseRecords.hpp"
#include "vorlix/ease/ProcessActions.hpp"
#include "vorlix/ease/Quarantine.hpp"
#include "vorlix/ease/ServiceManager.hpp"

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
             std::optional<Decision::Previous> previousVerdict, KeptHistory* kept,
             std::ostream& err)
        : dataHome_(dataHome), options_(options), m_(std::move(measurements)), now_(now),
          stamp_(RelativeTime::formatISO(now)), program_(std::move(program)), err_(err),
          previousPressure_(std::move(previousPressure)),
          previousVerdict_(std::move(previousVerdict)), kept_(kept) {}

    StepSummary summary() const {
        StepSummary out;
        out.hot = verdict_.hot;
        out.level = verdict_.level;
        out.hotStreak = verdict_.hotStreak;
        out.coolStreak = verdict_.coolStreak;
        out.easing = !book_.records.empty() || !book_.units.empty();
        out.heatWritten = heatWritten_;
        out.heatUpdatedAt = heatWritten_ || !heat_.state.updatedAt
                                ? std::optional<Clock::time_point>(now_)
                                : IsoStamp::parse(*heat_.state.updatedAt);
        out.pressure = m_.pressureSample();
        if (m_.gpu) {
            out.gpuServers = GpuMeasure::listedServers(m_.processes);
            out.gpuSuspected = GpuContention::suspected(m_.gpu);
        }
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
        history_ =
            kept_ ? CheckHistoryFile::load(dataHome_, *kept_) : CheckHistoryFile::load(dataHome_);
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
        reading_.gpu = GpuContention::find(m_.gpu);
        const HeatState& before = heat_.state;
        const Decision::Previous previous = previousVerdict_.value_or(
            Decision::Previous{before.hot, before.hotStreak, before.coolStreak});
        verdict_ = Decision::decide(previous, reading_);
        onset_ = !previous.hot && verdict_.level == Decision::LoadLevel::overloaded &&
                 verdict_.hotStreak == 1;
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
        reconcileProcesses();
        reconcileUnits();
        if (!acting_) {
            // Observe-only and protection off ease nothing, so nothing stays eased either.
            releaseEverything();
            return;
        }
        applyHoldCap();
        renewLeases();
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
        // What is still held after a release is a failure of this check: it is told, and tried
        // again next step.
        failed_ = failed_ || !report_.errors.empty();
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
        if (book_.records.empty() && book_.units.empty()) {
            return;
        }
        const EaseBook before = book_;
        countReleases([&] { EaseRecords::releaseEvery(book_, report_); });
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

    // The cool-off after a hold ends, for every label held in the unit (or by the record).
    void startCoolOff(const std::string& label) {
        std::erase_if(book_.coolOffs, [&](const CoolOff& c) { return c.label == label; });
        book_.coolOffs.push_back({label, RelativeTime::formatISO(now_ + T::holdCoolOff)});
        bookChanged_ = true;
    }

    template <typename F> void forRecordsIn(const UnitRecord& unit, F f) {
        for (EaseRecord& r : book_.records) {
            if (r.manager == unit.manager && r.unit == unit.unit) {
                f(r);
            }
        }
    }

    // Records of processes that ended, whose pid now names another process, or that run as
    // another user outside a system unit are dropped untouched. A held process that runs again
    // was let continue by someone else: it is no longer held by us.
    void reconcileProcesses() {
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
        }
    }

    // Decided per unit. A unit none of whose recorded servers runs any more (a restart, a crash,
    // the OOM killer) is undone at once, so it never stays slowed for a server that is gone and
    // its weights are never read back as the ones to give back. A frozen unit that runs again
    // was thawed by its backstop or by hand; one whose state is unknown is still held.
    void reconcileUnits() {
        std::vector<UnitRecord> kept;
        for (UnitRecord& unit : book_.units) {
            const bool anyone =
                std::any_of(book_.records.begin(), book_.records.end(), [&](const EaseRecord& r) {
                    return r.manager == unit.manager && r.unit == unit.unit;
                });
            if (!anyone) {
                countReleases([&] {
                    if (Ease::undo(managers_, unit, report_)) {
                        ++report_.released;
                    }
                });
                bookChanged_ = true;
                if (unit.eased()) {
                    kept.push_back(unit);
                }
                continue;
            }
            if (unit.frozen) {
                const Answer frozen = Ease::frozen(managers_, unit);
                if (frozen == Answer::no) {
                    // Thawed by its cap timer, its lease or by the user: either way not held
                    // again before a cool-off, as after the cap.
                    if (unit.manager == "user" && !unit.backstop.empty()) {
                        ServiceManager::cancelThaw(managers_.user, unit.unit);
                    }
                    unit.frozen = false;
                    unit.frozenAt.clear();
                    unit.frozenUntil.clear();
                    unit.backstop.clear();
                    unit.leaseRenewedAt.clear();
                    forRecordsIn(unit, [&](EaseRecord& r) {
                        r.reason = "Let go by its cap timer or by hand; still slowed.";
                        startCoolOff(r.label);
                    });
                    restored_ = true;
                    bookChanged_ = true;
                } else if (frozen == Answer::unknown) {
                    note("cannot tell whether " + unit.unit +
                         " is still frozen (the manager did not answer); it counts as held and "
                         "is asked again next step.");
                }
            }
            kept.push_back(unit);
        }
        book_.units = std::move(kept);
    }

    bool holdIsDue(const std::string& at) const {
        std::optional<Clock::time_point> since = IsoStamp::parse(at);
        // An unreadable time, or one further ahead than the cap (the clock was set back), cannot
        // prove the hold is young: it ends.
        return !since || now_ - *since >= T::maxHold || *since - now_ > T::maxHold;
    }

    std::string capReason() const {
        return "Let continue after " +
               NumberFormat::formatInteger(
                   std::chrono::duration_cast<std::chrono::minutes>(T::maxHold).count()) +
               " minutes held; still slowed.";
    }

    void applyHoldCap() {
        for (UnitRecord& unit : book_.units) {
            if (!unit.frozen || !holdIsDue(unit.frozenAt)) {
                continue;
            }
            const Answer thawed = Ease::thaw(managers_, unit);
            bookChanged_ = true;
            if (thawed != Answer::yes) {
                note("could not thaw " + unit.unit + " at its cap; it is thawed again next step.");
                failed_ = true;
                continue;
            }
            restored_ = true;
            forRecordsIn(unit, [&](EaseRecord& r) {
                r.reason = capReason();
                startCoolOff(r.label);
            });
        }
        for (EaseRecord& r : book_.records) {
            if (!r.stopped || !holdIsDue(r.stoppedAt)) {
                continue;
            }
            ProcessActions::Result result = Ease::resume(r);
            if (ProcessActions::failed(result)) {
                note(result.error().sentence);
                failed_ = true;
                continue;
            }
            restored_ = true;
            r.reason = capReason();
            startCoolOff(r.label);
        }
    }

    // A held system service runs again when its lease runs out, so the agent renews it well
    // inside the lease for as long as the hold lasts. The helper keeps the cap.
    void renewLeases() {
        for (UnitRecord& unit : book_.units) {
            if (!unit.frozen || unit.manager != "system") {
                continue;
            }
            std::optional<Clock::time_point> renewed = IsoStamp::parse(unit.leaseRenewedAt);
            if (renewed && *renewed <= now_ && now_ - *renewed < HoldPolicy::leaseRenewEvery) {
                continue;
            }
            const Answer answer = Ease::renewLease(managers_, unit, now_);
            bookChanged_ = bookChanged_ || answer == Answer::yes;
            if (answer != Answer::yes) {
                note("could not renew the hold of " + unit.unit + " (" +
                     std::string(answer == Answer::no ? "the helper refused"
                                                      : "the manager did not answer") +
                     "); its lease lets it go if this goes on.");
            }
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

    // What one hot step does to the listed servers: new ones are slowed, those slowed before it
    // are held.
    struct EasingStep {
        std::vector<std::size_t> toSlow{};
        std::vector<std::size_t> toHold{};
        // Units frozen by this step (each once), by manager and name.
        std::vector<std::pair<std::string, std::string>> toFreeze{};
        EaseBook before{};
    };

    // First slow every listed server; the next hot check holds what was slowed before it. Each
    // step goes to disk before anything is touched, so a check that dies half-way lets it go.
    void easeListed() {
        EasingStep step = chooseEasing();
        if (step.toSlow.empty() && step.toHold.empty()) {
            return;
        }
        if (!recordBeforeActing(step)) {
            return;
        }
        std::set<std::size_t> drop = slowChosen(step);
        holdChosen(step, drop);
        for (auto it = drop.rbegin(); it != drop.rend(); ++it) {
            book_.records.erase(book_.records.begin() + static_cast<std::ptrdiff_t>(*it));
        }
        EaseRecords::pruneUnits(book_);
        afterEasing();
    }

    EasingStep chooseEasing() {
        EasingStep step;
        step.before = book_;
        const std::string reason = Decision::overloadReason(reading_);
        const std::size_t recordedBefore = book_.records.size();
        std::vector<pid_t> listedPids;
        for (const ListedProcess& lp : listedProcesses_) {
            listedPids.push_back(lp.process->pid);
        }
        for (const ListedProcess& lp : listedProcesses_) {
            const ProcessInfo& p = *lp.process;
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
                // Another user's process outside a system unit, or a server in a service it
                // shares, is never eased; the heat state's notes say why.
                if (!Ease::prepare(managers_, Ease::plan(managers_, p, *lp.label, listedPids), p,
                                   book_, r)) {
                    continue;
                }
                step.toSlow.push_back(book_.records.size());
                book_.records.push_back(std::move(r));
            } else if (*index < recordedBefore && !book_.held(book_.records[*index]) &&
                       verdict_.level == Decision::LoadLevel::overloaded &&
                       !EaseRecords::coolingOff(book_, *lp.label, now_)) {
                EaseRecord& r = book_.records[*index];
                r.reason = "Held: " + reason + " after slowing.";
                // On disk as held before it is: a check that dies now lets it go next time.
                if (!r.unit.empty() && book_.unitOf(r) == nullptr) {
                    // Slowed without its unit's weights (they had no effect): frozen all the same.
                    book_.units.push_back({r.manager, r.unit});
                }
                if (UnitRecord* unit = book_.unitOf(r)) {
                    if (!unit->frozen) {
                        unit->frozen = true;
                        unit->frozenAt = stamp_;
                        step.toFreeze.emplace_back(unit->manager, unit->unit);
                    }
                }
                if (r.manager != "system") {
                    // Where the unit cannot freeze, the hold falls back to SIGSTOP.
                    r.stopped = true;
                    r.stoppedAt = stamp_;
                }
                step.toHold.push_back(*index);
            }
        }
        return step;
    }

    bool recordBeforeActing(const EasingStep& step) {
        book_.inFlight = true;
        if (Expected<void> saved = EaseRecords::save(dataHome_, book_); !saved) {
            note(saved.error() + " Nothing was eased.");
            book_ = step.before;
            failed_ = true;
            return false;
        }
        inFlightWritten_ = true;
        bookChanged_ = true;
        return true;
    }

    std::set<std::size_t> slowChosen(const EasingStep& step) {
        std::set<std::size_t> drop;
        std::vector<std::string> notes;
        for (std::size_t i : step.toSlow) {
            if (!Ease::slow(managers_, book_, book_.records[i], notes)) {
                drop.insert(i);
            }
        }
        for (const std::string& n : notes) {
            note(n);
        }
        return drop;
    }

    void holdChosen(const EasingStep& step, std::set<std::size_t>& drop) {
        for (const auto& [manager, name] : step.toFreeze) {
            UnitRecord* unit = book_.findUnit(manager, name);
            if (unit == nullptr) {
                continue;
            }
            const Answer frozen = Ease::freeze(managers_, *unit, now_);
            if (frozen == Answer::unknown) {
                note("cannot tell whether " + name +
                     " froze (the manager did not answer); it counts as held and is asked again "
                     "next step.");
            }
            if (frozen != Answer::no) {
                // Held by the freezer: none of its processes is stopped by signal.
                forRecordsIn(*unit, [&](EaseRecord& r) {
                    r.stopped = false;
                    r.stoppedAt.clear();
                });
                continue;
            }
            unit->frozen = false;
            unit->frozenAt.clear();
            if (manager == "system") {
                note("the helper did not freeze the system service " + name + "; it is not held.");
                failed_ = true;
            }
        }
        for (std::size_t i : step.toHold) {
            EaseRecord& r = book_.records[i];
            // Still marked stopped: its unit did not freeze (or it has none).
            if (!r.stopped || drop.count(i) > 0) {
                continue;
            }
            // Not frozen (no manager, or one that cannot freeze here): SIGSTOP.
            r.stopped = false;
            ProcessActions::Result stop = Ease::stop(r);
            if (stop) {
                r.stoppedAt = stamp_;
                continue;
            }
            r.stoppedAt.clear();
            if (ProcessActions::failed(stop)) {
                note(stop.error().sentence);
                failed_ = true;
            } else {
                drop.insert(i);
            }
        }
    }

    void afterEasing() {
        if (book_.anyHeld()) {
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
            // Another user's process is never set aside, so it needs no spin streak either.
            if (hasEnded(p.state) || p.pid == self_ || p.uid != uid_ || isListed(p) ||
                !Quarantine::isAiKind(p)) {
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
        const EaseBook before = book_;
        if (!Ease::prepare(managers_, Ease::plan(managers_, p, id, {p.pid}), p, book_, r)) {
            return false;
        }
        book_.records.push_back(r);
        if (Expected<void> saved = EaseRecords::save(dataHome_, book_); !saved) {
            note(saved.error() + " Nothing was set aside.");
            book_ = before;
            return false;
        }
        bookChanged_ = true;
        std::vector<std::string> notes;
        EaseRecord& added = book_.records.back();
        const bool slowed = Ease::slow(managers_, book_, added, notes) && book_.slowed(added);
        for (const std::string& n : notes) {
            note(n);
        }
        if (!slowed) {
            book_.records.pop_back();
            EaseRecords::pruneUnits(book_);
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
            const UnitRecord* unit = book_.unitOf(r);
            if (book_.held(r)) {
                out.paused.push_back({r.label, r.pid,
                                      r.stopped || unit == nullptr ? r.stoppedAt : unit->frozenAt,
                                      r.reason});
            } else if (!r.quarantined && book_.slowed(r)) {
                out.slowActive = true;
            }
        }
        // A unit whose server has gone but whose weights are not back yet is still slowed.
        for (const UnitRecord& unit : book_.units) {
            const bool anyone =
                std::any_of(book_.records.begin(), book_.records.end(), [&](const EaseRecord& r) {
                    return r.manager == unit.manager && r.unit == unit.unit;
                });
            out.slowActive = out.slowActive || (!anyone && unit.weightsLowered);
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

    // Why the heat state is written this step, if at all.
    enum class HeatWrite {
        none,
        // Only its time stamps and figures would change: it is brought up to date.
        refresh,
        // It would tell something else.
        change,
    };

    // A check on its own always writes. The resident agent writes when the app would show
    // something else, when it eased or let go, or when the file is due for a refresh.
    HeatWrite heatDue(const HeatState& out) const {
        if (!options_.resident || !heat_.existed || heat_.movedAside || bookChanged_ ||
            inFlightWritten_ || restored_) {
            return HeatWrite::change;
        }
        if (shownPart(out) != shownPart(heat_.state)) {
            return HeatWrite::change;
        }
        std::optional<Clock::time_point> written =
            heat_.state.updatedAt ? IsoStamp::parse(*heat_.state.updatedAt) : std::nullopt;
        const auto tolerance = T::stepInterval / 2;
        const bool due =
            !written || now_ < *written || now_ - *written >= T::heatRefresh - tolerance;
        return due ? HeatWrite::refresh : HeatWrite::none;
    }

    // A check on its own writes the history every time. The resident agent writes it while it
    // tracks something (an overload, an eased server, a spinning process) and with a heat state
    // that tells something new; a calm agent keeps its load samples and counters in memory and
    // writes them when they are Thresholds::historyKeep old, and when it stops.
    void recordHistory(HeatWrite heat, bool heatSaved) {
        const bool tracking = verdict_.hot || !book_.records.empty() || !book_.units.empty() ||
                              std::any_of(tracked_.begin(), tracked_.end(),
                                          [](const TrackedProcess& t) { return t.spinStreak > 0; });
        bool write = !options_.resident || tracking || (heatSaved && heat == HeatWrite::change);
        if (kept_ == nullptr) {
            write = write || heatSaved;
        } else if (!write) {
            CheckHistoryFile::keep(history_, *kept_, now_);
            const auto since = kept_->unsavedSince;
            write = since && (now_ < *since || now_ - *since >= T::historyKeep);
        }
        if (!write) {
            return;
        }
        Expected<void> saved = kept_ ? CheckHistoryFile::save(dataHome_, history_, *kept_)
                                     : CheckHistoryFile::save(dataHome_, history_);
        if (!saved) {
            note(saved.error());
        }
    }

    int record() {
        sampleLoad();
        history_.clockSeconds = m_.clockSeconds;
        history_.pressure = m_.pressureSample();
        history_.processes = tracked_;

        HeatState out = verdictState();
        const HeatWrite heatWhy = heatDue(out);
        const bool writeHeat = heatWhy != HeatWrite::none;
        if (writeHeat) {
            out.easeNotes = easeNotes();
        }
        const Expected<void> heatWrite =
            writeHeat ? StateStore::saveHeatState(dataHome_, out,
                                                  heatWhy == HeatWrite::refresh
                                                      ? StateStore::Durability::refresh
                                                      : StateStore::Durability::lasting)
                      : Expected<void>{};
        const bool heatSaved = writeHeat && heatWrite.has_value();
        heatWritten_ = heatSaved;
        bool letGoOpen = false;
        if (writeHeat && !heatSaved) {
            note(heatWrite.error());
            failed_ = true;
            // Fail open: what cannot be recorded is not held.
            if (!book_.records.empty() || !book_.units.empty()) {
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
        recordHistory(heatWhy, heatSaved);
        EventCounters::Step step = EventCounters::compare(records_.book, book_, now_);
        step.onset = onset_;
        if (Expected<void> counted = EventCounters::record(dataHome_, step, now_); !counted) {
            note(counted.error());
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
    KeptHistory* const kept_;
    bool heatWritten_ = false;

    EaseRecords::Loaded records_;
    StateStore::LoadedHeatState heat_;
    CheckHistory history_;
    bool disabled_ = false;
    bool acting_ = false;

    std::vector<ListedProcess> listedProcesses_;
    Decision::Reading reading_;
    Decision::Verdict verdict_;
    bool onset_ = false;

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
    const GpuUnload::Input gpu = GpuUnload::inputOf(*measurements);
    const std::chrono::system_clock::time_point now = seams.clock();
    CheckRun check(dataHome, options, std::move(*measurements), now, seams.program,
                   std::move(previous), std::move(verdict), seams.keptHistory, err);
    const int status = check.run();
    GpuUnload::step(dataHome, options, gpu, now, seams.unload, err, seams.keptHistory);
    summary = check.summary();
    return status;
}

} // namespace vorlix::checker::CheckEngine
