#pragma once

#include "VorlixCore/state/GpuFigures.hpp"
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
    // The stall time so far ("total=", microseconds). Its change between two samples is the
    // share of exactly that interval, where avg10 still carries the ten seconds before it.
    std::optional<double> someTotalUs{};
    std::optional<double> fullTotalUs{};

    bool operator==(const Pressure&) const = default;
};

// What the next sample needs of this one to tell the pressure of the time between them.
struct PressureSample {
    // MeasurementReader::clockSeconds when it was read.
    double clockSeconds = 0.0;
    std::optional<double> cpuSomeUs{};
    std::optional<double> memorySomeUs{};
    std::optional<double> memoryFullUs{};

    bool operator==(const PressureSample&) const = default;
};

// The pressure shares (percent) a verdict uses: over the interval since the previous sample when
// that is known and recent, else the kernel's ten-second averages.
struct PressureShares {
    std::optional<double> cpuSome{};
    std::optional<double> memorySome{};
    std::optional<double> memoryFull{};
    // Measured over the interval since the previous sample (not avg10).
    bool sinceLastSample = false;

    bool operator==(const PressureShares&) const = default;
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
    // GPU figures, read with the process table while a listed server runs; none otherwise and
    // on machines without a GPU.
    std::optional<GpuFigures> gpu{};

    PressureSample pressureSample() const;
};

namespace MeasurementReader {

// "some avg10=1.23 avg60=... total=...\nfull avg10=..." -> the two avg10 values; none when the
// "some" line or its avg10 is missing or not a number.
std::optional<Pressure> parsePressure(std::string_view text);

// The longest interval whose stall share still counts as recent; beyond it the ten-second
// averages are the better figure.
inline constexpr double maxShareIntervalSeconds = 120.0;

// The shares of `now` since `previous` (see PressureShares).
PressureShares sharesSince(const std::optional<PressureSample>& previous, const Measurements& now);

// The system-wide clock used for CPU rates (CLOCK_BOOTTIME on Linux: it keeps counting while
// the machine sleeps, so a long sleep is a long gap, not a short one).
double clockSeconds() noexcept;

// The real machine: load, processor count and swap from the host seam the app samples with,
// pressure from /proc/pressure, the in-process process table. None when the load average
// cannot be read.
std::optional<Measurements> measure(const HostInfo& host);
std::optional<Measurements> measure();
// The same without the process table: what a resident agent reads every few seconds to learn
// whether anything needs a closer look (a few small /proc files, no directory walk).
std::optional<Measurements> measureMachine(const HostInfo& host);
std::optional<Measurements> measureMachine();

} // namespace MeasurementReader
} // namespace vorlix::checker
