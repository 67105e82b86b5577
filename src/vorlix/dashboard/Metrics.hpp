#pragma once

#include "vorlix/check/EventCounters.hpp"

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/text/RelativeTime.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix {
class HostInfo;
}

// The machine's figures for a scraper: the Prometheus text exposition (0.0.4) of `/metrics`, or
// OpenMetrics 1.0 when the scraper asks for it, and the node_exporter textfile (the same text).
// Built from the same files the dashboard reads and the same live sample of load, swap and
// pressure; nothing here writes or acts.
//
// Every family is named "vorlix_..." in base units (seconds, bytes, ratios from 0 to 1), has its
// HELP and TYPE, and carries few labels: a server's kind and label, a resource, a state. A pid
// or a command line never becomes a label, since each new one would be a new series.
namespace vorlix::checker::Metrics {

enum class Format { text, openMetrics };

// OpenMetrics when the Accept header lists application/openmetrics-text (with a q above zero),
// else the text format.
Format negotiate(std::string_view accept);
std::string_view contentType(Format format);

// Beyond this many servers the rest are left out (and counted in
// vorlix_metrics_servers_omitted), so a state file that lists thousands cannot make a scrape
// large; labels longer than this are cut at a character boundary.
inline constexpr std::size_t maxServers = 64;
inline constexpr std::size_t maxLabelBytes = 128;

// One line of /proc/pressure/<resource>; percent and microseconds as the kernel gives them.
struct PressureFigures {
    std::string resource{};
    std::optional<double> someAvg10Pct{};
    std::optional<double> fullAvg10Pct{};
    std::optional<double> someTotalUs{};
    std::optional<double> fullTotalUs{};

    bool operator==(const PressureFigures&) const = default;
};

// One GPU's figures, from the checker's last reading (the heat state's lastMetrics.gpu); the GPU
// families are left out while there is none.
struct GpuFigures {
    std::string gpu{};
    std::optional<double> busyRatio{};
    std::optional<double> memoryUsedBytes{};
    std::optional<double> memoryTotalBytes{};

    bool operator==(const GpuFigures&) const = default;
};

struct Snapshot {
    RelativeTime::TimePoint now{};
    std::string version{};
    // None when the heat state is missing or unreadable.
    std::optional<HeatState> state{};
    bool protectionOn = true;
    bool observeOnly = false;
    bool agentInstalled = false;
    // Labels the checker slows now (state/throttle.json while active).
    std::set<std::string> slowed{};
    // Known servers whose serving processes run now, whoever runs them (their command lines,
    // which /proc shows every user).
    std::set<std::string> running{};
    // A live sample; none when the load cannot be read.
    std::optional<LastMetrics> live{};
    std::vector<PressureFigures> pressure{};
    std::vector<GpuFigures> gpus{};
    // The device memory each listed server holds, by GPU.
    struct GpuServer {
        std::string gpu{};
        std::string label{};
        double memoryBytes = 0;

        bool operator==(const GpuServer&) const = default;
    };
    std::vector<GpuServer> gpuServers{};
    // What the checker did, counted across its runs (zeros before it counted anything).
    EventCounters::Counts counters{};
};

// The checker's GPU reading in base units (the heat state keeps MiB and percent).
void addGpuFigures(Snapshot& snapshot, const vorlix::GpuFigures& figures);

// Reads the files and takes the live sample. `procRoot` is where "pressure/" is looked up.
Snapshot gather(const std::filesystem::path& dataHome, const std::filesystem::path& launchAgentsDir,
                RelativeTime::TimePoint now, const HostInfo& host,
                const std::filesystem::path& procRoot = "/proc");

// The exposition. The text format is also what a node_exporter textfile holds.
std::string render(const Snapshot& snapshot, Format format);

// A label value as both formats write it between its quotes: backslash, double quote and line
// feed escaped, bytes that are not UTF-8 replaced by U+FFFD (a scraper refuses them), and at
// most maxLabelBytes of the original kept.
std::string labelValue(std::string_view text);

} // namespace vorlix::checker::Metrics
