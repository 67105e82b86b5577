/*
 * Answers the host queries on macOS by running sysctl through a shell, with load and processor
 * count left to the shared POSIX calls.
 */
#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixCore/text/ChipLabel.hpp"

#include <cstdlib>
#include <unistd.h>

namespace vorlix {
namespace {

class MacHostInfo final : public HostInfo {
public:
    std::optional<double> loadAverage1() const override { return PosixHost::loadAverage1(); }

    std::int64_t activeProcessorCount() const override { return PosixHost::activeProcessorCount(); }

    SwapReading swap() const override {
        // A total of 0.00M yields an absent reading; 2048.00M total with 512.00M used yields 512
        // and 25 percent.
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
    // Built on the first call, then shared by every caller.
    static const MacHostInfo host;
    return host;
}

} // namespace vorlix
