/*
 * Asks the C library for the one-minute load average, or none on failure, and the online processor
 * count.
 */
#include "VorlixCore/system/HostInfo.hpp"

#include <cstdlib>
#include <unistd.h>

namespace vorlix::PosixHost {

std::optional<double> loadAverage1() {
    double loads[3] = {0, 0, 0};
    if (getloadavg(loads, 3) < 1) {
        return std::nullopt;
    }
    return loads[0];
}

std::int64_t activeProcessorCount() {
    return sysconf(_SC_NPROCESSORS_ONLN);
}

} // namespace vorlix::PosixHost
