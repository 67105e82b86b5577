#pragma once

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/system/ListedTargets.hpp"
#include "VorlixCore/system/ProcessTable.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix {

// One local AI server as the menu lists it.
struct TargetRow {
    enum class State { running, paused, unknown };

    std::string name;
    State state = State::unknown;
    std::string detail;

    bool operator==(const TargetRow&) const = default;
};

std::string_view toString(TargetRow::State value) noexcept;

// Finds the listed AI servers in the live process table and decides their run state.
//
// Every operation reads the process table once per call, in-process, from its source: the
// live table by default; tests give fixed tables.
namespace TargetScanner {

using ProcessTableSource = std::function<std::vector<ProcessInfo>()>;

// ProcessTable::snapshot().
ProcessTableSource liveProcessTable();

inline constexpr auto knownTargets = ListedTargets::knownLabels;

// Identifiers (decimal text, in pid order) of the processes matching the label: "-x" labels by
// their exact short name, "-f" labels by an extended regular expression over the command line
// (ListedTargets::patternFor). Empty when none match.
std::vector<std::string> matchingPids(const std::string& label,
                                      const ProcessTableSource& source = liveProcessTable());

// Identifier -> the state letter of that process (S, R, T, t, ...). Identifiers that name no
// process in the table are absent.
std::map<std::string, std::string>
batchProcessStates(const std::vector<std::string>& pids,
                   const ProcessTableSource& source = liveProcessTable());

std::string displayName(std::string_view label);

// Whether some process matching the label is stopped ("T") or stopped by its tracer ("t").
bool processStopped(const std::string& label,
                    const ProcessTableSource& source = liveProcessTable());

// The four known servers in fixed order, then one row per paused entry with another label, all
// decided from one read of the table. swapCritical, stillOverloaded and workSavedOn are
// accepted for the panel's call but do not decide any row.
std::vector<TargetRow> rows(const std::vector<PausedEntry>& paused, bool swapCritical,
                            bool stillOverloaded, bool slowActive, bool workSavedOn,
                            const std::set<std::string>& throttledLabels, bool throttleActive,
                            const ProcessTableSource& source = liveProcessTable());

// Whether one of the four known servers is running or eased back in the rows.
bool anyListedLive(const std::vector<TargetRow>& rows);

} // namespace TargetScanner
} // namespace vorlix
