#include "vorlix/ease/EaseRecords.hpp"

#include "vorlix/IsoStamp.hpp"
#include "vorlix/StateStore.hpp"
#include "vorlix/check/Thresholds.hpp"
#include "vorlix/ease/Ease.hpp"

#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/system/ListedTargets.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <limits>

namespace vorlix::checker {
namespace {

using nlohmann::json;

std::string stringAt(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> integerAt(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value);
    }
    return it->get<std::int64_t>();
}

std::optional<std::uint64_t> unsignedAt(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    if (it->is_number_unsigned()) {
        return it->get<std::uint64_t>();
    }
    const auto value = it->get<std::int64_t>();
    if (value < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

int smallIntAt(const json& object, const char* key, int fallback) {
    std::optional<std::int64_t> value = integerAt(object, key);
    if (!value || *value < std::numeric_limits<int>::min() ||
        *value > std::numeric_limits<int>::max()) {
        return fallback;
    }
    return static_cast<int>(*value);
}

bool flagAt(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<EaseRecord> recordFrom(const json& object) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    EaseRecord record;
    record.label = stringAt(object, "label");
    std::optional<std::int64_t> pid = integerAt(object, "pid");
    std::optional<std::uint64_t> startTime = unsignedAt(object, "startTime");
    if (record.label.empty() || !pid || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max() ||
        !startTime) {
        return std::nullopt;
    }
    record.pid = *pid;
    record.startTime = *startTime;
    // A previous priority that cannot be read is given back as the system's default.
    record.previousNice = std::clamp(smallIntAt(object, "previousNice", 0), -20, 19);
    record.previousIoPriority = smallIntAt(object, "previousIoPriority", 0);
    record.since = stringAt(object, "since");
    record.stopped = flagAt(object, "stopped");
    record.stoppedAt = stringAt(object, "stoppedAt");
    record.reason = stringAt(object, "reason");
    const std::string method = stringAt(object, "method");
    if (method == "unit" || method == "scope") {
        record.method = method;
        record.unit = stringAt(object, "unit");
        record.manager = stringAt(object, "manager") == "system" ? "system" : "user";
        if (record.unit.empty()) {
            record.method = "signal";
        }
    }
    record.weightsLowered = !record.unit.empty() && flagAt(object, "weightsLowered");
    record.previousCpuWeight = stringAt(object, "previousCpuWeight");
    record.previousIoWeight = stringAt(object, "previousIoWeight");
    // An older checker raised the nice value of everything it slowed.
    record.niceRaised = object.contains("niceRaised") ? flagAt(object, "niceRaised") : true;
    record.frozen = !record.unit.empty() && flagAt(object, "frozen");
    record.frozenUntil = stringAt(object, "frozenUntil");
    record.quarantined = flagAt(object, "setAside");
    record.stuck = flagAt(object, "stuck");
    return record;
}

} // namespace

ProcessActions::Identity EaseRecord::identity() const {
    return {static_cast<pid_t>(pid), startTime};
}

namespace EaseRecords {

json toJson(const EaseBook& book) {
    json records = json::array();
    for (const EaseRecord& r : book.records) {
        records.push_back({{"label", r.label},
                           {"pid", r.pid},
                           {"startTime", r.startTime},
                           {"previousNice", r.previousNice},
                           {"previousIoPriority", r.previousIoPriority},
                           {"since", r.since},
                           {"stopped", r.stopped},
                           {"stoppedAt", r.stoppedAt},
                           {"reason", r.reason},
                           {"method", r.method},
                           {"unit", r.unit},
                           {"manager", r.manager},
                           {"weightsLowered", r.weightsLowered},
                           {"previousCpuWeight", r.previousCpuWeight},
                           {"previousIoWeight", r.previousIoWeight},
                           {"niceRaised", r.niceRaised},
                           {"frozen", r.frozen},
                           {"frozenUntil", r.frozenUntil},
                           {"setAside", r.quarantined},
                           {"stuck", r.stuck}});
    }
    json coolOffs = json::array();
    for (const CoolOff& c : book.coolOffs) {
        coolOffs.push_back({{"label", c.label}, {"until", c.until}});
    }
    return {{"inFlight", book.inFlight}, {"holds", records}, {"coolOffs", coolOffs}};
}

EaseBook fromJson(const json& object) {
    EaseBook book;
    if (!object.is_object()) {
        return book;
    }
    book.inFlight = flagAt(object, "inFlight");
    if (auto it = object.find("holds"); it != object.end() && it->is_array()) {
        for (const json& element : *it) {
            if (std::optional<EaseRecord> record = recordFrom(element)) {
                book.records.push_back(std::move(*record));
            }
        }
    }
    if (auto it = object.find("coolOffs"); it != object.end() && it->is_array()) {
        for (const json& element : *it) {
            if (element.is_object()) {
                CoolOff c{stringAt(element, "label"), stringAt(element, "until")};
                if (!c.label.empty()) {
                    book.coolOffs.push_back(std::move(c));
                }
            }
        }
    }
    return book;
}

Loaded load(const std::filesystem::path& dataHome) {
    const std::filesystem::path file = ProtectionFiles::stateFile(dataHome, fileName);
    StateStore::LoadedObject loaded = StateStore::loadObject(file);
    Loaded result;
    result.lost = loaded.movedAside.has_value();
    result.existed = loaded.object.has_value() || result.lost;
    if (loaded.object) {
        result.book = fromJson(*loaded.object);
        result.sound = toJson(result.book) == *loaded.object;
    } else {
        result.sound = !result.lost;
    }
    return result;
}

Expected<void> save(const std::filesystem::path& dataHome, const EaseBook& book) {
    return StateStore::saveObject(dataHome, fileName, toJson(book));
}

void release(const EaseRecord& record, Release::Report& report) {
    std::vector<std::string> unitsDone;
    release(record, report, unitsDone);
}

void release(const EaseRecord& record, Release::Report& report,
             std::vector<std::string>& unitsDone) {
    Ease::release(Ease::managers(), record, report, unitsDone);
}

void releaseEvery(std::vector<EaseRecord>& records, Release::Report& report) {
    std::vector<EaseRecord> kept;
    std::vector<std::string> unitsDone;
    for (const EaseRecord& record : records) {
        const std::size_t notes = report.notes.size();
        release(record, report, unitsDone);
        if ((record.stuck || report.notes.size() > notes) && !record.quarantined &&
            ProcessActions::current(record.identity())) {
            EaseRecord slowed = record;
            slowed.stopped = false;
            slowed.frozen = false;
            slowed.stoppedAt.clear();
            slowed.frozenUntil.clear();
            slowed.stuck = true;
            kept.push_back(std::move(slowed));
        }
    }
    records = std::move(kept);
}

void recoverUnrecorded(const std::vector<PausedEntry>& paused, const EaseBook& book,
                       Release::Report& report) {
    for (const PausedEntry& entry : paused) {
        if (entry.pid <= 0 || entry.pid > std::numeric_limits<pid_t>::max()) {
            continue;
        }
        const bool recorded = std::any_of(book.records.begin(), book.records.end(),
                                          [&](const EaseRecord& r) { return r.pid == entry.pid; });
        if (recorded) {
            continue;
        }
        std::optional<ProcessInfo> info = ProcessTable::find(static_cast<pid_t>(entry.pid));
        if (!info || info->uid != getuid() || info->state != 'T' ||
            !ListedTargets::isKnown(entry.label)) {
            continue;
        }
        if (!ProcessMatcher(ListedTargets::patternFor(entry.label)).matches(*info)) {
            continue;
        }
        ProcessActions::Result result =
            ProcessActions::signal({info->pid, info->startTime}, SIGCONT);
        if (ProcessActions::failed(result)) {
            report.errors.push_back(result.error().sentence);
        }
        result ? ++report.released : ++report.skipped;
    }
}

bool coolingOff(const EaseBook& book, std::string_view label,
                std::chrono::system_clock::time_point now) {
    return std::any_of(book.coolOffs.begin(), book.coolOffs.end(), [&](const CoolOff& c) {
        if (c.label != label) {
            return false;
        }
        std::optional<std::chrono::system_clock::time_point> until = IsoStamp::parse(c.until);
        // A cool-off further away than its own length means the clock was set back; it ends.
        return until && now < *until && *until - now <= Thresholds::holdCoolOff;
    });
}

void pruneCoolOffs(EaseBook& book, std::chrono::system_clock::time_point now) {
    std::erase_if(book.coolOffs, [&](const CoolOff& c) {
        std::optional<std::chrono::system_clock::time_point> until = IsoStamp::parse(c.until);
        return !until || now >= *until;
    });
}

} // namespace EaseRecords
} // namespace vorlix::checker
