/*
 * Assembles the JSON behind the dashboard's status from the checker's files and a live sample.
 * build() parses the heat state, has PellStatusBuilder turn it into a status, then lays a fresh
 * load and swap sample over it when there is one. The side files are read after that, and their
 * work-saved flag also feeds the wording in statusJson(). The small helpers turn an absent value
 * into JSON null, so a key stays present when its value is unknown.
 */
#include "vorlix/dashboard/DashboardStatus.hpp"

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/status/ObserveOnly.hpp"
#include "VorlixCore/status/PellStatusBuilder.hpp"
#include "VorlixCore/status/ProtectLockup.hpp"
#include "VorlixCore/status/QuarantineDisplay.hpp"
#include "VorlixCore/status/WindPalette.hpp"
#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixCore/system/ListedTargets.hpp"
#include "VorlixCore/system/LiveMetricsSampler.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace vorlix::checker::DashboardStatus {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Absent text becomes null while an empty string stays "", so a reader can tell unknown from
// blank.
json optionalText(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

json optionalNumber(const std::optional<double>& number) {
    return number ? json(*number) : json(nullptr);
}

// An absent sample becomes null as a whole; in a present one swapPct and swapUsedMB can each still
// be null on their own.
json metricsJson(const std::optional<LastMetrics>& metrics) {
    if (!metrics) {
        return nullptr;
    }
    return {
        {"load1", metrics->load1},
        {"cpuCount", metrics->cpuCount},
        {"cpuLoadPct", metrics->cpuLoadPct},
        {"swapPct", optionalNumber(metrics->swapPct)},
        {"swapUsedMB", optionalNumber(metrics->swapUsedMB)},
        {"swapCritical", metrics->swapCritical},
        {"menubarLine", metrics->menubarLine},
    };
}

json statusJson(const PellStatus& status, bool workSavedOn) {
    const bool protectOn = !status.managementDisabled;
    json held = json::array();
    for (const PausedEntry& entry : status.pausedTargets) {
        // The entry's own JSON comes first; assigning by key then adds the name, or replaces one
        // already there.
        json row = entry.toJson();
        // "Ollama" rather than the label "ollama", as the panel's target rows name it.
        row["name"] = ListedTargets::displayName(entry.label);
        held.push_back(std::move(row));
    }
    // Running servers that cannot be eased, with the checker's sentence on why.
    json notEased = json::array();
    for (const EaseNote& entry : status.easeNotes) {
        notEased.push_back({{"label", entry.label},
                            {"name", ListedTargets::displayName(entry.label)},
                            {"note", entry.note}});
    }
    // Goes out under the key setAside, with QuarantineDisplay's row text added to the entry's own
    // fields.
    json quarantine = json::array();
    for (const QuarantinedEntry& entry : status.quarantine) {
        json row = entry.toJson();
        row["rowLabel"] = QuarantineDisplay::rowLabel(entry);
        quarantine.push_back(std::move(row));
    }
    // Both lockup texts depend on the same three flags. Pairs that start with a string make
    // nlohmann::json build an object here instead of an array, so a new entry needs the same key
    // and value shape.
    return {
        {"word", ProtectLockup::extra(protectOn, workSavedOn, status.agentInstalled)},
        {"lockup", ProtectLockup::panel(protectOn, workSavedOn, status.agentInstalled)},
        {"icon", toString(status.icon)},
        {"tint", toString(status.barTint)},
        {"tintColor", tintColor(status.barTint)},
        {"headline", status.headline},
        {"detail", status.detail},
        {"tone", status.tone ? json(toString(*status.tone)) : json(nullptr)},
        {"lastCheck", optionalText(status.lastCheckISO)},
        {"lastCheckAge", status.lastCheckAge},
        {"observeOnly", status.observeOnly},
        {"managementDisabled", status.managementDisabled},
        {"agentInstalled", status.agentInstalled},
        {"stillOverloaded", status.stillOverloaded},
        {"slowActive", status.slowActive},
        {"swapCritical", status.swapCritical},
        {"metricsLine", optionalText(status.metricsLine)},
        // The checker's GPU figures (the live sample reads no GPU); null without any.
        {"gpu", status.lastMetrics && status.lastMetrics->gpu ? status.lastMetrics->gpu->toJson()
                                                              : json(nullptr)},
        {"memoryReliefTip", optionalText(status.memoryReliefTip)},
        {"held", std::move(held)},
        {"notEased", std::move(notEased)},
        {"setAside", std::move(quarantine)},
    };
}

} // namespace

std::string tintColor(PellBarTint tint) {
    // Room for '#', six hex digits and the terminating zero. The format pads on the left, so
    // 0x00FF7F gives "#00FF7F" and not "#FF7F".
    char text[8];
    std::snprintf(text, sizeof text, "#%06X", static_cast<unsigned>(WindPalette::tintColor(tint)));
    return text;
}

json build(const fs::path& dataHome, const fs::path& launchAgentsDir, RelativeTime::TimePoint now,
           const HostInfo& host) {
    const fs::path file = ProtectionFiles::stateFile(dataHome, "heat-state.json");
    // The same capped read as the app's once-a-second reload, so a huge file costs no more here.
    std::optional<std::string> text = ProtectionFiles::readFile(file);
    // A file that cannot be read and one that does not parse both end as an empty state; the
    // status is built all the same, and heatState goes out as null.
    std::optional<HeatState> state = text ? HeatState::parse(*text) : std::nullopt;

    const PellStatus built = PellStatusBuilder::build(state, dataHome, launchAgentsDir, now);
    // The status has to be built first, because its swapCritical flag goes into the sample. When
    // the load cannot be read, the status stays as built from the file.
    std::optional<LastMetrics> live = LiveMetricsSampler::sample(built.swapCritical, host);
    const PellStatus status = live ? built.withLiveMetrics(*live) : built;

    // Read once and used twice, so the lockup words and the sideFiles entry cannot disagree within
    // one reply.
    const bool workSavedOn = ProtectionFiles::readWorkSavedOn(dataHome);
    const ProtectionFiles::Throttle throttle = ProtectionFiles::readThrottle(dataHome);
    // The labels are copied into a vector to go out as a JSON array, [] when there are none. They
    // are passed on whatever the active flag says, unlike in Metrics::gather(), which takes them
    // only from an active throttle.
    json side = {
        {"throttle",
         {{"active", throttle.active},
          {"labels",
           json(std::vector<std::string>(throttle.labels.begin(), throttle.labels.end()))}}},
        {"workSavedOn", workSavedOn},
        {"managementDisabled", status.managementDisabled},
        {"agentInstalled", status.agentInstalled},
        {"observeOnly", ObserveOnly::isActiveGiven(status.managementDisabled, launchAgentsDir)},
    };
    return {
        {"stateFile", file.string()},
        {"heatState", state ? state->toJson() : json(nullptr)},
        {"status", statusJson(status, workSavedOn)},
        {"sideFiles", std::move(side)},
        {"live", metricsJson(live)},
        {"now", RelativeTime::formatISO(now)},
    };
}

} // namespace vorlix::checker::DashboardStatus
