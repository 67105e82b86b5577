/*
 * Supplies the host readings on macOS: load and processor count come from C library calls, the
 * rest from sysctl commands run through ChipLabel::shell, with the swap report handed on to
 * HostInfoParsers.
 */
#include "VorlixCore/ChipLabel.hpp"
#include "VorlixCore/HostInfo.hpp"

#include <cstdlib>
#include <unistd.h>

namespace vorlix {
namespace {

class MacHostInfo final : public HostInfo {
public:
    std::optional<double> loadAverage1() const override {
        double loads[3] = {0, 0, 0};
        // getloadavg returns how many averages it filled in, or -1; the first is the one-minute
        // load.
        if (getloadavg(loads, 3) < 1) {
            return std::nullopt;
        }
        return loads[0];
    }

    std::int64_t activeProcessorCount() const override { return sysconf(_SC_NPROCESSORS_ONLN); }

    SwapReading swap() const override {
        return HostInfoParsers::parseSysctlSwapUsage(
            ChipLabel::shell("sysctl -n vm.swapusage 2>/dev/null"));
    }

    std::string processorBrand() const override {
        return ChipLabel::shell("sysctl -n machdep.cpu.brand_string");
    }

    std::string hardwareModel() const override { return ChipLabel::shell("sysctl -n hw.model"); }
};

} // namespace

const HostInfo& HostInfo::system() {
    // Built on the first call and shared by later callers, so the returned reference stays valid
    // while the program runs.
    static const MacHostInfo host;
    return host;
}

} // namespace vorlix
