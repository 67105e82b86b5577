#include "VorlixCore/status/TargetStatus.hpp"

#include "VorlixCore/status/VerdictStory.hpp"

namespace vorlix::TargetStatusLogic {

TargetStatus resolve(bool processPresent, bool listedInPaused, bool processStopped,
                     bool slowOrThrottle) {
    // Without a process there is nothing to ease, whatever the checker's lists still say.
    if (!processPresent) {
        return {TargetStatusKind::idle, "Idle"};
    }
    if (listedInPaused || processStopped || slowOrThrottle) {
        return {TargetStatusKind::easedBack, std::string(VerdictStoryLogic::easedBackTargetLine)};
    }
    return {TargetStatusKind::running, "running"};
}

} // namespace vorlix::TargetStatusLogic
