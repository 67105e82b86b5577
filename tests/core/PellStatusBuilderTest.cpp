/*
 * Checks how a status is built from the last recorded state, the installation's files and the
 * current time. Each test prepares a data home and an agents directory of its own and builds with
 * a fixed time, so neither the clock nor the user's files matter. The results show an order:
 * protection switched off comes first, then a missing agent, then an absent or stale state, and
 * only then the verdict on load, held processes and swap. The last tests cover the parts the
 * builder shares its rules with: the observe-only check on the files and the wording of the
 * protection switch.
 */
#include "VorlixCore/status/PellStatusBuilder.hpp"
#include "VorlixCore/status/ObserveOnly.hpp"
#include "VorlixCore/status/ProtectLockup.hpp"
#include "VorlixCore/system/AgentLabel.hpp"
#include "VorlixCore/system/InstallLayout.hpp"
#include "VorlixCore/text/L10n.hpp"

#include "support/ScopedTestingLanguage.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

namespace vorlix {
namespace {

using namespace std::chrono;
using testing::TempDir;
using testing::writeFile;

// Noon UTC on a fixed day, which makes every age in the expected texts exact.
const RelativeTime::TimePoint kNow = sys_days{year{2025} / 3 / 1} + hours{12};
// Thirty seconds before kNow, well within the 120 seconds after which a check is stale.
constexpr const char* kFreshCheck = "2025-03-01T11:59:30Z";

// Serves as headline and as detail while protection is off.
constexpr std::string_view kOff = "Protection Off. No easing, even under overload.";
constexpr std::string_view kHoldingCpu =
    "Holding until pressure drops. The machine is not fighting the AI for CPU.";

// The expected texts are English literals, so the language has to be fixed for as long as they are
// compared.
class English : public testing::ScopedTestingLanguage {
public:
    English() : ScopedTestingLanguage(AppLanguage::en) {}
};

// A data home and a launch-agents directory of the test's own.
class Installation {
public:
    // Creates the directory without an agent file in it, so a new installation counts as not set
    // up until installAgent is called.
    Installation() { std::filesystem::create_directories(agents()); }

    std::filesystem::path dataHome() const { return dir_ / "data"; }
    std::filesystem::path agents() const { return dir_ / "LaunchAgents"; }

    // The content matters: a file containing "--dry-run" makes the installation observe-only, and
    // the default does not. Returning the object lets calls be chained.
    Installation& installAgent(std::string_view content = "<plist/>") {
        writeFile(agents() / ObserveOnly::agentFileName(), content);
        return *this;
    }
    // Protection is off when disabledAt holds a non-empty string;
    // MalformedSideFilesCountAsProtectionOn lists contents that leave it on.
    Installation& disableProtection() {
        writeFile(dataHome() / "state/managed.json", R"({"disabledAt":"2025-03-01T10:00:00Z"})");
        return *this;
    }

    // An absent state means that no check has been recorded yet, which is not the same as a state
    // without a check time.
    PellStatus build(const std::optional<HeatState>& state) const {
        return PellStatusBuilder::build(state, dataHome(), agents(), kNow);
    }

private:
    // Lives as long as the installation, so texts fetched later in the same test are English too.
    English english_;
    TempDir dir_;
};

// Only the time of the check is set. With an agent installed and protection on, this alone builds
// a calm status, and tests add to it what they need.
HeatState freshState() {
    HeatState state;
    state.lastCheck = kFreshCheck;
    return state;
}

// The numbers stay the same whatever the line says. That is enough here, because the builder
// carries the given line over and does not format it again.
LastMetrics metrics(std::string line, bool swapCritical = false) {
    LastMetrics m;
    m.load1 = 1.0;
    m.cpuCount = 8;
    m.cpuLoadPct = 13;
    m.swapCritical = swapCritical;
    m.menubarLine = std::move(line);
    return m;
}

// One build reads each installation file once: the management switch decides both "disabled"
// and observe-only, and must not be opened a second time for the latter.
TEST(PellStatusBuilder, EachInstallationFileIsOpenedOncePerBuild) {
    for (bool disabled : {false, true}) {
        for (std::string_view agent : {"<plist/>", "<string>--dry-run</string>"}) {
            SCOPED_TRACE(std::string(disabled ? "disabled, " : "enabled, ") + std::string(agent));
            Installation install;
            install.installAgent(agent);
            if (disabled) {
                install.disableProtection();
            } else {
                // Gives the enabled case a file as well; otherwise there would be nothing to open
                // and the count of one below could not hold.
                writeFile(install.dataHome() / "state/managed.json", "{}");
            }
            // Created after the files are written, so that preparing them is not counted, and just
            // before the one build it watches.
            testing::OpenCounter opens({install.dataHome() / "state", install.agents()});
            const PellStatus status = install.build(freshState());
            EXPECT_EQ(status.managementDisabled, disabled);
            // Either cause is enough on its own: protection switched off, or an agent file that
            // contains the dry-run option.
            EXPECT_EQ(status.observeOnly, disabled || agent.find("--dry-run") != agent.npos);
            const auto counted = opens.take();
            // This only shows that the file was opened at all, since it counts entries for that
            // path. The loop below checks how often each file was opened.
            EXPECT_EQ(counted.count(install.dataHome() / "state/managed.json"), 1U);
            for (const auto& [file, count] : counted) {
                EXPECT_EQ(count, 1) << file;
            }
        }
    }
}

TEST(PellStatusBuilder, StalenessBoundaryIsStrictlyAfter120Seconds) {
    struct Case {
        std::optional<std::string> lastCheck;
        bool stale;
    };
    // The fraction of a second counts: 120 s is fresh and 120.001 s is stale. A time in the future
    // is fresh however far off it lies, so the subtraction must not overflow, or a distant future
    // could turn into the past. Text that does not parse is treated like an absent time.
    const Case cases[] = {
        {"2025-03-01T11:58:00Z", false},    // exactly 120 s
        {"2025-03-01T11:57:59.999Z", true}, // 120.001 s
        {"2025-03-01T12:05:00Z", false},    // in the future
        {"2300-01-01T00:00:00Z", false},    // beyond the system clock, in the future
        {"9999-12-31T23:59:59Z", false},    // the last stamp there is
        {"1600-01-01T00:00:00Z", true},     // before the system clock, long past
        {std::nullopt, true},               // absent
        {"yesterday", true},                // unparseable
        {"2025-03-01 11:59:00", true},      // space instead of T
    };
    for (const auto& c : cases) {
        HeatState state;
        state.lastCheck = c.lastCheck;
        EXPECT_EQ(PellStatusBuilder::isStale(state, kNow), c.stale)
            << c.lastCheck.value_or("<none>");
    }
}

TEST(PellStatusBuilder, ChecksNotSetUpWinsEvenOverAFreshOverload) {
    Installation install;
    // Overload, easing and a held process would otherwise lead to the protect icon, so this state
    // shows that the missing agent is decided first.
    HeatState state = freshState();
    state.hot = true;
    state.slowActive = true;
    state.paused = {PausedEntry{.label = "ollama", .pid = 42}};
    state.lastMetrics = metrics("load 90% · swap n/a");

    PellStatus status = install.build(state);
    EXPECT_EQ(status.icon, PellIcon::stale);
    EXPECT_EQ(status.barTint, PellBarTint::waiting);
    EXPECT_EQ(status.tone, std::nullopt);
    EXPECT_EQ(status.headline, "Checks not set up");
    EXPECT_EQ(status.detail, L10n::t("help_checks_not_set_up"));
    // The builder reports observe-only when there is no agent, although ObserveOnly::isActive
    // answers false for the same kind of directories. The two answers are not interchangeable.
    EXPECT_TRUE(status.observeOnly);
    EXPECT_FALSE(status.agentInstalled);
    EXPECT_FALSE(status.managementDisabled);
    // The file's data is still carried.
    EXPECT_EQ(status.pausedTargets, state.paused);
    EXPECT_EQ(status.metricsLine, "load 90% · swap n/a");
    // Comes from the hot flag of the recorded state and does not depend on the verdict that is
    // shown.
    EXPECT_TRUE(status.stillOverloaded);
    EXPECT_TRUE(status.slowActive);

    PellStatus empty = install.build(std::nullopt);
    EXPECT_EQ(empty.barTint, PellBarTint::waiting);
    EXPECT_EQ(empty.headline, "Checks not set up");
    EXPECT_TRUE(empty.pausedTargets.empty());
    EXPECT_FALSE(empty.slowActive);
    // Without a check there is no age, and the text is empty instead of naming one.
    EXPECT_EQ(empty.lastCheckAge, "");
}

TEST(PellStatusBuilder, WaitingAndStaleWordingWithTheAgentInstalled) {
    Installation install;
    install.installAgent();

    // With the agent in place, an absent state means that the first check is still to come, so the
    // tint is waiting, not stale.
    PellStatus none = install.build(std::nullopt);
    EXPECT_EQ(none.icon, PellIcon::stale);
    EXPECT_EQ(none.barTint, PellBarTint::waiting);
    EXPECT_EQ(none.headline, "Checking in a moment.");
    EXPECT_EQ(none.detail, "Checks about every minute.");
    EXPECT_TRUE(none.agentInstalled);
    EXPECT_FALSE(none.observeOnly);

    HeatState old;
    old.lastCheck = "2025-03-01T11:00:00Z";
    old.hot = true;
    old.slowActive = true;
    // An old state keeps the headline of the waiting case and differs in its tint. The overload
    // flag is carried over, but easing is not reported any more, because an hour-old record can't
    // show that it is still going on.
    PellStatus stale = install.build(old);
    EXPECT_EQ(stale.icon, PellIcon::stale);
    EXPECT_EQ(stale.barTint, PellBarTint::stale);
    EXPECT_EQ(stale.tone, std::nullopt);
    EXPECT_EQ(stale.headline, "Checking in a moment.");
    EXPECT_EQ(stale.lastCheckAge, "1h 0m ago");
    EXPECT_TRUE(stale.stillOverloaded);
    EXPECT_FALSE(stale.slowActive);
}

TEST(PellStatusBuilder, ProtectionSwitchedOff) {
    Installation install;
    install.installAgent().disableProtection();

    HeatState state = freshState();
    state.slowActive = true;
    // Switching off wins over the recorded easing, which is therefore reported as false. Since the
    // check is recent, the icon and tone are those of watching.
    PellStatus fresh = install.build(state);
    EXPECT_EQ(fresh.icon, PellIcon::watch);
    EXPECT_EQ(fresh.barTint, PellBarTint::unprotected);
    EXPECT_EQ(fresh.tone, PellTone::watch);
    EXPECT_EQ(fresh.headline, kOff);
    EXPECT_EQ(fresh.detail, kOff);
    EXPECT_TRUE(fresh.observeOnly);
    EXPECT_TRUE(fresh.managementDisabled);
    EXPECT_FALSE(fresh.slowActive);

    // No state at all and a state without a check time must look the same: the icon is stale and
    // there is no tone, but the headline and tint still say that protection is off.
    for (const std::optional<HeatState>& s :
         {std::optional<HeatState>(), std::optional<HeatState>(HeatState{})}) {
        PellStatus status = install.build(s);
        EXPECT_EQ(status.icon, PellIcon::stale);
        EXPECT_EQ(status.barTint, PellBarTint::unprotected);
        EXPECT_EQ(status.tone, std::nullopt);
        EXPECT_EQ(status.headline, kOff);
    }
}

TEST(PellStatusBuilder, ProtectionOffWithoutAgentStillReadsOff) {
    Installation install;
    install.disableProtection();
    // Here the switch wins over the missing agent. ProtectLockup decides the other way round and
    // shows "Checks not set up" when both apply.
    PellStatus status = install.build(freshState());
    EXPECT_EQ(status.barTint, PellBarTint::unprotected);
    EXPECT_FALSE(status.agentInstalled);
    EXPECT_TRUE(status.managementDisabled);
}

// One row of the verdict table. The inputs default to off, so a row names only what sets it apart.
// Designated initializers must follow the order of the fields, so moving a field means reordering
// the rows that use it.
struct VerdictCase {
    const char* name;
    bool hot = false;
    bool slow = false;
    bool paused = false;
    bool swapCritical = false;
    bool falseHeat = false;
    bool restored = false;
    bool observeOnly = false;
    std::optional<VerdictStory> story{};
    std::optional<SpectrumClass> spectrum{};
    std::string headline{};
    PellIcon icon{};
    PellTone tone{};
    PellBarTint tint{};
    std::string detail{};
};

// GoogleTest finds this function by the type's namespace and prints the name instead of the raw
// bytes, so it has to stay beside the struct.
void PrintTo(const VerdictCase& c, std::ostream* os) {
    *os << c.name;
}

class PellStatusVerdict : public ::testing::TestWithParam<VerdictCase> {};

// Each row gets its own installation and a fresh check, so the earlier rules for switched-off,
// missing or stale checks do not apply and the verdict alone is tested.
TEST_P(PellStatusVerdict, HeadlineIconToneTintAndDetail) {
    const VerdictCase& c = GetParam();
    Installation install;
    // Observe-only is not part of the recorded state. It has to come in through the text of the
    // agent file.
    install.installAgent(c.observeOnly ? "<string>--dry-run</string>" : "<plist/>");

    HeatState state = freshState();
    state.hot = c.hot;
    state.slowActive = c.slow;
    if (c.paused) {
        state.paused = {PausedEntry{.label = "ollama", .pid = 7}};
    }
    // Set in every row but visible only in "heldCooling" as "4 of 5 safe"; the other rows show
    // that the streak is left out of their wording.
    state.coolStreak = 4;
    if (c.swapCritical) {
        // Only these rows have metrics. In the others no line exists, and the detail must begin
        // without a prefix.
        state.lastMetrics = metrics("load 40% · swap 9.5 GB (93%)", true);
    }
    if (c.falseHeat) {
        state.thermalTruth = "false-heat";
    }
    if (c.restored) {
        // An hour before kNow. On a calm machine this changes both headline and detail to say that
        // the AI continued.
        state.lastRestoreAt = "2025-03-01T11:00:00Z";
    }
    state.story = c.story;
    state.spectrumClass = c.spectrum;

    PellStatus status = install.build(state);
    EXPECT_EQ(status.headline, c.headline);
    EXPECT_EQ(status.icon, c.icon);
    EXPECT_EQ(status.tone, c.tone);
    EXPECT_EQ(status.barTint, c.tint);
    // The metrics line is joined to the detail by a full stop and a space. The detail behind it
    // stays free of the numbers, so the table lists it without them.
    std::string prefix = c.swapCritical ? "load 40% · swap 9.5 GB (93%). " : "";
    EXPECT_EQ(status.detail, prefix + c.detail);
    EXPECT_EQ(status.observeOnly, c.observeOnly);
    EXPECT_EQ(status.slowActive, c.slow);
    EXPECT_EQ(status.swapCritical, c.swapCritical);
}

// Used by three rows, to show that the same story is taken when the machine is calm and ignored
// under overload or critical swap.
const VerdictStory kCoolStory{"Quiet afternoon.", PellTone::cool};

// Overload with nothing held is only watched, while a held or eased process turns it into protect.
// In observe-only mode a held process still gives the protect icon and tint, but the tone stays
// watch. A story replaces the headline and sets icon and tone, and leaves the detail alone. The
// spectrum class changes only the tint, and does so even where the story is ignored. False heat
// has its own tint, which stays when a story supplies the headline.
INSTANTIATE_TEST_SUITE_P(
    Table, PellStatusVerdict,
    ::testing::Values(
        VerdictCase{.name = "calm",
                    .headline = "Machine is calm. AI keeps running as usual.",
                    .icon = PellIcon::cool,
                    .tone = PellTone::cool,
                    .tint = PellBarTint::cool,
                    .detail = "Machine is calm. AI keeps running as usual."},
        VerdictCase{.name = "calmAfterRestore",
                    .restored = true,
                    .headline = "Calm streak. AI continued where it left off.",
                    .icon = PellIcon::cool,
                    .tone = PellTone::cool,
                    .tint = PellBarTint::cool,
                    .detail = "Your AI continued where it left off."},
        VerdictCase{.name = "hotObserveOnly",
                    .hot = true,
                    .observeOnly = true,
                    .headline = "Watching. AI keeps running.",
                    .icon = PellIcon::watch,
                    .tone = PellTone::watch,
                    .tint = PellBarTint::watch,
                    .detail = "Watching. AI keeps running in this mode."},
        VerdictCase{.name = "hotObserveOnlyHeld",
                    .hot = true,
                    .paused = true,
                    .observeOnly = true,
                    .headline = "Watching. AI keeps running.",
                    .icon = PellIcon::protect,
                    .tone = PellTone::watch,
                    .tint = PellBarTint::protect,
                    .detail = "Watching. AI keeps running in this mode."},
        VerdictCase{.name = "hotNothingHeld",
                    .hot = true,
                    .headline = "Overload. Watching.",
                    .icon = PellIcon::watch,
                    .tone = PellTone::watch,
                    .tint = PellBarTint::hotWatch,
                    .detail = "High load. Watching."},
        VerdictCase{.name = "hotHeld",
                    .hot = true,
                    .paused = true,
                    .headline = std::string(kHoldingCpu),
                    .icon = PellIcon::protect,
                    .tone = PellTone::protect,
                    .tint = PellBarTint::protect,
                    .detail = std::string(kHoldingCpu)},
        VerdictCase{.name = "hotHeldSwapCritical",
                    .hot = true,
                    .paused = true,
                    .swapCritical = true,
                    .headline = "Using extra memory on disk. Work is progressing.",
                    .icon = PellIcon::protect,
                    .tone = PellTone::protect,
                    .tint = PellBarTint::protect,
                    .detail = "Using extra memory on disk. Work is progressing."},
        VerdictCase{.name = "hotSlow",
                    .hot = true,
                    .slow = true,
                    .headline = "AI is eased back. The machine is not fighting the AI for CPU.",
                    .icon = PellIcon::protect,
                    .tone = PellTone::protect,
                    .tint = PellBarTint::protect,
                    .detail = "AI is eased back. The machine is not fighting the AI for CPU."},
        VerdictCase{.name = "heldCooling",
                    .paused = true,
                    .headline = "Holding until pressure drops. Memory stays; full speed "
                                "returns when safe.",
                    .icon = PellIcon::protect,
                    .tone = PellTone::protect,
                    .tint = PellBarTint::protect,
                    .detail = "Safety checking. 4 of 5 safe."},
        VerdictCase{.name = "slowFalseHeat",
                    .slow = true,
                    .falseHeat = true,
                    .headline = "AI is eased back. The machine is not fighting the AI for CPU. "
                                "Using extra memory on disk. Work is progressing.",
                    .icon = PellIcon::protect,
                    .tone = PellTone::protect,
                    .tint = PellBarTint::protect,
                    .detail = "AI is eased back. The machine is not fighting the AI for CPU."},
        VerdictCase{.name = "falseHeat",
                    .falseHeat = true,
                    .headline = "Using extra memory on disk. Work is progressing.",
                    .icon = PellIcon::watch,
                    .tone = PellTone::watch,
                    .tint = PellBarTint::falseHeat,
                    .detail = "Using extra memory on disk. AI keeps running."},
        VerdictCase{.name = "falseHeatWithStory",
                    .falseHeat = true,
                    .story = VerdictStory{"Swap is busy.", PellTone::watch},
                    .headline = "Swap is busy.",
                    .icon = PellIcon::watch,
                    .tone = PellTone::watch,
                    .tint = PellBarTint::falseHeat,
                    .detail = "Using extra memory on disk. AI keeps running."},
        VerdictCase{.name = "storyWithSpectrum",
                    .story = kCoolStory,
                    .spectrum = SpectrumClass::trend,
                    .headline = "Quiet afternoon.",
                    .icon = PellIcon::cool,
                    .tone = PellTone::cool,
                    .tint = PellBarTint::spectrumTrend,
                    .detail = "Machine is calm. AI keeps running as usual."},
        VerdictCase{.name = "storyIgnoredUnderCriticalSwap",
                    .swapCritical = true,
                    .story = kCoolStory,
                    .spectrum = SpectrumClass::loop,
                    .headline = "Machine is calm. AI keeps running as usual.",
                    .icon = PellIcon::cool,
                    .tone = PellTone::cool,
                    .tint = PellBarTint::spectrumLoop,
                    .detail = "Machine is calm. AI keeps running as usual."},
        VerdictCase{.name = "storyIgnoredWhileHot",
                    .hot = true,
                    .story = kCoolStory,
                    .headline = "Overload. Watching.",
                    .icon = PellIcon::watch,
                    .tone = PellTone::watch,
                    .tint = PellBarTint::hotWatch,
                    .detail = "High load. Watching."},
        VerdictCase{.name = "protectStoryTone",
                    .story = VerdictStory{"Held earlier.", PellTone::protect},
                    .spectrum = SpectrumClass::insufficient,
                    .headline = "Held earlier.",
                    .icon = PellIcon::protect,
                    .tone = PellTone::protect,
                    .tint = PellBarTint::spectrumInsufficient,
                    .detail = "Machine is calm. AI keeps running as usual."}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return info.param.name; });

TEST(PellStatusBuilder, DetailStartsWithTheMetricsLine) {
    Installation install;
    install.installAgent();
    HeatState state = freshState();
    // A held process without overload is the cooling phase, whose detail counts the safe checks so
    // far.
    state.paused = {PausedEntry{.label = "ollama"}};
    state.coolStreak = 3;
    // The swap flag is off here, so the prefix depends on there being a line and not on swap being
    // critical.
    state.lastMetrics = metrics("load 12% · swap 1.2 GB (52%)");
    PellStatus status = install.build(state);
    EXPECT_EQ(status.detail, "load 12% · swap 1.2 GB (52%). Safety checking. 3 of 5 safe.");
    EXPECT_EQ(status.metricsLine, "load 12% · swap 1.2 GB (52%)");
    EXPECT_EQ(status.lastMetrics, state.lastMetrics);
}

TEST(PellStatusBuilder, CarriesVisibleQuarantineAgeAndTip) {
    Installation install;
    install.installAgent();
    HeatState state = freshState();
    state.memoryReliefTip = "Close a model.";
    // Only "a" may remain: "b" has the same command but is already acknowledged, and the command
    // of "c" is an editor, not a listed server.
    state.quarantined = {
        QuarantinedEntry{
            .id = "a", .cmd = "/usr/bin/ollama serve", .quarantinedAt = "2025-03-01T10:00:00Z"},
        QuarantinedEntry{.id = "b",
                         .cmd = "/usr/bin/ollama serve",
                         .quarantinedAt = "2025-03-01T10:00:00Z",
                         .acknowledged = true},
        QuarantinedEntry{.id = "c", .cmd = "/usr/bin/vim", .quarantinedAt = "2025-03-01T10:00:00Z"},
    };
    PellStatus status = install.build(state);
    // Stops the test before an element is read that might not be there.
    ASSERT_EQ(status.quarantine.size(), 1u);
    EXPECT_EQ(status.quarantine[0].id, "a");
    EXPECT_EQ(status.lastCheckISO, kFreshCheck);
    EXPECT_EQ(status.lastCheckAge, "30s ago");
    EXPECT_EQ(status.memoryReliefTip, "Close a model.");
}

TEST(PellStatusBuilder, MalformedSideFilesCountAsProtectionOn) {
    // Covers an empty file, the wrong kind of JSON, an empty string, a number and text that is not
    // JSON. None of them is a non-empty disabledAt string, so protection stays on and nothing is
    // thrown.
    for (const char* managed :
         {"", "[]", "{\"disabledAt\":\"\"}", "{\"disabledAt\":5}", "{not json"}) {
        // A new installation for each content, so no file is left over from the previous one.
        Installation install;
        install.installAgent();
        writeFile(install.dataHome() / "state/managed.json", managed);
        PellStatus status = install.build(freshState());
        EXPECT_FALSE(status.managementDisabled) << managed;
        // The cool tint shows that the build went on to the normal verdict instead of stopping at
        // the unreadable switch.
        EXPECT_EQ(status.barTint, PellBarTint::cool) << managed;
    }
}

TEST(ObserveOnly, AnswersFromManagementFileAndAgentFile) {
    English english;
    TempDir dir;
    const auto dataHome = dir / "data";
    const auto agents = dir / "agents";
    const auto plist = agents / ObserveOnly::agentFileName();
    // The two classes must name the same file, or an agent placed by the layout would not be found
    // here.
    EXPECT_EQ(ObserveOnly::agentFileName(), InstallLayout::agentFileName());

    // Neither directory exists yet. That has to read as "no agent" and not end in an exception.
    EXPECT_FALSE(ObserveOnly::isAgentInstalled(agents));
    EXPECT_FALSE(ObserveOnly::isActive(dataHome, agents));

    // The option is searched for as plain text without regard to the XML around it, so even one
    // inside a comment counts.
    writeFile(plist, "<!-- --dry-run --><plist/>");
    EXPECT_TRUE(ObserveOnly::isAgentInstalled(agents));
    EXPECT_TRUE(ObserveOnly::isActive(dataHome, agents));

    // A file that is not valid UTF-8 still counts as an installed agent, but the option in it is
    // not recognised, so observe-only stays off.
    writeFile(plist, "<plist/>\xff\xfe --dry-run");
    EXPECT_TRUE(ObserveOnly::isAgentInstalled(agents));
    EXPECT_FALSE(ObserveOnly::isActive(dataHome, agents));

    // The value need not be a date; a non-empty string is enough. The switch also works alone, as
    // the last check names a directory without an agent file.
    writeFile(dataHome / "state/managed.json", R"({"disabledAt":"now"})");
    EXPECT_TRUE(ObserveOnly::isManagementDisabled(dataHome));
    EXPECT_TRUE(ObserveOnly::isActive(dataHome, dir / "elsewhere"));
}

TEST(ObserveOnly, DefaultDirectoryIsTheLayoutsUnderHome) {
    TempDir home;
    // An absent directory argument means the default one, which is derived from the environment.
    // Both variables have to be controlled, or the result would depend on the account that runs
    // the test.
    testing::ScopedEnv scopedHome("HOME", home.path().string());
    testing::ScopedEnv scopedConfig("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_FALSE(ObserveOnly::isAgentInstalled(std::nullopt));
    // The path comes from the layout and is not spelled out, so the test checks that both classes
    // agree on the place.
    writeFile(InstallLayout::launchAgentsDirectory({}, home.path()) / ObserveOnly::agentFileName(),
              "x");
    EXPECT_TRUE(ObserveOnly::isAgentInstalled(std::nullopt));
    // A named directory is the only place looked at.
    EXPECT_FALSE(ObserveOnly::isAgentInstalled(home / "other"));
}

TEST(ObserveOnly, NoDirectoryMeansNoAgentEvenWithAStrayFileInTheWorkingDirectory) {
    TempDir cwd;
    // Declared after the directory and therefore destroyed before it.
    testing::ScopedCwd inside(cwd.path());
    // What an empty home would have pointed at, relative to the working directory.
    writeFile(cwd / ObserveOnly::agentFileName(), "--dry-run");
    writeFile(cwd / ".config/systemd/user" / ObserveOnly::agentFileName(), "--dry-run");
    writeFile(cwd / "Library/LaunchAgents" / ObserveOnly::agentFileName(), "--dry-run");
    // An empty path is not the same as an absent one, which would select the default directory.
    // Joined with a file name it gives a relative path that would lead straight to the files
    // written above, so it has to be recognised before joining.
    const std::filesystem::path none;
    EXPECT_FALSE(ObserveOnly::isAgentInstalled(none));
    EXPECT_FALSE(ObserveOnly::isActive(cwd / "data", none));

    // The builder must pass the empty path on with the same meaning and not replace it by a
    // default.
    const PellStatus status = PellStatusBuilder::build(std::nullopt, cwd / "data", none, kNow);
    EXPECT_FALSE(status.agentInstalled);
}

TEST(ProtectLockup, WordingFollowsInstallationNotWorkSaving) {
    English english;
    struct Case {
        bool protectOn;
        bool agentInstalled;
        const char* panel;
        const char* extra;
        std::optional<std::string> fact;
    };
    // A missing agent is decided first, so the switch makes no difference in the first two rows.
    // The memory fact exists only when the agent is installed and protection is on; otherwise it
    // is absent, not empty.
    const Case cases[] = {
        {true, false, "Checks not set up", "Checks not set up", std::nullopt},
        {false, false, "Checks not set up", "Checks not set up", std::nullopt},
        {false, true, "Protection Off", "Protection Off", std::nullopt},
        {true, true, "Protection On", "On", "Retaining memory: On"},
    };
    for (const auto& c : cases) {
        // Both values must give the same wording, which shows that the saved-work argument has no
        // influence on either text.
        for (bool workSaved : {false, true}) {
            EXPECT_EQ(ProtectLockup::panel(c.protectOn, workSaved, c.agentInstalled), c.panel);
            EXPECT_EQ(ProtectLockup::extra(c.protectOn, workSaved, c.agentInstalled), c.extra);
        }
        EXPECT_EQ(ProtectLockup::retainingMemoryFact(c.protectOn, c.agentInstalled), c.fact);
    }
    EXPECT_EQ(ProtectLockup::retainingMemory(), "Retaining memory.");
}

TEST(ProtectLockup, FollowsTheCurrentLanguage) {
    testing::ScopedTestingLanguage japanese(AppLanguage::ja);
    EXPECT_EQ(ProtectLockup::protectionOn(), "Protection オン");
    // Changes the language while the guard is still alive. The next call has to follow at once, so
    // the text can't have been kept from the call before.
    L10n::testingLanguage = AppLanguage::en;
    EXPECT_EQ(ProtectLockup::protectionOn(), "Protection On");
}

} // namespace
} // namespace vorlix
