// The resident agent: its cadence driven step by step on a made-up clock against a real child
// named like the server, and the real program as the service manager starts it.

#include "CheckEngineTestSupport.hpp"
#include "CheckerTestSupport.hpp"

#include "vorlix/check/Check.hpp"
#include "vorlix/check/Thresholds.hpp"

#include "VorlixCore/text/RelativeTime.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

extern char** environ;

namespace vorlix::checker::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A machine whose CPU pressure the test sets per step as the share of the step that tasks
// waited, with the kernel's counter behind it.

// Lowering a nice value again needs the privilege or the resource limit for it; without a
// service manager that is the only way the agent slows a server.
bool canLowerNiceAgain() {
    rlimit limit{};
    return ::getuid() == 0 || (::getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur >= 20);
}

class WatchTest : public CheckFixture {
protected:
    WatchTest() : children_(bin_.path()) {
        machine.clock = 1000.0;
        machine.load1 = calmLoad;
        setStalled(0.0);
    }

    // The counter after a step in which tasks waited `share` percent of the time.
    void setStalled(double share) {
        stalledUs_ += share / 100.0 * 5e6;
        Pressure p{share, 0.0};
        p.someTotalUs = stalledUs_;
        p.fullTotalUs = 0.0;
        machine.cpuPressure = p;
    }

    struct Seen {
        double at;
        bool slowed;
        bool held;
        std::string lastCheck;
        // Full checks so far.
        int full;
    };

    // Runs the agent: `share(t)` is the CPU pressure the step at t seconds reads, until
    // `until`; every step's outcome is kept. `jumpAt`: the wall clock leaps by `jump` there.
    int run(const std::function<double(double)>& share, double until, pid_t server,
            std::optional<double> jumpAt = std::nullopt,
            Clock::duration jump = Clock::duration::zero()) {
        Check::WatchSeams seams;
        seams.measureMachine = [this] {
            ++light_;
            Measurements m = machine.measure();
            m.processes.clear();
            return std::optional<Measurements>(m);
        };
        seams.step.measure = [this] {
            ++full_;
            return std::optional<Measurements>(machine.measure());
        };
        seams.step.clock = [this] { return now; };
        seams.steady = [this] { return steady_; };
        double t = 0.0;
        seams.wait = [&](std::chrono::milliseconds) {
            const std::optional<ProcessInfo> p = processNow(server);
            seen_.push_back({t, p && p->nice == 19, p && isStoppedState(p->state),
                             heat().lastCheck.value_or(""), full_});
            t += 5.0;
            now += std::chrono::seconds(5);
            steady_ += std::chrono::seconds(5);
            if (jumpAt && t == *jumpAt) {
                now += jump;
            }
            machine.clock = *machine.clock + 5.0;
            setStalled(share(t));
            return t < until;
        };
        setStalled(share(0.0));
        std::ostringstream err;
        const int status = Check::watch(home(), {}, seams, err);
        lastErr = err.str();
        return status;
    }

    // The first time at or after `from` when `pred` holds of what a step left.
    std::optional<double> firstAt(double from, const std::function<bool(const Seen&)>& pred) {
        for (const Seen& s : seen_) {
            if (s.at >= from && pred(s)) {
                return s.at;
            }
        }
        return std::nullopt;
    }

    TempDir bin_;
    Children children_;
    std::vector<Seen> seen_;
    int light_ = 0;
    int full_ = 0;

private:
    double stalledUs_ = 1e9;
    std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
};

// Calm costs a few file reads per step and a full check every 30 s; an overload is eased in
// seconds, and calm lets go within half a minute. The times are of the steps' own clock.
TEST_F(WatchTest, EasesWithinSecondsLetsGoSoonAfterCalmAndLooksCloselyOnlyWhenItMust) {
    const pid_t server = children_.start("ollama", "sleep");
    machine.visible = {server};
    const double onset = 62.5; // mid-step, as an overload really begins
    const double calmFrom = 150.0;
    // The share of the five seconds before t that fall into the overload.
    auto share = [&](double t) {
        const double overlap = std::max(0.0, std::min(t, calmFrom) - std::max(t - 5.0, onset));
        return std::max(2.0, overlap / 5.0 * 100.0);
    };
    ASSERT_EQ(run(share, 240.0, server), 0) << lastErr;

    // The first minute is calm: the first step and the refreshes are full checks, the rest only
    // read the pressure figures; the heat state never gets older than the refresh.
    const std::optional<double> minute = firstAt(55.0, [](const Seen&) { return true; });
    ASSERT_TRUE(minute.has_value());
    const Seen& calm = seen_[static_cast<std::size_t>(*minute / 5.0)];
    EXPECT_LE(calm.full, 3) << "full checks in the calm first minute";
    EXPECT_GE(light_, 9);
    std::string written;
    double writtenAt = 0.0;
    for (const Seen& s : seen_) {
        if (s.lastCheck != written) {
            written = s.lastCheck;
            writtenAt = s.at;
        }
        if (s.at < 60.0) {
            EXPECT_LE(s.at - writtenAt, 30.0) << "heat state stale at " << s.at;
        }
    }

    const std::optional<double> slowed = firstAt(0.0, [](const Seen& s) { return s.slowed; });
    const std::optional<double> held = firstAt(0.0, [](const Seen& s) { return s.held; });
    ASSERT_TRUE(held.has_value()) << lastErr;
    if (canLowerNiceAgain()) {
        ASSERT_TRUE(slowed.has_value()) << lastErr;
        EXPECT_LE(*slowed - onset, 15.0);
        EXPECT_GT(*slowed - onset, 5.0) << "one overloaded step is not yet an overload";
        EXPECT_GT(*held, *slowed);
    } else {
        // No service manager here, and a nice value this user could never lower again.
        EXPECT_FALSE(slowed.has_value()) << "slowed where it could not be undone";
        EXPECT_GT(*held - onset, 10.0) << "held before two overloaded steps and one more";
    }
    EXPECT_LE(*held - onset, 30.0);
    const std::optional<double> letGo =
        firstAt(calmFrom, [](const Seen& s) { return !s.held && !s.slowed; });
    ASSERT_TRUE(letGo.has_value());
    EXPECT_LE(*letGo - calmFrom, 60.0);
    EXPECT_GE(*letGo - calmFrom, 20.0) << "five calm steps, not one";
    for (const Seen& s : seen_) {
        if (s.at > *held && s.at < calmFrom) {
            EXPECT_TRUE(s.held) << "no let-go during the overload, at " << s.at;
        }
        if (s.at > *letGo) {
            EXPECT_FALSE(s.held || s.slowed) << "nothing eased again after calm, at " << s.at;
        }
    }
    EXPECT_TRUE(book().records.empty());
}

// A pressure that hovers between the marks neither lets go nor holds again: the verdict does
// not flap.
TEST_F(WatchTest, APressureBetweenTheMarksDoesNotFlap) {
    const pid_t server = children_.start("ollama", "sleep");
    machine.visible = {server};
    auto share = [](double t) {
        if (t < 20.0) {
            return 100.0;
        }
        // Between the calm mark (20 %) and the hot mark (50 %), with a calm step now and then.
        const int k = static_cast<int>(t / 5.0) % 4;
        return k == 0 ? 10.0 : 35.0 + 5.0 * k;
    };
    ASSERT_EQ(run(share, 180.0, server), 0) << lastErr;
    const std::optional<double> held = firstAt(0.0, [](const Seen& s) { return s.held; });
    ASSERT_TRUE(held.has_value()) << lastErr;
    for (const Seen& s : seen_) {
        if (s.at >= *held) {
            EXPECT_TRUE(s.held) << "let go at " << s.at;
        }
    }
}

// The cap ends a hold under a lasting overload with nothing else happening, and stopping the
// agent lets every hold go.
TEST_F(WatchTest, TheHoldCapHoldsWithoutACheckAndAStopLetsGo) {
    const pid_t server = children_.start("ollama", "sleep");
    machine.visible = {server};
    ASSERT_EQ(run([](double) { return 100.0; }, 60.0, server, 40.0, Thresholds::maxHold), 0)
        << lastErr;
    const std::optional<double> held = firstAt(0.0, [](const Seen& s) { return s.held; });
    ASSERT_TRUE(held && *held < 40.0);
    const std::optional<double> capped = firstAt(40.0, [](const Seen& s) { return !s.held; });
    ASSERT_TRUE(capped.has_value()) << "the cap let it continue";
    EXPECT_LE(*capped, 45.0);
    EXPECT_EQ(firstAt(*capped, [](const Seen& s) { return s.slowed; }).has_value(),
              canLowerNiceAgain())
        << "still slowed during the cool-off, where slowing can be undone";

    // The agent was stopped at the end: nothing stays eased.
    EXPECT_TRUE(waitForState(server, isRunningState));
    EXPECT_TRUE(book().records.empty());
    EXPECT_FALSE(heat().slowActive);
    EXPECT_TRUE(heat().paused.empty());
}

// The program the service manager runs: it does not pass for a check in flight, holds the state
// lock only while it checks, keeps the heat state fresh, and ends cleanly on SIGTERM.
class WatchProgramTest : public CheckerTest {};

TEST_F(WatchProgramTest, RunsResidentWithoutHoldingTheLockAndStopsOnSigterm) {
    const std::string program = fs::canonical(VORLIX_CHECKER_PROGRAM).string();
    const std::string home = "VORLIX_HOME=" + dataHome().string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("watch"),
                               const_cast<char*>("--dry-run"), nullptr};
    std::vector<char*> envp = {const_cast<char*>(home.c_str()),
                               const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);

    const fs::path heatFile = stateFile("heat-state.json");
    for (int i = 0; i < 500 && !fs::exists(heatFile); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(heatFile));
    const std::optional<ProcessInfo> self = ProcessTable::find(pid);
    ASSERT_TRUE(self.has_value());
    EXPECT_THAT(self->commandLine, Not(HasSubstr("/vorlix check")));
    EXPECT_THAT(self->commandLine, HasSubstr(" watch --dry-run"));

    // Between its steps the lock is free. The heat state is written before the first step ends,
    // so the look starts once that step has let the lock go (a slow step under a sanitizer or a
    // busy machine may take a while); the two seconds after it lie well inside the gap before the
    // next step, five seconds after the first began.
    const int fd = ::open(stateFile(".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto lockIsFree = [&] {
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            return false;
        }
        ::flock(fd, LOCK_UN);
        return true;
    };
    bool firstStepEnded = false;
    for (int i = 0; i < 300 && !(firstStepEnded = lockIsFree()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(firstStepEnded) << "the first step kept the lock for three seconds";
    int free = 0;
    for (int i = 0; i < 40; ++i) {
        free += lockIsFree() ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd);
    EXPECT_GE(free, 38) << "the lock was held between steps";

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by its signal instead of stopping";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A heat state written moments ago by someone else (a check run by hand, the agent before a
// restart) is fresh: the agent does not look closely at every step until it writes one itself.
TEST_F(WatchTest, AFreshHeatStateOnDiskCountsWhoeverWroteIt) {
    const pid_t server = children_.start("ollama", "sleep");
    machine.visible = {server};
    ASSERT_EQ(check(false, std::chrono::seconds(1)), 0) << lastErr;
    ASSERT_EQ(run([](double) { return 2.0; }, 25.0, server), 0) << lastErr;
    EXPECT_EQ(full_, 1) << "only the first step looks closely";
    EXPECT_GE(light_, 4);
}

// `release` lets go and leaves protection on; it is what the service runs when it stops.
TEST_F(WatchTest, ReleaseLetsGoAndLeavesProtectionOn) {
    const pid_t server = children_.start("ollama", "sleep");
    machine.visible = {server};
    machine.cpuPressure.reset(); // the load decides
    checks(3, hotLoad);
    ASSERT_TRUE(waitForState(server, isStoppedState)) << lastErr;

    std::ostringstream out;
    std::ostringstream err;
    EXPECT_TRUE(Check::releaseAll(home(), now, out, err)) << err.str();
    EXPECT_TRUE(waitForState(server, isRunningState));
    EXPECT_THAT(out.str(), HasSubstr("Let 1 held process continue"));
    EXPECT_TRUE(book().records.empty());
    EXPECT_FALSE(ProtectionFiles::readManagementDisabled(home()));
    EXPECT_FALSE(fs::exists(stateFile("managed.json")));
}

} // namespace
} // namespace vorlix::checker::testing
