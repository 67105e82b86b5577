#pragma once

#include "VorlixCore/Expected.hpp"
#include "VorlixCore/system/ProcessTable.hpp"
#include "vorlix/StateStore.hpp"
#include "vorlix/check/Measurements.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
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

// The resident agent's copy of the history between its steps, so that a calm agent does not
// write the file every minute for one more load sample. The file stays the truth: whenever
// anyone else wrote it since (a check run by hand, an uninstall), it is read again.
struct KeptHistory {
    std::optional<CheckHistory> history{};
    // The file as this copy last saw it or wrote it; none when there was none.
    std::optional<StateStore::FileStamp> stamp{};
    // Since when the copy holds what the file does not.
    std::optional<std::chrono::system_clock::time_point> unsavedSince{};
};

namespace CheckHistoryFile {

inline constexpr std::string_view fileName = "check-history.json";

nlohmann::json toJson(const CheckHistory& history);
// Field by field; anything unusable is left out (a lost history only restarts the counts).
CheckHistory fromJson(const nlohmann::json& object);

CheckHistory load(const std::filesystem::path& dataHome);
Expected<void> save(const std::filesystem::path& dataHome, const CheckHistory& history);

// The kept copy while the file is as the copy left it, else the file (and the copy forgets what
// it had not written: the newer file is built on what was written).
CheckHistory load(const std::filesystem::path& dataHome, KeptHistory& kept);
// Writes the history and keeps it as the file's version.
Expected<void> save(const std::filesystem::path& dataHome, const CheckHistory& history,
                    KeptHistory& kept);
// Keeps the history without writing it, `now` counting as when it first differed from the file.
void keep(const CheckHistory& history, KeptHistory& kept,
          std::chrono::system_clock::time_point now);
// Writes what the copy holds unwritten, unless someone else wrote the file meanwhile or the
// state is gone (an uninstall). The caller holds the state lock.
Expected<void> flush(const std::filesystem::path& dataHome, KeptHistory& kept);

} // namespace CheckHistoryFile
} // namespace vorlix::checker
