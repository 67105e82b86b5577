#include "VorlixCore/HostInfo.hpp"
#include "VorlixCore/Utf8.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace vorlix {
namespace {

// The start of a small system file, read with plain reads because /proc files report a size
// of 0. Empty when it cannot be opened.
std::string readSmallFile(const char* path, std::size_t maxBytes) {
    std::string content;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return content;
    }
    char buffer[8192];
    while (content.size() < maxBytes) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    if (content.size() > maxBytes) {
        content.resize(maxBytes);
    }
    return content;
}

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
        return HostInfoParsers::parseProcMeminfoSwap(readSmallFile("/proc/meminfo", maxProcBytes));
    }

    std::string processorBrand() const override {
        return cleanText(
            HostInfoParsers::parseCpuinfoModelName(readSmallFile("/proc/cpuinfo", maxProcBytes)));
    }

    std::string hardwareModel() const override {
        return cleanText(readSmallFile("/sys/devices/virtual/dmi/id/product_name", 4096));
    }
};

} // namespace

const HostInfo& HostInfo::system() {
    static const LinuxHostInfo host;
    return host;
}

} // namespace vorlix
