// Easing against the real user manager: a server in a unit of its own, one started by hand in a
// unit it shares, and the commands' exit codes when a priority cannot be given back. These run
// as the throw-away user. Where the cgroup layout is hybrid (this machine) the manager refuses
// to freeze and the CPU weights do not apply, so the hold falls back to SIGSTOP/SIGCONT and the
// server is not slowed; where it is unified the unit is frozen and weighted. Both are asserted.

#include "checker/CheckEngineTestSupport.hpp"
#include "systemd/SystemdUserTestSupport.hpp"

#include "vorlix/check/Thresholds.hpp"
#include "vorlix/ease/Ease.hpp"
#include "vorlix/ease/Release.hpp"
#include "vorlix/ease/ServiceManager.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>

namespace vorlix::checker::testing {
namespace {

using vorlix::testing::unitProperty;
using vorlix::testing::userTool;

class EaseUnderSystemd : public CheckFixture {
protected:
    void SetUp() override {
        VORLIX_REQUIRE_SYSTEMD_USER();
        fs::copy_file(VORLIX_CHILD_PROGRAM, bin_ / "ollama");
        fs::permissions(bin_ / "ollama", fs::perms::owner_all);
        checkerProgram = VORLIX_CHECKER_PROGRAM;
    }

    void TearDown() override {
        for (const std::string& unit : units_) {
            userTool("/usr/bin/systemctl", {"--user", "kill", "--signal=SIGCONT", unit});
            userTool("/usr/bin/systemctl", {"--user", "stop", unit});
        }
    }

    // A transient service running `command`; the pid of the process named `name` in it.
    pid_t startUnit(const std::string& unit, const std::vector<std::string>& command,
                    const std::string& name = "ollama") {
        std::vector<std::string> args = {"--user", "--unit=" + unit, "--"};
        args.insert(args.end(), command.begin(), command.end());
        EXPECT_TRUE(userTool("/usr/bin/systemd-run", args).succeeded());
        units_.push_back(unit + ".service");
        return name.empty() ? 0 : processIn(unit + ".service", name);
    }

    // A transient scope running `command`, as a terminal or an application runs what the user
    // starts by hand; the pid of the process named `name` in it. The scope is made from inside
    // the manager's tree (a service that becomes it), as a terminal's launcher does: a process
    // from outside it cannot be placed on a hybrid layout.
    pid_t startScope(const std::string& unit, const std::string& command,
                     const std::string& name = "ollama") {
        startUnit(unit + "-launcher",
                  {"/usr/bin/systemd-run", "--user", "--scope", "--unit=" + unit, "--", "/bin/sh",
                   "-c", command},
                  "");
        units_.push_back(unit + ".scope");
        return processIn(unit + ".scope", name);
    }

    // The process named `name` in this manager's `unit`: another manager on the machine (a run
    // of these tests beside this one) may have a unit of the same name.
    pid_t processIn(const std::string& unit, const std::string& name) {
        const ServiceManager::Manager user = Ease::managers().user;
        for (int i = 0; i < 500; ++i) {
            for (const ProcessInfo& p : ProcessTable::snapshot()) {
                std::optional<ServiceManager::Place> place = ServiceManager::placeOf(p.pid);
                if (p.name == name && place && place->unit == unit &&
                    ServiceManager::owns(user, *place)) {
                    machine.visible.push_back(p.pid);
                    return p.pid;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::string seen;
        for (const ProcessInfo& p : ProcessTable::snapshot()) {
            if (p.name == name) {
                seen += " " + std::to_string(p.pid) + ":" +
                        vorlix::testing::readFileText("/proc/" + std::to_string(p.pid) + "/cgroup");
            }
        }
        ADD_FAILURE() << "no " << name << " in " << unit << ";" << seen;
        return 0;
    }

    EaseRecord recordOf(pid_t pid) const {
        for (const EaseRecord& r : book().records) {
            if (r.pid == pid) {
                return r;
            }
        }
        return {};
    }

    // What is recorded of the unit the process's record names.
    UnitRecord unitRecordOf(pid_t pid) const {
        const EaseBook b = book();
        for (const EaseRecord& r : b.records) {
            if (const UnitRecord* unit = r.pid == pid ? b.unitOf(r) : nullptr) {
                return *unit;
            }
        }
        return {};
    }

    bool heldNow(pid_t pid) const {
        const EaseBook b = book();
        return std::any_of(b.records.begin(), b.records.end(),
                           [&](const EaseRecord& r) { return r.pid == pid && b.held(r); });
    }

    bool unified() const { return ServiceManager::unifiedHierarchy(); }
    // The CPU controller is on the cgroup2 hierarchy (not bound to the legacy one), so weights
    // can apply at all.
    static bool cpuController() {
        const std::string controllers = vorlix::testing::readFileText(
            vorlix::testing::SystemdUser::cgroup2Mount() / "cgroup.controllers");
        return controllers.find("cpu") != std::string::npos;
    }

    TempDir bin_;
    std::vector<std::string> units_;
};

TEST_F(EaseUnderSystemd, AServerInAUnitOfItsOwnIsEasedThroughItsUnitAndLetGoFully) {
    const pid_t pid = startUnit("vorlix-test-ollama", {(bin_ / "ollama").string(), "serve"});
    const std::string unit = "vorlix-test-ollama.service";
    const std::string cpuBefore = unitProperty(unit, "CPUWeight");

    checks(2, hotLoad);
    EaseRecord slowed = recordOf(pid);
    EXPECT_EQ(slowed.method, "unit");
    EXPECT_EQ(slowed.unit, unit);
    EXPECT_EQ(slowed.manager, "user");
    EXPECT_FALSE(slowed.niceRaised) << "an unprivileged nice could never be given back";
    EXPECT_EQ(processNow(pid)->nice, 0);
    if (cpuController()) {
        EXPECT_TRUE(unitRecordOf(pid).weightsLowered);
        EXPECT_EQ(unitProperty(unit, "CPUWeight"), "1");
        EXPECT_TRUE(heat().slowActive);
    } else {
        // Recorded weights that the kernel does not apply would be a slow-down of nothing.
        EXPECT_FALSE(unitRecordOf(pid).weightsLowered);
        EXPECT_EQ(unitProperty(unit, "CPUWeight"), cpuBefore);
        EXPECT_NE(lastErr.find("has no effect"), std::string::npos) << lastErr;
        EXPECT_FALSE(heat().slowActive);
    }

    checks(1, hotLoad);
    const EaseRecord held = recordOf(pid);
    const UnitRecord heldUnit = unitRecordOf(pid);
    ASSERT_TRUE(heldNow(pid)) << lastErr;
    EXPECT_EQ(heat().paused.size(), 1u);
    if (unified()) {
        EXPECT_TRUE(heldUnit.frozen);
        EXPECT_EQ(unitProperty(unit, "FreezerState"), "frozen");
        EXPECT_FALSE(isStoppedState(processNow(pid)->state)) << "frozen, not job-control stopped";
        EXPECT_FALSE(heldUnit.frozenUntil.empty());
        EXPECT_EQ(heldUnit.backstop, "vorlix-thaw-vorlix-test-ollama-service");
    } else {
        EXPECT_FALSE(heldUnit.frozen) << "the manager refuses to freeze on a hybrid hierarchy";
        EXPECT_TRUE(held.stopped);
        EXPECT_TRUE(waitForState(pid, isStoppedState));
        // The cap holds without the agent: the manager starts a check just after it.
        const std::string timer = Ease::capCheckName(home());
        EXPECT_EQ(unitProperty(timer + ".timer", "ActiveState"), "active");
        EXPECT_NE(unitProperty(timer + ".timer", "TimersMonotonic").find("15min 5s"),
                  std::string::npos)
            << unitProperty(timer + ".timer", "TimersMonotonic");
        EXPECT_NE(unitProperty(timer + ".service", "ExecStart").find(VORLIX_CHECKER_PROGRAM),
                  std::string::npos);
        EXPECT_NE(
            unitProperty(timer + ".service", "Environment").find("VORLIX_HOME=" + home().string()),
            std::string::npos);
    }

    if (unified()) {
        // Thawed behind the check's back (its cap timer, the user): no longer our hold.
        ASSERT_TRUE(userTool("/usr/bin/systemctl", {"--user", "thaw", unit}).succeeded());
        checks(1, hotLoad);
        EXPECT_FALSE(heldNow(pid));
        EXPECT_TRUE(heat().paused.empty());
        checks(1, hotLoad);
        EXPECT_FALSE(heldNow(pid)) << "held again during the cool-off";
        EXPECT_EQ(unitProperty(unit, "FreezerState"), "running");
        // After the cool-off the overload holds it again, so the release below has one to undo.
        now += Thresholds::holdCoolOff;
        checks(1, hotLoad);
        ASSERT_TRUE(unitRecordOf(pid).frozen) << "held again after the cool-off";
    }

    // `vorlix status` says how it is held.
    Subprocess::Options options;
    options.environment = Subprocess::currentEnvironment();
    (*options.environment)["VORLIX_HOME"] = home().string();
    options.timeout = std::chrono::seconds(30);
    const Subprocess::Result status = Subprocess::run(VORLIX_CHECKER_PROGRAM, {"status"}, options);
    const std::string line = "ollama (pid " + std::to_string(pid) +
                             "): " + (unified() ? "frozen" : "held by SIGSTOP") + " through " +
                             unit;
    EXPECT_NE(status.output.find(line), std::string::npos) << status.output;

    Expected<StateLock> acquired = StateLock::acquire(home());
    ASSERT_TRUE(acquired) << acquired.error();
    std::optional<StateLock> lock(std::move(acquired).value());
    const Release::Report report = Release::all(home(), now);
    lock.reset();
    EXPECT_TRUE(report.errors.empty());
    EXPECT_TRUE(report.notes.empty()) << report.notes.front();
    EXPECT_EQ(report.released, 1);
    EXPECT_TRUE(waitForState(pid, isRunningState));
    EXPECT_EQ(unitProperty(unit, "FreezerState"), "running");
    EXPECT_EQ(unitProperty(unit, "CPUWeight"), cpuBefore);
    EXPECT_TRUE(book().records.empty());
    EXPECT_FALSE(heat().slowActive);
    EXPECT_TRUE(heat().paused.empty());
    EXPECT_EQ(unitProperty(Ease::capCheckName(home()) + ".timer", "ActiveState"), "inactive");
}

TEST_F(EaseUnderSystemd, AServerStartedByHandIsTakenIntoAScopeOfItsOwnAndTheRestIsLeft) {
    // A terminal's scope: a shell that started the server and goes on running beside it.
    const std::string terminal = "vorlix-test-terminal.scope";
    const pid_t pid = startScope("vorlix-test-terminal",
                                 "\"" + (bin_ / "ollama").string() + "\" serve & exec sleep 300");
    const pid_t sleeper = processIn(terminal, "sleep");
    machine.visible.pop_back();
    const std::string shellPid = std::to_string(sleeper);

    // What status tells before anything is done.
    const std::string plan =
        Ease::describe(Ease::plan(Ease::managers(), *processNow(pid), "ollama", {pid}));
    EXPECT_NE(plan.find("transient scope"), std::string::npos) << plan;
    EXPECT_NE(plan.find(unified() ? "cgroup freezer" : "cannot freeze"), std::string::npos) << plan;

    checks(2, hotLoad);
    const EaseRecord slowed = recordOf(pid);
    const std::string scope = "vorlix-ease-ollama-" + std::to_string(pid) + ".scope";
    EXPECT_EQ(slowed.method, "scope");
    EXPECT_EQ(slowed.unit, scope);
    units_.push_back(scope);
    std::optional<ServiceManager::Place> place = ServiceManager::placeOf(pid);
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(place->unit, scope);
    EXPECT_EQ(unitProperty(scope, "ActiveState"), "active");
    std::optional<ServiceManager::Place> shell = ServiceManager::placeOf(std::stoi(shellPid));
    ASSERT_TRUE(shell.has_value());
    EXPECT_EQ(shell->unit, terminal) << "only the server moves";

    checks(1, hotLoad);
    ASSERT_TRUE(heldNow(pid)) << lastErr;
    EXPECT_FALSE(isStoppedState(processNow(std::stoi(shellPid))->state)) << "the shell runs on";

    // Calm: let go by the checks themselves.
    checks(6, calmLoad);
    EXPECT_TRUE(waitForState(pid, isRunningState));
    EXPECT_EQ(unitProperty(scope, "FreezerState"), "running");
    EXPECT_TRUE(book().records.empty());

    // Eased again later, the scope it is in now is its own unit.
    checks(2, hotLoad);
    EXPECT_EQ(recordOf(pid).method, "unit");
    EXPECT_EQ(recordOf(pid).unit, scope);
}

// A server in a service it shares with other programs stays in it: out of it, the service's stop
// would no longer end it, a restart would collide with it and its limits would stop applying.
TEST_F(EaseUnderSystemd, AServerInAServiceItSharesIsNotEasedAndTheAppIsToldWhy) {
    const pid_t pid =
        startUnit("vorlix-test-shared",
                  {"/bin/sh", "-c", "\"$0\" serve & exec sleep 300", (bin_ / "ollama").string()});
    const std::string shared = "vorlix-test-shared.service";
    checks(4, hotLoad);
    EXPECT_TRUE(book().records.empty());
    EXPECT_TRUE(book().units.empty());
    EXPECT_EQ(ServiceManager::placeOf(pid)->unit, shared) << "moved out of its service";
    EXPECT_FALSE(isStoppedState(processNow(pid)->state));
    EXPECT_EQ(unitProperty(shared, "FreezerState"), "running");
    const std::vector<EaseNote> notes = heat().easeNotes;
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].label, "ollama");
    EXPECT_NE(notes[0].note.find("runs in " + shared + " beside other programs"), std::string::npos)
        << notes[0].note;
}

// A server its service restarts while slowed (a crash, the OOM killer): the unit gets the weights
// it had back at once, and the new server is slowed from those, never from the ones Vorlix set.
TEST_F(EaseUnderSystemd, ARestartedServiceKeepsTheWeightsItHadBefore) {
    const std::string unit = "vorlix-test-restart.service";
    ASSERT_TRUE(userTool("/usr/bin/systemd-run",
                         {"--user", "--unit=vorlix-test-restart", "-p", "Restart=always", "-p",
                          "RestartSec=100ms", "-p", "CPUWeight=50", "-p", "IOWeight=60", "--",
                          (bin_ / "ollama").string(), "serve"})
                    .succeeded());
    units_.push_back(unit);
    const pid_t first = processIn(unit, "ollama");
    checks(2, hotLoad);
    ASSERT_EQ(recordOf(first).unit, unit) << lastErr;
    EXPECT_EQ(unitProperty(unit, "CPUWeight"), cpuController() ? "1" : "50");

    ASSERT_EQ(kill(first, SIGKILL), 0);
    pid_t second = 0;
    for (int i = 0; i < 500 && (second == 0 || second == first); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        second = 0;
        for (const ProcessInfo& p : ProcessTable::snapshot()) {
            std::optional<ServiceManager::Place> place = ServiceManager::placeOf(p.pid);
            if (p.name == "ollama" && p.pid != first && place && place->unit == unit &&
                ServiceManager::owns(Ease::managers().user, *place)) {
                second = p.pid;
            }
        }
    }
    ASSERT_NE(second, 0) << "the service did not restart its server";
    machine.visible.push_back(second);

    // The old server's unit is undone, and the new one is slowed in the same step.
    checks(1, hotLoad);
    EXPECT_EQ(recordOf(first).pid, 0);
    ASSERT_EQ(recordOf(second).unit, unit) << lastErr;
    if (cpuController()) {
        EXPECT_EQ(unitRecordOf(second).previousCpuWeight, "50");
        EXPECT_EQ(unitRecordOf(second).previousIoWeight, "60");
        EXPECT_EQ(unitProperty(unit, "CPUWeight"), "1");
    }

    Expected<StateLock> acquired = StateLock::acquire(home());
    ASSERT_TRUE(acquired) << acquired.error();
    std::optional<StateLock> lock(std::move(acquired).value());
    const Release::Report report = Release::all(home(), now);
    lock.reset();
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    EXPECT_EQ(unitProperty(unit, "CPUWeight"), "50");
    EXPECT_EQ(unitProperty(unit, "IOWeight"), "60");
    EXPECT_TRUE(book().units.empty());
}

// What the user stopped stays stopped: a server they stopped is never eased, and where the unit
// was frozen (not a job-control stop), thawing it never resumes a stop of theirs.
TEST_F(EaseUnderSystemd, AStopOfTheUsersOwnOutlastsEveryEasingAndRelease) {
    const pid_t stopped = startUnit("vorlix-test-stopped", {(bin_ / "ollama").string(), "serve"});
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
    ASSERT_TRUE(waitForState(stopped, isStoppedState));
    checks(3, hotLoad);
    EXPECT_EQ(recordOf(stopped).pid, 0) << "a server the user stopped is never recorded";
    EXPECT_EQ(unitProperty("vorlix-test-stopped.service", "FreezerState"), "running");
    checks(6, calmLoad);
    EXPECT_TRUE(isStoppedState(processNow(stopped)->state));

    if (!unified()) {
        return;
    }
    const pid_t frozen = startUnit("vorlix-test-frozen", {(bin_ / "ollama").string(), "serve"});
    checks(3, hotLoad);
    ASSERT_TRUE(unitRecordOf(frozen).frozen) << lastErr;
    // The user stops it while it is frozen; the stop takes hold once it thaws.
    ASSERT_EQ(kill(frozen, SIGSTOP), 0);
    Expected<StateLock> acquired = StateLock::acquire(home());
    ASSERT_TRUE(acquired) << acquired.error();
    std::optional<StateLock> lock(std::move(acquired).value());
    Release::all(home(), now);
    lock.reset();
    EXPECT_EQ(unitProperty("vorlix-test-frozen.service", "FreezerState"), "running");
    EXPECT_TRUE(waitForState(frozen, isStoppedState)) << "the thaw resumed the user's stop";
    EXPECT_TRUE(isStoppedState(processNow(stopped)->state));
}

TEST_F(EaseUnderSystemd, TheSeamAsksTheManagerItIsGivenAndFindsTheUnitOfAProcess) {
    const pid_t pid = startUnit("vorlix-test-seam", {(bin_ / "ollama").string(), "serve"});
    const ServiceManager::Manager user = Ease::managers().user;
    ASSERT_TRUE(user.present);
    std::optional<ServiceManager::Place> place = ServiceManager::placeOf(pid);
    ASSERT_TRUE(place.has_value());
    EXPECT_TRUE(ServiceManager::owns(user, *place));
    ServiceManager::Place wrong = *place;
    wrong.cgroup += "-elsewhere";
    EXPECT_FALSE(ServiceManager::owns(user, wrong)) << "a unit is the manager's only in its cgroup";
    EXPECT_EQ(ServiceManager::processesIn(place->cgroup), std::vector<pid_t>({pid}));
    EXPECT_EQ(ServiceManager::isFrozen(user, place->unit), Answer::no);
    EXPECT_EQ(ServiceManager::freeze(user, place->unit), unified() ? Answer::yes : Answer::no);
    EXPECT_EQ(ServiceManager::thaw(user, place->unit), Answer::yes);
    // A weight set for the running unit only, then its default again.
    ASSERT_TRUE(ServiceManager::setWeights(user, place->unit, "7", "8"));
    EXPECT_EQ(unitProperty(place->unit, "CPUWeight"), "7");
    EXPECT_EQ(unitProperty(place->unit, "IOWeight"), "8");
    ASSERT_TRUE(ServiceManager::setWeights(user, place->unit, "", ""));
    EXPECT_EQ(unitProperty(place->unit, "CPUWeight"), "[not set]");
    // The cap's timer is the manager's own: where units freeze, it thaws one by itself.
    if (unified()) {
        ASSERT_EQ(ServiceManager::freeze(user, place->unit), Answer::yes);
        ASSERT_TRUE(ServiceManager::scheduleThaw(user, place->unit, std::chrono::seconds(1)));
        bool thawed = false;
        for (int i = 0; i < 100 && !thawed; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            thawed = ServiceManager::isFrozen(user, place->unit) == Answer::no;
        }
        EXPECT_TRUE(thawed) << "the timer did not thaw " << place->unit;
    }
    // Any command, with its environment, once after the delay.
    const fs::path ran = home() / "ran";
    ASSERT_TRUE(ServiceManager::scheduleRun(
        user, "vorlix-test-later", std::chrono::seconds(1),
        {"/bin/sh", "-c", "echo \"$MARK\" > \"$0\"", ran.string()}, {{"MARK", "from the timer"}}));
    for (int i = 0; i < 100 && !fs::exists(ran); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(vorlix::testing::readFileText(ran), "from the timer\n");
    // It exists until cancelled.
    ASSERT_TRUE(ServiceManager::scheduleThaw(user, place->unit, std::chrono::seconds(600)));
    const std::string timer = "vorlix-thaw-vorlix-test-seam-service.timer";
    EXPECT_EQ(unitProperty(timer, "ActiveState"), "active");
    ServiceManager::cancelThaw(user, place->unit);
    EXPECT_EQ(unitProperty(timer, "ActiveState"), "inactive");
}

// Fail open: a check that cannot write the state does not go on holding without a record. Run
// here because the throw-away user, unlike root, is refused by a read-only state directory.
TEST_F(EaseUnderSystemd, AHoldIsLetGoWhenTheStateCannotBeWritten) {
    const pid_t pid = startUnit("vorlix-test-failopen", {(bin_ / "ollama").string(), "serve"});
    checks(3, hotLoad);
    ASSERT_TRUE(heldNow(pid)) << lastErr;
    const fs::path state = home() / "state";
    fs::permissions(state, fs::perms::owner_read | fs::perms::owner_exec);
    machine.load1 = hotLoad;
    const int status = check();
    fs::permissions(state, fs::perms::owner_all);
    EXPECT_EQ(status, 1);
    EXPECT_NE(lastErr.find("everything eased is let go"), std::string::npos) << lastErr;
    EXPECT_TRUE(waitForState(pid, isRunningState));
    EXPECT_EQ(unitProperty("vorlix-test-failopen.service", "FreezerState"), "running");
}

// The commands succeed once every hold is let go, also when a priority an older checker lowered
// cannot be raised again by this user: that is told and the heat state keeps saying "slowed".
TEST_F(EaseUnderSystemd, ReleaseDisableRemoveAgentAndUninstallSucceedWhenOnlyAPriorityIsNotBack) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NICE, &limit), 0);
    ASSERT_LT(limit.rlim_cur, 20u) << "this user could lower nice values again";
    const pid_t pid = startUnit("vorlix-test-legacy", {(bin_ / "ollama").string(), "serve"});
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 19), 0);
    const std::uint64_t start = processNow(pid)->startTime;
    // A hold as the older checker left it: no method, nice lowered, stopped.
    auto legacyHold = [&] {
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        ASSERT_TRUE(waitForState(pid, isStoppedState));
        const nlohmann::json legacy = {{"inFlight", false},
                                       {"holds",
                                        {{{"label", "ollama"},
                                          {"pid", pid},
                                          {"startTime", start},
                                          {"previousNice", 0},
                                          {"previousIoPriority", 0},
                                          {"since", "2030-03-17T17:46:40Z"},
                                          {"stopped", true},
                                          {"stoppedAt", "2030-03-17T17:47:40Z"},
                                          {"reason", "Held"}}}},
                                       {"coolOffs", nlohmann::json::array()}};
        vorlix::testing::writeFile(stateFile("holds.json"), legacy.dump());
        vorlix::testing::writeFile(
            stateFile("heat-state.json"),
            nlohmann::json{{"hot", true},
                           {"slowActive", false},
                           {"paused", {{{"label", "ollama"}, {"pid", pid}, {"since", "x"}}}}}
                .dump());
    };
    Subprocess::Options options;
    options.environment = Subprocess::currentEnvironment();
    (*options.environment)["VORLIX_HOME"] = home().string();
    options.timeout = std::chrono::seconds(60);

    for (const char* command : {"release", "disable", "remove-agent"}) {
        SCOPED_TRACE(command);
        legacyHold();
        // Through a shell only to see the program's stderr beside its output.
        Subprocess::Result ran = Subprocess::run(
            "/bin/sh", {"-c", "\"$0\" \"$1\" 2>&1", VORLIX_CHECKER_PROGRAM, command}, options);
        EXPECT_EQ(ran.exitStatus, 0) << ran.output;
        EXPECT_TRUE(waitForState(pid, isRunningState));
        EXPECT_EQ(processNow(pid)->nice, 19);
        const HeatState after = heat();
        EXPECT_TRUE(after.paused.empty());
        EXPECT_TRUE(after.slowActive) << "the heat state must say what is still slowed";
    }
    // The checks that follow keep saying so, without trying (and complaining) again.
    checks(2, calmLoad);
    EXPECT_TRUE(heat().slowActive);
    EXPECT_EQ(lastErr, "");
    EXPECT_TRUE(recordOf(pid).stuck);

    legacyHold();
    Subprocess::Result uninstalled = Subprocess::run(
        "/bin/sh", {"-c", "\"$0\" uninstall --yes 2>&1", VORLIX_CHECKER_PROGRAM}, options);
    EXPECT_EQ(uninstalled.exitStatus, 0) << uninstalled.output;
    EXPECT_NE(uninstalled.output.find("Archived"), std::string::npos) << uninstalled.output;
    EXPECT_TRUE(waitForState(pid, isRunningState));
}

} // namespace
} // namespace vorlix::checker::testing
