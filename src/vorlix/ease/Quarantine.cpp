/*
 * Turns a busy local-AI process into an entry for the heat state, thins such entries by age and
 * marks one acknowledged. Building and pruning work on values in memory, and saving them is left
 * to the caller. Acknowledging is a whole transaction of its own: it takes the state lock, loads
 * the file, edits the JSON in place and saves it.
 */
#include "vorlix/ease/Quarantine.hpp"

#include "vorlix/CommandSupport.hpp"
#include "vorlix/IsoStamp.hpp"

#include "VorlixCore/status/QuarantineDisplay.hpp"
#include "VorlixCore/text/NumberFormat.hpp"

namespace vorlix::checker::Quarantine {

bool isAiKind(const ProcessInfo& process) {
    return QuarantineDisplay::isAiManagedCommand(process.commandLine.empty() ? process.name
                                                                             : process.commandLine);
}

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
    // `coreRate` is a share of one core, so 0.954 reads "95%" and 1.5, a process busy on several
    // threads, reads "150%".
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
        // Only an age beyond 168 hours drops an entry: one exactly that old stays, and so does one
        // stamped in the future, whose age is negative.
        return at && now - *at > retention;
    });
}

int acknowledge(const std::filesystem::path& dataHome, const std::string& id, std::ostream& out,
                std::ostream& err) {
    // Held until the function returns, so no other holder of the lock can write between the load
    // and the save.
    std::optional<StateLock> lock = CommandSupport::lock(dataHome, err);
    if (!lock) {
        return 1;
    }
    // The file's own object, not the app's record of it: keys the app does not read (the
    // check's history) must survive an acknowledgement.
    StateStore::LoadedObject loaded =
        StateStore::loadObject(StateStore::stateDirectory(dataHome) / "heat-state.json");
    int marked = 0;
    if (loaded.object) {
        auto list = loaded.object->find("quarantined");
        if (list != loaded.object->end() && list->is_array()) {
            for (nlohmann::json& entry : *list) {
                auto entryId = entry.is_object() ? entry.find("id") : entry.end();
                if (entry.is_object() && entryId != entry.end() && entryId->is_string() &&
                    entryId->get_ref<const std::string&>() == id) {
                    // An entry already acknowledged counts too, so repeating the command succeeds.
                    entry["acknowledged"] = true;
                    ++marked;
                }
            }
        }
    }
    // A count above zero also proves that `loaded.object` is set, which the save below relies on
    // when it dereferences it.
    if (marked == 0) {
        err << "vorlix: No set-aside entry has the id \"" << id << "\"";
        if (loaded.movedAside) {
            err << " (the heat-state file was unreadable and is now " << loaded.movedAside->string()
                << ")";
        }
        err << ".\n";
        return 1;
    }
    if (Expected<void> saved = StateStore::saveObject(dataHome, "heat-state.json", *loaded.object);
        !saved) {
        err << "vorlix: " << saved.error() << "\n";
        return 1;
    }
    out << "Acknowledged the set-aside entry \"" << id << "\".\n";
    return 0;
}

} // namespace vorlix::checker::Quarantine
