/*
 * Checks the sentence and tone chosen for the overall verdict, the note shown when protection has
 * no listed AI to act on, and the wording and state for a single target. The story tests feed
 * tables of inputs through one helper that calls story and compares text and tone. Some expected
 * texts are spelled out here and others come from the constants in VerdictStoryLogic, so a change
 * to one of those constants alone does not fail these rows. The rows also fix which signal wins
 * when several are set at once.
 */
#include "VorlixCore/status/VerdictStory.hpp"
#include "VorlixCore/status/TargetStatus.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorlix {
namespace {

using namespace VerdictStoryLogic;

// The holding sentence under overload; heldTargetDetail is expected to return the same text when
// its second argument alone is true.
constexpr std::string_view holdingHot =
    "Holding until pressure drops. The machine is not fighting the AI for CPU.";
// The holding sentence once the overload is over, which is also used for a false-heat verdict with
// something still paused.
constexpr std::string_view holdingCool =
    "Holding until pressure drops. Memory stays; full speed returns when safe.";
constexpr std::string_view calmStreak = "Calm streak. AI continued where it left off.";
constexpr std::string_view machineCalm = "Machine is calm. AI keeps running as usual.";

// The defaults describe a calm machine, since hot is false even though the verdict text says
// "hot"; a row names just the fields that differ. Designated initializers must follow the
// declaration order, so moving a field here breaks rows that set it along with others.
struct StoryInput {
    std::string verdict = "hot";
    bool hot = false;
    std::int64_t pausedCount = 0;
    bool observeOnly = false;
    std::optional<std::string> lastRestoreAt = std::nullopt;
    // No value means the count is unknown, which gives a different sentence under overload than a
    // known 0.
    std::optional<std::int64_t> targetsRunning = std::nullopt;
    bool swapCritical = false;
    bool slowActive = false;
};

struct StoryCase {
    const char* name;
    StoryInput in;
    std::string_view text;
    PellTone tone;
};

// The arguments go by position and several are plain bools, so two swapped ones would still
// compile. Keep this order in step with story.
VerdictStory run(const StoryInput& in) {
    return story(in.verdict, in.hot, in.pausedCount, in.observeOnly, in.lastRestoreAt,
                 in.targetsRunning, in.swapCritical, in.slowActive);
}

// One loop runs all rows, so the row's name in the message is what identifies a failing case.
void expectStories(std::initializer_list<StoryCase> cases) {
    for (const auto& c : cases) {
        const VerdictStory got = run(c.in);
        EXPECT_EQ(got.text, c.text) << c.name;
        EXPECT_EQ(got.tone, c.tone) << c.name << ": tone " << toString(got.tone);
    }
}

// Under overload the signals rank observe-only, slow, held, then the running count; critical swap
// just changes the wording of slow and held. With nothing held, a count of 0 gives overloadNoAi, 2
// gives overloadAiRunning, and -1 is treated like an unknown count. The verdict text plays no
// part.
TEST(VerdictStory, UnderOverload) {
    expectStories({
        {"observe-only beats slow and swap",
         {.hot = true,
          .pausedCount = 2,
          .observeOnly = true,
          .swapCritical = true,
          .slowActive = true},
         "Watching. AI keeps running.",
         PellTone::watch},
        {"slow", {.hot = true, .slowActive = true}, easedBackStatus, PellTone::protect},
        {"slow under swap",
         {.hot = true, .pausedCount = 1, .swapCritical = true, .slowActive = true},
         easedBackStatusSwap,
         PellTone::protect},
        {"holding", {.hot = true, .pausedCount = 1}, holdingHot, PellTone::protect},
        {"holding under swap",
         {.hot = true, .pausedCount = 1, .swapCritical = true},
         extraMemoryOnDisk,
         PellTone::protect},
        {"nothing held, no AI", {.hot = true, .targetsRunning = 0}, overloadNoAi, PellTone::watch},
        {"nothing held, AI running",
         {.hot = true, .targetsRunning = 2},
         overloadAiRunning,
         PellTone::watch},
        {"nothing held, count unknown", {.hot = true}, overloadWatching, PellTone::watch},
        {"nothing held, negative count",
         {.hot = true, .targetsRunning = -1},
         overloadWatching,
         PellTone::watch},
        {"swap alone does not count as holding",
         {.hot = true, .targetsRunning = 0, .swapCritical = true},
         overloadNoAi,
         PellTone::watch},
        {"false-heat verdict ignored when hot",
         {.verdict = "false-heat", .hot = true, .targetsRunning = 1},
         overloadAiRunning,
         PellTone::watch},
    });
}

// When calm, held ranks above slow, the reverse of the order under overload: one paused target
// with swap and slow set gives extraMemoryOnDisk here but easedBackStatusSwap there. A verdict of
// exactly "false-heat" picks the swap wording for slow without swapCritical being set, and
// extraMemoryOnDisk when nothing is slow or held. With no signal left, having a restore stamp at
// all selects the calm streak.
TEST(VerdictStory, WhenCalm) {
    expectStories({
        {"false heat", {.verdict = "false-heat"}, extraMemoryOnDisk, PellTone::watch},
        {"false heat while slow",
         {.verdict = "false-heat", .slowActive = true},
         easedBackStatusSwap,
         PellTone::protect},
        {"false heat while holding",
         {.verdict = "false-heat", .pausedCount = 1},
         holdingCool,
         PellTone::protect},
        {"verdict compared with its letter case",
         {.verdict = "False-Heat", .slowActive = true},
         easedBackStatus,
         PellTone::protect},
        {"other-case verdict is calm", {.verdict = "FALSE-HEAT"}, machineCalm, PellTone::cool},
        {"holding", {.pausedCount = 3}, holdingCool, PellTone::protect},
        {"holding under swap",
         {.pausedCount = 1, .swapCritical = true, .slowActive = true},
         extraMemoryOnDisk,
         PellTone::protect},
        {"slow", {.slowActive = true}, easedBackStatus, PellTone::protect},
        {"slow under swap",
         {.swapCritical = true, .slowActive = true},
         easedBackStatusSwap,
         PellTone::protect},
        {"calm", {}, machineCalm, PellTone::cool},
        {"calm after a restore",
         {.lastRestoreAt = "2025-03-01T12:00:00Z"},
         calmStreak,
         PellTone::cool},
        {"an empty restore stamp still counts", {.lastRestoreAt = ""}, calmStreak, PellTone::cool},
        {"observe-only not consulted",
         {.observeOnly = true, .slowActive = true},
         easedBackStatus,
         PellTone::protect},
        {"swap alone is calm", {.swapCritical = true}, machineCalm, PellTone::cool},
    });
}

TEST(VerdictStory, ProtectionAppliesHonesty) {
    struct Case {
        bool protectOn;
        bool overload;
        bool anyListedLive;
        // No value means that no note is shown.
        std::optional<std::string> note;
    };
    // A note appears just when protection is on and no listed AI is live; overload then picks
    // between the two wordings. With protection off, not even an overload produces one.
    const Case cases[] = {
        {true, false, false, "No listed AI is open. Other AI is not eased."},
        {true, true, false, "Overload. No listed AI to ease."},
        {true, false, true, std::nullopt},
        {true, true, true, std::nullopt},
        {false, false, false, std::nullopt},
        {false, true, false, std::nullopt},
        {false, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(protectionAppliesHonesty(c.protectOn, c.overload, c.anyListedLive), c.note)
            << "protectOn " << c.protectOn << " overload " << c.overload << " live "
            << c.anyListedLive;
    }
}

TEST(VerdictStory, TargetLines) {
    // The argument makes no difference to the text, so both values are pinned.
    EXPECT_EQ(targetProtectDetail(true), "Eased back");
    EXPECT_EQ(targetProtectDetail(false), "Eased back");

    // The first argument wins: once it is true, the second no longer changes the sentence.
    EXPECT_EQ(heldTargetDetail(true, true), "Using extra memory on disk. Work is progressing.");
    EXPECT_EQ(heldTargetDetail(true, false), "Using extra memory on disk. Work is progressing.");
    EXPECT_EQ(heldTargetDetail(false, true), holdingHot);
    EXPECT_EQ(heldTargetDetail(false, false), "Safety checking");
}

TEST(TargetStatus, ResolveEverySignalCombination) {
    const TargetStatus idle{TargetStatusKind::idle, "Idle"};
    const TargetStatus running{TargetStatusKind::running, "running"};
    const TargetStatus easedBack{TargetStatusKind::easedBack, "Eased back"};
    // The three low bits of the counter stand for the three signals, so 0 to 7 covers all eight
    // combinations; 5, for example, is paused and slow but not stopped.
    for (int bits = 0; bits < 8; ++bits) {
        const bool paused = (bits & 1) != 0;
        const bool stopped = (bits & 2) != 0;
        const bool slow = (bits & 4) != 0;
        const std::string label = "paused " + std::to_string(paused) + " stopped " +
                                  std::to_string(stopped) + " slow " + std::to_string(slow);
        // No process: idle even when the checker still lists it as held.
        EXPECT_EQ(TargetStatusLogic::resolve(false, paused, stopped, slow), idle) << label;
        // With a process present, a single signal is enough for eased back, and bits 0, where none
        // is set, is the one case that reads as running.
        EXPECT_EQ(TargetStatusLogic::resolve(true, paused, stopped, slow),
                  bits == 0 ? running : easedBack)
            << label;
    }
}

} // namespace
} // namespace vorlix
