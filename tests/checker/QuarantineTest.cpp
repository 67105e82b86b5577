// Setting aside looping local-AI processes, with real children of this test. The machine's clock
// moves a minute per check and a spinning child is shown a full core of CPU time for it, so the
// verdicts do not depend on how busy the test machine is.

#include "CheckEngineTestSupport.hpp"

#include "vorlix/ease/Quarantine.hpp"
#include "vorlix/ease/Release.hpp"

#include "VorlixCore/status/QuarantineDisplay.hpp"
#include "VorlixCore/text/RelativeTime.hpp"

#include <nlohmann/json.hpp>

namespace vorlix::checker::testing {
namespace {

class QuarantineTest : public CheckFixture {
protected:
    // Lowering a nice value again needs the privilege or the resource limit for it.
    static bool canRaisePriority() {
        rlimit limit{};
        return getuid() == 0 || (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur >= 20);
    }

    QuarantineTest() : children_(bin_.path()) {}

    pid_t start(const std::string& name, const std::string& mode) {
        const pid_t pid = children_.start(name, mode);
        machine.visible.push_back(pid);
        if (mode == "spin") {
            machine.cpuSeconds[pid] = 0.0;
        }
        return pid;
    }

    // Checks a minute apart on the machine's clock, each minute a full core for every spinner.
    void spacedChecks(int count, double load) {
        machine.load1 = load;
        for (int i = 0; i < count; ++i) {
            machine.clock = machine.clock.value_or(1000.0) + 60.0;
            for (auto& [pid, cpu] : machine.cpuSeconds) {
                cpu += 60.0;
            }
            ASSERT_EQ(check(), 0) << lastErr;
        }
    }

    std::optional<QuarantinedEntry> entryFor(pid_t pid) const {
        const std::string id = Quarantine::entryId(processNow(pid).value());
        for (const QuarantinedEntry& e : heat().quarantined) {
            if (e.id == id) {
                return e;
            }
        }
        return std::nullopt;
    }

    TempDir bin_;
    Children children_;
};

TEST_F(QuarantineTest, ASpinningLocalAiProcessGetsTheLowestPriorityAndAnEntryButKeepsRunning) {
    // An earlier entry the user acknowledged stays as it is.
    vorlix::testing::writeFile(
        stateFile("heat-state.json"),
        nlohmann::json{{"quarantined",
                        {{{"id", "q-earlier"},
                          {"cmd", "ollama runner --model x"},
                          {"quarantinedAt", RelativeTime::formatISO(now - std::chrono::hours(3))},
                          {"reason", "earlier"},
                          {"acknowledged", true}}}}}
            .dump());
    const pid_t looping = start("ollama-runner", "spin");
    const pid_t server = start("ollama", "spin");

    if (!canRaisePriority()) {
        // No service manager here and a nice value this user could never lower again: nothing
        // reversible can be done, so nothing is done and no entry claims otherwise.
        spacedChecks(5, hotLoad);
        EXPECT_EQ(threadNices(looping), std::vector<int>({0, 0}));
        EXPECT_FALSE(entryFor(looping).has_value());
        return;
    }
    // The first check has no CPU rate yet; three overloaded checks with rates follow.
    spacedChecks(3, hotLoad);
    EXPECT_EQ(processNow(looping)->nice, 0) << "set aside after only two spinning checks";
    EXPECT_FALSE(entryFor(looping).has_value());
    spacedChecks(1, hotLoad);

    const ProcessInfo after = processNow(looping).value();
    EXPECT_EQ(after.nice, 19);
    EXPECT_EQ(threadNices(looping), std::vector<int>({19, 19})) << "every thread, not the first";
    EXPECT_EQ(after.state, 'R') << "a set-aside process is never stopped";
    std::optional<QuarantinedEntry> entry = entryFor(looping);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->id, "q-" + std::to_string(looping) + "-" + std::to_string(after.startTime));
    EXPECT_EQ(entry->kind, "process");
    EXPECT_NE(entry->cmd.find("ollama-runner"), std::string::npos);
    EXPECT_FALSE(entry->quarantinedAt.empty());
    EXPECT_FALSE(entry->acknowledged);
    EXPECT_NE(entry->reason.find("Spinning"), std::string::npos) << entry->reason;
    EXPECT_TRUE(QuarantineDisplay::isAiScoped(*entry)) << "the app would not show it";

    const HeatState state = heat();
    ASSERT_EQ(state.quarantined.front().id, "q-earlier");
    EXPECT_TRUE(state.quarantined.front().acknowledged);
    // The listed server is eased by holding, not set aside.
    EXPECT_FALSE(entryFor(server).has_value());
    EXPECT_EQ(state.paused.size(), 1u);
    const EaseBook recorded = book();
    for (const EaseRecord& r : recorded.records) {
        if (r.pid == looping) {
            // Recorded only so that its priority can be given back.
            EXPECT_TRUE(r.quarantined);
            EXPECT_FALSE(recorded.held(r)) << "a set-aside process is not held";
        }
    }

    // One entry per process: more spinning checks add nothing.
    spacedChecks(1, hotLoad);
    EXPECT_EQ(heat().quarantined.size(), 2u);
}

// Setting aside is undone like slowing: when the overload is over, and when protection goes off.
TEST_F(QuarantineTest, AQuarantinedProcessGetsItsPriorityBackAfterTheOverloadAndOnRelease) {
    if (!canRaisePriority()) {
        GTEST_SKIP() << "without a service manager only root can set aside reversibly; the case "
                        "without is the first test's";
    }
    const pid_t looping = start("ollama-runner", "spin");
    spacedChecks(4, hotLoad);
    ASSERT_EQ(processNow(looping)->nice, 19);
    ASSERT_TRUE(entryFor(looping).has_value());

    // Calm long enough to let everything go.
    spacedChecks(6, calmLoad);
    EXPECT_EQ(threadNices(looping), std::vector<int>({0, 0}));
    EXPECT_TRUE(entryFor(looping).has_value()) << "the entry stays for the app to show";
    EXPECT_FALSE(heat().slowActive);

    // Overloaded again: set aside again, without a second entry; then a release gives it back.
    spacedChecks(4, hotLoad);
    ASSERT_EQ(processNow(looping)->nice, 19);
    EXPECT_EQ(heat().quarantined.size(), 1u);
    Release::Report report = Release::all(home(), now);
    EXPECT_TRUE(report.errors.empty());
    EXPECT_TRUE(report.notes.empty());
    EXPECT_EQ(threadNices(looping), std::vector<int>({0, 0}));
    EXPECT_TRUE(book().records.empty());
}

struct Spinner {
    const char* name;
    const char* program;
    double load;
};

void PrintTo(const Spinner& s, std::ostream* os) {
    *os << s.name;
}

class NotQuarantinedTest : public QuarantineTest, public ::testing::WithParamInterface<Spinner> {};

TEST_P(NotQuarantinedTest, IsLeftAlone) {
    const pid_t pid = start(GetParam().program, "spin");
    spacedChecks(5, GetParam().load);
    EXPECT_EQ(processNow(pid)->nice, 0);
    EXPECT_TRUE(heat().quarantined.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, NotQuarantinedTest,
                         ::testing::Values(Spinner{"WithoutOverload", "ollama-runner", calmLoad},
                                           Spinner{"NotOfALocalAiKind", "busyloop", hotLoad}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuarantineTest, ASleepingLocalAiProcessIsLeftAlone) {
    const pid_t pid = start("ollama-runner", "sleep");
    spacedChecks(5, hotLoad);
    EXPECT_EQ(processNow(pid)->nice, 0);
    EXPECT_TRUE(heat().quarantined.empty());
}

} // namespace
} // namespace vorlix::checker::testing
