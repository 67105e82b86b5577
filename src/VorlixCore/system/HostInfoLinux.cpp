#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixCore/system/SystemFile.hpp"
#include "VorlixCore/text/Utf8.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace vorlix {
namespace {

// Texts from the firmware or kernel are shown as they are, but only when they are UTF-8.
std::string cleanText(std::string_view text) {
    std::string_view trimmed = trimWhitespace(text);
    return isValidUtf8(trimmed) ? std::string(trimmed) : std::string();
}

// /proc/cpuinfo repeats one block per processor; the first "model name" lies in the first block.
constexpr std::size_t maxProcBytes = 64 * 1024;

class LinuxHostInfo final : public HostInfo {
public:
    std::optional<double> loadAverage1() const override { return PosixHost::loadAverage1(); }

    std::int64_t activeProcessorCount() const override { return PosixHost::activeProcessorCount(); }

    SwapReading swap() const override {
        return HostInfoParsers::parseProcMeminfoSwap(
            SystemFile::readSmall("/proc/meminfo", maxProcBytes));
    }

    std::string processorBrand() const override {
        return cleanText(HostInfoParsers::parseCpuinfoModelName(
            SystemFile::readSmall("/proc/cpuinfo", maxProcBytes)));
    }

    std::string hardwareModel() const override {
        return cleanText(SystemFile::readSmall("/sys/devices/virtual/dmi/id/product_name", 4096));
    }
};

} // namespace

const HostInfo& HostInfo::system() {
    static const LinuxHostInfo host;
    return host;
}

} // namespace vorlix
