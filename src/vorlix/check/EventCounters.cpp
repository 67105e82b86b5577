/*
 * Turns the difference between two ease books into running totals kept in one JSON file. compare
 * makes a Step from the books before and after a check; record drops an empty step, otherwise
 * loads the totals, lets apply add to them and saves the whole object again. recordUnloads takes
 * the same load, add and save path for its own counter. Nothing here takes a lock, so two
 * overlapping calls would lose counts unless the caller keeps them apart. The open onset travels
 * through the file too, which lets a later run time the relief of an overload an earlier run saw
 * begin.
 */
#include "vorlix/check/EventCounters.hpp"

#include "vorlix/IsoStamp.hpp"
#include "vorlix/StateStore.hpp"
#include "vorlix/ease/EaseRecords.hpp"

#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/system/ListedTargets.hpp"
#include "VorlixCore/text/RelativeTime.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

namespace vorlix::checker::EventCounters {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// The last entry of kinds takes whatever is not found, so the result is a valid index for any
// input: "mlx" gives 3, an unlisted name gives 4. "other" must therefore stay last.
std::size_t indexOf(std::string_view kind) noexcept {
    const auto found = std::find(kinds.begin(), kinds.end(), kind);
    return found == kinds.end() ? kinds.size() - 1
                                : static_cast<std::size_t>(found - kinds.begin());
}

// Keyed by name rather than by position, so reordering kinds does not shift the counts of a file
// already written. Zeros are written too.
nlohmann::json byKindJson(const ByKind& counts) {
    nlohmann::json out = nlohmann::json::object();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        out[std::string(kinds[i])] = counts.counts[i];
    }
    return out;
}

// The JSON library keeps signed and unsigned integers apart, and a number may arrive as either, so
// both are tried. A fraction, even 2.0, is a float there and is refused.
std::optional<std::uint64_t> countOf(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

// Whole numbers pass as well, so 12 reads as 12.0. Refusing negative and non-finite values keeps
// one bad figure from spoiling a sum that is only ever added to.
std::optional<double> secondsOf(const nlohmann::json& value) {
    if (!value.is_number()) {
        return std::nullopt;
    }
    const double seconds = value.get<double>();
    return std::isfinite(seconds) && seconds >= 0 ? std::optional<double>(seconds) : std::nullopt;
}

// A kind the file does not name is zero (a newer or older checker's file stays readable); one
// it names must be a count.
bool readByKind(const nlohmann::json& object, std::string_view key, ByKind& into) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return true;
    }
    if (!found->is_object()) {
        return false;
    }
    for (const auto& [kind, value] : found->items()) {
        const std::optional<std::uint64_t> count = countOf(value);
        if (!count) {
            return false;
        }
        // Added, not assigned, because several unlisted names share the last slot: "other": 2
        // beside an unlisted name with 3 gives 5. `into` must start at zero, and after a false
        // return it may be partly filled.
        into.counts[indexOf(kind)] += *count;
    }
    return true;
}

// The holds in a book, each with when it began: a frozen unit is one hold whatever number of
// processes it has; a process stopped by signal is one of its own.
std::map<std::string, std::string> holdsIn(const EaseBook& book) {
    std::map<std::string, std::string> holds;
    for (const UnitRecord& unit : book.units) {
        if (unit.frozen) {
            // The start is the value and not part of the key, so that compare can tell a hold that
            // went on from one that ended and began again under the same key.
            holds.emplace("unit " + unit.manager + " " + unit.unit, unit.frozenAt);
        }
    }
    for (const EaseRecord& r : book.records) {
        if (r.stopped && !r.quarantined) {
            holds.emplace("pid " + std::to_string(r.pid) + " " + std::to_string(r.startTime),
                          r.stoppedAt);
        }
    }
    return holds;
}

// A pid can be reused by a later process; with the start time added, the newcomer is not taken for
// the one eased before.
std::string identity(const EaseRecord& r) {
    return std::to_string(r.pid) + " " + std::to_string(r.startTime);
}

// The first two sets hold process identities, to find what is newly eased; the labels serve
// releases, which are counted by server and not by process.
struct Eased {
    std::set<std::string> slowed;
    std::set<std::string> held;
    // Labels with anything eased.
    std::set<std::string> labels;
};

Eased easedIn(const EaseBook& book) {
    Eased out;
    for (const EaseRecord& r : book.records) {
        if (r.quarantined) {
            continue;
        }
        // The two tests are independent: a record may land in both sets, and its label goes in
        // once either way.
        const bool slowed = book.slowed(r);
        const bool held = book.held(r);
        if (slowed) {
            out.slowed.insert(identity(r));
        }
        if (held) {
            out.held.insert(identity(r));
        }
        if (slowed || held) {
            out.labels.insert(r.label);
        }
    }
    return out;
}

// Running out of memory while the JSON is built becomes an ordinary error result, like a failed
// write, instead of an exception in the middle of a check.
Expected<void> save(const fs::path& dataHome, const Counts& counts) {
    try {
        return StateStore::saveObject(dataHome, fileName, toJson(counts));
    } catch (const std::bad_alloc&) {
        return Unexpected(std::string("Not enough memory to write the event counts."));
    }
}

// The file as the checker reads it: a bad one is moved aside and counting starts again.
Counts load(const fs::path& dataHome) {
    const fs::path file = StateStore::stateDirectory(dataHome) / fileName;
    StateStore::LoadedObject loaded = StateStore::loadObject(file);
    if (!loaded.object) {
        return {};
    }
    if (std::optional<Counts> counts = parseObject(*loaded.object)) {
        return *counts;
    }
    // Reached when the file held an object that parseObject refuses. Keeping it under another name
    // saves the old figures from the next write.
    fs::path bad = file;
    bad += ".bad";
    // When even that fails the write that follows replaces it.
    std::rename(file.c_str(), bad.c_str());
    return {};
}

} // namespace

// The result views an entry of kinds, not the argument, so it stays valid after the label is gone.
// A known label that kinds does not list still ends up as "other".
std::string_view kindOf(std::string_view label) noexcept {
    return kinds[indexOf(ListedTargets::isKnown(label) ? label : std::string_view("other"))];
}

void ByKind::add(std::string_view label, std::uint64_t n) noexcept {
    counts[indexOf(kindOf(label))] += n;
}

// Unlike add, an unlisted kind is not folded into "other" here: it gives 0.
std::uint64_t ByKind::of(std::string_view kind) const noexcept {
    const auto found = std::find(kinds.begin(), kinds.end(), kind);
    return found == kinds.end() ? 0 : counts[static_cast<std::size_t>(found - kinds.begin())];
}

void Counts::observeRelief(double seconds) noexcept {
    // A wall clock set back between onset and relief would give a negative time; it counts as
    // zero.
    seconds = std::max(seconds, 0.0);
    // The first bound not below the value, so bounds are inclusive: 5.0 goes to bucket 0, 5.1 to
    // bucket 1. Above 300 the search gives end(), index 7, which is the extra last bucket.
    const auto bucket = std::lower_bound(reliefBounds.begin(), reliefBounds.end(), seconds);
    ++reliefBuckets[static_cast<std::size_t>(bucket - reliefBounds.begin())];
    reliefSeconds += seconds;
}

// Summed on demand rather than stored, so the count cannot disagree with the buckets.
std::uint64_t Counts::reliefCount() const noexcept {
    std::uint64_t total = 0;
    for (std::uint64_t n : reliefBuckets) {
        total += n;
    }
    return total;
}

nlohmann::json toJson(const Counts& counts) {
    nlohmann::json out = nlohmann::json::object();
    out["eases"] = byKindJson(counts.eases);
    out["holds"] = byKindJson(counts.holds);
    out["releases"] = byKindJson(counts.releases);
    out["unloads"] = byKindJson(counts.unloads);
    out["heldSeconds"] = counts.heldSeconds;
    nlohmann::json relief = nlohmann::json::object();
    relief["buckets"] = counts.reliefBuckets;
    relief["sum"] = counts.reliefSeconds;
    out["relief"] = std::move(relief);
    if (counts.onsetAt) {
        out["onsetAt"] = *counts.onsetAt;
    }
    return out;
}

// All or nothing: the values go into a local Counts, and one bad entry discards it whole. A key
// that is absent keeps its default, and an exception from the JSON library counts as a bad file.
std::optional<Counts> parseObject(const nlohmann::json& object) noexcept {
    try {
        if (!object.is_object()) {
            return std::nullopt;
        }
        Counts counts;
        if (!readByKind(object, "eases", counts.eases) ||
            !readByKind(object, "holds", counts.holds) ||
            !readByKind(object, "releases", counts.releases) ||
            !readByKind(object, "unloads", counts.unloads)) {
            return std::nullopt;
        }
        if (const auto held = object.find("heldSeconds"); held != object.end()) {
            const std::optional<double> seconds = secondsOf(*held);
            if (!seconds) {
                return std::nullopt;
            }
            counts.heldSeconds = *seconds;
        }
        if (const auto relief = object.find("relief"); relief != object.end()) {
            if (!relief->is_object()) {
                return std::nullopt;
            }
            const auto buckets = relief->find("buckets");
            const auto sum = relief->find("sum");
            // Buckets and sum describe the same observations, so neither is accepted without the
            // other.
            if (buckets == relief->end() || sum == relief->end() || !buckets->is_array() ||
                buckets->size() != counts.reliefBuckets.size()) {
                return std::nullopt;
            }
            for (std::size_t i = 0; i < counts.reliefBuckets.size(); ++i) {
                const std::optional<std::uint64_t> count = countOf((*buckets)[i]);
                if (!count) {
                    return std::nullopt;
                }
                counts.reliefBuckets[i] = *count;
            }
            const std::optional<double> seconds = secondsOf(*sum);
            if (!seconds) {
                return std::nullopt;
            }
            counts.reliefSeconds = *seconds;
        }
        if (const auto onset = object.find("onsetAt"); onset != object.end()) {
            if (!onset->is_string() || !IsoStamp::parse(onset->get<std::string>())) {
                return std::nullopt;
            }
            counts.onsetAt = onset->get<std::string>();
        }
        return counts;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Counts read(const fs::path& dataHome) noexcept {
    try {
        const std::optional<nlohmann::json> object =
            ProtectionFiles::readJsonObject(ProtectionFiles::stateFile(dataHome, fileName));
        return object ? parseObject(*object).value_or(Counts{}) : Counts{};
    } catch (const std::exception&) {
        return {};
    }
}

bool Step::any() const noexcept {
    // An onset counts although no total changes: it has to reach the file for a later check to
    // measure from it.
    return onset || heldSeconds > 0 || eased != ByKind{} || held != ByKind{} ||
           released != ByKind{};
}

// Leaves onset false, since the books alone do not show when an overload began; the caller has to
// set it.
Step compare(const EaseBook& before, const EaseBook& after, Clock::time_point now) {
    Step step;
    const Eased was = easedIn(before);
    const Eased is = easedIn(after);
    std::set<std::string> slowedLabels;
    std::set<std::string> heldLabels;
    for (const EaseRecord& r : after.records) {
        if (r.quarantined) {
            continue;
        }
        // New means this process was not slowed before, whatever its server was: a second process
        // of an already slowed server, slowed in a later check, counts that server again. Within
        // one check the label sets merge them.
        if (is.slowed.count(identity(r)) > 0 && was.slowed.count(identity(r)) == 0) {
            slowedLabels.insert(r.label);
        }
        if (is.held.count(identity(r)) > 0 && was.held.count(identity(r)) == 0) {
            heldLabels.insert(r.label);
        }
    }
    for (const std::string& label : slowedLabels) {
        step.eased.add(label);
    }
    for (const std::string& label : heldLabels) {
        step.held.add(label);
    }
    // A release needs every process of the label to be free of both slowing and holding. Going
    // from held to slowed is none, nor is letting go one of two processes; a label gone from the
    // book is one.
    for (const std::string& label : was.labels) {
        if (is.labels.count(label) == 0) {
            step.released.add(label);
        }
    }
    const std::map<std::string, std::string> heldAfter = holdsIn(after);
    for (const auto& [hold, since] : holdsIn(before)) {
        const auto still = heldAfter.find(hold);
        // The same key with another start means the old hold ended in between, so its time is
        // added now. A hold that began 45 seconds before `now` and is gone adds 45, all at once at
        // its end.
        if (still != heldAfter.end() && still->second == since) {
            continue;
        }
        // A hold whose start cannot be read adds nothing rather than a guess.
        if (const std::optional<Clock::time_point> at = IsoStamp::parse(since); at && *at < now) {
            step.heldSeconds += std::chrono::duration<double>(now - *at).count();
        }
    }
    return step;
}

void apply(Counts& counts, const Step& step, Clock::time_point now) {
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        counts.eases.counts[i] += step.eased.counts[i];
        counts.holds.counts[i] += step.held.counts[i];
        counts.releases.counts[i] += step.released.counts[i];
    }
    counts.heldSeconds += step.heldSeconds;
    // Must come before the relief test below, so that a step with both an onset and an ease is
    // measured from its own start and not from a stale one.
    if (step.onset) {
        // An overload that ended unrelieved (nothing ran to ease) leaves its onset behind; the
        // next one starts afresh.
        counts.onsetAt = RelativeTime::formatISO(now);
    }
    // With an onset 12 seconds back, the first slow or hold adds one to the bucket up to 15. The
    // onset is then cleared, even if unreadable, so later eases of the same overload add no second
    // observation.
    if (counts.onsetAt && (step.eased != ByKind{} || step.held != ByKind{})) {
        if (const std::optional<Clock::time_point> onset = IsoStamp::parse(*counts.onsetAt)) {
            counts.observeRelief(std::chrono::duration<double>(now - *onset).count());
        }
        counts.onsetAt.reset();
    }
}

Expected<void> record(const fs::path& dataHome, const Step& step, Clock::time_point now) {
    if (!step.any()) {
        return {};
    }
    Counts counts = load(dataHome);
    apply(counts, step, now);
    return save(dataHome, counts);
}

// Leaves the open onset alone: an unload does not count as relief in the histogram.
Expected<void> recordUnloads(const fs::path& dataHome, const ByKind& unloaded) {
    if (unloaded == ByKind{}) {
        return {};
    }
    Counts counts = load(dataHome);
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        counts.unloads.counts[i] += unloaded.counts[i];
    }
    return save(dataHome, counts);
}

} // namespace vorlix::checker::EventCounters
