/*
 * Keeps the checker's book of eased units and processes as JSON, and gives back what that book
 * says was done. Loading reads the units first, then the process records, which may add or
 * complete a unit from an older file's fields, then the cool-offs. Releasing also takes units
 * before processes: each unit goes through Ease::undo, and the process pass then uses what that
 * pass managed to thaw or restore. Both work on the same EaseBook in memory and erase an entry
 * only when nothing of it is left to give back. Release and prune do not write to disk, so the
 * caller has to save the book afterwards.
 */
#include "vorlix/ease/EaseRecords.hpp"

#include "vorlix/IsoStamp.hpp"
#include "vorlix/StateStore.hpp"
#include "vorlix/ease/Ease.hpp"
#include "vorlix/ease/HoldPolicy.hpp"

#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/system/ListedTargets.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <limits>

namespace vorlix::checker {
namespace {

using nlohmann::json;

// A missing key and a value of another type both read as "", so callers test for empty instead of
// catching an exception.
std::string stringAt(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The JSON library keeps signed and unsigned integers apart, and is_number_integer accepts both,
// so each kind is read as what it is.
std::optional<std::int64_t> integerAt(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        // 9223372036854775808 is one more than fits; cast anyway, it would come out negative, so
        // it counts as unreadable.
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
    // A stored -1 is refused here; cast, it would become 18446744073709551615 and pass for a real
    // start time.
    if (value < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

// Out of range means the fallback, not a truncated number: 3000000000 does not fit an int and
// gives `fallback`.
int smallIntAt(const json& object, const char* key, int fallback) {
    std::optional<std::int64_t> value = integerAt(object, key);
    if (!value || *value < std::numeric_limits<int>::min() ||
        *value > std::numeric_limits<int>::max()) {
        return fallback;
    }
    return static_cast<int>(*value);
}

// Only a JSON true counts; 1, "true" or a missing key is false, so a damaged flag never claims
// that something was done.
bool flagAt(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Whatever is not exactly "system" becomes "user", so a record always names one of the two
// managers that findUnit compares.
std::string managerAt(const json& object) {
    return stringAt(object, "manager") == "system" ? "system" : "user";
}

std::optional<EaseRecord> recordFrom(const json& object) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    EaseRecord record;
    record.label = stringAt(object, "label");
    std::optional<std::int64_t> pid = integerAt(object, "pid");
    std::optional<std::uint64_t> startTime = unsignedAt(object, "startTime");
    // The pid must be positive because kill() takes 0 and negative numbers as process groups, and
    // it must fit pid_t because identity() narrows it later.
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
    // An unknown or missing method leaves the record's default, "signal", with no unit and no
    // manager.
    const std::string method = stringAt(object, "method");
    if (method == "unit" || method == "scope") {
        record.method = method;
        record.unit = stringAt(object, "unit");
        record.manager = managerAt(object);
        // Without a unit name there is no UnitRecord to find, so the record falls back to a hold
        // by signal.
        if (record.unit.empty()) {
            record.method = "signal";
            record.manager.clear();
        }
    }
    // An older checker raised the nice value of everything it slowed.
    record.niceRaised = object.contains("niceRaised") ? flagAt(object, "niceRaised") : true;
    // The file's key for `quarantined` is "setAside", here and in toJson; changing one side alone
    // would lose the flag on the next load.
    record.quarantined = flagAt(object, "setAside");
    record.stuck = flagAt(object, "stuck");
    return record;
}

// Only the name and the two flags decide whether the entry is kept. Times and weights are taken as
// plain text, so an odd one does not cost the record of a freeze.
std::optional<UnitRecord> unitFrom(const json& object) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    UnitRecord unit;
    unit.manager = managerAt(object);
    unit.unit = stringAt(object, "unit");
    unit.weightsLowered = flagAt(object, "weightsLowered");
    unit.previousCpuWeight = stringAt(object, "previousCpuWeight");
    unit.previousIoWeight = stringAt(object, "previousIoWeight");
    unit.frozen = flagAt(object, "frozen");
    unit.frozenAt = stringAt(object, "frozenAt");
    unit.frozenUntil = stringAt(object, "frozenUntil");
    unit.backstop = stringAt(object, "backstop");
    unit.leaseRenewedAt = stringAt(object, "leaseRenewedAt");
    // A record of nothing done has nothing to undo.
    if (unit.unit.empty() || !unit.eased()) {
        return std::nullopt;
    }
    return unit;
}

// An older checker kept a unit's weights and freezer on each process record in it. Whatever any
// of them says was done to the unit was done: the unit is frozen when one record says so, and
// its weights are the first lowered record's previous ones (later records copied them).
void adoptOlderUnitFields(const json& object, const EaseRecord& record, EaseBook& book) {
    if (record.unit.empty()) {
        return;
    }
    // Read from the raw JSON, because EaseRecord has no fields for what was done to a unit.
    const bool lowered = flagAt(object, "weightsLowered");
    const bool frozen = flagAt(object, "frozen");
    if (!lowered && !frozen) {
        return;
    }
    UnitRecord* unit = book.findUnit(record.manager, record.unit);
    if (unit == nullptr) {
        book.units.push_back({record.manager, record.unit});
        // Taken after push_back, which may move the whole vector; an earlier pointer into it could
        // dangle.
        unit = &book.units.back();
    }
    // With two older records in one unit, the first saying "100" and the second "20", the first
    // sets the flag and the second is passed over, so "100" is what gets restored. A unit already
    // read as lowered from "units" keeps its own weights too.
    if (lowered && !unit->weightsLowered) {
        unit->weightsLowered = true;
        unit->previousCpuWeight = stringAt(object, "previousCpuWeight");
        unit->previousIoWeight = stringAt(object, "previousIoWeight");
    }
    if (frozen && !unit->frozen) {
        unit->frozen = true;
        // An older record used stoppedAt for the freeze as well, so that is where the unit's time
        // comes from.
        unit->frozenAt = stringAt(object, "stoppedAt");
        unit->frozenUntil = stringAt(object, "frozenUntil");
        // The timer's name follows from the unit's name, so it can be rebuilt here; a system unit
        // gets no backstop name this way.
        if (record.manager == "user") {
            unit->backstop = ServiceManager::thawTimerName(record.unit);
        }
    }
}

} // namespace

// Pid and start time go together because the system reuses pids; a later process with the same pid
// has another start time.
ProcessActions::Identity EaseRecord::identity() const {
    return {static_cast<pid_t>(pid), startTime};
}

// The lookup is shared with the overload below, which changes nothing; the result is const again
// on the way out.
const UnitRecord* EaseBook::unitOf(const EaseRecord& record) const {
    return const_cast<EaseBook*>(this)->unitOf(record);
}

UnitRecord* EaseBook::unitOf(const EaseRecord& record) {
    return record.unit.empty() ? nullptr : findUnit(record.manager, record.unit);
}

// Both parts must match, since the user and the system manager can each have a unit of the same
// name. The pointer is into `units` and holds only until that vector grows or shrinks.
UnitRecord* EaseBook::findUnit(const std::string& manager, const std::string& unit) {
    for (UnitRecord& u : units) {
        if (u.manager == manager && u.unit == unit) {
            return &u;
        }
    }
    return nullptr;
}

// A process in a frozen unit is held even though its own `stopped` is false.
bool EaseBook::held(const EaseRecord& record) const {
    const UnitRecord* unit = unitOf(record);
    return record.stopped || (unit != nullptr && unit->frozen);
}

bool EaseBook::slowed(const EaseRecord& record) const {
    const UnitRecord* unit = unitOf(record);
    return record.niceRaised || record.stuck || (unit != nullptr && unit->weightsLowered);
}

// The second search finds frozen units that no process record points to any more, for example
// after the server in them ended.
bool EaseBook::anyHeld() const {
    return std::any_of(records.begin(), records.end(),
                       [&](const EaseRecord& r) { return held(r); }) ||
           std::any_of(units.begin(), units.end(), [](const UnitRecord& u) { return u.frozen; });
}

namespace EaseRecords {

// Each field is written, even when empty or false, and under the key fromJson reads. load compares
// this output with the file, so a field added on one side only would make files read as unsound.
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
                           {"niceRaised", r.niceRaised},
                           {"setAside", r.quarantined},
                           {"stuck", r.stuck}});
    }
    json units = json::array();
    for (const UnitRecord& u : book.units) {
        units.push_back({{"manager", u.manager},
                         {"unit", u.unit},
                         {"weightsLowered", u.weightsLowered},
                         {"previousCpuWeight", u.previousCpuWeight},
                         {"previousIoWeight", u.previousIoWeight},
                         {"frozen", u.frozen},
                         {"frozenAt", u.frozenAt},
                         {"frozenUntil", u.frozenUntil},
                         {"backstop", u.backstop},
                         {"leaseRenewedAt", u.leaseRenewedAt}});
    }
    json coolOffs = json::array();
    for (const CoolOff& c : book.coolOffs) {
        coolOffs.push_back({{"label", c.label}, {"until", c.until}});
    }
    return {
        {"inFlight", book.inFlight}, {"holds", records}, {"units", units}, {"coolOffs", coolOffs}};
}

EaseBook fromJson(const json& object) {
    EaseBook book;
    if (!object.is_object()) {
        return book;
    }
    book.inFlight = flagAt(object, "inFlight");
    if (auto it = object.find("units"); it != object.end() && it->is_array()) {
        for (const json& element : *it) {
            std::optional<UnitRecord> unit = unitFrom(element);
            // The first entry for a unit wins; a second would have the same unit undone twice,
            // perhaps with other weights.
            if (unit && book.findUnit(unit->manager, unit->unit) == nullptr) {
                book.units.push_back(std::move(*unit));
            }
        }
    }
    if (auto it = object.find("holds"); it != object.end() && it->is_array()) {
        for (const json& element : *it) {
            if (std::optional<EaseRecord> record = recordFrom(element)) {
                adoptOlderUnitFields(element, *record, book);
                // A frozen unit held an older record, not a SIGSTOP: its time is the unit's.
                if (!record->stopped) {
                    record->stoppedAt.clear();
                }
                book.records.push_back(std::move(*record));
            }
        }
    }
    if (auto it = object.find("coolOffs"); it != object.end() && it->is_array()) {
        for (const json& element : *it) {
            if (element.is_object()) {
                CoolOff c{stringAt(element, "label"), stringAt(element, "until")};
                // A cool-off is looked up by its label, so one without a label is of no use. Its
                // time is not checked here; pruneCoolOffs drops one it cannot parse.
                if (!c.label.empty()) {
                    book.coolOffs.push_back(std::move(c));
                }
            }
        }
    }
    return book;
}

// Three cases: an object was read, and `sound` comes from comparing it; the file was moved aside,
// so it existed, is lost and is not sound; or there was neither, which gives an empty book that
// counts as sound.
Loaded load(const std::filesystem::path& dataHome) {
    const std::filesystem::path file = ProtectionFiles::stateFile(dataHome, fileName);
    StateStore::LoadedObject loaded = StateStore::loadObject(file);
    Loaded result;
    result.lost = loaded.movedAside.has_value();
    result.existed = loaded.object.has_value() || result.lost;
    if (loaded.object) {
        result.book = fromJson(*loaded.object);
        // Writing the book back shows whether anything was dropped, clamped, defaulted or adopted:
        // a previousNice of 50 is read as 19, so the two differ. An older file that lacks a key
        // differs as well.
        result.sound = toJson(result.book) == *loaded.object;
    } else {
        result.sound = !result.lost;
    }
    return result;
}

Expected<void> save(const std::filesystem::path& dataHome, const EaseBook& book) {
    return StateStore::saveObject(dataHome, fileName, toJson(book));
}

// With a predicate that accepts each label, no unit or process record is passed over.
void releaseEvery(EaseBook& book, Release::Report& report) {
    releaseEvery(
        book, [](const std::string&) { return true; }, report);
}

void releaseEvery(EaseBook& book, const std::function<bool(const std::string&)>& ours,
                  Release::Report& report) {
    const Ease::Managers managers = Ease::managers();
    // The units first: a thaw lets every process in the unit continue at once.
    std::vector<std::string> thawed;
    // Names are kept rather than pointers, because a unit that is fully undone is erased before
    // the process pass asks about it.
    std::vector<std::string> givenBack;
    // While erase_if runs it moves the elements of its vector, so this predicate reads only
    // book.records and the one below only book.units.
    std::erase_if(book.units, [&](UnitRecord& unit) {
        const bool anyRecord =
            std::any_of(book.records.begin(), book.records.end(), [&](const EaseRecord& r) {
                return r.manager == unit.manager && r.unit == unit.unit;
            });
        // One chosen label is enough, since a freezer and weights apply to the unit as a whole. If
        // A and B share a unit and only A is chosen, the unit is undone for both, while B's record
        // stays in the book.
        const bool mine =
            !anyRecord ||
            std::any_of(book.records.begin(), book.records.end(), [&](const EaseRecord& r) {
                return r.manager == unit.manager && r.unit == unit.unit && ours(r.label);
            });
        if (!mine) {
            return false;
        }
        // Ease::undo updates the flags in place, so the old values are needed to see what it
        // really gave back.
        const bool wasFrozen = unit.frozen;
        const bool wasLowered = unit.weightsLowered;
        const bool done = Ease::undo(managers, unit, report);
        const std::string key = unit.manager + ":" + unit.unit;
        if (wasFrozen && !unit.frozen) {
            thawed.push_back(key);
        }
        if ((wasFrozen && !unit.frozen) || (wasLowered && !unit.weightsLowered)) {
            givenBack.push_back(key);
        }
        // Without a process record the second pass never sees this unit, so it is counted here.
        // The last key is this unit's only if it was added just above.
        if (!anyRecord && !givenBack.empty() && givenBack.back() == key) {
            ++report.released;
        }
        return done;
    });
    auto in = [](const std::vector<std::string>& keys, const EaseRecord& r) {
        return !r.unit.empty() &&
               std::find(keys.begin(), keys.end(), r.manager + ":" + r.unit) != keys.end();
    };
    std::erase_if(book.records, [&](EaseRecord& record) {
        if (!ours(record.label)) {
            return false;
        }
        // `now` decides whether the process may be signalled or reprioritised, `there` whether its
        // record is still worth keeping.
        const std::optional<ProcessInfo> now = ProcessActions::current(record.identity());
        const bool there = Ease::stillThere(record);
        bool acted = in(givenBack, record);
        if (in(thawed, record) && there) {
            ++report.continued;
        }
        if (record.stopped && now) {
            ProcessActions::Result cont = ProcessActions::signal(record.identity(), SIGCONT);
            if (cont) {
                acted = true;
                ++report.continued;
                record.stopped = false;
                record.stoppedAt.clear();
            } else if (ProcessActions::failed(cont)) {
                report.errors.push_back(cont.error().sentence + " It is still held.");
            } else {
                record.stopped = false;
            }
        } else {
            record.stopped = false;
            record.stoppedAt.clear();
        }
        // A stuck record is not tried again; `stuck` is set below when lowering the nice value
        // fails.
        if (record.niceRaised && now && !record.stuck) {
            ProcessActions::Result nice = ProcessActions::setNice(
                record.identity(), record.previousNice, HoldPolicy::slowNice);
            if (nice) {
                acted = true;
                record.niceRaised = false;
            } else if (ProcessActions::failed(nice)) {
                report.notes.push_back(nice.error().sentence + " (it runs on at a lower priority)");
                record.stuck = true;
            }
            // The I/O priority is tried whether or not the nice value came back, and a failure
            // here is only a note: it does not keep the record.
            ProcessActions::Result io = ProcessActions::setIoPriority(
                record.identity(), record.previousIoPriority, ProcessActions::idleIoPriority());
            if (ProcessActions::failed(io)) {
                report.notes.push_back(io.error().sentence);
            }
        }
        // A process counts once, however much of it was given back; a thaw and a restored nice
        // value together add one to `released`.
        acted ? ++report.released : ++report.skipped;
        // An ended process needs no record. If its unit is still not undone, that unit stays in
        // book.units without a record, and the next release takes it up whatever labels are
        // chosen.
        if (!there) {
            return true;
        }
        const UnitRecord* unit = book.unitOf(record);
        // Kept while anything of it is still ours to give back: a SIGCONT that failed, a unit
        // the manager did not confirm, or a priority that stays low (stuck, no longer held).
        if (record.stopped || (unit != nullptr && unit->eased())) {
            return false;
        }
        // A stuck listed server stays on record so that it still shows as slowed; a stuck
        // quarantined process is dropped.
        return !(record.stuck && !record.quarantined);
    });
}

void recoverUnrecorded(const std::vector<PausedEntry>& paused, const EaseBook& book,
                       Release::Report& report) {
    for (const PausedEntry& entry : paused) {
        if (entry.pid <= 0 || entry.pid > std::numeric_limits<pid_t>::max()) {
            continue;
        }
        // Compared by pid alone. A process the book knows is left to releaseEvery, which can also
        // check its start time.
        const bool recorded = std::any_of(book.records.begin(), book.records.end(),
                                          [&](const EaseRecord& r) { return r.pid == entry.pid; });
        if (recorded) {
            continue;
        }
        std::optional<ProcessInfo> info = ProcessTable::find(static_cast<pid_t>(entry.pid));
        // Without a record these are the only checks there are: it exists, it is this user's, it
        // is stopped ('T') and the label is still a known one. isKnown comes before patternFor is
        // asked for that label.
        if (!info || info->uid != getuid() || info->state != 'T' ||
            !ListedTargets::isKnown(entry.label)) {
            continue;
        }
        // The pid may belong to another program by now, so the process must still match its
        // label's pattern.
        if (!ProcessMatcher(ListedTargets::patternFor(entry.label)).matches(*info)) {
            continue;
        }
        // The start time was read just now, so it ties the signal to the process that was checked,
        // not to the one first held.
        ProcessActions::Result result =
            ProcessActions::signal({info->pid, info->startTime}, SIGCONT);
        if (ProcessActions::failed(result)) {
            report.errors.push_back(result.error().sentence);
        }
        result ? ++report.released : ++report.skipped;
    }
}

// Erasing moves the remaining units, so pointers from findUnit or unitOf must be fetched again
// afterwards.
void pruneUnits(EaseBook& book) {
    std::erase_if(book.units, [](const UnitRecord& u) { return !u.eased(); });
}

bool coolingOff(const EaseBook& book, std::string_view label,
                std::chrono::system_clock::time_point now) {
    // One cool-off in force is enough, even if another for the same label has run out or cannot be
    // read.
    return std::any_of(book.coolOffs.begin(), book.coolOffs.end(), [&](const CoolOff& c) {
        if (c.label != label) {
            return false;
        }
        std::optional<std::chrono::system_clock::time_point> until = IsoStamp::parse(c.until);
        // A cool-off further away than its own length means the clock was set back; it ends.
        return until && now < *until && *until - now <= HoldPolicy::holdCoolOff;
    });
}

void pruneCoolOffs(EaseBook& book, std::chrono::system_clock::time_point now) {
    std::erase_if(book.coolOffs, [&](const CoolOff& c) {
        std::optional<std::chrono::system_clock::time_point> until = IsoStamp::parse(c.until);
        // An entry that ends exactly now is dropped, in step with coolingOff, which wants `now` to
        // be strictly earlier.
        return !until || now >= *until;
    });
}

} // namespace EaseRecords
} // namespace vorlix::checker
