/*
 * Runs one relief step for a GPU short of memory and keeps the record of asks between steps.
 * step() builds a Relief, which loads that record, judges the asks still open against the new
 * figures and then asks further servers to unload. When either part did something, the record is
 * saved and the history extended. The latest recent ask is also put at the end of the heat state's
 * story, even after a step that did nothing else.
 */
#include "vorlix/check/GpuUnload.hpp"

#include "vorlix/IsoStamp.hpp"
#include "vorlix/StateStore.hpp"
#include "vorlix/check/CheckHistory.hpp"
#include "vorlix/check/EventCounters.hpp"
#include "vorlix/check/Thresholds.hpp"
#include "vorlix/ease/EaseRecords.hpp"
#include "vorlix/ease/Release.hpp"
#include "vorlix/unload/UnloadAsk.hpp"
#include "vorlix/unload/UnloadServers.hpp"

#include "VorlixCore/state/JsonRead.hpp"
#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/system/ListedTargets.hpp"
#include "VorlixCore/text/RelativeTime.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace vorlix::checker::GpuUnload {
namespace {

namespace T = Thresholds;
using Clock = std::chrono::system_clock;
using nlohmann::json;

// What every sentence of ours says after the server's name.
constexpr std::string_view toldMarker = " to unload its models to free GPU memory";

// From 1024 MB up the size is shown in GB with one decimal, so 1536 becomes "1.5 GB" while 800
// stays "800 MB"; a negative size shows as "0 MB".
std::string sizeText(double mb) {
    char buffer[32];
    if (mb >= 1024.0) {
        std::snprintf(buffer, sizeof buffer, "%.1f GB", mb / 1024.0);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.0f MB", std::max(mb, 0.0));
    }
    return buffer;
}

std::optional<double> sizeAt(const json& object, const char* key) {
    std::optional<double> value = JsonRead::number(JsonRead::member(object, key));
    return value && std::isfinite(*value) && *value >= 0.0 ? value : std::nullopt;
}

const GpuDevice* deviceOf(const GpuFigures& figures, const std::string& id) {
    auto found = std::find_if(figures.devices.begin(), figures.devices.end(),
                              [&](const GpuDevice& d) { return d.id == id; });
    return found == figures.devices.end() ? nullptr : &*found;
}

std::optional<Clock::time_point> whenOf(const Asked& asked) {
    return IsoStamp::parse(asked.at);
}

// Asked at most `window` before `now` (and not after it: a clock set back ends the wait).
bool within(const Asked& asked, Clock::time_point now, Clock::duration window) {
    std::optional<Clock::time_point> at = whenOf(asked);
    return at && *at <= now && now - *at < window;
}

// Linux reports T for a process stopped by a signal and t for one stopped by a tracer; neither can
// answer a request.
bool isStopped(char state) {
    return state == 'T' || state == 't';
}

UnloadAsk::Outcome ask(const UnloadServers::RunningServer& server, const Seams& seams) {
    using UnloadServers::Kind;
    const std::string name = ListedTargets::displayName(server.label);
    switch (server.kind) {
    case Kind::mlx:
        return {false, name + ": it cannot unload models"};
    // LM Studio is asked through the environment and home, not its endpoint, so this returns
    // before the endpoint is checked.
    case Kind::lmStudio:
        return UnloadAsk::lmStudio(seams.environment, seams.home, seams.bounds);
    case Kind::ollama:
    case Kind::llamaServer:
        break;
    }
    if (!server.endpoint.usable()) {
        return {false, name + ": not asked, because " + server.endpoint.problem};
    }
    return server.kind == Kind::ollama ? UnloadAsk::ollama(server.endpoint, seams.bounds)
                                       : UnloadAsk::llamaServer(server.endpoint, seams.bounds);
}

// A held server cannot answer: it is let go first, as `vorlix unload-listed` does. False when it
// is still held afterwards.
bool letGo(const std::filesystem::path& dataHome, const std::string& label, Clock::time_point now,
           std::ostream& err) {
    const EaseBook book = EaseRecords::load(dataHome).book;
    const bool held = std::any_of(book.records.begin(), book.records.end(),
                                  [&](const auto& r) { return r.label == label && book.held(r); });
    if (!held) {
        return true;
    }
    const Release::Report report = Release::labels(dataHome, {label}, now);
    for (const std::string& e : report.errors) {
        err << "vorlix: " << e << "\n";
    }
    return report.errors.empty();
}

// One step's work, done by a single call of run(). It holds references to its arguments, so they
// must outlive it. The later parts read what the earlier ones left in record_, told_ and changed_.
class Relief {
public:
    Relief(const std::filesystem::path& dataHome, const Check::Options& options, const Input& input,
           Clock::time_point now, const std::optional<Seams>& seams, std::ostream& err,
           KeptHistory* kept)
        : dataHome_(dataHome), options_(options), input_(input), now_(now),
          stamp_(RelativeTime::formatISO(now)), seams_(seams), err_(err), kept_(kept),
          record_(load(dataHome)) {}

    void run() {
        // Judging comes first because askNamed replaces a server's earlier entry; an ask still
        // open there would be lost unjudged.
        judge();
        askNamed();
        // Even a step that did nothing looks at the story, since the check may have rewritten it
        // without the sentence of a recent ask.
        if (told_.empty() && !changed_) {
            tellInStory();
            return;
        }
        if (Expected<void> saved = StateStore::saveObject(dataHome_, fileName, toJson(record_));
            !saved) {
            err_ << "vorlix: " << saved.error() << "\n";
        }
        if (unloaded_.counts != EventCounters::ByKind{}.counts) {
            if (Expected<void> counted = EventCounters::recordUnloads(dataHome_, unloaded_);
                !counted) {
                err_ << "vorlix: " << counted.error() << "\n";
            }
        }
        tellInHistory();
        tellInStory();
    }

private:
    // An ask of an earlier step is judged at the first later step that has the device's figure.
    void judge() {
        if (!input_.gpu) {
            return;
        }
        for (Asked& asked : record_.asked) {
            // Left to judge are asks that reached the server, have no verdict yet, were made in an
            // earlier step and have a used VRAM figure to compare with.
            if (!asked.reached || asked.helped || asked.at == stamp_ || !asked.usedMB) {
                continue;
            }
            const GpuDevice* now = deviceOf(*input_.gpu, asked.unload.device);
            if (now == nullptr || !now->vramUsedMB) {
                continue;
            }
            // GpuRelief::relieved compares two sets of figures, but the record keeps just one
            // number, so a set holding this single device is rebuilt from it.
            GpuFigures before;
            GpuDevice device;
            device.id = asked.unload.device;
            device.vramUsedMB = asked.usedMB;
            before.devices.push_back(device);
            asked.helped = GpuRelief::relieved(before, *input_.gpu, asked.unload);
            asked.usedAfterMB = now->vramUsedMB;
            told_.push_back(sentence(asked));
            changed_ = true;
        }
    }

    bool coolingOff(const std::string& label) const {
        // Whether the server was reached does not matter here: a failed ask starts the wait too,
        // so it is not repeated at every check.
        return std::any_of(record_.asked.begin(), record_.asked.end(), [&](const Asked& a) {
            return a.unload.label == label && within(a, now_, T::gpuUnloadCoolOff);
        });
    }

    void askNamed() {
        if (!input_.gpu || options_.dryRun || ProtectionFiles::readManagementDisabled(dataHome_)) {
            return;
        }
        std::vector<GpuRelief::Unload> named = GpuRelief::unloads(*input_.gpu);
        // Servers still in their wait are dropped first, so a step with no one left to ask ends
        // without searching for servers.
        std::erase_if(named, [&](const GpuRelief::Unload& u) { return coolingOff(u.label); });
        if (named.empty()) {
            return;
        }
        const std::vector<UnloadServers::RunningServer> servers =
            UnloadServers::find(input_.processes, reach().environment);
        for (const GpuRelief::Unload& unload : named) {
            auto server = std::find_if(servers.begin(), servers.end(), [&](const auto& s) {
                return s.label == unload.label && s.kind != UnloadServers::Kind::mlx;
            });
            // MLX cannot unload, and a label without a server of its own is not asked.
            if (server == servers.end() || !letGo(dataHome_, unload.label, now_, err_) ||
                stoppedNow(*server)) {
                // The order of the tests above matters: letting go comes before the look at the
                // process state, or a server held by us would still seem stopped. Skipping writes
                // no entry, so no wait starts and the next step may try again.
                continue;
            }
            Asked asked;
            asked.unload = unload;
            // This figure was sampled before the ask and is the starting point for the later
            // verdict; without it the ask is never judged.
            const GpuDevice* device = deviceOf(*input_.gpu, unload.device);
            asked.usedMB = device != nullptr ? device->vramUsedMB : std::nullopt;
            asked.at = stamp_;
            const UnloadAsk::Outcome outcome = ask(*server, reach());
            asked.reached = outcome.reached;
            asked.answer = outcome.line;
            if (outcome.unloaded) {
                unloaded_.add(unload.label);
            }
            // One entry per server is kept, whatever GPU the ask was for: a server asked for one
            // GPU and later for another leaves only the later ask.
            std::erase_if(record_.asked,
                          [&](const Asked& a) { return a.unload.label == unload.label; });
            record_.asked.push_back(asked);
            told_.push_back(sentence(asked));
            changed_ = true;
        }
    }

    const Seams& reach() {
        // The caller's seams win; otherwise the system's are read at first use and kept, so the
        // search and the asks see the same environment.
        if (seams_) {
            return *seams_;
        }
        if (!system_) {
            system_ = systemSeams();
        }
        return *system_;
    }

    // Stopped by someone else (or not let go): asking would only wait out the time-out.
    static bool stoppedNow(const UnloadServers::RunningServer& server) {
        // The pids are looked up afresh because the step's process list was taken before the
        // letting go. One stopped process is enough to skip the server; a pid no longer found does
        // not count as stopped.
        return std::any_of(server.pids.begin(), server.pids.end(), [](pid_t pid) {
            std::optional<ProcessInfo> p = ProcessTable::find(pid);
            return p && isStopped(p->state);
        });
    }

    void tellInHistory() {
        if (told_.empty()) {
            return;
        }
        CheckHistory history =
            kept_ ? CheckHistoryFile::load(dataHome_, *kept_) : CheckHistoryFile::load(dataHome_);
        for (const std::string& text : told_) {
            history.gpuUnloads.push_back({stamp_, text});
        }
        while (history.gpuUnloads.size() > T::gpuUnloadHistorySize) {
            history.gpuUnloads.erase(history.gpuUnloads.begin());
        }
        if (Expected<void> saved = kept_ ? CheckHistoryFile::save(dataHome_, history, *kept_)
                                         : CheckHistoryFile::save(dataHome_, history);
            !saved) {
            err_ << "vorlix: " << saved.error() << "\n";
        }
    }

    // The latest ask, as it stands, ends the story line while it is recent.
    void tellInStory() {
        const Asked* latest = nullptr;
        for (const Asked& asked : record_.asked) {
            // within() is true only for a stamp that parses, so both times can be dereferenced
            // here. Asks of one step share a stamp, and the strict comparison keeps the first of
            // them.
            if (within(asked, now_, T::gpuUnloadToldFor) &&
                (latest == nullptr || *whenOf(asked) > *whenOf(*latest))) {
                latest = &asked;
            }
        }
        if (latest == nullptr) {
            return;
        }
        StateStore::LoadedHeatState heat = StateStore::loadHeatState(dataHome_);
        // With no heat state, or one that was moved aside, there is no story to add to, and this
        // step does not create one.
        if (!heat.existed || heat.movedAside) {
            return;
        }
        VerdictStory story = heat.state.story.value_or(VerdictStory{});
        // What an earlier step told goes: the check writes the story afresh only when it
        // writes the heat state.
        if (const std::size_t marker = story.text.find(toldMarker); marker != std::string::npos) {
            // The cut runs from the last "Asked " before the marker to the end of the text: "Load
            // is high. Asked ollama to unload its models to free GPU memory..." becomes "Load is
            // high." once the trailing space is gone too.
            const std::size_t start = story.text.rfind("Asked ", marker);
            story.text.erase(start == std::string::npos ? marker : start);
            while (!story.text.empty() && story.text.back() == ' ') {
                story.text.pop_back();
            }
        }
        story.text += (story.text.empty() ? "" : " ") + sentence(*latest);
        if (heat.state.story && story == *heat.state.story) {
            return;
        }
        heat.state.story = story;
        if (Expected<void> saved = StateStore::saveHeatState(dataHome_, heat.state); !saved) {
            err_ << "vorlix: " << saved.error() << "\n";
        }
    }

    const std::filesystem::path& dataHome_;
    const Check::Options& options_;
    const Input& input_;
    const Clock::time_point now_;
    const std::string stamp_;
    const std::optional<Seams>& seams_;
    std::optional<Seams> system_;
    std::ostream& err_;
    KeptHistory* kept_;
    Record record_;
    std::vector<std::string> told_;
    bool changed_ = false;
    // The servers that dropped models this step, for the event counts.
    EventCounters::ByKind unloaded_{};
};

} // namespace

Seams systemSeams() {
    Seams seams;
    seams.environment = Subprocess::currentEnvironment();
    if (auto home = seams.environment.find("HOME"); home != seams.environment.end()) {
        seams.home = home->second;
    }
    return seams;
}

json toJson(const Record& record) {
    json asked = json::array();
    for (const Asked& a : record.asked) {
        json entry = {{"label", a.unload.label},   {"device", a.unload.device},
                      {"heldMB", a.unload.heldMB}, {"at", a.at},
                      {"answer", a.answer},        {"reached", a.reached}};
        // Unknown figures are left out, not written as null; fromJson reads their absence back as
        // none.
        if (a.usedMB) {
            entry["usedMB"] = *a.usedMB;
        }
        if (a.helped) {
            entry["helped"] = *a.helped;
        }
        if (a.usedAfterMB) {
            entry["usedAfterMB"] = *a.usedAfterMB;
        }
        asked.push_back(std::move(entry));
    }
    return {{"asked", asked}};
}

Record fromJson(const json& object) {
    Record record;
    const json* asked = object.is_object() ? JsonRead::member(object, "asked") : nullptr;
    if (asked == nullptr || !asked->is_array()) {
        return record;
    }
    for (const json& entry : *asked) {
        if (!entry.is_object()) {
            continue;
        }
        Asked a;
        std::optional<std::string> label = JsonRead::nonEmptyText(JsonRead::member(entry, "label"));
        std::optional<std::string> device =
            JsonRead::nonEmptyText(JsonRead::member(entry, "device"));
        std::optional<std::string> at = JsonRead::nonEmptyText(JsonRead::member(entry, "at"));
        // The time must parse, since the wait and the choice of the latest ask depend on it. Only
        // this entry is dropped; the others are still read.
        if (!label || !device || !at || !IsoStamp::parse(*at)) {
            continue;
        }
        a.unload = {*label, *device, sizeAt(entry, "heldMB").value_or(0.0)};
        a.at = *at;
        a.answer = JsonRead::anyString(JsonRead::member(entry, "answer")).value_or("");
        const json* reached = JsonRead::member(entry, "reached");
        a.reached = reached != nullptr && reached->is_boolean() && reached->get<bool>();
        // A missing or non-boolean verdict leaves the ask open, so a later step may still judge
        // it.
        if (const json* helped = JsonRead::member(entry, "helped");
            helped != nullptr && helped->is_boolean()) {
            a.helped = helped->get<bool>();
        }
        a.usedMB = sizeAt(entry, "usedMB");
        a.usedAfterMB = sizeAt(entry, "usedAfterMB");
        record.asked.push_back(std::move(a));
    }
    return record;
}

Record load(const std::filesystem::path& dataHome) {
    StateStore::LoadedObject loaded =
        StateStore::loadObject(ProtectionFiles::stateFile(dataHome, fileName));
    return loaded.object ? fromJson(*loaded.object) : Record{};
}

Input inputOf(const Measurements& measurements) {
    if (!measurements.gpu) {
        return {};
    }
    return {measurements.gpu, measurements.processes};
}

// The leading "Asked " and the marker must stay as they are, because tellInStory finds the earlier
// sentence by them. A server that held 6144 MB, with used VRAM falling from 11776 to 5632 MB and
// judged to have helped, ends in "(it held 6.0 GB); it helped (used VRAM 11.5 GB, then 5.5 GB)."
std::string sentence(const Asked& asked) {
    const std::string name = ListedTargets::displayName(asked.unload.label);
    std::string text = "Asked " + name + std::string(toldMarker) + " (it held " +
                       sizeText(asked.unload.heldMB) + ")";
    if (!asked.reached) {
        return text + ", but it could not be asked: " + asked.answer + ".";
    }
    if (!asked.helped) {
        return text + "; " + asked.answer + ".";
    }
    const std::string figures = asked.usedMB && asked.usedAfterMB
                                    ? " (used VRAM " + sizeText(*asked.usedMB) + ", then " +
                                          sizeText(*asked.usedAfterMB) + ")"
                                    : std::string();
    return text + (*asked.helped ? "; it helped" : "; it did not help") + figures + ".";
}

void step(const std::filesystem::path& dataHome, const Check::Options& options, const Input& input,
          Clock::time_point now, const std::optional<Seams>& seams, std::ostream& err,
          KeptHistory* kept) {
    // Without figures nothing can be judged or chosen, so the record is not even loaded and the
    // story is left as it is.
    if (!input.gpu) {
        return;
    }
    Relief(dataHome, options, input, now, seams, err, kept).run();
}

} // namespace vorlix::checker::GpuUnload
