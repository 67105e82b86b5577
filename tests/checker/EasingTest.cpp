// Slowing, holding and letting go of real processes: children of this test, copies of a harmless
// program named like a listed AI server.

#include "CheckEngineTestSupport.hpp"

#include "vorlix/ease/ProcessActions.hpp"
#include "vorlix/ease/Release.hpp"

#include <nlohmann/json.hpp>

namespace vorlix::checker::testing {
namespace {

class HoldsTest : public CheckFixture {
protected:
    HoldsTest() : children_(bin_.path()) {}

    pid_t startServer(const std::string& name = "ollama") {
        const pid_t pid = children_.start(name, "sleep");
        machine.visible.push_back(pid);
        return pid;
    }

    static int niceOf(pid_t pid) { return processNow(pid).value().nice; }

    // Linux lets a user lower a process's nice value again only with the privilege or the
    // resource limit for it; without either, no service manager here, the check does not slow
    // by nice at all, since it could never give the priority back.
    static bool canRaisePriority() {
        rlimit limit{};
        return getuid() == 0 || (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur >= 20);
    }
    const int slowedNice = canRaisePriority() ? 19 : 0;
    const int restoredNice = 0;
    static char stateOf(pid_t pid) { return processNow(pid).value().state; }

    // Whether the child was continued (SIGCONT on a stopped process) since the last ask. The
    // kernel notes it when the signal is sent, so this answers at once: no wait can be too short.
    static bool continuedSinceLastAsked(pid_t pid) {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WCONTINUED | WNOHANG) == 0 &&
               info.si_pid == pid && info.si_code == CLD_CONTINUED;
    }

    // Two overloaded checks make the machine hot and slow the server; the third holds it.
    void holdIt(pid_t pid) {
        checks(3, hotLoad);
        ASSERT_TRUE(waitForState(pid, isStoppedState)) << "not held";
    }

    void editRecords(const std::function<void(nlohmann::json&)>& edit) {
        nlohmann::json file =
            nlohmann::json::parse(vorlix::testing::readFileText(stateFile("holds.json")));
        edit(file);
        vorlix::testing::writeFile(stateFile("holds.json"), file.dump());
    }

    TempDir bin_;
    Children children_;
};

TEST_F(HoldsTest, SlowsThenHoldsThenLetsGoAfterFiveCalmChecks) {
    const pid_t pid = startServer();
    const std::optional<int> io = ProcessActions::ioPriority(pid);

    checks(1, hotLoad);
    EXPECT_FALSE(heat().hot) << "one overloaded check is not an overload";
    EXPECT_EQ(niceOf(pid), 0);

    checks(1, hotLoad);
    EXPECT_TRUE(heat().hot);
    EXPECT_EQ(niceOf(pid), slowedNice);
    EXPECT_EQ(ProcessActions::ioPriority(pid),
              canRaisePriority() ? ProcessActions::idleIoPriority() : io);
    EXPECT_TRUE(isRunningState(stateOf(pid)));
    EXPECT_EQ(heat().slowActive, canRaisePriority()) << "slowed exactly when it could be undone";
    EXPECT_TRUE(heat().paused.empty());
    if (canRaisePriority()) {
        EXPECT_EQ(status().headline,
                  "AI is eased back. The machine is not fighting the AI for CPU.");
        EXPECT_EQ(status().barTint, PellBarTint::protect);
    }

    checks(1, hotLoad);
    ASSERT_TRUE(waitForState(pid, isStoppedState));
    HeatState held = heat();
    ASSERT_EQ(held.paused.size(), 1u);
    EXPECT_EQ(held.paused[0].label, "ollama");
    EXPECT_EQ(held.paused[0].pid, pid);
    EXPECT_FALSE(held.paused[0].pausedAt.empty());
    EXPECT_FALSE(held.paused[0].reason.empty());
    EXPECT_FALSE(held.slowActive) << "a held server reads as held, not as slowed";
    EXPECT_TRUE(ProtectionFiles::readWorkSavedOn(home()));
    EXPECT_EQ(status().headline,
              "Holding until pressure drops. The machine is not fighting the AI for CPU.");

    for (int k = 1; k <= 4; ++k) {
        checks(1, calmLoad);
        EXPECT_EQ(heat().coolStreak, k);
        EXPECT_TRUE(isStoppedState(stateOf(pid))) << "let go after only " << k << " calm checks";
        EXPECT_TRUE(
            status().detail.ends_with("Safety checking. " + std::to_string(k) + " of 5 safe."))
            << status().detail;
    }
    checks(1, calmLoad);
    ASSERT_TRUE(waitForState(pid, isRunningState));
    EXPECT_EQ(niceOf(pid), restoredNice);
    EXPECT_EQ(ProcessActions::ioPriority(pid), io);
    const HeatState after = heat();
    EXPECT_TRUE(after.paused.empty());
    EXPECT_FALSE(after.slowActive);
    ASSERT_TRUE(after.lastRestoreAt.has_value());
    EXPECT_TRUE(book().records.empty());
    EXPECT_EQ(status().headline, "Calm streak. AI continued where it left off.");
}

// On calm processors, a server crowding another client out of a saturated GPU is eased as for
// the processors: slowed, then held with the GPU as its reason, and let go after five steps in
// which its held engine stays silent. Figures that cannot tell ease nothing.
TEST_F(HoldsTest, AServerCrowdingAnotherClientOffTheGpuIsHeldAndLetGoAfterCalm) {
    const pid_t pid = startServer();
    machine.load1 = calmLoad;
    machine.gpu = crowdedGpu();
    ASSERT_EQ(check(), 0) << lastErr;
    EXPECT_FALSE(heat().hot) << "one contended step is not an overload";
    ASSERT_EQ(check(), 0) << lastErr;
    EXPECT_TRUE(heat().hot);
    EXPECT_EQ(niceOf(pid), slowedNice);
    ASSERT_EQ(check(), 0) << lastErr;
    ASSERT_TRUE(waitForState(pid, isStoppedState)) << lastErr;

    const EaseBook held = book();
    ASSERT_EQ(held.records.size(), 1u);
    EXPECT_TRUE(held.records[0].stopped);
    EXPECT_EQ(held.records[0].reason, "Held: GPU 98% busy, ollama 91% of it after slowing.");
    ASSERT_EQ(heat().paused.size(), 1u);
    EXPECT_EQ(heat().paused[0].reason, held.records[0].reason);
    ASSERT_TRUE(heat().lastMetrics);
    EXPECT_EQ(heat().lastMetrics->gpu, machine.gpu);

    // Held, it submits nothing: its share falls to nothing, which is calm.
    machine.gpu->servers[0].enginePct = 0.0;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(check(), 0) << lastErr;
        EXPECT_TRUE(isStoppedState(stateOf(pid))) << "let go after " << i + 1 << " calm steps";
    }
    ASSERT_EQ(check(), 0) << lastErr;
    ASSERT_TRUE(waitForState(pid, isRunningState));
    EXPECT_EQ(niceOf(pid), restoredNice);
    EXPECT_TRUE(book().records.empty());
    EXPECT_TRUE(heat().paused.empty());

    // NVIDIA's library gives no share per process, and the other clients were not looked for:
    // a GPU at full tilt eases nothing on figures that cannot tell.
    machine.gpu = crowdedGpu(100.0, std::nullopt);
    machine.gpu->devices[0].otherClientActive.reset();
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(check(), 0) << lastErr;
    }
    EXPECT_FALSE(heat().hot);
    EXPECT_EQ(niceOf(pid), restoredNice);
    EXPECT_TRUE(book().records.empty());
}

TEST_F(HoldsTest, ReleaseAllLetsHeldAndSlowedServersGo) {
    const pid_t held = startServer();
    holdIt(held);
    const pid_t slowed = startServer("llama-server");
    checks(1, hotLoad);
    ASSERT_EQ(niceOf(slowed), slowedNice);

    Expected<StateLock> acquired = StateLock::acquire(home());
    ASSERT_TRUE(acquired) << acquired.error();
    std::optional<StateLock> lock(std::move(acquired).value());
    const Release::Report report = Release::all(home(), now);
    lock.reset();

    // Without a priority that could be given back the second one was never slowed.
    EXPECT_EQ(report.released, canRaisePriority() ? 2 : 1);
    EXPECT_TRUE(report.errors.empty());
    EXPECT_TRUE(report.notes.empty());
    EXPECT_TRUE(waitForState(held, isRunningState));
    EXPECT_EQ(niceOf(held), restoredNice);
    EXPECT_EQ(niceOf(slowed), restoredNice);
    EXPECT_TRUE(book().records.empty());
    const HeatState state = heat();
    EXPECT_TRUE(state.paused.empty());
    EXPECT_FALSE(state.slowActive);
    EXPECT_TRUE(state.lastRestoreAt.has_value());
    ASSERT_TRUE(state.story.has_value());
    EXPECT_EQ(state.story->text.find("Holding"), std::string::npos) << state.story->text;
}

TEST_F(HoldsTest, HoldEndsAtTheCapAndIsNotRenewedDuringTheCoolOff) {
    using std::chrono::minutes;
    const pid_t pid = startServer();
    machine.load1 = hotLoad;
    ASSERT_EQ(check(), 0);
    ASSERT_EQ(check(), 0);
    ASSERT_EQ(check(false, minutes(14)), 0); // held now
    ASSERT_TRUE(waitForState(pid, isStoppedState));

    ASSERT_EQ(check(false, minutes(1)), 0); // 14 minutes held
    EXPECT_TRUE(isStoppedState(stateOf(pid)));
    ASSERT_EQ(check(false, minutes(14)), 0); // 15 minutes: let go, still slowed
    ASSERT_TRUE(waitForState(pid, isRunningState));
    EXPECT_EQ(niceOf(pid), slowedNice);
    EXPECT_TRUE(heat().hot);
    EXPECT_TRUE(heat().paused.empty());
    EXPECT_EQ(heat().slowActive, canRaisePriority());
    EXPECT_TRUE(heat().lastRestoreAt.has_value());
    if (canRaisePriority()) {
        EXPECT_EQ(status().headline,
                  "AI is eased back. The machine is not fighting the AI for CPU.");
    }

    ASSERT_EQ(check(false, minutes(1)), 0); // 14 minutes into the cool-off
    EXPECT_TRUE(isRunningState(stateOf(pid))) << "held again during the cool-off";
    ASSERT_EQ(check(), 0); // the cool-off is over and the overload lasts
    EXPECT_TRUE(waitForState(pid, isStoppedState));
}

TEST_F(HoldsTest, AReusedPidIsNeverTouched) {
    const pid_t pid = startServer();
    holdIt(pid);
    // The record now names another process with this pid: one that started later.
    editRecords([](nlohmann::json& file) {
        file["holds"][0]["startTime"] = file["holds"][0]["startTime"].get<std::uint64_t>() + 1;
    });

    Expected<StateLock> acquired = StateLock::acquire(home());
    ASSERT_TRUE(acquired) << acquired.error();
    std::optional<StateLock> lock(std::move(acquired).value());
    const Release::Report report = Release::all(home(), now);
    lock.reset();
    EXPECT_EQ(report.released, 0);
    EXPECT_EQ(report.skipped, 1);
    EXPECT_FALSE(continuedSinceLastAsked(pid)) << "a SIGCONT reached the other process";
    EXPECT_TRUE(isStoppedState(stateOf(pid)));
    EXPECT_EQ(niceOf(pid), slowedNice);

    // The same through the check: the record is dropped, the process left as it is.
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    ASSERT_TRUE(waitForState(pid, isRunningState));
    ASSERT_TRUE(continuedSinceLastAsked(pid)) << "the test's own SIGCONT is seen";
    holdIt(pid);
    ASSERT_EQ(book().records.size(), 1u);
    editRecords([](nlohmann::json& file) {
        file["holds"][0]["startTime"] = file["holds"][0]["startTime"].get<std::uint64_t>() + 1;
    });
    checks(5, calmLoad);
    EXPECT_FALSE(continuedSinceLastAsked(pid));
    EXPECT_TRUE(isStoppedState(stateOf(pid)));
    EXPECT_TRUE(book().records.empty());
    EXPECT_TRUE(heat().paused.empty());
}

TEST_F(HoldsTest, AProcessStoppedBeforeTheCheckIsLeftStoppedAndNeverRecorded) {
    const pid_t pid = startServer();
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(waitForState(pid, isStoppedState));

    checks(4, hotLoad);
    EXPECT_TRUE(book().records.empty());
    EXPECT_TRUE(heat().paused.empty());
    EXPECT_EQ(niceOf(pid), 0);
    checks(5, calmLoad);
    Expected<StateLock> acquired = StateLock::acquire(home());
    ASSERT_TRUE(acquired) << acquired.error();
    std::optional<StateLock> lock(std::move(acquired).value());
    Release::all(home(), now);
    lock.reset();
    EXPECT_FALSE(continuedSinceLastAsked(pid)) << "the user's stop was undone";
    EXPECT_TRUE(isStoppedState(stateOf(pid)));
}

TEST_F(HoldsTest, ASlowedProcessTheUserStopsIsNeverResumedByUs) {
    const pid_t pid = startServer();
    checks(2, hotLoad);
    ASSERT_EQ(niceOf(pid), slowedNice);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(waitForState(pid, isStoppedState));

    checks(1, hotLoad);
    EXPECT_TRUE(heat().paused.empty()) << "the user's stop is not our hold";
    checks(5, calmLoad);
    EXPECT_FALSE(continuedSinceLastAsked(pid)) << "the user's stop was undone";
    EXPECT_TRUE(isStoppedState(stateOf(pid)));
    EXPECT_EQ(niceOf(pid), restoredNice) << "its priority is given back all the same";
}

TEST_F(HoldsTest, ProcessesOfAnotherUserAreNeverTouched) {
    pid_t pid = -1;
    if (getuid() == 0) {
        // The child program must be reachable for that user.
        fs::permissions(bin_.path(), fs::perms::owner_all | fs::perms::others_read |
                                         fs::perms::others_exec | fs::perms::group_read |
                                         fs::perms::group_exec);
        pid = children_.start("ollama", "sleep", 65534);
        ASSERT_EQ(processNow(pid).value().uid, 65534u);
    } else if (const char* foreign = std::getenv("VORLIX_TEST_FOREIGN_SERVER")) {
        // Unprivileged, with an "ollama" of another user that scripts/ci-user.sh started.
        pid = static_cast<pid_t>(std::atol(foreign));
        ASSERT_NE(processNow(pid).value().uid, getuid());
    } else {
        GTEST_SKIP() << "starting a process as another user needs root";
    }
    machine.visible.push_back(pid);

    checks(4, hotLoad);
    EXPECT_EQ(niceOf(pid), 0);
    EXPECT_TRUE(isRunningState(stateOf(pid)));
    EXPECT_TRUE(book().records.empty());
    // The panel is told why, on that server's row: it is no system unit of its own here.
    const std::vector<EaseNote> notes = heat().easeNotes;
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].label, "ollama");
    EXPECT_EQ(notes[0].note.rfind("Cannot be eased: it runs as another user", 0), 0u)
        << notes[0].note;
}

// The check reads every user's listed servers, so it can tell of (or ease through the root
// helper) a server that runs as a user of its own, but of the other users' processes nothing else.
TEST_F(HoldsTest, TheMeasurementSeesAnotherUsersServerAndNoneOfTheirOtherProcesses) {
    if (getuid() != 0) {
        GTEST_SKIP() << "starting processes as another user needs root";
    }
    fs::permissions(bin_.path(), fs::perms::owner_all | fs::perms::others_read |
                                     fs::perms::others_exec | fs::perms::group_read |
                                     fs::perms::group_exec);
    const pid_t server = children_.start("ollama", "sleep", 65534);
    const pid_t other = children_.start("editor", "sleep", 65534);
    const pid_t mine = children_.start("editor", "sleep");
    std::optional<Measurements> m = MeasurementReader::measure();
    ASSERT_TRUE(m.has_value());
    auto seen = [&](pid_t pid) {
        return std::find_if(m->processes.begin(), m->processes.end(),
                            [&](const ProcessInfo& p) { return p.pid == pid; });
    };
    ASSERT_NE(seen(server), m->processes.end());
    EXPECT_EQ(seen(server)->uid, 65534u);
    EXPECT_EQ(seen(server)->startTime, processNow(server)->startTime) << "read in full";
    EXPECT_EQ(seen(other), m->processes.end());
    EXPECT_NE(seen(mine), m->processes.end());
    EXPECT_TRUE(
        std::is_sorted(m->processes.begin(), m->processes.end(),
                       [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; }));
}

TEST_F(HoldsTest, ObserveOnlyDecidesAndRecordsButNeverActs) {
    const pid_t pid = startServer();
    checks(4, hotLoad, /*dryRun=*/true);
    EXPECT_EQ(niceOf(pid), 0);
    EXPECT_TRUE(isRunningState(stateOf(pid)));
    const HeatState state = heat();
    EXPECT_TRUE(state.hot);
    EXPECT_EQ(state.hotStreak, 4);
    EXPECT_TRUE(state.paused.empty());
    EXPECT_FALSE(state.slowActive);
    ASSERT_TRUE(state.story.has_value());
    EXPECT_EQ(state.story->text, "Watching. AI keeps running.");
    EXPECT_TRUE(state.easeNotes.empty()) << "the user's own server can be eased";
    EXPECT_FALSE(fs::exists(stateFile("holds.json")));
}

TEST_F(HoldsTest, ACheckThatFindsProtectionOffLetsEverythingGo) {
    const pid_t pid = startServer();
    holdIt(pid);
    vorlix::testing::writeFile(stateFile("managed.json"),
                               R"({"disabledAt": "2030-03-17T17:46:40Z"})");

    checks(3, hotLoad);
    ASSERT_TRUE(waitForState(pid, isRunningState));
    EXPECT_EQ(niceOf(pid), restoredNice);
    EXPECT_TRUE(heat().paused.empty());
    EXPECT_FALSE(heat().slowActive);
    EXPECT_EQ(status().headline, "Protection Off. No easing, even under overload.");
}

TEST_F(HoldsTest, ACheckThatDiedWhileActingIsUndoneByTheNext) {
    const pid_t pid = startServer();
    holdIt(pid);
    // As the file is between recording a hold and finishing the check.
    editRecords([](nlohmann::json& file) { file["inFlight"] = true; });

    checks(1, calmLoad);
    ASSERT_TRUE(waitForState(pid, isRunningState));
    EXPECT_EQ(niceOf(pid), restoredNice);
    EXPECT_TRUE(heat().paused.empty());
    EXPECT_FALSE(book().inFlight);
}

TEST_F(HoldsTest, ALostRecordsFileStillLetsTheHeldServerGo) {
    const pid_t pid = startServer();
    holdIt(pid);
    vorlix::testing::writeFile(stateFile("holds.json"), "{\"holds\": [{\"pid\": ");

    checks(1, calmLoad);
    ASSERT_TRUE(waitForState(pid, isRunningState));
    EXPECT_TRUE(fs::exists(stateFile("holds.json.bad")));
    EXPECT_TRUE(heat().paused.empty());
}

} // namespace
} // namespace vorlix::checker::testing
