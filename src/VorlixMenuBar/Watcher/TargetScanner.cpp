/*
 * Turns one reading of the process table into the rows of the menu. A label becomes a pattern, the
 * matching processes become two flags (present, stopped), and these flags with the paused and
 * throttle inputs go through TargetStatusLogic::resolve, whose answer makeRow turns into a row.
 * The functions keep nothing between calls, so two calls may see different tables.
 */
#include "VorlixMenuBar/Watcher/TargetScanner.hpp"

#include "VorlixCore/status/TargetStatus.hpp"

#include <algorithm>

namespace vorlix {

std::string_view toString(TargetRow::State value) noexcept {
    switch (value) {
    case TargetRow::State::running:
        return "running";
    case TargetRow::State::paused:
        return "paused";
    case TargetRow::State::unknown:
        return "unknown";
    }
    // Reached only by a value outside the enumerators; a default case instead would silence
    // compiler warnings about an enumerator added later.
    return "unknown";
}

namespace TargetScanner {
namespace {

// "T" is stopped by a signal; Linux shows a process stopped by its tracer as "t".
bool isStopped(const ProcessInfo& process) {
    return process.state == 'T' || process.state == 't';
}

// What one label finds in the table.
struct Found {
    bool present = false;
    bool stopped = false;
};

// One stopped process is enough: matches in states S and T give {true, true}. No match gives
// {false, false}, so stopped never holds without present. The pointers in matching refer into
// table, but only the two flags leave the function.
Found find(std::string_view label, const std::vector<ProcessInfo>& table) {
    const std::vector<const ProcessInfo*> matching =
        matchingProcesses(table, ListedTargets::patternFor(label));
    return {!matching.empty(), std::any_of(matching.begin(), matching.end(),
                                           [](const ProcessInfo* p) { return isStopped(*p); })};
}

// Idle becomes unknown and easedBack becomes paused. The row carries the display name, not the
// label, and anyListedLive depends on that when it compares names.
TargetRow makeRow(std::string_view label, const TargetStatus& status) {
    TargetRow row;
    row.name = displayName(label);
    row.detail = status.detail;
    switch (status.kind) {
    case TargetStatusKind::idle:
        row.state = TargetRow::State::unknown;
        break;
    case TargetStatusKind::running:
        row.state = TargetRow::State::running;
        break;
    case TargetStatusKind::easedBack:
        row.state = TargetRow::State::paused;
        break;
    }
    return row;
}

} // namespace

ProcessTableSource liveProcessTable() {
    // The snapshot is taken when the source is called, not when it is made, so one source can give
    // fresh readings.
    return [] { return ProcessTable::snapshot(); };
}

std::vector<std::string> matchingPids(const std::string& label, const ProcessTableSource& source) {
    // The table needs a name of its own: the loop follows pointers into it, and a temporary inside
    // the range expression would be gone before the first pass.
    const std::vector<ProcessInfo> table = source();
    std::vector<std::string> pids;
    for (const ProcessInfo* process : matchingProcesses(table, ListedTargets::patternFor(label))) {
        pids.push_back(std::to_string(process->pid));
    }
    return pids;
}

std::map<std::string, std::string> batchProcessStates(const std::vector<std::string>& pids,
                                                      const ProcessTableSource& source) {
    std::map<std::string, std::string> states;
    // Nothing to look up, so the source is not called at all.
    if (pids.empty()) {
        return states;
    }
    // Compared as text: "7" finds process 7, "007" does not. Repeated identifiers collapse into
    // one.
    const std::set<std::string, std::less<>> wanted(pids.begin(), pids.end());
    for (const ProcessInfo& process : source()) {
        std::string pid = std::to_string(process.pid);
        if (wanted.contains(pid)) {
            states.emplace(std::move(pid), std::string(1, process.state));
        }
    }
    return states;
}

std::string displayName(std::string_view label) {
    return ListedTargets::displayName(label);
}

bool processStopped(const std::string& label, const ProcessTableSource& source) {
    return find(label, source()).stopped;
}

std::vector<TargetRow> rows(const std::vector<PausedEntry>& paused, bool /*swapCritical*/,
                            bool /*stillOverloaded*/, bool slowActive, bool /*workSavedOn*/,
                            const std::set<std::string>& throttledLabels, bool throttleActive,
                            const ProcessTableSource& source) {
    // One reading for every row, so the rows agree with each other about the moment.
    const std::vector<ProcessInfo> table = source();

    std::set<std::string, std::less<>> pausedLabels;
    for (const PausedEntry& entry : paused) {
        pausedLabels.insert(entry.label);
    }

    std::vector<TargetRow> result;
    for (std::string_view label : knownTargets) {
        const Found found = find(label, table);
        // A paused entry counts only while a process of its label exists; the same gate holds for
        // the throttle flags below.
        const bool listedInPaused = found.present && pausedLabels.contains(label);
        const bool slowOrThrottle = found.present && (throttleActive || slowActive ||
                                                      throttledLabels.contains(std::string(label)));
        result.push_back(makeRow(label, TargetStatusLogic::resolve(found.present, listedInPaused,
                                                                   found.stopped, slowOrThrottle)));
    }

    // A paused entry of another label reads "Eased back" while a process of it exists, "Idle"
    // otherwise; each entry gives its own row, repeats included.
    for (const PausedEntry& entry : paused) {
        // Known labels already got their row in the first loop.
        if (ListedTargets::isKnown(entry.label)) {
            continue;
        }
        const Found found = find(entry.label, table);
        result.push_back(
            makeRow(entry.label,
                    TargetStatusLogic::resolve(found.present, found.present, found.stopped,
                                               (slowActive || throttleActive) && found.present)));
    }
    return result;
}

// Rows of other labels do not count, whatever their state, unless they share a display name with a
// known one. No rows gives false.
bool anyListedLive(const std::vector<TargetRow>& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const TargetRow& row) {
        return row.state != TargetRow::State::unknown &&
               std::any_of(knownTargets.begin(), knownTargets.end(),
                           [&](std::string_view label) { return displayName(label) == row.name; });
    });
}

} // namespace TargetScanner
} // namespace vorlix
