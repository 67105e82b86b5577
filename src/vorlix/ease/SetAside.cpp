/*
 * Builds and ages the entries that tell which processes were given the lowest CPU priority.
 * entryFor describes a process and takes its id from entryId; prune later drops entries by their
 * time stamp, which must therefore be in a form that IsoStamp::parse reads.
 */
#include "vorlix/ease/SetAside.hpp"

#include "vorlix/IsoStamp.hpp"
#include "vorlix/check/Thresholds.hpp"

#include "VorlixCore/status/QuarantineDisplay.hpp"
#include "VorlixCore/text/NumberFormat.hpp"

#include <string>

namespace vorlix::checker::SetAside {

bool isAiKind(const ProcessInfo& process) {
    return QuarantineDisplay::isAiManagedCommand(process.commandLine.empty() ? process.name
                                                                             : process.commandLine);
}

// The start time keeps a later process with the same pid apart: pid 42 started at 1000 gives
// "q-42-1000".
std::string entryId(const ProcessInfo& process) {
    return "q-" + std::to_string(process.pid) + "-" + std::to_string(process.startTime);
}

QuarantinedEntry entryFor(const ProcessInfo& process, const std::string& stamp, double coreRate,
                          std::int64_t checks) {
    QuarantinedEntry entry;
    entry.id = entryId(process);
    entry.kind = "process";
    entry.cmd = process.commandLine.empty() ? process.name : process.commandLine;
    entry.quarantinedAt = stamp;
    // The rate is a fraction of one core, so 0.954 is shown as 95%.
    const double pct = NumberFormat::roundHalfAwayFromZero(coreRate * 100.0);
    entry.reason = "Spinning at " + NumberFormat::formatInteger(NumberFormat::saturatingInt(pct)) +
                   "% of a core for " + NumberFormat::formatInteger(checks) +
                   " checks under overload; given the lowest CPU priority.";
    return entry;
}

void prune(std::vector<QuarantinedEntry>& entries, std::chrono::system_clock::time_point now) {
    std::erase_if(entries, [&](const QuarantinedEntry& entry) {
        std::optional<std::chrono::system_clock::time_point> at =
            IsoStamp::parse(entry.quarantinedAt);
        // An entry whose stamp does not parse is kept, since its age is unknown.
        return at && now - *at > Thresholds::setAsideRetention;
    });
}

} // namespace vorlix::checker::SetAside
