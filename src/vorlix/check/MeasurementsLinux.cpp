#include "vorlix/check/Measurements.hpp"

#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixCore/system/SystemFile.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace vorlix::checker::MeasurementReader {
namespace {

// A /proc/pressure file is two short lines; absent on kernels without pressure figures.
std::optional<Pressure> readPressure(const char* path) {
    return parsePressure(SystemFile::readSmall(path, 4096));
}

} // namespace

double clockSeconds() noexcept {
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::optional<Measurements> measureMachine(const HostInfo& host) {
    std::optional<double> load1 = host.loadAverage1();
    if (!load1) {
        return std::nullopt;
    }
    Measurements m;
    m.load1 = *load1;
    m.cpuCount = std::max<std::int64_t>(host.activeProcessorCount(), 1);
    m.cpuPressure = readPressure("/proc/pressure/cpu");
    m.memoryPressure = readPressure("/proc/pressure/memory");
    SwapReading swap = host.swap();
    if (swap.usedMB && swap.pct) {
        m.swapUsedMB = swap.usedMB;
        m.swapPct = swap.pct;
    }
    m.clockSeconds = clockSeconds();
    return m;
}

std::optional<Measurements> measure(const HostInfo& host) {
    std::optional<Measurements> m = measureMachine(host);
    if (m) {
        // Every user's: a listed server often runs as a user of its own (Ollama's system
        // service), which the check eases through the root helper or at least tells of. It acts
        // on its own user's processes only.
        m->processes = ProcessTable::snapshot();
        m->clockSeconds = clockSeconds();
    }
    return m;
}

std::optional<Measurements> measure() {
    return measure(HostInfo::system());
}

std::optional<Measurements> measureMachine() {
    return measureMachine(HostInfo::system());
}

} // namespace vorlix::checker::MeasurementReader
