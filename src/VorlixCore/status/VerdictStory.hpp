/*
 * Holds the sentences as compile-time views of string literals, so they stay valid for the whole
 * run and cost nothing to pass around. The functions pick among them and return owned strings,
 * which callers may keep or change. TargetStatusLogic also takes its eased-back wording from here,
 * so one edit reaches both places.
 */
#pragma once

#include "VorlixCore/state/HeatState.hpp"

#include <optional>
#include <string>
#include <string_view>

// The fixed English story sentences and the rule that picks one for a verdict.
namespace vorlix::VerdictStoryLogic {

inline constexpr std::string_view easedBackStatus =
    "AI is eased back. The machine is not fighting the AI for CPU.";
// Spells out easedBackStatus and extraMemoryOnDisk joined by a space, so a change to either
// wording has to be repeated here.
inline constexpr std::string_view easedBackStatusSwap =
    "AI is eased back. The machine is not fighting the AI for CPU. Using extra memory on disk. "
    "Work is progressing.";
inline constexpr std::string_view extraMemoryOnDisk =
    "Using extra memory on disk. Work is progressing.";
inline constexpr std::string_view extraMemoryKeepsRunning =
    "Using extra memory on disk. AI keeps running.";
inline constexpr std::string_view overloadWatching = "Overload. Watching.";
inline constexpr std::string_view overloadAiRunning = "Overload. AI still running.";
inline constexpr std::string_view overloadNoAi = "Overload. No listed AI to ease.";
// A second name for the same text, which follows edits to overloadNoAi.
inline constexpr std::string_view overloadNoListedAi = overloadNoAi;
inline constexpr std::string_view noListedAiOpen = "No listed AI is open. Other AI is not eased.";
inline constexpr std::string_view easedBackTargetLine = "Eased back";

// Sentences the story shares with the status headline.
inline constexpr std::string_view watchingKeepsRunning = "Watching. AI keeps running.";
// Also the detail line of a held target while the overload lasts, so it has to read well in both
// places.
inline constexpr std::string_view holdingUnderOverload =
    "Holding until pressure drops. The machine is not fighting the AI for CPU.";
inline constexpr std::string_view holdingWhileCalm =
    "Holding until pressure drops. Memory stays; full speed returns when safe.";
inline constexpr std::string_view calmStreak = "Calm streak. AI continued where it left off.";
inline constexpr std::string_view machineCalm = "Machine is calm. AI keeps running as usual.";

// The verdict and lastRestoreAt count only when hot is false; observeOnly and targetsRunning count
// only when it is true.
VerdictStory story(std::string_view verdict, bool hot, std::int64_t pausedCount, bool observeOnly,
                   const std::optional<std::string>& lastRestoreAt,
                   std::optional<std::int64_t> targetsRunning, bool swapCritical, bool slowActive);

// None means there is nothing to add, not an error.
std::optional<std::string> protectionAppliesHonesty(bool protectOn, bool overload,
                                                    bool anyListedLive);
std::string targetProtectDetail(bool workSaved);
// Critical swap decides first, whatever stillOverloaded says.
std::string heldTargetDetail(bool swapCritical, bool stillOverloaded);

} // namespace vorlix::VerdictStoryLogic
