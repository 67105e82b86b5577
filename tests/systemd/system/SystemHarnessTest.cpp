// The booted system itself: what the tests rely on holds, and nothing of it reaches the host.

#include "systemd/system/SystemTestSupport.hpp"

#include <fstream>
#include <pwd.h>
#include <thread>
#include <unistd.h>

namespace vorlix::testing {
namespace {

TEST(SystemdSystemHarness, BootsOnlyTheBusPolkitLogindAndTheServer) {
    VORLIX_REQUIRE_SYSTEMD_SYSTEM();
    SystemdSystem& sys = *testSystem();
    EXPECT_EQ(trimmedOutput(sys.run({"cat", "/proc/1/comm"}).output), "systemd");
    for (const char* unit :
         {"dbus.service", "polkit.service", "systemd-logind.service", "ollama.service"}) {
        EXPECT_EQ(sys.property(unit, "ActiveState"), "active") << unit;
    }
    // The server runs as Ollama's installer sets it up: its own user, `ollama serve`.
    const std::string pid = sys.property("ollama.service", "MainPID");
    ASSERT_NE(pid, "0");
    EXPECT_EQ(trimmedOutput(sys.run({"ps", "-o", "user=,args=", "-p", pid}).output),
              "ollama   /usr/local/bin/ollama serve");
    // Nothing that acts on the machine started.
    for (const char* unit : {"systemd-udevd.service", "systemd-sysctl.service",
                             "systemd-timesyncd.service", "systemd-modules-load.service"}) {
        EXPECT_NE(sys.property(unit, "ActiveState"), "active") << unit;
    }
}

TEST(SystemdSystemHarness, KeepsTheHostOutOfReach) {
    VORLIX_REQUIRE_SYSTEMD_SYSTEM();
    SystemdSystem& sys = *testSystem();
    // The host's root is read-only inside; /etc and /tmp take writes that the host never sees.
    EXPECT_FALSE(sys.run({"touch", "/usr/vorlix-probe"}).succeeded());
    EXPECT_FALSE(sys.run({"touch", "/var/vorlix-probe"}).succeeded());
    ASSERT_TRUE(sys.run({"touch", "/etc/vorlix-probe", "/tmp/vorlix-probe"}).succeeded());
    EXPECT_FALSE(std::ifstream("/etc/vorlix-probe").good());
    EXPECT_FALSE(std::ifstream("/tmp/vorlix-probe").good());
    // The test users exist only inside.
    EXPECT_TRUE(sys.run({"id", "ollama"}).succeeded());
    EXPECT_EQ(getpwnam(SystemdSystem::deskUser), nullptr);
    // The network is a namespace of its own: only the loopback device.
    EXPECT_EQ(trimmedOutput(sys.run({"ls", "/sys/class/net"}).output), "lo");
}

TEST(SystemdSystemHarness, ShowsTheForcedPressureAndAUnifiedHierarchyThatFreezes) {
    VORLIX_REQUIRE_SYSTEMD_SYSTEM();
    SystemdSystem& sys = *testSystem();
    // The share as avg10 and as the stall counter's growth: 87.5 % of a second is 875000 us.
    auto counter = [&] {
        const std::string text = sys.run({"cat", "/proc/pressure/cpu"}).output;
        const std::size_t at = text.find("total=");
        return at == std::string::npos ? 0ull : std::stoull(text.substr(at + 6, 15));
    };
    sys.setCpuPressure(87.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NE(sys.run({"cat", "/proc/pressure/cpu"}).output.find("some avg10=087.50"),
              std::string::npos);
    const auto before = counter();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto grown = counter() - before;
    EXPECT_GT(grown, 600'000ull);
    EXPECT_LT(grown, 1'200'000ull);
    sys.setCpuPressure(0.0);
    EXPECT_EQ(trimmedOutput(sys.run({"stat", "-f", "-c", "%T", "/sys/fs/cgroup"}).output),
              "cgroup2fs");
    ASSERT_TRUE(sys.run({"systemctl", "freeze", "ollama.service"}).succeeded());
    EXPECT_EQ(sys.property("ollama.service", "FreezerState"), "frozen");
    ASSERT_TRUE(sys.run({"systemctl", "thaw", "ollama.service"}).succeeded());
    EXPECT_EQ(sys.property("ollama.service", "FreezerState"), "running");
}

TEST(SystemdSystemHarness, LogsTheDesktopUserInAtSeat0WithAUserManager) {
    VORLIX_REQUIRE_SYSTEMD_SYSTEM();
    SystemdSystem& sys = *testSystem();
    if (!sys.loggedIn()) {
        ASSERT_TRUE(sys.logIn());
    }
    const std::string& id = sys.session();
    EXPECT_EQ(trimmedOutput(sys.run({"loginctl", "show-session", id, "-P", "Seat"}).output),
              "seat0");
    EXPECT_EQ(trimmedOutput(sys.run({"loginctl", "show-session", id, "-P", "Class"}).output),
              "user");
    EXPECT_EQ(trimmedOutput(sys.run({"loginctl", "show-session", id, "-P", "Type"}).output),
              "wayland");
    EXPECT_EQ(trimmedOutput(sys.run({"loginctl", "show-session", id, "-P", "Active"}).output),
              "yes");
    // A program run in the session belongs to it, as the user.
    Subprocess::Result who = sys.runInSession({"sh", "-c", "id -un; cat /proc/self/cgroup"});
    EXPECT_NE(who.output.find(SystemdSystem::deskUser), std::string::npos) << who.output;
    EXPECT_NE(who.output.find("session-" + id + ".scope"), std::string::npos) << who.output;
    EXPECT_EQ(sys.userProperty("default.target", "ActiveState"), "active");
}

} // namespace
} // namespace vorlix::testing
