/*
 * Prints a plain-text report from the files of the state directory and a fresh process snapshot.
 * print() sets the order: the protection switch, the agent, the heat state, then the easing of
 * each listed server. The helpers for the switch and the agent return text for print() to place,
 * while those for heat and easing write their own lines. No state lock is taken here, so a file
 * may change between two reads and each helper copes with a missing one.
 */
#include "vorlix/Status.hpp"

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/status/ObserveOnly.hpp"
#include "VorlixCore/system/InstallLayout.hpp"
#include "VorlixCore/text/GpuText.hpp"
#include "VorlixCore/text/RelativeTime.hpp"
#include "vorlix/check/Check.hpp"
#include "vorlix/ease/Ease.hpp"
#include "vorlix/ease/EaseRecords.hpp"
#include "vorlix/ease/SystemHelper.hpp"

#include "VorlixCore/system/ListedTargets.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <nlohmann/json.hpp>

namespace vorlix::checker::Status {
namespace {

namespace fs = std::filesystem;

std::string protectionLine(const fs::path& dataHome) {
    // This read decides between on and off; the second one below just fetches the time stamp to
    // show.
    if (!ProtectionFiles::readManagementDisabled(dataHome)) {
        return "on";
    }
    std::optional<nlohmann::json> managed =
        ProtectionFiles::readJsonObject(ProtectionFiles::stateFile(dataHome, "managed.json"));
    if (!managed) {
        return "off"; // switched back between the two reads
    }
    return "off since " + managed->value("disabledAt", std::string());
}

std::string agentLine(const Context& context, bool managementDisabled) {
    const fs::path directory =
        InstallLayout::launchAgentsDirectory(context.environment, context.home);
    // The empty path is ruled out first, so the installed check is not asked about a directory
    // that could not be determined.
    if (directory.empty() || !ObserveOnly::isAgentInstalled(directory)) {
        return "not installed (vorlix install-agent starts them)";
    }
    // Uses the switch value that print() read, so this line does not read the file again.
    const bool observing = ObserveOnly::isActiveGiven(managementDisabled, directory);
    return std::string("installed") + (observing ? ", observe-only" : "");
}

// How the running agent waits between its steps, as it said in the state directory; none when
// no agent runs (the file of one that died is left unsaid).
std::optional<std::string> agentWaitLine(const fs::path& dataHome) {
    std::optional<nlohmann::json> record =
        ProtectionFiles::readJsonObject(ProtectionFiles::stateFile(dataHome, Check::agentWaitFile));
    if (!record) {
        return std::nullopt;
    }
    const auto pid = record->value("pid", std::int64_t{0});
    const std::string description = record->value("description", std::string());
    // Signal 0 delivers nothing and merely tests whether the process exists. EPERM means it exists
    // but may not be signalled by this user, so it counts as running; ESRCH gives none. The pid
    // must be positive before the call, because kill() takes 0 and negative numbers as process
    // groups.
    if (pid <= 0 || description.empty() ||
        (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)) {
        return std::nullopt;
    }
    return description + " (pid " + std::to_string(pid) + ")";
}

// "1 calm check", "3 calm checks".
std::string checks(std::int64_t count, const char* kind) {
    // The plural follows the count: 1 and "hot" give "1 hot check in a row", 0 gives "0 hot checks
    // in a row".
    return std::to_string(count) + " " + kind + (count == 1 ? " check" : " checks") + " in a row";
}

void heatLines(const HeatState& state, const RelativeTime::TimePoint now, std::ostream& out) {
    // An empty age falls back to the raw stamp, so a stamp that cannot be put as an age is still
    // shown.
    const std::string age = RelativeTime::ageAgo(state.lastCheck, now);
    out << "Last check: "
        << (state.lastCheck ? (age.empty() ? *state.lastCheck : age) : std::string("none yet"))
        << "\n";
    // Just the streak that belongs to the current verdict is printed; the other counter is left
    // out.
    out << "Overloaded: "
        << (state.hot ? "yes (" + checks(state.hotStreak, "hot") + ")"
                      : "no (" + checks(state.coolStreak, "calm") + ")")
        << "\n";
    if (state.lastMetrics) {
        out << "Load: " << state.lastMetrics->menubarLine << "\n";
        if (const std::optional<GpuFigures>& gpu = state.lastMetrics->gpu) {
            for (const GpuDevice& device : gpu->devices) {
                out << "GPU: " << GpuText::deviceLine(device) << "\n";
            }
            for (const GpuServerUse& use : gpu->servers) {
                out << "  " << GpuText::serverLine(use) << "\n";
            }
        }
    }
    // This line is built in pieces and ends after the slowed note below, so anything printed in
    // between must not add a newline.
    out << "Held servers: ";
    if (state.paused.empty()) {
        out << "none";
    }
    for (std::size_t i = 0; i < state.paused.size(); ++i) {
        const PausedEntry& entry = state.paused[i];
        out << (i > 0 ? ", " : "") << entry.label << " (pid " << entry.pid << ")";
    }
    out << (state.slowActive ? "; AI servers slowed" : "") << "\n";
    // Counted in a pass of its own because the total comes before the entries. Three entries with
    // one acknowledged give "3 (2 not acknowledged)" and then two detail lines.
    std::size_t open = 0;
    for (const QuarantinedEntry& entry : state.quarantined) {
        open += entry.acknowledged ? 0 : 1;
    }
    out << "Set aside: " << state.quarantined.size() << " (" << open << " not acknowledged)\n";
    for (const QuarantinedEntry& entry : state.quarantined) {
        if (!entry.acknowledged) {
            out << "  " << entry.id << ": " << entry.cmd
                << (entry.reason.empty() ? "" : " (" + entry.reason + ")") << "\n";
        }
    }
    if (state.story) {
        out << "Story: " << state.story->text << "\n";
    }
}

// How each listed server running now is (or would be) eased, and what the records say was done:
// the user sees why a system service cannot be eased and which fallback this machine uses.
void easingLines(const fs::path& dataHome, std::ostream& out) {
    const Ease::Managers managers = Ease::managers();
    const std::vector<ProcessInfo> table = ProcessTable::snapshot();
    // The pointers refer to elements of `table`, which therefore has to outlive this list and stay
    // unchanged.
    std::vector<std::pair<std::string, const ProcessInfo*>> servers;
    std::vector<pid_t> listed;
    for (std::string_view label : ListedTargets::knownLabels) {
        const ProcessMatcher matcher(ListedTargets::patternFor(label));
        for (const ProcessInfo& p : table) {
            // Zombies and dead processes are skipped, as they no longer run anything. A process
            // that matches the patterns of two labels is entered once under each.
            if (p.state != 'Z' && p.state != 'X' && matcher.matches(p)) {
                servers.emplace_back(std::string(label), &p);
                listed.push_back(p.pid);
            }
        }
    }
    const EaseBook book = EaseRecords::load(dataHome).book;
    // The package's root helper eases system services; the desktop user can see its unit file
    // (unlike polkit's rules folders).
    out << "System services: "
        << (SystemHelper::installed()
                ? "eased through the root helper " + SystemHelper::templateFile().string()
                : "not eased (the root helper " + SystemHelper::templateFile().string() +
                      " is not installed; the vorlix package installs it)")
        << "\n";
    out << "Easing:" << (servers.empty() ? " no listed server is running" : "") << "\n";
    for (const auto& server : servers) {
        // Unpacked here rather than in the loop head, and the lambda below uses `server`: clang
        // before 16 refuses a lambda that captures a structured binding.
        const auto& [label, process] = server;
        out << "  " << label << " (pid " << process->pid << "): ";
        // The start time is compared along with the pid, since the system reuses pids: a record
        // left by an ended process must not be taken for a new one with the same number.
        const auto record =
            std::find_if(book.records.begin(), book.records.end(), [&](const EaseRecord& r) {
                return r.pid == server.second->pid && r.startTime == server.second->startTime;
            });
        if (record != book.records.end()) {
            const UnitRecord* unit = book.unitOf(*record);
            // True only with a unit at hand, which is what makes reading `unit->backstop` further
            // down valid.
            const bool frozen = unit != nullptr && unit->frozen;
            // The strongest state wins: frozen, then stopped, then slowed. Lowered weights
            // likewise hide a raised nice value. A stopped record with no unit and neither of
            // those reads "held by SIGSTOP through signals".
            out << (frozen            ? "frozen"
                    : record->stopped ? "held by SIGSTOP"
                                      : "slowed")
                << " through " << (record->unit.empty() ? "signals" : record->unit)
                << (unit != nullptr && unit->weightsLowered ? " (CPU/IO weights lowered)"
                    : record->niceRaised                    ? " (nice raised)"
                                                            : "")
                << (frozen && unit->backstop == "lease" ? ", on a lease renewed by the agent" : "")
                << "\n";
            continue;
        }
        // Without a record nothing is known to have been done, so the plan is described instead.
        // It needs every listed pid, which is why the servers are collected in a loop of their own
        // first.
        out << Ease::describe(Ease::plan(managers, *process, label, listed)) << "\n";
    }
}

} // namespace

// Returns 0 on every path: a missing or unreadable heat state is told in the text, not through the
// exit code.
int print(const Context& context, const fs::path& dataHome, std::ostream& out) {
    const bool disabled = ProtectionFiles::readManagementDisabled(dataHome);
    out << "Data home: " << dataHome.string() << "\n";
    out << "Protection: " << protectionLine(dataHome) << "\n";
    out << "Background checks: " << agentLine(context, disabled) << "\n";
    if (std::optional<std::string> waits = agentWaitLine(dataHome)) {
        out << "Agent wakes on: " << *waits << "\n";
    }

    const fs::path file = ProtectionFiles::stateFile(dataHome, "heat-state.json");
    std::error_code error;
    // With an error code, exists() answers false instead of throwing when the lookup fails, so
    // that case also reads as no check yet. Easing is still listed, as it does not depend on this
    // file.
    if (!fs::exists(file, error)) {
        out << "Last check: none yet\n";
        easingLines(dataHome, out);
        return 0;
    }
    std::optional<std::string> text = ProtectionFiles::readFile(file);
    // A file that cannot be read and one that does not parse both end up as none and share the
    // message below.
    std::optional<HeatState> state = text ? HeatState::parse(*text) : std::nullopt;
    if (!state) {
        out << "Heat state: unreadable (" << file.string()
            << "); the next check replaces it and keeps it as .bad\n";
        return 0;
    }
    heatLines(*state, context.now(), out);
    easingLines(dataHome, out);
    return 0;
}

} // namespace vorlix::checker::Status
