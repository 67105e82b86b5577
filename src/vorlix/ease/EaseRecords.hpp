#pragma once

#include "vorlix/ease/ProcessActions.hpp"
#include "vorlix/ease/Release.hpp"

#include "VorlixCore/Expected.hpp"
#include "VorlixCore/state/HeatState.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The checker's own record of what it did to each process it eased (a listed server or a
// quarantined looper), "state/holds.json". A record is written before the process is touched,
// so whatever happens to the checker afterwards, the next run knows which process (pid and
// start time) it has to give back, and how.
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
    // The unit for "unit" and "scope", and whose manager runs it ("user" or "system").
    std::string unit{};
    std::string manager{};
    // The unit's weights were lowered; what they were ("" = the unit's default).
    bool weightsLowered = false;
    std::string previousCpuWeight{};
    std::string previousIoWeight{};
    // The nice value was raised and this checker may lower it again; what to give back.
    bool niceRaised = false;
    int previousNice = 0;
    int previousIoPriority = 0;
    // When it was slowed.
    std::string since{};
    // The checker stopped it (SIGSTOP), and when; only such a process is ever continued.
    bool stopped = false;
    std::string stoppedAt{};
    // The checker froze its unit (the cgroup freezer: not a job-control stop, so no shell says
    // "Stopped"), held since stoppedAt; the manager thaws it by itself at frozenUntil.
    bool frozen = false;
    std::string frozenUntil{};
    // A quarantined process (not a listed server): slowed only, never held.
    bool quarantined = false;
    // Its priority could not be given back (an older checker's nice): it is kept, never held,
    // so the heat state says it is still slowed until it ends; nobody tries again.
    bool stuck = false;
    std::string reason{};

    bool held() const { return stopped || frozen; }

    bool operator==(const EaseRecord&) const = default;

    ProcessActions::Identity identity() const;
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
    std::vector<CoolOff> coolOffs{};

    bool operator==(const EaseBook&) const = default;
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

// Lets one recorded process go: SIGCONT when the checker stopped it, then its CPU and I/O
// priority back where they still are the checker's. A pid that now names another process, or
// one of another user, is left alone and counted as skipped.
void release(const EaseRecord& record, Release::Report& report);
// The same, doing each unit once: `unitsDone` collects the units already given back.
void release(const EaseRecord& record, Release::Report& report,
             std::vector<std::string>& unitsDone);

// Releases every record (each unit once) and leaves in `records` only those whose priority could
// not be given back, no longer held and marked stuck.
void releaseEvery(std::vector<EaseRecord>& records, Release::Report& report);

// The heat state's held entries that no record covers any more (the records file was lost):
// each one that still exists, runs as this user, is stopped and is still named like its label
// is let continue. Nothing else can be checked without the record.
void recoverUnrecorded(const std::vector<PausedEntry>& paused, const EaseBook& book,
                       Release::Report& report);

bool coolingOff(const EaseBook& book, std::string_view label,
                std::chrono::system_clock::time_point now);
// Drops cool-offs that have run out (or cannot be read).
void pruneCoolOffs(EaseBook& book, std::chrono::system_clock::time_point now);

} // namespace EaseRecords
} // namespace vorlix::checker
