/*
 * Turns a verdict and the flags around it into one fixed sentence, mostly paired with a tone. The
 * story function splits on hot, and each of its two helpers is a ladder of early returns, so the
 * order of the tests is the priority of the sentences. The remaining functions word single details
 * by the same first-match rule. Nothing is stored between calls.
 */
#include "VorlixCore/status/VerdictStory.hpp"

namespace vorlix::VerdictStoryLogic {
namespace {

// Compared exactly, so another spelling or case counts as an ordinary calm verdict.
constexpr std::string_view falseHeatVerdict = "false-heat";

constexpr std::string_view safetyChecking = "Safety checking";

VerdictStory make(std::string_view text, PellTone tone) {
    return {std::string(text), tone};
}

VerdictStory hotStory(std::int64_t pausedCount, bool observeOnly,
                      std::optional<std::int64_t> targetsRunning, bool swapCritical,
                      bool slowActive) {
    // Tested first, so observe-only wins even when the paused count is 1 or more.
    if (observeOnly) {
        return make(watchingKeepsRunning, PellTone::watch);
    }
    if (slowActive) {
        return make(swapCritical ? easedBackStatusSwap : easedBackStatus, PellTone::protect);
    }
    if (pausedCount >= 1) {
        return make(swapCritical ? extraMemoryOnDisk : holdingUnderOverload, PellTone::protect);
    }
    // A missing or negative count means unknown, so the sentence claims nothing about AI. A count
    // of 0 gives overloadNoAi and 3 gives overloadAiRunning.
    if (!targetsRunning || *targetsRunning < 0) {
        return make(overloadWatching, PellTone::watch);
    }
    return make(*targetsRunning > 0 ? overloadAiRunning : overloadNoAi, PellTone::watch);
}

VerdictStory coolStory(std::string_view verdict, std::int64_t pausedCount,
                       const std::optional<std::string>& lastRestoreAt, bool swapCritical,
                       bool slowActive) {
    const bool falseHeat = verdict == falseHeatVerdict;
    if (falseHeat && pausedCount == 0 && !slowActive) {
        return make(extraMemoryOnDisk, PellTone::watch);
    }
    // Held targets come before slowed ones here, the reverse of hotStory. With one paused,
    // slowActive set and no critical swap, this gives holdingWhileCalm where hotStory gives
    // easedBackStatus.
    if (pausedCount >= 1) {
        return make(swapCritical ? extraMemoryOnDisk : holdingWhileCalm, PellTone::protect);
    }
    if (slowActive) {
        // False heat gets here only with slowActive set, and takes the swap sentence even when
        // swapCritical is false.
        return make(falseHeat || swapCritical ? easedBackStatusSwap : easedBackStatus,
                    PellTone::protect);
    }
    // Any recorded restore, even an empty stamp, means the AI was held and let go again.
    return make(lastRestoreAt ? calmStreak : machineCalm, PellTone::cool);
}

} // namespace

VerdictStory story(std::string_view verdict, bool hot, std::int64_t pausedCount, bool observeOnly,
                   const std::optional<std::string>& lastRestoreAt,
                   std::optional<std::int64_t> targetsRunning, bool swapCritical, bool slowActive) {
    // Observe-only matters only under overload: when calm there is nothing it would hold back.
    if (hot) {
        return hotStory(pausedCount, observeOnly, targetsRunning, swapCritical, slowActive);
    }
    return coolStory(verdict, pausedCount, lastRestoreAt, swapCritical, slowActive);
}

std::optional<std::string> protectionAppliesHonesty(bool protectOn, bool overload,
                                                    bool anyListedLive) {
    // The note is needed only when protection is on yet has no listed AI to act on.
    if (anyListedLive || !protectOn) {
        return std::nullopt;
    }
    return std::string(overload ? overloadNoAi : noListedAiOpen);
}

std::string targetProtectDetail(bool /*workSaved*/) {
    return std::string(easedBackTargetLine);
}

std::string heldTargetDetail(bool swapCritical, bool stillOverloaded) {
    if (swapCritical) {
        return std::string(extraMemoryOnDisk);
    }
    return std::string(stillOverloaded ? holdingUnderOverload : safetyChecking);
}

} // namespace vorlix::VerdictStoryLogic
