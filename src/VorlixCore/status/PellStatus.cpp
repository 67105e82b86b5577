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
    // The app samples load and swap only; the GPU figures stay the checker's, which reads them
    // only while a listed server runs so that a sleeping GPU is never woken.
    const std::optional<GpuFigures> checkerGpu = lastMetrics ? lastMetrics->gpu : std::nullopt;
    status.lastMetrics = live;
    if (!live.gpu) {
        status.lastMetrics->gpu = checkerGpu;
    }
    status.swapCritical = live.swapCritical;
    return status;
}

} // namespace vorlix
