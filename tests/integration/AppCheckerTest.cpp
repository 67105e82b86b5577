// The app and the checker together, as a user meets them: the real watcher steers the real
// `vorlix` program on one temporary data home (installing with a recording systemctl, switching
// protection off), and a real check decides and acts on a real process of the test's own. Only
// the machine's load is made up: the check engine is run in-process with a machine the test sets,
// because overload cannot be produced here without loading the machine.

#include "checker/CheckEngineTestSupport.hpp"
#include "menubar/WatcherTestSupport.hpp"

#include "VorlixCore/status/PellStatusBuilder.hpp"
#include "VorlixMenuBar/Watcher/TargetScanner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A free loopback port: bound once by the kernel's choice, then released for the server.
std::uint16_t freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// The `vorlix serve` processes of this test's checker copy; the app never stops a server it
// started, so the test does.
std::vector<pid_t> servers(const fs::path& program) {
    std::vector<pid_t> pids;
    for (const ProcessInfo& process : ProcessTable::commandLines()) {
        if (process.commandLine == program.string() + " serve") {
            pids.push_back(process.pid);
        }
    }
    return pids;
}

TEST_F(AppAndChecker, LiveDataStartsTheRealDashboardAndOpensIt) {
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    testing::writeFile(stateFile(), testing::heatJsonAt(std::chrono::system_clock::now()));
    StateWatcher::Dependencies deps = baseDependencies();
    deps.cliContext.processEnvironment["VORLIX_DASHBOARD_PORT"] = std::to_string(port);
    deps.dashboard.port = port;
    deps.startTimer = false;
    StateWatcher watcher(std::move(deps));
    const fs::path program = bundle_ / "vorlix";

    const bool opened = watcher.runLiveData();
    const std::vector<pid_t> started = servers(program);
    for (pid_t pid : started) {
        kill(pid, SIGTERM);
    }
    EXPECT_TRUE(opened);
    EXPECT_EQ(desktop_.opened,
              std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(started.size(), 1u) << "one server started by the checker";
    for (pid_t pid : started) {
        EXPECT_TRUE(testing::waitUntil([&] { return !ProcessTable::find(pid).has_value(); }))
            << "the dashboard ends on SIGTERM";
    }
}

} // namespace
} // namespace vorlix
