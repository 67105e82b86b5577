/*
 * Checks how the panel's texts, colours and button states are derived from a PanelInputs value.
 * Each test starts from a calm, installed, switched-on state, changes the fields it is about, and
 * calls one PanelModelLogic function or build for the whole panel. The current time is an input as
 * well, fixed at kNow, so ages come out the same on every run. Expected words are English literals
 * or the same L10n and MenuHelpCopy lookups the panel text is compared with, which is why the
 * fixture pins the language. Several tests keep changing one inputs object, so later checks depend
 * on the fields set earlier in the same test.
 */
#include "VorlixMenuBar/Panel/PanelModel.hpp"

#include "VorlixCore/text/L10n.hpp"
#include "VorlixCore/text/MenuHelpCopy.hpp"
#include "support/ScopedTestingLanguage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using PanelModelLogic::busyLabel;
using State = TargetRow::State;
using TimePoint = std::chrono::system_clock::time_point;

// 2025-03-01T12:00:00Z
const TimePoint kNow = std::chrono::system_clock::from_time_t(1740830400);

class PanelModelTest : public ::testing::Test {
protected:
    // Held as a member so that English is in force for the whole of each test and the literal
    // texts match whatever the machine's locale is.
    testing::ScopedTestingLanguage english_{AppLanguage::en};

    // The baseline is installed, switched on, idle and with the checker available. Fields not set
    // here keep their defaults, so a changed default can shift many expectations below.
    static PanelInputs installedOn() {
        PanelInputs inputs;
        inputs.status.agentInstalled = true;
        inputs.status.headline = "Machine is calm. AI keeps running as usual.";
        inputs.cliAvailable = true;
        inputs.now = kNow;
        return inputs;
    }

    // Name and detail are the same for each row, whatever its state: tests using this helper
    // depend on the states alone.
    static std::vector<TargetRow> rows(std::vector<State> states) {
        std::vector<TargetRow> out;
        for (State state : states) {
            out.push_back({"Ollama", state, "Idle"});
        }
        return out;
    }

    // The path ends in the id, so entry("a") has the command "/usr/bin/a" and is expected to be
    // labelled "a". The time lies 4 min 12 s before kNow, 11:55:48 against 12:00:00, which gives
    // the "4m 12s ago" checked below.
    static QuarantinedEntry entry(std::string id, bool acknowledged = false) {
        QuarantinedEntry e;
        e.id = std::move(id);
        e.cmd = "/usr/bin/" + e.id;
        e.quarantinedAt = "2025-03-01T11:55:48Z";
        e.acknowledged = acknowledged;
        return e;
    }
};

// One row of the lockup table. The help text is kept as a key and looked up inside the test, when
// the fixture's language is in force; the table itself is built outside any fixture.
struct LockupCase {
    const char* name;
    bool agentInstalled;
    bool managementDisabled;
    const char* text;
    std::uint32_t color;
    const char* helpKey;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const LockupCase& c, std::ostream* os) {
    *os << c.name;
}

class LockupRow : public PanelModelTest, public ::testing::WithParamInterface<LockupCase> {};

TEST_P(LockupRow, TextColourAndHelpFollowInstallationAndSwitch) {
    PanelInputs inputs = installedOn();
    inputs.status.agentInstalled = GetParam().agentInstalled;
    inputs.status.managementDisabled = GetParam().managementDisabled;
    const HeaderModel header = PanelModelLogic::header(inputs);
    EXPECT_EQ(header.lockupText, GetParam().text);
    EXPECT_EQ(header.lockupColor, GetParam().color);
    EXPECT_EQ(header.lockupHelp, L10n::t(GetParam().helpKey));
}

// Text and colour follow different flags. A missing installation decides the text whatever the
// switch says, while the colour is clay whenever management is disabled. The second case separates
// the two: not installed and switched off reads "Checks not set up", yet in clay.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockupRow,
    ::testing::Values(LockupCase{"notInstalled", false, false, "Checks not set up",
                                 PanelStyle::inkText, "help_checks_not_set_up"},
                      LockupCase{"notInstalledAndOff", false, true, "Checks not set up",
                                 PanelStyle::clay, "help_checks_not_set_up"},
                      LockupCase{"installedOff", true, true, "Protection Off", PanelStyle::clay,
                                 "help_protection_off"},
                      LockupCase{"installedOn", true, false, "Protection On", PanelStyle::inkText,
                                 "help_protection_on"}));

// The inputs are changed step by step, so each expectation builds on the flags set before it.
// Paragraphs are joined by one blank line, and the chip label comes last.
TEST_F(PanelModelTest, StatusHelpParagraphsFollowTheirConditionsInOrder) {
    PanelInputs inputs = installedOn();
    // The surrounding blanks and newline must be trimmed away, while the dot and spaces inside the
    // label stay.
    inputs.chipLabel = "  Apple M2 Pro · Mac14,12 \n";
    const std::string headline = "Calm.";
    EXPECT_EQ(PanelModelLogic::statusHelpText(headline, inputs),
              headline + "\n\n" + MenuHelpCopy::retainingMemory() + "\n\nApple M2 Pro · Mac14,12");

    // Switching protection off removes the paragraph about retained memory, which applies to the
    // installed, switched-on state.
    inputs.status.managementDisabled = true;
    EXPECT_EQ(PanelModelLogic::statusHelpText(headline, inputs),
              headline + "\n\nApple M2 Pro · Mac14,12");

    // managementDisabled is still true here. The extra-memory paragraph has to come before the one
    // about missing checks.
    inputs.status.agentInstalled = false;
    inputs.status.swapCritical = true;
    EXPECT_EQ(PanelModelLogic::statusHelpText(headline, inputs),
              headline + "\n\n" + MenuHelpCopy::extraMemoryStatus() + "\n\n" +
                  MenuHelpCopy::checksNotSetUp() + "\n\nApple M2 Pro · Mac14,12");

    // A label of nothing but whitespace counts as absent: no empty paragraph and no trailing blank
    // line may remain.
    inputs.chipLabel = " \t\n";
    EXPECT_EQ(PanelModelLogic::statusHelpText(headline, inputs),
              headline + "\n\n" + MenuHelpCopy::extraMemoryStatus() + "\n\n" +
                  MenuHelpCopy::checksNotSetUp());
}

// Covers the headline phrase and the flag inside lastMetrics; the flag on the status itself is
// exercised by the paragraph test above.
TEST_F(PanelModelTest, ExtraMemoryHelpFromEitherSwapFlagOrTheHeadlineInAnyCase) {
    PellStatus status;
    EXPECT_FALSE(PanelModelLogic::showsExtraMemoryHelp(status));
    // The match ignores case and finds the phrase within a longer headline, but the words must be
    // separated by a single space, as the next headline shows.
    status.headline = "Using Extra Memory high";
    EXPECT_TRUE(PanelModelLogic::showsExtraMemoryHelp(status));
    status.headline = "extra  memory"; // not the phrase
    EXPECT_FALSE(PanelModelLogic::showsExtraMemoryHelp(status));
    // The optional needs a value before its flag can be set. The headline still lacks the phrase,
    // so the nested flag alone has to bring the help up.
    status.lastMetrics = LastMetrics{};
    status.lastMetrics->swapCritical = true;
    EXPECT_TRUE(PanelModelLogic::showsExtraMemoryHelp(status));
}

TEST_F(PanelModelTest, StatusRowOnlyForANonBlankHeadline) {
    PanelInputs inputs = installedOn();
    inputs.status.headline = " \n\t ";
    EXPECT_FALSE(PanelModelLogic::header(inputs).statusHelp);
    inputs.status.headline = "  Overload. Watching.\n";
    // The optional is kept in a variable so that it can be tested for a value before it is read.
    const auto help = PanelModelLogic::header(inputs).statusHelp;
    ASSERT_TRUE(help);
    // rfind with position 0 can match nowhere but at the start, so this is a prefix test. The
    // blank line straight after the full stop shows that the headline was trimmed before the
    // paragraphs were joined.
    EXPECT_EQ(help->rfind("Overload. Watching.\n\n", 0), 0u) << *help;
}

TEST_F(PanelModelTest, MemoryReliefTipPrefersTheCheckersOwnNonEmptyTip) {
    PellStatus status;
    // A running server alone is no reason for a tip; memory has to be critical as well.
    EXPECT_EQ(PanelModelLogic::memoryReliefTip(status, rows({State::running})), std::nullopt);

    // An empty tip is treated like a missing one, so the decision falls to the built-in rule:
    // critical swap and at least one row that is not unknown. Two unknown rows give nothing; one
    // paused row among them is enough.
    status.memoryReliefTip = "";
    status.lastMetrics = LastMetrics{};
    status.lastMetrics->swapCritical = true;
    EXPECT_EQ(PanelModelLogic::memoryReliefTip(status, rows({State::unknown, State::unknown})),
              std::nullopt);
    EXPECT_EQ(PanelModelLogic::memoryReliefTip(status, rows({State::unknown, State::paused})),
              MenuHelpCopy::extraMemoryTip());

    // With swap back to normal and no rows at all, the built-in rule would give nothing. The
    // checker's own text must still come through unchanged.
    status.lastMetrics->swapCritical = false;
    status.memoryReliefTip = "Unload the 70B model.";
    EXPECT_EQ(PanelModelLogic::memoryReliefTip(status, {}), "Unload the 70B model.");
}

// The tip and the unload button share one condition, so the panel doesn't advise unloading without
// offering the button. Critical swap is set throughout, and the row's state alone switches both.
TEST_F(PanelModelTest, TipRowAndUnloadRowAppearTogether) {
    PanelInputs inputs = installedOn();
    inputs.status.swapCritical = true;
    inputs.targetRows = rows({State::unknown});
    EXPECT_FALSE(PanelModelLogic::header(inputs).extraMemoryTipHelp);
    EXPECT_FALSE(PanelModelLogic::actions(inputs).unloadListed);

    inputs.targetRows = rows({State::running});
    EXPECT_EQ(PanelModelLogic::header(inputs).extraMemoryTipHelp, MenuHelpCopy::extraMemoryTip());
    const auto unload = PanelModelLogic::actions(inputs).unloadListed;
    ASSERT_TRUE(unload);
    EXPECT_EQ(unload->title, (ButtonModel{"Unload listed AI", PanelStyle::gold, 1.0, true}));
    EXPECT_EQ(unload->help, MenuHelpCopy::unloadListedAI());
}

// The line shows in three situations: a check is running, the status is stale, or the last check
// is missing, in the future or more than 90 seconds old. Otherwise there is none.
TEST_F(PanelModelTest, LastCheckLineByAgeStalenessAndRunningCheck) {
    struct Case {
        std::optional<std::string> iso;
        PellIcon icon;
        bool inFlight;
        std::optional<std::string> line;
    };
    // Exactly 90 s is still fresh and gives no line; 90.5 s is not, so the age must not be cut
    // down to whole seconds. A stale icon overrides a check made one second ago. A running check
    // wins over everything else, a day-old time and a fresh one alike.
    const std::vector<Case> cases = {
        {"2025-03-01T11:58:30Z", PellIcon::protect, false, std::nullopt},                // 90 s
        {"2025-03-01T11:58:29.500Z", PellIcon::protect, false, "Checking in a moment."}, // 90.5 s
        {"2025-03-01T11:59:59Z", PellIcon::stale, false, "Checking in a moment."},
        {std::nullopt, PellIcon::watch, false, "Checking in a moment."},
        {"2025-03-01T12:00:30Z", PellIcon::watch, false, "Checking in a moment."}, // future
        {"2025-02-28T12:00:00Z", PellIcon::stale, true, "Checking now"},
        {"2025-03-01T11:59:59Z", PellIcon::protect, true, "Checking now"},
    };
    for (const Case& c : cases) {
        PellStatus status;
        status.lastCheckISO = c.iso;
        status.icon = c.icon;
        EXPECT_EQ(PanelModelLogic::lastCheckLine(status, c.inFlight, kNow), c.line)
            << c.iso.value_or("(none)") << " in flight " << c.inFlight;
    }
}

// Two parts at most: the text before the separating dot, and the remainder with any later dots
// left in it.
TEST_F(PanelModelTest, MetricsLineSplitsOnceAtTheFirstDotWithTextBeforeIt) {
    using Parts = std::vector<std::string>;
    // A dot with nothing but blanks before it doesn't split. In " · load 40% ·\tswap 1.2 GB (52%)
    // " the first dot is passed over and the second divides, giving "load 40%" and "swap 1.2 GB
    // (52%)" after trimming. A blank remainder is dropped, so "load 40% ·  " yields one part, and
    // an empty line yields none.
    const std::vector<std::pair<std::string, Parts>> cases = {
        {"load 40% · swap 12%", {"load 40%", "swap 12%"}},
        {"load 40% · swap 12% · extra", {"load 40%", "swap 12% · extra"}},
        {"load 40%", {"load 40%"}},
        {" · load 40% ·\tswap 1.2 GB (52%) ", {"load 40%", "swap 1.2 GB (52%)"}},
        {"··load 40%", {"load 40%"}},
        {"load 40% ·  ", {"load 40%"}},
        {"", {}},
    };
    for (const auto& [line, parts] : cases) {
        EXPECT_EQ(PanelModelLogic::metricsLineParts(line), parts) << line;
    }
}

TEST_F(PanelModelTest, MeasurementsPreferTheMetersOverTheSummaryLine) {
    PanelInputs inputs = installedOn();
    EXPECT_FALSE(PanelModelLogic::header(inputs).meters);
    EXPECT_TRUE(PanelModelLogic::header(inputs).metricsLines.empty());

    // Without lastMetrics the summary line is the fallback, split into its two parts.
    inputs.status.metricsLine = "load 37% · swap 1.2 GB (52%)";
    EXPECT_EQ(PanelModelLogic::header(inputs).metricsLines,
              (std::vector<std::string>{"load 37%", "swap 1.2 GB (52%)"}));

    // metricsLine is still set here, so the empty lines below show that the meters replace it and
    // the same figures don't appear twice.
    inputs.status.lastMetrics = LastMetrics{};
    inputs.status.lastMetrics->cpuLoadPct = 37;
    const HeaderModel header = PanelModelLogic::header(inputs);
    EXPECT_EQ(header.meters, inputs.status.lastMetrics);
    EXPECT_TRUE(header.metricsLines.empty());
}

// The colours are written out as numbers, not taken from PanelStyle, so a changed palette value
// shows up here. Nothing but barTint changes between the checks.
TEST_F(PanelModelTest, StatusDotTakesTheMenuBarIconColour) {
    PanelInputs inputs = installedOn();
    inputs.status.barTint = PellBarTint::protect;
    EXPECT_EQ(PanelModelLogic::header(inputs).statusDotColor, 0xE19A3Cu);
    inputs.status.barTint = PellBarTint::unprotected;
    EXPECT_EQ(PanelModelLogic::header(inputs).statusDotColor, 0xF09A74u);
    inputs.status.barTint = PellBarTint::spectrumFlat;
    EXPECT_EQ(PanelModelLogic::header(inputs).statusDotColor, 0x4E93C6u);
}

TEST_F(PanelModelTest, TargetsSectionOnlyWithRowsAndDotsByState) {
    PanelInputs inputs = installedOn();
    // No rows means no section at all, not a heading above an empty list.
    EXPECT_FALSE(PanelModelLogic::targetsSection(inputs));

    inputs.targetRows = {{"Ollama", State::paused, "Eased back"},
                         {"MLX", State::running, "running"},
                         {"LM Studio", State::unknown, "Idle"}};
    const auto section = PanelModelLogic::targetsSection(inputs);
    ASSERT_TRUE(section);
    EXPECT_EQ(section->heading, "Protection applies to");
    EXPECT_EQ(section->targetsText, L10n::t("protection_targets"));
    // Rows keep their input order, and names and details pass through unchanged; the state decides
    // just the dot colour.
    EXPECT_EQ(section->rows, (std::vector<TargetRowModel>{{"Ollama", 0xE19A3C, "Eased back"},
                                                          {"MLX", 0x6B8FB5, "running"},
                                                          {"LM Studio", 0x8E8A84, "Idle"}}));
    EXPECT_FALSE(section->honestyNote); // a listed server is live
}

// The checker's note goes to the row of its server by display name, and only while it runs.
TEST_F(PanelModelTest, EaseNoteGoesUnderTheRowOfARunningServer) {
    PanelInputs inputs = installedOn();
    // Notes are keyed by the checker's identifiers, rows by display name, so "lmstudio" has to
    // find "LM Studio" and "llama-server" has to find "llama.cpp".
    inputs.status.easeNotes = {{"ollama", "Cannot be eased: system service."},
                               {"lmstudio", "Cannot be eased: another user."},
                               {"llama-server", "Cannot be eased: stale."}};
    inputs.targetRows = {{"Ollama", State::running, "running"},
                         {"MLX LM Server", State::running, "running"},
                         {"LM Studio", State::paused, "Eased back"},
                         {"llama.cpp", State::unknown, "Idle"}};
    const auto section = PanelModelLogic::targetsSection(inputs);
    ASSERT_TRUE(section);
    std::vector<std::string> notes;
    for (const TargetRowModel& row : section->rows) {
        notes.push_back(row.note);
    }
    // Results stand in row order. MLX LM Server has no note and gets an empty string. A paused row
    // keeps its note just as a running one does, while the unknown llama.cpp row loses the one
    // held for it.
    EXPECT_EQ(notes, (std::vector<std::string>{"Cannot be eased: system service.", "",
                                               "Cannot be eased: another user.", ""}));
}

// Protection being on is required for either wording. An overload changes the text, and switching
// protection off removes the note even though stillOverloaded remains set.
TEST_F(PanelModelTest, HonestyNoteWhenProtectionIsOnAndNoListedAiIsLive) {
    PanelInputs inputs = installedOn();
    inputs.targetRows = rows({State::unknown});
    EXPECT_EQ(PanelModelLogic::targetsSection(inputs)->honestyNote,
              "No listed AI is open. Other AI is not eased.");
    inputs.status.stillOverloaded = true;
    EXPECT_EQ(PanelModelLogic::targetsSection(inputs)->honestyNote,
              "Overload. No listed AI to ease.");
    inputs.status.managementDisabled = true;
    EXPECT_FALSE(PanelModelLogic::targetsSection(inputs)->honestyNote);
}

TEST_F(PanelModelTest, QuarantineListsFourButCountsEveryUnacknowledgedEntry) {
    PanelInputs inputs = installedOn();
    // Six entries, one of them acknowledged, leave five to count and four to list: a, b, c and d.
    // The acknowledged one sits third, so finding "c" at index 2 shows that filtering happens
    // before the limit is applied.
    inputs.status.quarantine = {entry("a"), entry("b"), entry("gone", true),
                                entry("c"), entry("d"), entry("e")};
    const auto section = PanelModelLogic::quarantineSection(inputs);
    ASSERT_TRUE(section);
    EXPECT_EQ(section->heading, "SET ASIDE (5)");
    ASSERT_EQ(section->rows.size(), 4u);
    EXPECT_EQ(section->rows[2].id, "c");
    EXPECT_EQ(section->rows[0].label, "a");
    EXPECT_EQ(section->rows[0].age, "4m 12s ago");
    EXPECT_EQ(section->rows[0].acknowledge,
              (ButtonModel{"Acknowledge", PanelStyle::gold, 1.0, true}));
    // The button carries the full count of five, not the four rows on view, in line with the
    // heading.
    EXPECT_EQ(section->clearAll, (ButtonModel{"Clear all (5)", PanelStyle::gold, 1.0, true}));
    EXPECT_EQ(section->footnote, "Only Ollama, MLX, LM Studio.");
}

TEST_F(PanelModelTest, QuarantineWithOneOrNoEntries) {
    PanelInputs inputs = installedOn();
    inputs.status.quarantine = {entry("one"), entry("done", true)};
    // A time that can't be parsed costs the row its age, not its place in the list.
    inputs.status.quarantine[0].quarantinedAt = "yesterday";
    const auto section = PanelModelLogic::quarantineSection(inputs);
    ASSERT_TRUE(section);
    EXPECT_EQ(section->heading, "SET ASIDE (1)");
    ASSERT_EQ(section->rows.size(), 1u);
    EXPECT_FALSE(section->rows[0].age);
    // With a single open entry there is no button for clearing all; the row's own button covers
    // it.
    EXPECT_FALSE(section->clearAll);

    // Acknowledged entries don't keep the section alive: with nothing open, it disappears.
    inputs.status.quarantine = {entry("done", true)};
    EXPECT_FALSE(PanelModelLogic::quarantineSection(inputs));
}

TEST_F(PanelModelTest, QuarantineButtonsWhileAcknowledgingOrWithoutChecker) {
    // The look shared by the disabled buttons in these tests: ink colour instead of gold or clay,
    // the value 0.7 in place of 1.0, and enabled set to false.
    const ButtonModel dimmedBusy{busyLabel, PanelStyle::inkText, 0.7, false};
    PanelInputs inputs = installedOn();
    inputs.status.quarantine = {entry("a"), entry("b")};
    inputs.ackBusy = true;
    auto section = PanelModelLogic::quarantineSection(inputs);
    // There is one busy flag for the whole section, so each row is blocked, not just the one being
    // acknowledged.
    for (const QuarantineRowModel& row : section->rows) {
        EXPECT_EQ(row.acknowledge, dimmedBusy);
    }
    // While busy, the label for clearing all changes its wording and drops the count.
    EXPECT_EQ(section->clearAll, (ButtonModel{"Acknowledging…", PanelStyle::inkText, 0.7, false}));

    // A missing checker dims the buttons but leaves their labels alone, since nothing is in
    // progress.
    inputs.ackBusy = false;
    inputs.cliAvailable = false;
    section = PanelModelLogic::quarantineSection(inputs);
    EXPECT_EQ(section->rows[0].acknowledge,
              (ButtonModel{"Acknowledge", PanelStyle::inkText, 0.7, false}));
    EXPECT_EQ(section->clearAll, (ButtonModel{"Clear all (2)", PanelStyle::inkText, 0.7, false}));
}

TEST_F(PanelModelTest, ProtectionRowBeforeAndAfterTheCheckerIsInstalled) {
    PanelInputs inputs = installedOn();
    inputs.status.agentInstalled = false;
    ProtectRowModel row = PanelModelLogic::actions(inputs).protect;
    // Until the checker is installed the row offers installation in place of the switch.
    EXPECT_EQ(row.kind, ProtectRowModel::Kind::startChecks);
    EXPECT_EQ(row.title, (ButtonModel{"Start background checks", PanelStyle::inkText, 1.0, true}));
    EXPECT_EQ(row.control, (ButtonModel{"Install", PanelStyle::gold, 1.0, true}));
    EXPECT_EQ(row.help, MenuHelpCopy::startBackgroundChecks());

    inputs.status.agentInstalled = true;
    inputs.status.managementDisabled = true;
    row = PanelModelLogic::actions(inputs).protect;
    EXPECT_EQ(row.kind, ProtectRowModel::Kind::onOff);
    EXPECT_EQ(row.title, (ButtonModel{"Protection Off", PanelStyle::clay, 1.0, true}));
    EXPECT_EQ(row.control, (ButtonModel{"Turn On", PanelStyle::gold, 1.0, true}));
    // turnOn is what a click asks for, the opposite of the current state: true while protection is
    // off, false once it is on.
    EXPECT_TRUE(row.turnOn);
    EXPECT_EQ(row.help, MenuHelpCopy::protectionOff());

    inputs.status.managementDisabled = false;
    row = PanelModelLogic::actions(inputs).protect;
    EXPECT_EQ(row.title, (ButtonModel{"Protection On", PanelStyle::inkText, 1.0, true}));
    EXPECT_EQ(row.control.label, "Turn Off");
    EXPECT_FALSE(row.turnOn);
}

TEST_F(PanelModelTest, BusyOrMissingCheckerDimsEveryCheckerButtonButNotLiveDataOrQuit) {
    const ButtonModel dimmedBusy{busyLabel, PanelStyle::inkText, 0.7, false};
    PanelInputs inputs = installedOn();
    inputs.status.swapCritical = true;
    // A paused row together with critical swap is what makes the unload button exist, so that its
    // dimming can be checked.
    inputs.targetRows = rows({State::paused});
    inputs.protectBusy = true;
    ActionsModel model = PanelModelLogic::actions(inputs);
    // The title keeps its words while busy; it is the control beside it that takes the busy label.
    EXPECT_EQ(model.protect.title, (ButtonModel{"Protection On", PanelStyle::inkText, 0.7, false}));
    EXPECT_EQ(model.protect.control, dimmedBusy);
    EXPECT_EQ(model.unloadListed->title,
              (ButtonModel{"Unload listed AI", PanelStyle::inkText, 0.7, false}));
    EXPECT_TRUE(model.liveData.title.enabled);
    EXPECT_TRUE(model.quit.title.enabled);

    // The install button goes through the same busy state as the on/off switch.
    inputs.status.agentInstalled = false;
    EXPECT_EQ(PanelModelLogic::actions(inputs).protect.control, dimmedBusy);

    // With the checker missing and nothing running, the label stays "Install" and just the look
    // changes. Live data and Quit keep working, so the panel can still be left.
    inputs.protectBusy = false;
    inputs.cliAvailable = false;
    model = PanelModelLogic::actions(inputs);
    EXPECT_EQ(model.protect.control, (ButtonModel{"Install", PanelStyle::inkText, 0.7, false}));
    EXPECT_EQ(model.liveData.title, (ButtonModel{"Live data", PanelStyle::inkText, 1.0, true}));
    EXPECT_EQ(model.quit.title, (ButtonModel{"Quit Vorlix", PanelStyle::inkText, 1.0, true}));
    EXPECT_EQ(model.quit.help, MenuHelpCopy::quit());
}

TEST_F(PanelModelTest, OpenAtLoginSaysItsStateInTheTitleAndIsNeverDisabled) {
    PanelInputs inputs = installedOn();
    // Both conditions that disable the checker's buttons are set at once; the login switch must
    // ignore them.
    inputs.cliAvailable = false;
    inputs.protectBusy = true;
    SwitchRowModel row = PanelModelLogic::actions(inputs).openAtLogin;
    // Gold marks the title while the setting is off; once on, it falls back to ink.
    EXPECT_EQ(row.title, (ButtonModel{"Open at Login: Off", PanelStyle::gold, 1.0, true}));
    EXPECT_EQ(row.control, (ButtonModel{"Turn On", PanelStyle::gold, 1.0, true}));
    EXPECT_TRUE(row.turnOn);
    EXPECT_EQ(row.help, MenuHelpCopy::openAtLogin());

    inputs.openAtLogin = true;
    row = PanelModelLogic::actions(inputs).openAtLogin;
    EXPECT_EQ(row.title, (ButtonModel{"Open at Login: On", PanelStyle::inkText, 1.0, true}));
    EXPECT_EQ(row.control.label, "Turn Off");
    EXPECT_FALSE(row.turnOn);
}

TEST_F(PanelModelTest, UpdatesConfiguredOrNotDecideTheRowAndTheFooterNote) {
    PanelInputs inputs = installedOn();
    ActionsModel model = PanelModelLogic::actions(inputs);
    // In both setups tested, the panel shows either the auto-update row or the footer note, not
    // both. Checking by hand stays enabled even when updates are not configured.
    EXPECT_FALSE(model.autoUpdates);
    EXPECT_EQ(model.footer.updatesNote, "Updates not configured yet");
    EXPECT_EQ(model.checkForUpdates.title,
              (ButtonModel{"Check for Updates...", PanelStyle::inkText, 1.0, true}));

    inputs.updatesConfigured = true;
    inputs.automaticChecksEnabled = true;
    model = PanelModelLogic::actions(inputs);
    ASSERT_TRUE(model.autoUpdates);
    EXPECT_EQ(model.autoUpdates->title.label, "Auto updates: On");
    EXPECT_EQ(model.autoUpdates->title.color, PanelStyle::inkText);
    EXPECT_FALSE(model.autoUpdates->turnOn);
    EXPECT_EQ(model.autoUpdates->help, MenuHelpCopy::autoUpdates());
    EXPECT_FALSE(model.footer.updatesNote);

    // With updates configured, switching automatic checks off keeps the row and changes its words,
    // colour and direction.
    inputs.automaticChecksEnabled = false;
    model = PanelModelLogic::actions(inputs);
    EXPECT_EQ(model.autoUpdates->title,
              (ButtonModel{"Auto updates: Off", PanelStyle::gold, 1.0, true}));
    EXPECT_TRUE(model.autoUpdates->turnOn);
}

TEST_F(PanelModelTest, HousekeepingActionsStayEnabledAndTheVersionLineFallsBack) {
    PanelInputs inputs = installedOn();
    inputs.cliAvailable = false;
    ActionsModel model = PanelModelLogic::actions(inputs);
    EXPECT_EQ(model.reportProblem.title,
              (ButtonModel{"Report a problem", PanelStyle::inkText, 1.0, true}));
    EXPECT_EQ(model.uninstall.title, (ButtonModel{"Uninstall…", PanelStyle::inkText, 1.0, true}));
    EXPECT_EQ(model.uninstall.help, MenuHelpCopy::uninstall());
    EXPECT_EQ(model.reportProblem.help, MenuHelpCopy::reportProblem());
    // shortVersion has not been set, so a question mark stands in for it and the line keeps its
    // form.
    EXPECT_EQ(model.footer.versionLine, "Vorlix ?");

    inputs.shortVersion = "1.4.2";
    EXPECT_EQ(PanelModelLogic::actions(inputs).footer.versionLine, "Vorlix 1.4.2");
}

TEST_F(PanelModelTest, WordsFollowTheLanguageAtEachBuild) {
    PanelInputs inputs = installedOn();
    inputs.status.quarantine = {entry("a"), entry("b"), entry("c")};
    {
        // Lives inside the block, over the fixture's English; leaving the block restores the
        // language before the final check.
        testing::ScopedTestingLanguage japanese{AppLanguage::ja};
        const PanelModel model = PanelModelLogic::build(inputs);
        EXPECT_EQ(model.header.lockupText, "Protection オン");
        EXPECT_EQ(model.quarantine->heading, "除外 (3)");
        EXPECT_EQ(model.actions.quit.title.label, "Vorlixを終了");
    }
    // The same inputs give English again, so words are looked up at each build and none are kept
    // from the Japanese one.
    EXPECT_EQ(PanelModelLogic::build(inputs).actions.quit.title.label, "Quit Vorlix");
}

} // namespace
} // namespace vorlix
