// The package's grant on the real system manager, polkitd and logind: the desktop user may start
// the root helper's instances for a listed unit, which freeze, thaw, slow and restore exactly
// that unit; every other way of touching the unit, any other unit, and any user outside an
// active local session are refused, and nothing is changed by a refusal. Each case reads what
// systemd itself reports (FreezerState, CPUWeight, MainPID), not what the commands print.

#include "systemd/system/SystemTestSupport.hpp"

#include <sstream>

namespace vorlix::testing {
namespace {

using namespace std::chrono_literals;

const std::string server = "ollama.service";

std::string helperUnit(const std::string& action, const std::string& unit = server) {
    return "vorlix-ease@" + action + ":" + unit;
}

// What a case may change on the server unit, as systemd reports it.
struct UnitState {
    std::string freezer, cpuWeight, ioWeight, mainPid, active;

    bool operator==(const UnitState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const UnitState& s) {
    return out << "{FreezerState=" << s.freezer << " CPUWeight=" << s.cpuWeight
               << " IOWeight=" << s.ioWeight << " MainPID=" << s.mainPid
               << " ActiveState=" << s.active << "}";
}

UnitState stateOf(const SystemdSystem& sys, const std::string& unit = server) {
    return {sys.property(unit, "FreezerState"), sys.property(unit, "CPUWeight"),
            sys.property(unit, "IOWeight"), sys.property(unit, "MainPID"),
            sys.property(unit, "ActiveState")};
}

class EaseHelperUnderSystemd : public ::testing::Test {
protected:
    void SetUp() override {
        VORLIX_REQUIRE_SYSTEMD_SYSTEM();
        sys_ = testSystem();
        if (!sys_->loggedIn()) {
            ASSERT_TRUE(sys_->logIn()) << "the desktop session did not open";
        }
        ASSERT_EQ(sys_->property(helperUnit("freeze"), "LoadState"), "loaded")
            << "the package's helper unit is not installed";
        ASSERT_TRUE(
            eventually([&] { return sys_->property(server, "SubState") == "running"; }, 10s));
        calm_ = stateOf(*sys_);
        ASSERT_EQ(calm_.freezer, "running");
    }

    void TearDown() override {
        if (sys_ == nullptr) {
            return;
        }
        // As root, so that a case that failed half-way leaves the next one a calm server.
        sys_->run({"systemctl", "start", helperUnit("thaw")});
        sys_->run({"systemctl", "start", helperUnit("restore")});
        sys_->run({"systemctl", "thaw", server});
        sys_->run({"systemctl", "stop", "llama-server.service"});
        sys_->run({"systemctl", "reset-failed"});
    }

    Subprocess::Result systemctlInSession(const std::vector<std::string>& arguments) const {
        std::vector<std::string> command = {"systemctl", "--no-ask-password"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return sys_->runInSession(command);
    }

    // Drop-ins that set-property leaves: under /etc (for good) or /run (until reboot).
    std::string controlDropIns() const {
        return sys_
            ->run({"sh", "-c",
                   "ls /etc/systemd/system.control /run/systemd/system.control 2>/dev/null"})
            .output;
    }

    std::string cgroupEvents() const {
        return sys_
            ->run({"cat",
                   "/sys/fs/cgroup" + sys_->property(server, "ControlGroup") + "/cgroup.events"})
            .output;
    }

    // The helper's own messages about an instance: the journal's lines of that unit that the
    // manager (PID 1) did not write.
    std::string helperSaid(const std::string& instance) const {
        std::istringstream lines(
            sys_->run({"journalctl", "--no-pager", "-o", "short", "-u", instance}).output);
        std::string line, said;
        while (std::getline(lines, line)) {
            if (line.find("]: ") != std::string::npos &&
                line.find(" systemd[1]: ") == std::string::npos) {
                said += line + "\n";
            }
        }
        return said;
    }

    SystemdSystem* sys_ = nullptr;
    UnitState calm_{};
};

TEST_F(EaseHelperUnderSystemd, ThePackageIsLaidOutAsInstalledWithDebiansRulesFolder) {
    // The rules folder as Debian's polkitd ships it: no desktop user can read it.
    EXPECT_EQ(
        trimmedOutput(sys_->run({"stat", "-c", "%a %U", "/usr/share/polkit-1/rules.d"}).output),
        "700 polkitd");
    EXPECT_TRUE(
        sys_->run({"test", "-f", "/usr/share/polkit-1/rules.d/60-vorlix.rules"}).succeeded());
    EXPECT_FALSE(sys_->runInSession({"ls", "/usr/share/polkit-1/rules.d"}).succeeded());
    // polkitd compiled every rule, the package's among them, without an error.
    const std::string polkit = sys_->journal("polkit.service");
    EXPECT_EQ(polkit.find("Error"), std::string::npos) << polkit;
    EXPECT_NE(polkit.find("Finished loading, compiling and executing"), std::string::npos)
        << polkit;
    // The template is root's, where the package puts it, and its instances are oneshots.
    const std::string fragment = sys_->property(helperUnit("freeze"), "FragmentPath");
    EXPECT_EQ(trimmedOutput(sys_->run({"readlink", "-f", fragment}).output),
              "/usr/lib/systemd/system/vorlix-ease@.service");
    EXPECT_EQ(sys_->property(helperUnit("freeze"), "Type"), "oneshot");
    EXPECT_EQ(trimmedOutput(
                  sys_->run({"stat", "-c", "%U %a", "/usr/lib/systemd/system/vorlix-ease@.service"})
                      .output),
              "root 644");
}

TEST_F(EaseHelperUnderSystemd, TheSessionUserFreezesAndThawsTheServerThroughTheHelper) {
    // Twice: a helper instance that stayed active after its first start would do nothing on
    // the second.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Subprocess::Result frozen = systemctlInSession({"start", helperUnit("freeze")});
        ASSERT_TRUE(frozen.succeeded()) << frozen.output << sys_->journal(helperUnit("freeze"));
        EXPECT_EQ(sys_->property(server, "FreezerState"), "frozen");
        // The kernel froze the server's cgroup, not only the manager its record.
        EXPECT_NE(cgroupEvents().find("frozen 1"), std::string::npos) << cgroupEvents();

        Subprocess::Result thawed = systemctlInSession({"start", helperUnit("thaw")});
        ASSERT_TRUE(thawed.succeeded()) << thawed.output << sys_->journal(helperUnit("thaw"));
        EXPECT_EQ(sys_->property(server, "FreezerState"), "running");
    }
    EXPECT_EQ(stateOf(*sys_), calm_);
}

TEST_F(EaseHelperUnderSystemd, TheSessionUserSlowsAndRestoresTheServerAtRuntimeOnly) {
    Subprocess::Result slowed = systemctlInSession({"start", helperUnit("slow")});
    ASSERT_TRUE(slowed.succeeded()) << slowed.output << sys_->journal(helperUnit("slow"));
    const UnitState slow = stateOf(*sys_);
    EXPECT_NE(slow.cpuWeight, calm_.cpuWeight);
    EXPECT_LT(std::stoul("0" + slow.cpuWeight), 100u) << slow;
    EXPECT_EQ(slow.freezer, "running");
    EXPECT_EQ(slow.mainPid, calm_.mainPid) << "slowing must not restart the server";
    // At runtime only: nothing under /etc that would outlive a reboot.
    EXPECT_EQ(sys_->run({"test", "-e", "/etc/systemd/system.control/" + server + ".d"}).exitStatus,
              1);

    Subprocess::Result restored = systemctlInSession({"start", helperUnit("restore")});
    ASSERT_TRUE(restored.succeeded()) << restored.output << sys_->journal(helperUnit("restore"));
    EXPECT_EQ(stateOf(*sys_), calm_);
}

// Everything but starting a helper instance for a listed unit with a listed server in it:
// systemctl's own verbs on the server (each one the polkit verb systemd really sends: freeze
// asks "stop", thaw asks "start"), the properties a rule of set-property would have let through,
// persistent changes, the helper units' other verbs, other units, and the manager's D-Bus methods
// called directly.
TEST_F(EaseHelperUnderSystemd, EveryOtherWayOfTouchingTheServerIsRefusedAndChangesNothing) {
    const std::vector<std::vector<std::string>> refused = {
        {"freeze", server},
        {"thaw", server},
        {"stop", server},
        {"restart", server},
        {"kill", "--signal=SIGSTOP", server},
        {"set-property", "--runtime", server, "CPUWeight=1"},
        {"set-property", server, "CPUWeight=1"},
        {"set-property", "--runtime", server, "MemoryMax=1"},
        {"set-property", "--runtime", server, "TasksMax=1"},
        {"set-property", "--runtime", server, "IPAddressDeny=any"},
        {"mask", "--runtime", server},
        {"stop", helperUnit("thaw")},
        {"restart", helperUnit("freeze")},
        {"start", "llama-server.service"},
        {"start", helperUnit("freeze", "polkit.service")},
    };
    const std::string dropIns = controlDropIns();
    for (const std::vector<std::string>& arguments : refused) {
        std::string words;
        for (const std::string& a : arguments) {
            words += a + " ";
        }
        SCOPED_TRACE("systemctl " + words);
        Subprocess::Result r = systemctlInSession(arguments);
        EXPECT_FALSE(r.succeeded()) << r.output;
        EXPECT_EQ(stateOf(*sys_), calm_);
        EXPECT_EQ(sys_->property("polkit.service", "FreezerState"), "running");
        EXPECT_EQ(sys_->property("llama-server.service", "ActiveState"), "inactive");
        EXPECT_EQ(controlDropIns(), dropIns);
    }
    Subprocess::Result direct = sys_->runInSession(
        {"busctl", "--system", "call", "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
         "org.freedesktop.systemd1.Manager", "FreezeUnit", "s", server});
    EXPECT_FALSE(direct.succeeded()) << direct.output;
    EXPECT_EQ(stateOf(*sys_), calm_);
}

TEST_F(EaseHelperUnderSystemd, NoUserOutsideAnActiveLocalSessionMayStartTheHelper) {
    // A user who never logged in at a seat, and the desktop user itself from a session of class
    // background (su -l without the desktop's variables, as a cron job or a remote shell has).
    for (const char* user : {SystemdSystem::awayUser, SystemdSystem::deskUser}) {
        SCOPED_TRACE(user);
        Subprocess::Result r = sys_->runInBackgroundSession(
            user, "systemctl --no-ask-password start " + helperUnit("freeze"));
        EXPECT_FALSE(r.succeeded()) << r.output;
        EXPECT_EQ(stateOf(*sys_), calm_);
    }
}

// The package's removal, as dpkg runs prerm (root, in no session): whatever the helper changed is
// undone before the helper goes.
TEST_F(EaseHelperUnderSystemd, ThePackagesRemovalLetsGoOfTheServer) {
    ASSERT_TRUE(systemctlInSession({"start", helperUnit("slow")}).succeeded());
    ASSERT_TRUE(systemctlInSession({"start", helperUnit("freeze")}).succeeded());
    ASSERT_EQ(sys_->property(server, "FreezerState"), "frozen");
    Subprocess::Result removed =
        sys_->run({"sh", VORLIX_SOURCE_DIR "/packaging/prerm", "remove"}, 120s);
    EXPECT_TRUE(removed.succeeded()) << removed.output;
    EXPECT_EQ(removed.output, "") << "prerm told of a failure";
    EXPECT_EQ(stateOf(*sys_), calm_);
}

// Asked by root, so that polkit is out of the way and the helper itself must refuse.
TEST_F(EaseHelperUnderSystemd, TheHelperRefusesWhatItDoesNotServeAndSaysWhy) {
    ASSERT_TRUE(sys_->run({"systemctl", "start", "llama-server.service"}).succeeded());
    const UnitState other = stateOf(*sys_, "llama-server.service");
    const std::vector<std::string> instances = {
        // An unlisted unit.
        helperUnit("freeze", "dbus.service"),
        helperUnit("slow", "systemd-logind.service"),
        // A listed unit's name with no listed server running in it.
        helperUnit("freeze", "llama-server.service"),
        helperUnit("slow", "llama-server.service"),
        // Malformed instances.
        "vorlix-ease@bogus:ollama.service",
        "vorlix-ease@freeze.service",
        "vorlix-ease@freeze:.service",
    };
    for (const std::string& instance : instances) {
        SCOPED_TRACE(instance);
        Subprocess::Result r = sys_->run({"systemctl", "start", instance});
        EXPECT_FALSE(r.succeeded()) << r.output;
        EXPECT_EQ(stateOf(*sys_), calm_);
        EXPECT_EQ(stateOf(*sys_, "llama-server.service"), other);
        EXPECT_EQ(sys_->property("dbus.service", "FreezerState"), "running");
        // A sentence of the helper's own in the journal (not only the manager's "Failed").
        EXPECT_NE(helperSaid(instance), "") << sys_->journal(instance);
    }
}

} // namespace
} // namespace vorlix::testing
