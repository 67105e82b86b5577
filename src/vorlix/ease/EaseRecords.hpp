#pragma once

#include "vorlix/ease/ProcessActions.hpp"
#include "vorlix/ease/Release.hpp"

#include "VorlixCore/Expected.hpp"
#include "VorlixCore/state/HeatState.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The checker's own record of what it did, "state/holds.json". What the service manager does
// belongs to a unit (its weights, its freezer), so that is recorded once per unit; what is done to
// one process (SIGSTOP, nice) is recorded per process. A record is written before anything is
// touched, so whatever happens to the checker afterwards, the next run knows what to give back.
namespace vorlix::checker {

struct EaseRecord {
    // The listed server it belongs to (ListedTargets); for a quarantined process, its entry id.
    std::string label{};
    std::int64_t pid = 0;
    std::uint64_t startTime = 0;
    // How it is eased: "unit" (the unit it runs in, its own), "scope" (a transient scope that
    // took the process over) or "signal" (no service manager: priorities and SIGSTOP/SIGCONT).
    // A file of an older checker has no method: it lowered nice and stopped by signal.
    std::string method = "signal";
    // For "unit" and "scope": the unit, and whose manager runs it ("user" or "system"); what
    // was done to that unit is its UnitRecord.
    std::string unit{};
    std::string manager{};
    // The nice value was raised and this checker may lower it again; what to give back.
    bool niceRaised = false;
    int previousNice = 0;
    int previousIoPriority = 0;
    // When it was slowed.
    std::string since{};
    // The checker stopped it (SIGSTOP), and when; only such a process is ever continued.
    bool stopped = false;
    std::string stoppedAt{};
    // A quarantined process (not a listed server): slowed only, never held.
    bool quarantined = false;
    // Its priority could not be given back (an older checker's nice): it is kept, never held,
    // so the heat state says it is still slowed until it ends; nobody tries again.
    bool stuck = false;
    std::string reason{};

    bool operator==(const EaseRecord&) const = default;

    ProcessActions::Identity identity() const;
};

// What was done to one unit, whichever of its processes it was done for. It goes only when the
// manager confirms the undo: the freezer reads "running" and the weights read back as they were.
struct UnitRecord {
    // "user" or "system".
    std::string manager{};
    std::string unit{};
    // The weights were lowered; what they were before Vorlix touched the unit ("" = the unit's
    // default). Read once, when the unit is first eased, and kept while the record lives, so a
    // server that restarts inside the unit never makes a weight Vorlix set the one to give back.
    bool weightsLowered = false;
    std::string previousCpuWeight{};
    std::string previousIoWeight{};
    // The checker froze the unit (the cgroup freezer: not a job-control stop, so no shell says
    // "Stopped"), since frozenAt; its backstop thaws it by itself at frozenUntil.
    bool frozen = false;
    std::string frozenAt{};
    std::string frozenUntil{};
    // What thaws it without the checker: the user manager's transient timer (its name), or
    // "lease" for a system unit, whose root-side helper thaws it unless the lease is renewed.
    std::string backstop{};
    std::string leaseRenewedAt{};

    bool operator==(const UnitRecord&) const = default;

    bool eased() const { return weightsLowered || frozen; }
};

// A server let go by the hold cap is not held again before `until`.
struct CoolOff {
    std::string label{};
    std::string until{};

    bool operator==(const CoolOff&) const = default;
};

struct EaseBook {
    // Set while a check acts on processes and cleared when its records are complete: a set flag
    // at the start of a check means the previous one died half-way, so everything is let go.
    bool inFlight = false;
    std::vector<EaseRecord> records{};
    std::vector<UnitRecord> units{};
    std::vector<CoolOff> coolOffs{};

    bool operator==(const EaseBook&) const = default;

    // The unit record a process record belongs to; none for a signal hold.
    const UnitRecord* unitOf(const EaseRecord& record) const;
    UnitRecord* unitOf(const EaseRecord& record);
    UnitRecord* findUnit(const std::string& manager, const std::string& unit);
    // Held: stopped by signal, or in a frozen unit. Slowed: a raised nice or lowered weights.
    bool held(const EaseRecord& record) const;
    bool slowed(const EaseRecord& record) const;
    bool anyHeld() const;
};

namespace EaseRecords {

inline constexpr std::string_view fileName = "holds.json";

nlohmann::json toJson(const EaseBook& book);
// Field by field; a record without a usable pid, start time or label is dropped (it could
// never be checked against the process table, so it is never acted on).
EaseBook fromJson(const nlohmann::json& object);

struct Loaded {
    EaseBook book{};
    bool existed = false;
    // The file was unreadable or not an object and has been moved aside: records were lost.
    bool lost = false;
    // The file says exactly what the book holds (nothing in it was unusable).
    bool sound = true;
};
Loaded load(const std::filesystem::path& dataHome);
Expected<void> save(const std::filesystem::path& dataHome, const EaseBook& book);

// Lets go of what the book holds for the labels `ours` picks: every unit one of their records
// is in (and every unit no record is left in) is thawed and given its weights back once, then
// each process is let continue and given its priority back. What the manager did not confirm
// stays on record, still held (an error) or still slowed (a note), so the next step tries again.
// A process whose priority could not be given back stays too, no longer held and marked stuck.
void releaseEvery(EaseBook& book, const std::function<bool(const std::string&)>& ours,
                  Release::Report& report);
void releaseEvery(EaseBook& book, Release::Report& report);

// The heat state's held entries that no record covers any more (the records file was lost):
// each one that still exists, runs as this user, is stopped and is still named like its label
// is let continue. Nothing else can be checked without the record.
void recoverUnrecorded(const std::vector<PausedEntry>& paused, const EaseBook& book,
                       Release::Report& report);

// Drops the unit records of nothing done (a unit a plan named that was then not eased).
void pruneUnits(EaseBook& book);

bool coolingOff(const EaseBook& book, std::string_view label,
                std::chrono::system_clock::time_point now);
// Drops cool-offs that have run out (or cannot be read).
void pruneCoolOffs(EaseBook& book, std::chrono::system_clock::time_point now);

} // namespace EaseRecords
} // namespace vorlix::checker
