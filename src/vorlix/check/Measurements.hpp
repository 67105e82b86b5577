#pragma once

#include "VorlixCore/system/ProcessTable.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vorlix {
class HostInfo;
}

// What one check sees of the machine, as plain values, so that tests can drive any load
// without loading the machine.
namespace vorlix::checker {

// One line pair of a /proc/pressure file ("some avg10=..." and "full avg10=...").
struct Pressure {
    double someAvg10 = 0.0;
    // The CPU file had no "full" line before Linux 5.13.
    std::optional<double> fullAvg10{};

    bool operator==(const Pressure&) const = default;
};

struct Measurements {
    // The one-minute load average.
    double load1 = 0.0;
    // The processors the load is measured against (at least 1).
    std::int64_t cpuCount = 1;
    // Pressure stall figures; absent on kernels without them (then load and swap decide alone).
    std::optional<Pressure> cpuPressure{};
    std::optional<Pressure> memoryPressure{};
    // Swap use as the app reads it; both absent when there is no swap.
    std::optional<double> swapUsedMB{};
    std::optional<double> swapPct{};
    // The processes visible to the checker.
    std::vector<ProcessInfo> processes{};
    // A clock shared by every process of this boot, in seconds, read with the table: CPU use is
    // the change of a process's CPU time between two checks over the change of this clock.
    double clockSeconds = 0.0;
};

namespace MeasurementReader {

// "some avg10=1.23 avg60=... total=...\nfull avg10=..." -> the two avg10 values; none when the
// "some" line or its avg10 is missing or not a number.
std::optional<Pressure> parsePressure(std::string_view text);

// The system-wide clock used for CPU rates (CLOCK_BOOTTIME on Linux: it keeps counting while
// the machine sleeps, so a long sleep is a long gap, not a short one).
double clockSeconds() noexcept;

// The real machine: load, processor count and swap from the host seam the app samples with,
// pressure from /proc/pressure, the in-process process table. None when the load average
// cannot be read.
std::optional<Measurements> measure(const HostInfo& host);
std::optional<Measurements> measure();

} // namespace MeasurementReader
} // namespace vorlix::checker
