// The real agent against the real system: the desktop user's `vorlix watch` (run by that user's
// systemd --user as install-agent sets it up, or by hand in the session) eases the system
// service ollama.service under a forced overload through the root helper, and whatever happens
// to the agent or the session, the server runs again within the lease. Every step is read from
// what systemd reports (CPUWeight, FreezerState); the times it took are printed, not asserted
// beyond the bounds the design promises.

#include "systemd/system/SystemTestSupport.hpp"

#include "vorlix/ease/HoldPolicy.hpp"

#include <csignal>
#include <iostream>
#include <sstream>

namespace vorlix::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace HoldPolicy = checker::HoldPolicy;

const std::string server = "ollama.service";
const std::string agentUnit = "app.vorlix.checker.service";

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

class AgentUnderSystemd : public ::testing::Test {
protected:
    void SetUp() override {
        VORLIX_REQUIRE_SYSTEMD_SYSTEM();
        sys_ = testSystem();
        sys_->setCpuPressure(0.0);
        if (!sys_->loggedIn()) {
            ASSERT_TRUE(sys_->logIn()) << "the desktop session did not open";
        }
        ASSERT_TRUE(
            eventually([&] { return sys_->property(server, "SubState") == "running"; }, 10s));
        calmWeight_ = sys_->property(server, "CPUWeight");
        ASSERT_EQ(sys_->property(server, "FreezerState"), "running");
    }

    void TearDown() override {
        if (sys_ == nullptr) {
            return;
        }
        sys_->setCpuPressure(0.0);
        killAgentsByHand(SIGKILL);
        // Back in a session (a case may have ended it), where the agent can be removed.
        if (!sys_->loggedIn()) {
            sys_->logIn();
        }
        sys_->runInSession({"vorlix", "remove-agent"}, 60s);
        // Each case starts from a fresh data home: no streak or record of the last one.
        sys_->run({"rm", "-rf",
                   std::string("/home/") + SystemdSystem::deskUser + "/.local/share/vorlix"});
        sys_->run({"systemctl", "start", "vorlix-ease@thaw:" + server});
        sys_->run({"systemctl", "start", "vorlix-ease@restore:" + server});
        sys_->run({"systemctl", "reset-failed"});
    }

    // The `vorlix watch` processes this case started in the session, by their pids.
    void killAgentsByHand(int signal) const {
        const std::string pids =
            sys_->run({"pgrep", "-u", SystemdSystem::deskUser, "-f", "^vorlix watch"}).output;
        std::istringstream words(pids);
        std::string pid;
        while (words >> pid) {
            sys_->run({"kill", "-" + std::to_string(signal), pid});
        }
    }

    bool slowed() const {
        const std::string weight = sys_->property(server, "CPUWeight");
        return weight != calmWeight_ && !weight.empty();
    }
    bool frozen() const { return sys_->property(server, "FreezerState") == "frozen"; }
    bool letGo() const {
        return sys_->property(server, "FreezerState") == "running" &&
               sys_->property(server, "CPUWeight") == calmWeight_;
    }

    // Forces the overload and waits for the agent to slow and then hold the server; the moment
    // it was held, or none (with the failure added) when it was not within the bounds.
    std::optional<Clock::time_point> overloadUntilHeld() {
        sys_->setCpuPressure(95.0);
        const auto onset = Clock::now();
        // Two overloaded five-second steps slow, the next one holds: 30 s is the promise, the
        // rest is slack for a loaded machine.
        if (!eventually([&] { return slowed(); }, 60s, 200ms)) {
            ADD_FAILURE() << "not slowed within 60 s of the overload; CPUWeight="
                          << sys_->property(server, "CPUWeight") << "\n"
                          << diagnosis();
            return std::nullopt;
        }
        std::cout << "[ measure  ] overload -> slowed in " << secondsSince(onset) << " s\n";
        if (!eventually([&] { return frozen(); }, 60s, 200ms)) {
            ADD_FAILURE() << "not held within 60 s of the overload\n" << diagnosis();
            return std::nullopt;
        }
        std::cout << "[ measure  ] overload -> held in " << secondsSince(onset) << " s\n";
        return Clock::now();
    }

    std::string diagnosis() const {
        return "agent: " + sys_->runInSession({"vorlix", "status"}).output + "\nhelper journal:\n" +
               sys_->run({"sh", "-c",
                          "journalctl --no-pager -o short -u 'vorlix-ease*' | tail -n 30"})
                   .output;
    }

    SystemdSystem* sys_ = nullptr;
    std::string calmWeight_{};
};

TEST_F(AgentUnderSystemd, TheInstalledAgentSlowsHoldsAndLetsGoTheSystemService) {
    Subprocess::Result installed = sys_->runInSession({"vorlix", "install-agent"}, 60s);
    ASSERT_TRUE(installed.succeeded()) << installed.output;
    ASSERT_TRUE(
        eventually([&] { return sys_->userProperty(agentUnit, "SubState") == "running"; }, 20s));
    // The agent sees that the helper is installed, although the rules folder is closed to it.
    Subprocess::Result status = sys_->runInSession({"vorlix", "status"});
    EXPECT_NE(status.output.find("System services: eased through the root helper"),
              std::string::npos)
        << status.output;

    const std::optional<Clock::time_point> held = overloadUntilHeld();
    ASSERT_TRUE(held);
    // The hold outlasts a lease: the agent renews it while the overload goes on.
    const auto through = *held + HoldPolicy::leaseLength + 10s;
    while (Clock::now() < through) {
        ASSERT_TRUE(frozen()) << "let go " << secondsSince(*held)
                              << " s into the hold while still overloaded\n"
                              << diagnosis();
        std::this_thread::sleep_for(1s);
    }

    sys_->setCpuPressure(0.0);
    const auto calm = Clock::now();
    // Five calm steps let go: 30 s is the promise.
    ASSERT_TRUE(eventually([&] { return letGo(); }, 60s, 200ms))
        << "FreezerState=" << sys_->property(server, "FreezerState")
        << " CPUWeight=" << sys_->property(server, "CPUWeight") << "\n"
        << diagnosis();
    std::cout << "[ measure  ] calm -> let go in " << secondsSince(calm) << " s\n";
}

TEST_F(AgentUnderSystemd, AfterTheAgentIsKilledTheServerRunsAgainWithinTheLease) {
    // By hand in the session, so that nothing starts it again.
    ASSERT_TRUE(sys_->spawnInSession({"vorlix", "watch"}));
    const std::optional<Clock::time_point> held = overloadUntilHeld();
    ASSERT_TRUE(held);
    killAgentsByHand(SIGKILL);
    const auto killed = Clock::now();
    // The overload goes on: only the lease can let it go, within a minute and a half of the
    // agent's death.
    ASSERT_TRUE(eventually([&] { return !frozen(); }, 90s, 500ms)) << diagnosis();
    std::cout << "[ measure  ] agent killed -> server runs again in " << secondsSince(killed)
              << " s (lease " << HoldPolicy::leaseLength.count() << " s)\n";
    EXPECT_EQ(sys_->property(server, "SubState"), "running");
}

TEST_F(AgentUnderSystemd, AfterLogoutTheServerRunsAgainWithinTheLease) {
    Subprocess::Result installed = sys_->runInSession({"vorlix", "install-agent"}, 60s);
    ASSERT_TRUE(installed.succeeded()) << installed.output;
    const std::optional<Clock::time_point> held = overloadUntilHeld();
    ASSERT_TRUE(held);
    ASSERT_TRUE(sys_->logOut());
    const auto gone = Clock::now();
    ASSERT_TRUE(eventually([&] { return !frozen(); }, 90s, 500ms)) << diagnosis();
    std::cout << "[ measure  ] logout -> server runs again in " << secondsSince(gone)
              << " s (lease " << HoldPolicy::leaseLength.count() << " s)\n";
}

} // namespace
} // namespace vorlix::testing
