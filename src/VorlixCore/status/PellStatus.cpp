#include "VorlixCore/status/PellStatus.hpp"

namespace vorlix {

PellStatus PellStatus::withLiveMetrics(const LastMetrics& live) const {
    PellStatus status = *this;
    // The builder may have quoted the checker's summary line in the detail; keep it current.
    if (metricsLine && !metricsLine->empty()) {
        const std::string& old = *metricsLine;
        std::string replaced;
        std::size_t from = 0;
        for (std::size_t at = detail.find(old); at != std::string::npos;
             at = detail.find(old, from)) {
            replaced.append(detail, from, at - from);
            replaced.append(live.menubarLine);
            from = at + old.size();
        }
        replaced.append(detail, from, std::string::npos);
        status.detail = std::move(replaced);
    }
    status.metricsLine = live.menubarLine;
    status.lastMetrics = live;
    status.swapCritical = live.swapCritical;
    return status;
}

} // namespace vorlix
