#pragma once

#include <string>

namespace vorlix {

enum class TargetStatusKind { idle, running, easedBack };

struct TargetStatus {
    TargetStatusKind kind = TargetStatusKind::idle;
    std::string detail;

    bool operator==(const TargetStatus&) const = default;
};

namespace TargetStatusLogic {

// Idle without a process; eased back when any of the three signals holds; running otherwise.
TargetStatus resolve(bool processPresent, bool listedInPaused, bool processStopped,
                     bool slowOrThrottle);

} // namespace TargetStatusLogic
} // namespace vorlix
