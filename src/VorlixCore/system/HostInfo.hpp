#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlix {

// Swap use as the system reports it; both values present or both absent.
struct SwapReading {
    std::optional<double> usedMB;
    std::optional<double> pct;

    bool operator==(const SwapReading&) const = default;
};

// Facts about the machine behind one seam, so that tests can script them. One implementation
// per platform (HostInfoLinux.cpp, HostInfoMac.cpp).
class HostInfo {
public:
    virtual ~HostInfo() = default;

    // The one-minute load average; none when it cannot be read.
    virtual std::optional<double> loadAverage1() const = 0;
    // Active processor count as the system reports it (callers clamp to at least 1).
    virtual std::int64_t activeProcessorCount() const = 0;
    // Swap use; both absent when unavailable (including no swap configured).
    virtual SwapReading swap() const = 0;
    // Processor brand text, e.g. "Apple M2 Pro"; empty when unknown.
    virtual std::string processorBrand() const = 0;
    // Hardware model text, e.g. "Mac14,12"; empty when unknown.
    virtual std::string hardwareModel() const = 0;

    // The real machine.
    static const HostInfo& system();
};

// Text parsers behind the platform implementations, kept platform-neutral so both are tested
// everywhere.
// The POSIX calls both platforms answer the same way.
namespace PosixHost {
std::optional<double> loadAverage1();
std::int64_t activeProcessorCount();
} // namespace PosixHost

namespace HostInfoParsers {

// "/proc/meminfo": SwapTotal and SwapFree in KiB; used = total - free, in megabytes (KiB / 1024).
// A total of 0 (no swap configured) or missing fields give unavailable swap.
SwapReading parseProcMeminfoSwap(std::string_view meminfo);

// `sysctl -n vm.swapusage` text, e.g. "total = 2048.00M  used = 1075.25M  free = 972.75M".
SwapReading parseSysctlSwapUsage(std::string_view text);

// The first "model name" value of "/proc/cpuinfo", trimmed; empty when there is none.
std::string parseCpuinfoModelName(std::string_view cpuinfo);

} // namespace HostInfoParsers

} // namespace vorlix
