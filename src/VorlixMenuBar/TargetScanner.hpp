#pragma once

#include "VorlixCore/HeatState.hpp"

#include <array>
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

// The host's process tools, run directly (never through a shell). Tests point them at fakes.
struct ProcessTools {
    std::string pgrep = "/usr/bin/pgrep";
    std::string ps = "/bin/ps";

    bool operator==(const ProcessTools&) const = default;
};

// Finds the listed AI servers in the live process table and decides their run state.
namespace TargetScanner {

inline constexpr std::array<std::string_view, 4> knownTargets = {"ollama", "mlx", "lmstudio",
                                                                 "llama-server"};

// The ps runs ask about at most this many identifiers each.
inline constexpr std::size_t stateChunkSize = 100;

// Identifiers (decimal text, in pgrep's order) of the processes matching the label; empty when
// none match or the tool fails.
std::vector<std::string> matchingPids(const std::string& label, const ProcessTools& tools = {});

// Identifier -> state code as ps prints it (S, R+, T, ...). Identifiers ps does not report
// are absent.
std::map<std::string, std::string> batchProcessStates(const std::vector<std::string>& pids,
                                                      const ProcessTools& tools = {});

std::string displayName(std::string_view label);

// Whether some process matching the label is stopped or traced.
bool processStopped(const std::string& label, const ProcessTools& tools = {});

// The four known servers in fixed order, then one row per paused entry with another label.
// swapCritical, stillOverloaded and workSavedOn are accepted for the panel's call but do not
// decide any row.
std::vector<TargetRow> rows(const std::vector<PausedEntry>& paused, bool swapCritical,
                            bool stillOverloaded, bool slowActive, bool workSavedOn,
                            const std::set<std::string>& throttledLabels, bool throttleActive,
                            const ProcessTools& tools = {});

// Whether one of the four known servers is running or eased back in the rows.
bool anyListedLive(const std::vector<TargetRow>& rows);

} // namespace TargetScanner
} // namespace vorlix
