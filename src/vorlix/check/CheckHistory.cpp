/*
 * Carries what one check learned over to the next: it works out CPU rates from the last sample and
 * turns the history to and from JSON. A caller without a copy of its own uses the plain load and
 * save. One with a KeptHistory loads through it, then either saves at once or only keeps the
 * change, and a later flush writes what was kept. The copy counts only while the file's stamp
 * equals the one it remembers, so a successful save through it takes a fresh stamp.
 */
#include "vorlix/check/CheckHistory.hpp"

#include "vorlix/StateStore.hpp"
#include "vorlix/check/Thresholds.hpp"

#include "VorlixCore/state/ProtectionFiles.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vorlix::checker {
namespace {

using nlohmann::json;

// The type is tested first because get<double>() throws on a value such as a string. The JSON
// library writes a non-finite number as null, which comes back from here as absent.
std::optional<double> finiteAt(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) {
        return std::nullopt;
    }
    const double value = it->get<double>();
    return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

} // namespace

// Both must match: the system reuses pids, and the start time tells a new process from an old one
// with the same number. The pointer goes into `processes`, so it holds only until that vector
// changes.
const TrackedProcess* CheckHistory::find(std::int64_t pid, std::uint64_t startTime) const {
    for (const TrackedProcess& p : processes) {
        if (p.pid == pid && p.startTime == startTime) {
            return &p;
        }
    }
    return nullptr;
}

void CheckHistory::pushLoad(double perCore) {
    loadPerCore.push_back(perCore);
    // fromJson sends stored samples through here too, so an overlong list in the file is cut down
    // to its newest entries.
    while (loadPerCore.size() > Thresholds::loadHistorySize) {
        loadPerCore.erase(loadPerCore.begin());
    }
}

std::optional<double> CheckHistory::coreRate(const ProcessInfo& process, double clockNow) const {
    if (!clockSeconds) {
        return std::nullopt;
    }
    const double elapsed = clockNow - *clockSeconds;
    const double maxGap = std::chrono::duration<double>(Thresholds::maxSampleGap).count();
    // Written as a negation so that a NaN is refused too. Zero would divide by zero, and a clock
    // that went backwards would turn the rate negative.
    if (!(elapsed > 0.0) || elapsed > maxGap) {
        return std::nullopt;
    }
    const TrackedProcess* before = find(process.pid, process.startTime);
    // CPU time below the stored figure cannot belong to the same count, so there is no rate rather
    // than a negative one.
    if (before == nullptr || process.cpuSeconds < before->cpuSeconds) {
        return std::nullopt;
    }
    return (process.cpuSeconds - before->cpuSeconds) / elapsed;
}

namespace CheckHistoryFile {

namespace {

std::filesystem::path fileIn(const std::filesystem::path& dataHome) {
    return ProtectionFiles::stateFile(dataHome, fileName);
}

} // namespace

// Unset optionals are left out rather than written as null, and fromJson reads a missing key as
// unset.
json toJson(const CheckHistory& history) {
    json processes = json::array();
    for (const TrackedProcess& p : history.processes) {
        json process = {{"pid", p.pid},
                        {"startTime", p.startTime},
                        {"cpuSeconds", p.cpuSeconds},
                        {"spinStreak", p.spinStreak}};
        if (p.spinSince) {
            process["spinSince"] = *p.spinSince;
        }
        processes.push_back(std::move(process));
    }
    json object = {{"loadPerCore", history.loadPerCore}, {"processes", processes}};
    if (history.loadSampledAt) {
        object["loadSampledAt"] = *history.loadSampledAt;
    }
    if (history.clockSeconds) {
        object["clockSeconds"] = *history.clockSeconds;
    }
    if (history.pressure) {
        // The clock is written with any sample, since fromJson drops a sample that lacks it.
        json pressure = {{"clockSeconds", history.pressure->clockSeconds}};
        auto put = [&](const char* key, const std::optional<double>& value) {
            if (value) {
                pressure[key] = *value;
            }
        };
        put("cpuSomeUs", history.pressure->cpuSomeUs);
        put("memorySomeUs", history.pressure->memorySomeUs);
        put("memoryFullUs", history.pressure->memoryFullUs);
        object["pressure"] = std::move(pressure);
    }
    if (!history.gpuUnloads.empty()) {
        json told = json::array();
        for (const ToldEvent& event : history.gpuUnloads) {
            told.push_back({{"at", event.at}, {"text", event.text}});
        }
        object["gpuUnloads"] = std::move(told);
    }
    return object;
}

CheckHistory fromJson(const json& object) {
    CheckHistory history;
    if (!object.is_object()) {
        return history;
    }
    if (auto it = object.find("loadPerCore"); it != object.end() && it->is_array()) {
        for (const json& value : *it) {
            // An unusable sample is skipped on its own; the others keep their order.
            if (value.is_number() && std::isfinite(value.get<double>()) &&
                value.get<double>() >= 0.0) {
                history.pushLoad(value.get<double>());
            }
        }
    }
    history.loadSampledAt = finiteAt(object, "loadSampledAt");
    history.clockSeconds = finiteAt(object, "clockSeconds");
    if (auto it = object.find("pressure"); it != object.end() && it->is_object()) {
        // The counters mean something only against the clock they were read at, so without it the
        // whole sample goes. A missing counter leaves just that one unset.
        if (std::optional<double> clock = finiteAt(*it, "clockSeconds")) {
            PressureSample sample;
            sample.clockSeconds = *clock;
            sample.cpuSomeUs = finiteAt(*it, "cpuSomeUs");
            sample.memorySomeUs = finiteAt(*it, "memorySomeUs");
            sample.memoryFullUs = finiteAt(*it, "memoryFullUs");
            history.pressure = sample;
        }
    }
    if (auto it = object.find("processes"); it != object.end() && it->is_array()) {
        for (const json& element : *it) {
            if (!element.is_object()) {
                continue;
            }
            auto pid = element.find("pid");
            auto start = element.find("startTime");
            std::optional<double> cpu = finiteAt(element, "cpuSeconds");
            // Pid, start time and CPU time are what coreRate needs, so an entry lacking one of
            // them is skipped. The parser stores non-negative integers as unsigned, so a negative
            // or fractional start time fails here.
            if (pid == element.end() || !pid->is_number_integer() || start == element.end() ||
                !start->is_number_unsigned() || !cpu) {
                continue;
            }
            TrackedProcess p;
            p.pid = pid->get<std::int64_t>();
            p.startTime = start->get<std::uint64_t>();
            p.cpuSeconds = *cpu;
            if (auto s = element.find("spinStreak"); s != element.end() && s->is_number_integer()) {
                p.spinStreak = std::max<std::int64_t>(s->get<std::int64_t>(), 0);
            }
            p.spinSince = finiteAt(element, "spinSince");
            history.processes.push_back(p);
        }
    }
    if (auto it = object.find("gpuUnloads"); it != object.end() && it->is_array()) {
        for (const json& element : *it) {
            // For an element that is no object both iterators become end(), and the test below
            // skips it.
            auto at = element.is_object() ? element.find("at") : element.end();
            auto text = element.is_object() ? element.find("text") : element.end();
            if (at != element.end() && at->is_string() && text != element.end() &&
                text->is_string()) {
                history.gpuUnloads.push_back({at->get<std::string>(), text->get<std::string>()});
            }
        }
        // The list is oldest first, so the front is erased: two entries over the limit lose the
        // first two.
        if (history.gpuUnloads.size() > Thresholds::gpuUnloadHistorySize) {
            history.gpuUnloads.erase(
                history.gpuUnloads.begin(),
                history.gpuUnloads.end() -
                    static_cast<std::ptrdiff_t>(Thresholds::gpuUnloadHistorySize));
        }
    }
    return history;
}

CheckHistory load(const std::filesystem::path& dataHome) {
    StateStore::LoadedObject loaded = StateStore::loadObject(fileIn(dataHome));
    return loaded.object ? fromJson(*loaded.object) : CheckHistory{};
}

Expected<void> save(const std::filesystem::path& dataHome, const CheckHistory& history) {
    return StateStore::saveObject(dataHome, fileName, toJson(history));
}

CheckHistory load(const std::filesystem::path& dataHome, KeptHistory& kept) {
    const std::optional<StateStore::FileStamp> onDisk = StateStore::stampOf(fileIn(dataHome));
    // Two empty stamps are equal as well, so a copy kept while there was no file stays valid until
    // one appears.
    if (kept.history && onDisk == kept.stamp) {
        return *kept.history;
    }
    kept.history = load(dataHome);
    // A bad file has just been moved aside: what is there now is what counts.
    kept.stamp = StateStore::stampOf(fileIn(dataHome));
    kept.unsavedSince.reset();
    return *kept.history;
}

Expected<void> save(const std::filesystem::path& dataHome, const CheckHistory& history,
                    KeptHistory& kept) {
    Expected<void> saved = save(dataHome, history);
    // After a failed write the copy, its stamp and unsavedSince stay as they were.
    if (saved) {
        kept.history = history;
        kept.stamp = StateStore::stampOf(fileIn(dataHome));
        kept.unsavedSince.reset();
    }
    return saved;
}

void keep(const CheckHistory& history, KeptHistory& kept,
          std::chrono::system_clock::time_point now) {
    if (kept.history && *kept.history == history) {
        return;
    }
    kept.history = history;
    // Only the first unwritten change sets the time: keeping changes at 10:00 and 10:01 leaves
    // 10:00. The stamp is not touched, so load goes on returning the copy.
    if (!kept.unsavedSince) {
        kept.unsavedSince = now;
    }
}

Expected<void> flush(const std::filesystem::path& dataHome, KeptHistory& kept) {
    if (!kept.history || !kept.unsavedSince) {
        return {};
    }
    // With an error code is_directory does not throw but returns false, which counts as a missing
    // directory. Both cases return success and leave the copy alone; the next load compares stamps
    // again.
    std::error_code error;
    if (!std::filesystem::is_directory(StateStore::stateDirectory(dataHome), error) ||
        StateStore::stampOf(fileIn(dataHome)) != kept.stamp) {
        return {};
    }
    // The copy is source and target at once, so save assigns it to itself, which leaves its value
    // unchanged.
    return save(dataHome, *kept.history, kept);
}

} // namespace CheckHistoryFile
} // namespace vorlix::checker
