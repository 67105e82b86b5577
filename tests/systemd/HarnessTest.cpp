// The harness itself: the manager answers, runs a unit of this user in a cgroup it made, and
// the tests run as the throw-away user, not as root.

#include "systemd/SystemdUserTestSupport.hpp"

#include <fstream>
#include <thread>
#include <unistd.h>

namespace vorlix::testing {
namespace {

TEST(SystemdUserHarness, RunsATransientUnitOfTheUnprivilegedUserInItsOwnCgroup) {
    VORLIX_REQUIRE_SYSTEMD_USER();
    EXPECT_NE(getuid(), 0u) << "the tests must run as the throw-away user";
    Subprocess::Result started =
        userTool("/usr/bin/systemd-run", {"--user", "--unit=vorlix-harness-probe", "sleep", "60"});
    ASSERT_TRUE(started.succeeded());
    std::string pid;
    for (int i = 0; i < 200 && (pid.empty() || pid == "0"); ++i) {
        pid = unitProperty("vorlix-harness-probe.service", "MainPID");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(pid.empty());
    ASSERT_NE(pid, "0");
    std::ifstream cgroup("/proc/" + pid + "/cgroup");
    std::string line, last;
    while (std::getline(cgroup, line)) {
        last = line;
    }
    EXPECT_NE(last.find("/app.slice/vorlix-harness-probe.service"), std::string::npos) << last;
    EXPECT_EQ(unitProperty("vorlix-harness-probe.service", "ControlGroup"),
              last.substr(last.find('/')));
    userTool("/usr/bin/systemctl", {"--user", "stop", "vorlix-harness-probe.service"});
}

} // namespace
} // namespace vorlix::testing
