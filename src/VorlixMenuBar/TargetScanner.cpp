/*
 * Turns local AI server labels into menu rows by asking pgrep which processes match and ps what
 * state they are in. A label goes through the name table to become a pgrep command, the
 * identifiers that come back are looked up by ps in batches, and the presence and stopped flags go
 * to TargetStatusLogic, whose verdict becomes a row. Nothing is cached between calls, so each call
 * sees the process table as it is at that moment. A tool that fails yields no data instead of an
 * error, so its servers look absent or not stopped.
 */
#include "VorlixMenuBar/TargetScanner.hpp"

#include "VorlixCore/Subprocess.hpp"
#include "VorlixCore/TargetStatus.hpp"
#include "VorlixCore/Utf8.hpp"

#include <algorithm>

namespace vorlix {

// The switch has no default, and the return after it covers a value outside the three enumerators.
std::string_view toString(TargetRow::State value) noexcept {
    switch (value) {
    case TargetRow::State::running:
        return "running";
    case TargetRow::State::paused:
        return "paused";
    case TargetRow::State::unknown:
        return "unknown";
    }
    return "unknown";
}

namespace TargetScanner {
namespace {

// How one label is shown and searched for. matchFlag is the pgrep option: "-x" compares the
// pattern with the whole process name, "-f" searches the full command line. The views point at
// string literals, so they stay valid for the whole run.
struct LabelInfo {
    std::string_view label;
    std::string_view displayName;
    std::string_view matchFlag;
    std::string_view pattern;
};

// Several labels may name the same server: "mlx" and "mlx_lm.server" share one pattern and one
// display name. pgrep reads a pattern as a regular expression, so the dot in "mlx_lm.server"
// matches any character.
constexpr std::array<LabelInfo, 7> namedLabels = {{
    {"ollama", "Ollama", "-x", "ollama"},
    {"mlx", "MLX LM Server", "-f", "mlx_lm.server"},
    {"lmstudio", "LM Studio", "-f", "LM Studio.app/Contents/MacOS/LM Studio --run-as-service"},
    {"llama-server", "llama.cpp", "-x", "llama-server"},
    {"mlx_lm.server", "MLX LM Server", "-f", "mlx_lm.server"},
    {"lms", "LM Studio", "-f", "LM Studio.app/Contents/MacOS/LM Studio --run-as-service"},
    {"llama-cpp-server", "llama.cpp", "-x", "llama-cpp-server"},
}};

// The pointer leads into the constant table, so it never dangles; null means the label has no
// entry and the caller must fall back to the label itself.
const LabelInfo* findLabel(std::string_view label) {
    auto found = std::find_if(namedLabels.begin(), namedLabels.end(),
                              [&](const LabelInfo& info) { return info.label == label; });
    return found == namedLabels.end() ? nullptr : &*found;
}

// The kernel keeps only the first 15 bytes of a process name, and pgrep -x compares against
// that, so an exact name longer than that ("llama-cpp-server") would never match in full.
constexpr std::size_t processNameLimit = 15;

// Builds the pgrep arguments. "llama-cpp-server" has 16 bytes, so with "-x" it is cut to
// "llama-cpp-serve"; a "-f" pattern keeps its full length, because the command line is not cut at
// that limit.
std::vector<std::string> matchArgs(std::string_view flag, std::string pattern) {
    if (flag == "-x" && pattern.size() > processNameLimit) {
        pattern.resize(processNameLimit);
    }
    // The label of a paused entry comes from the checker's file, so it is outside input: "--"
    // ends pgrep's options, so a label that starts with "-" is still matched as a pattern.
    return {std::string(flag), "--", std::move(pattern)};
}

// Labels outside the table are searched for by their own text. One with a dot, such as
// "foo.server", is taken for a module that an interpreter runs, so its name shows up only in the
// command line and "-f" is needed; a plain "foo" must equal the process name.
std::vector<std::string> pgrepArgs(const std::string& label) {
    if (const LabelInfo* info = findLabel(label)) {
        return matchArgs(info->matchFlag, std::string(info->pattern));
    }
    const bool looksLikeModule = label.find('.') != std::string::npos;
    return matchArgs(looksLikeModule ? "-f" : "-x", label);
}

// Lines of a child's output, split at newlines with empty lines dropped; nothing when the
// output is not UTF-8.
std::vector<std::string_view> outputLines(const std::string& output) {
    // The views point into `output`, so the caller has to keep that string alive while it uses
    // them.
    std::vector<std::string_view> lines;
    if (!isValidUtf8(output)) {
        return lines;
    }
    std::string_view rest(output);
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        // Without a newline the position is npos, and substr then takes all that is left, so a
        // last line with no line end is kept too.
        std::string_view line = rest.substr(0, newline);
        if (!line.empty()) {
            lines.push_back(line);
        }
        if (newline == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(newline + 1);
    }
    return lines;
}

// Splits at runs of blanks, so column padding does not matter: "  123 R+" gives "123" and "R+".
// The fields are views into the text behind `line`.
std::vector<std::string_view> whitespaceFields(std::string_view line) {
    std::vector<std::string_view> fields;
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    };
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSpace(line[i])) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && !isSpace(line[i])) {
            ++i;
        }
        // After trailing blanks the start is already at the end of the line, and this test keeps
        // an empty field from being added.
        if (i > start) {
            fields.push_back(line.substr(start, i - start));
        }
    }
    return fields;
}

// Only the first character is the state; ps may add flags after it, as in "T+".
bool isStoppedCode(std::string_view code) {
    // "T" is stopped; Linux reports a process stopped by its tracer as "t".
    return !code.empty() && (code.front() == 'T' || code.front() == 't');
}

// One stopped process is enough. An identifier missing from the map, for example because the
// process ended between pgrep and ps, counts as not stopped.
bool anyStopped(const std::vector<std::string>& pids,
                const std::map<std::string, std::string>& states) {
    return std::any_of(pids.begin(), pids.end(), [&](const std::string& pid) {
        auto found = states.find(pid);
        return found != states.end() && isStoppedCode(found->second);
    });
}

// Maps the resolved status to what the menu shows: idle becomes unknown, easedBack becomes paused.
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

// Compares labels, not display names, so "mlx_lm.server" is not a known target although it shares
// the pattern of "mlx".
bool isKnownTarget(std::string_view label) {
    return std::find(knownTargets.begin(), knownTargets.end(), label) != knownTargets.end();
}

} // namespace

// Runs pgrep once for the label. pgrep also exits non-zero when nothing matches, so callers cannot
// tell "no such process" from a failed run.
std::vector<std::string> matchingPids(const std::string& label, const ProcessTools& tools) {
    const Subprocess::Result result = Subprocess::run(tools.pgrep, pgrepArgs(label));
    std::vector<std::string> pids;
    if (!result.succeeded()) {
        return pids;
    }
    for (std::string_view line : outputLines(result.output)) {
        std::string_view pid = trimSpacesAndTabs(line);
        if (!pid.empty()) {
            pids.emplace_back(pid);
        }
    }
    return pids;
}

std::map<std::string, std::string> batchProcessStates(const std::vector<std::string>& pids,
                                                      const ProcessTools& tools) {
    // One process can match several labels, so repeats are removed first; unique() drops only
    // neighbours, hence the sort. The order is that of text ("10" before "9"), which does no harm
    // as the result is a map.
    std::vector<std::string> unique = pids;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());

    std::map<std::string, std::string> states;
    // With 250 identifiers the runs cover 0-99, 100-199 and 200-249. An empty list never starts
    // ps.
    for (std::size_t start = 0; start < unique.size(); start += stateChunkSize) {
        const std::size_t end = std::min(unique.size(), start + stateChunkSize);
        std::string joined;
        for (std::size_t i = start; i < end; ++i) {
            if (i > start) {
                joined += ',';
            }
            joined += unique[i];
        }
        // ps exits non-zero when some identifier has gone, yet still prints the others.
        const Subprocess::Result result =
            Subprocess::run(tools.ps, {"-o", "pid=,state=", "-p", joined});
        // Only this batch is lost; its identifiers stay absent from the map and the next batch is
        // still asked for.
        if (!result.started) {
            continue;
        }
        for (std::string_view line : outputLines(result.output)) {
            const std::vector<std::string_view> fields = whitespaceFields(line);
            // Both the identifier and its state are needed, so a shorter line is skipped.
            if (fields.size() >= 2) {
                states[std::string(fields[0])] = std::string(fields[1]);
            }
        }
    }
    return states;
}

// A label without a table entry is shown as it is.
std::string displayName(std::string_view label) {
    if (const LabelInfo* info = findLabel(label)) {
        return std::string(info->displayName);
    }
    return std::string(label);
}

// Does its own pgrep and ps runs, so its answer can differ from that of a matchingPids() call made
// just before.
bool processStopped(const std::string& label, const ProcessTools& tools) {
    const std::vector<std::string> pids = matchingPids(label, tools);
    if (pids.empty()) {
        return false;
    }
    return anyStopped(pids, batchProcessStates(pids, tools));
}

// Works in two passes. The known targets share one ps lookup, so they cost one pgrep run each plus
// the ps batches; every other paused entry is then looked up on its own.
std::vector<TargetRow> rows(const std::vector<PausedEntry>& paused, bool /*swapCritical*/,
                            bool /*stillOverloaded*/, bool slowActive, bool /*workSavedOn*/,
                            const std::set<std::string>& throttledLabels, bool throttleActive,
                            const ProcessTools& tools) {
    std::set<std::string, std::less<>> pausedLabels;
    for (const PausedEntry& entry : paused) {
        pausedLabels.insert(entry.label);
    }

    // Slot i belongs to knownTargets[i]; the second loop relies on that to pair identifiers with
    // labels.
    std::array<std::vector<std::string>, knownTargets.size()> pidsPerTarget;
    std::vector<std::string> allPids;
    for (std::size_t i = 0; i < knownTargets.size(); ++i) {
        pidsPerTarget[i] = matchingPids(std::string(knownTargets[i]), tools);
        allPids.insert(allPids.end(), pidsPerTarget[i].begin(), pidsPerTarget[i].end());
    }
    const std::map<std::string, std::string> states = batchProcessStates(allPids, tools);

    std::vector<TargetRow> result;
    for (std::size_t i = 0; i < knownTargets.size(); ++i) {
        const std::string label(knownTargets[i]);
        const bool present = !pidsPerTarget[i].empty();
        // A paused entry counts only while its server has a process, so an old entry for a server
        // that has quit does not make it look paused.
        const bool listedInPaused = present && pausedLabels.contains(label);
        const bool stopped = anyStopped(pidsPerTarget[i], states);
        // throttleActive and slowActive apply to every known server that is present, while
        // throttledLabels picks out single ones.
        const bool slowOrThrottle =
            present && (throttleActive || slowActive || throttledLabels.contains(label));
        result.push_back(makeRow(
            label, TargetStatusLogic::resolve(present, listedInPaused, stopped, slowOrThrottle)));
    }

    for (const PausedEntry& entry : paused) {
        // Already has its row from the first pass.
        if (isKnownTarget(entry.label)) {
            continue;
        }
        const bool present = !matchingPids(entry.label, tools).empty();
        const bool stopped = processStopped(entry.label, tools);
        // The two lookups happen one after the other, so a process may appear in between; either
        // sighting counts. The same flag stands for "listed as paused", since this entry comes
        // from that list. throttledLabels is not consulted here.
        const bool seen = present || stopped;
        result.push_back(
            makeRow(entry.label, TargetStatusLogic::resolve(
                                     seen, seen, stopped, (slowActive || throttleActive) && seen)));
    }
    return result;
}

// Rows carry display names instead of labels, so each known label is turned into its display name
// before the comparison.
bool anyListedLive(const std::vector<TargetRow>& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const TargetRow& row) {
        return row.state != TargetRow::State::unknown &&
               std::any_of(knownTargets.begin(), knownTargets.end(),
                           [&](std::string_view label) { return displayName(label) == row.name; });
    });
}

} // namespace TargetScanner
} // namespace vorlix
