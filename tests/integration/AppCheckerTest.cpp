// The app and the checker together, as a user meets them: the real watcher steers the real
// `vorlix` program on one temporary data home (installing with a recording systemctl, switching
// protection off), and a real check decides and acts on a real process of the test's own. Only
// the machine's load is made up: the check engine is run in-process with a machine the test sets,
// because overload cannot be produced here without loading the machine.

#include "checker/CheckEngineTestSupport.hpp"
#include "menubar/WatcherTestSupport.hpp"

#include "VorlixCore/PellStatusBuilder.hpp"
#include "VorlixMenuBar/TargetScanner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace vorlix {
namespace {

namespace fs = std::filesystem;
using checker::testing::Children;
using checker::testing::FakeMachine;
using checker::testing::hotLoad;
using checker::testing::isRunningState;
using checker::testing::isStoppedState;
using checker::testing::waitForState;

class AppAndChecker : public testing::WatcherWorld {
protected:
    void SetUp() override {
        // The user has not set anything up yet: no agent, the checker ships beside the app.
        removeAgent();
        fs::copy_file(VORLIX_CHECKER_PROGRAM, bundle_ / "vorlix");
    }

    std::unique_ptr<StateWatcher> makeWatcher() {
        StateWatcher::Dependencies deps = baseDependencies();
        CLIContext context = baseCliContext();
        context.processEnvironment["VORLIX_SYSTEMCTL"] = VORLIX_FAKE_SYSTEMCTL;
        context.processEnvironment["FAKE_SYSTEMCTL_LOG"] = systemctlLog().string();
        deps.cliContext = context;
        deps.startTimer = false;
        return std::make_unique<StateWatcher>(std::move(deps));
    }

    fs::path systemctlLog() const { return temp_ / "systemctl.log"; }

    // One periodic check as the agent would run it, on the machine the test describes, in the
    // data home the app chose and handed to the checker it started.
    void check(const fs::path& dataHome) {
        checker::CheckEngine::Seams seams{
            [this] { return std::optional<checker::Measurements>(machine_.measure()); },
            [] { return std::chrono::system_clock::now(); }};
        std::ostringstream err;
        ASSERT_EQ(checker::CheckEngine::run(dataHome, checker::Check::Options{}, seams, err), 0)
            << err.str();
    }

    static bool idle(const StateWatcher& watcher) { return !watcher.protectBusy(); }

    FakeMachine machine_;
    Children children_{temp_ / "servers"};
};

TEST_F(AppAndChecker, InstallHoldUnderOverloadThenTurnOffReleasesTheServer) {
    auto watcher = makeWatcher();
    ASSERT_TRUE(watcher->cliAvailable());
    EXPECT_EQ(watcher->status().barTint, PellBarTint::waiting) << "checks not set up yet";

    // Start background checks: the real checker writes the units where the app looks for them.
    watcher->installAgent();
    ASSERT_TRUE(testing::waitUntil([&] { return idle(*watcher); }));
    EXPECT_TRUE(fs::is_regular_file(agentService()));
    EXPECT_TRUE(fs::is_regular_file(agentTimer()));
    const std::string systemctl = testing::readFileText(systemctlLog());
    EXPECT_NE(systemctl.find("--user daemon-reload"), std::string::npos) << systemctl;
    EXPECT_NE(
        systemctl.find(std::string("--user enable --now ") + std::string(AgentLabel) + ".timer"),
        std::string::npos)
        << systemctl;

    // An Ollama server of the test's own, and a machine that stays overloaded.
    const pid_t ollama = children_.start("ollama", "sleep");
    ASSERT_GT(ollama, 0);
    machine_.visible = {ollama};
    machine_.load1 = hotLoad;
    for (int i = 0; i < 4 && !isStoppedState(ProcessTable::find(ollama)->state); ++i) {
        check(watcher->dataHome());
    }
    ASSERT_TRUE(waitForState(ollama, isStoppedState)) << "the overloaded checks held Ollama";

    watcher->reload();
    const PellStatus held = watcher->status();
    ASSERT_EQ(held.pausedTargets.size(), 1u) << held.headline;
    EXPECT_EQ(held.pausedTargets[0].label, "ollama");
    EXPECT_EQ(held.pausedTargets[0].pid, ollama);
    EXPECT_EQ(held.icon, PellIcon::protect);
    EXPECT_EQ(held.barTint, PellBarTint::protect);
    EXPECT_EQ(held.headline,
              "Holding until pressure drops. The machine is not fighting the AI for CPU.");
    const std::vector<TargetRow> rows = TargetScanner::rows(
        held.pausedTargets, held.swapCritical, held.stillOverloaded, held.slowActive,
        watcher->workSavedOn(), watcher->throttledLabelSet(), watcher->throttleActive(), [&] {
            // Other tests on the machine run and hold servers of the same name.
            std::vector<ProcessInfo> table = ProcessTable::snapshot();
            std::erase_if(table, [&](const ProcessInfo& p) { return p.pid != ollama; });
            return table;
        });
    const auto ollamaRow = std::find_if(rows.begin(), rows.end(),
                                        [](const TargetRow& row) { return row.name == "Ollama"; });
    ASSERT_NE(ollamaRow, rows.end());
    EXPECT_EQ(ollamaRow->detail, "Eased back");

    // Turn Off: the real checker lets the server continue and records the switch.
    watcher->setProtect(false);
    ASSERT_TRUE(testing::waitUntil([&] { return idle(*watcher); }));
    EXPECT_TRUE(waitForState(ollama, isRunningState)) << "Turn Off let Ollama continue";
    EXPECT_EQ(watcher->status().headline, PellStatusBuilder::unprotectedHeadline);
    EXPECT_EQ(watcher->status().barTint, PellBarTint::unprotected);
    EXPECT_TRUE(watcher->status().managementDisabled);

    // And a check while protection is off never holds it again.
    check(watcher->dataHome());
    EXPECT_TRUE(isRunningState(ProcessTable::find(ollama)->state));
}

} // namespace
} // namespace vorlix
