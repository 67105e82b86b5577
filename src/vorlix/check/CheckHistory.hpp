#pragma once

#include "VorlixCore/Expected.hpp"
#include "VorlixCore/system/ProcessTable.hpp"
#include "vorlix/check/Measurements.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What one check leaves for the next, "state/check-history.json": the recent load per core (for
// the load pattern) and the CPU time of the processes it watches (for CPU rates between checks).
namespace vorlix::checker {

struct TrackedProcess {
    std::int64_t pid = 0;
    std::uint64_t startTime = 0;
    double cpuSeconds = 0.0;
    // Checks in a row this process spun under overload, and the measurement clock when that
    // spin began (the sample before its first spinning check).
    std::int64_t spinStreak = 0;
    std::optional<double> spinSince{};

    bool operator==(const TrackedProcess&) const = default;
};

// One thing a check did that the user is told of, with when.
struct ToldEvent {
    std::string at{};
    std::string text{};

    bool operator==(const ToldEvent&) const = default;
};

struct CheckHistory {
    // Oldest first, at most Thresholds::loadHistorySize, one a minute.
    std::vector<double> loadPerCore{};
    // When the last of them was taken (wall clock, seconds since the epoch).
    std::optional<double> loadSampledAt{};
    // The measurement clock of the last check (MeasurementReader::clockSeconds).
    std::optional<double> clockSeconds{};
    // The pressure counters of the last check, so the next one can tell the pressure of the
    // time in between.
    std::optional<PressureSample> pressure{};
    std::vector<TrackedProcess> processes{};
    // The GPU unloads asked and whether each freed memory, oldest first, at most
    // Thresholds::gpuUnloadHistorySize; an ask and its outcome are one event each.
    std::vector<ToldEvent> gpuUnloads{};

    bool operator==(const CheckHistory&) const = default;

    const TrackedProcess* find(std::int64_t pid, std::uint64_t startTime) const;
    // Appends a sample, dropping the oldest beyond the window.
    void pushLoad(double perCore);
    // Cores' worth of CPU the process used since the last check: the change of its CPU time
    // over the change of the measurement clock. None when it was not tracked, or the checks
    // were too far apart to count as in a row.
    std::optional<double> coreRate(const ProcessInfo& process, double clockNow) const;
};

namespace CheckHistoryFile {

inline constexpr std::string_view fileName = "check-history.json";

nlohmann::json toJson(const CheckHistory& history);
// Field by field; anything unusable is left out (a lost history only restarts the counts).
CheckHistory fromJson(const nlohmann::json& object);

CheckHistory load(const std::filesystem::path& dataHome);
Expected<void> save(const std::filesystem::path& dataHome, const CheckHistory& history);

} // namespace CheckHistoryFile
} // namespace vorlix::checker
