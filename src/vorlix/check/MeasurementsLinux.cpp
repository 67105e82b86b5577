#include "vorlix/check/Measurements.hpp"

#include "vorlix/check/GpuMeasure.hpp"

#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixCore/system/ListedTargets.hpp"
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

// The check acts on its own user's processes, so it reads them all. Of every other user's it
// needs only the listed servers (one often runs as a user of its own: Ollama's system service,
// eased through the root helper or at least told of): their command line alone tells, so only
// that is read of the others, and the few servers among them in full.
std::vector<ProcessInfo> processesToCheck() {
    static const std::vector<ListedTargets::ServingMatcher> listed = [] {
        std::vector<ListedTargets::ServingMatcher> matchers;
        for (std::string_view label : ListedTargets::knownLabels) {
            matchers.emplace_back(label);
        }
        return matchers;
    }();
    const uid_t self = getuid();
    std::vector<ProcessInfo> table = ProcessTable::snapshotOwnedBy(self);
    const std::size_t own = table.size();
    for (const ProcessInfo& line : ProcessTable::commandLines("/proc", std::nullopt)) {
        if (line.uid == self || std::none_of(listed.begin(), listed.end(),
                                             [&](const auto& l) { return l.matches(line); })) {
            continue;
        }
        if (std::optional<ProcessInfo> server = ProcessTable::find(line.pid)) {
            table.push_back(std::move(*server));
        }
    }
    std::inplace_merge(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(own), table.end(),
                       [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
    return table;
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
        m->processes = processesToCheck();
        m->clockSeconds = clockSeconds();
        m->gpu = GpuMeasure::read(m->processes, m->clockSeconds);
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
