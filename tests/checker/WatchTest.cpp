// The resident agent: its cadence driven step by step on a made-up clock against a real child
// named like the server, and the real program as the service manager starts it.

#include "CheckEngineTestSupport.hpp"
#include "CheckerTestSupport.hpp"

#include "vorlix/check/Check.hpp"
#include "vorlix/check/Thresholds.hpp"

#include "VorlixCore/system/Subprocess.hpp"
#include "VorlixCore/text/RelativeTime.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <fstream>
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
        machine.load1 = calmLoad;
        busy_ = [](double) { return 0.0; };
        gpu_ = [](double) { return std::optional<GpuFigures>(); };
        showMachineAt(0.0);
    }

    // The seconds of stall between a and b when tasks waited busy_(t) percent of the time at t.
    double stalledBetween(double a, double b) const {
        constexpr double slice = 0.01;
        double stalled = 0.0;
        for (double x = a; x < b; x += slice) {
            stalled += busy_(x) / 100.0 * std::min(slice, b - x);
        }
        return stalled;
    }

    // The machine as a step at t seconds reads it: the stall counter behind busy_.
    void showMachineAt(double t) {
        stalledUs_ += stalledBetween(shownAt_, t) * 1e6;
        shownAt_ = t;
        Pressure p{busy_(t), 0.0};
        p.someTotalUs = stalledUs_;
        p.fullTotalUs = 0.0;
        machine.cpuPressure = p;
        machine.clock = 1000.0 + t;
        machine.gpu = gpu_(t);
    }

    // When the kernel would wake a wait from `from` that asks for triggers: at the first of its
    // two-second updates by which a window held the CPU trigger's stall.
    std::optional<double> triggerWithin(double from, double to) const {
        const double window =
            std::chrono::duration<double>(Thresholds::pressureTriggerWindow).count();
        const double stall = std::chrono::duration<double>(Thresholds::cpuTriggerStall).count();
        for (double tick = (std::floor(from / 2.0) + 1.0) * 2.0; tick <= to; tick += 2.0) {
            if (stalledBetween(std::max(tick - window, from), tick) >= stall) {
                return tick;
            }
        }
        return std::nullopt;
    }

    struct Seen {
        double at;
        bool slowed;
        bool held;
        std::string lastCheck;
        // Full checks so far.
        int full;
    };

    // Runs the agent until `until` seconds, with tasks waiting busy(t) percent of the time at t
    // seconds; every step's outcome is kept. `triggers`: the waits can wake on pressure, as the
    // kernel's triggers would. `jumpAt`: the wall clock leaps by `jump` there.
    int run(const std::function<double(double)>& busy, double until, pid_t server, bool triggers,
            std::optional<double> jumpAt = std::nullopt,
            Clock::duration jump = Clock::duration::zero()) {
        busy_ = busy;
        Check::WatchSeams seams;
        seams.pressureTriggers = triggers;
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
        seams.measureGpu = [this](const std::vector<Gpu::ServerProcesses>& servers, double) {
            ++gpuLooks_;
            gpuAskedFor_ = servers;
            return machine.gpu;
        };
        double t = 0.0;
        seams.wait = [&](std::chrono::milliseconds duration, bool onPressure) {
            if (betweenSteps_) {
                betweenSteps_(t);
            }
            const std::optional<ProcessInfo> p = processNow(server);
            seen_.push_back({t, p && p->nice == 19, p && isStoppedState(p->state),
                             heat().lastCheck.value_or(""), full_});
            EXPECT_TRUE(triggers || !onPressure) << "asked for triggers that are not there";
            double next = t + std::chrono::duration<double>(duration).count();
            Check::Wake woke = Check::Wake::timeout;
            if (onPressure) {
                if (std::optional<double> fired = triggerWithin(t, next)) {
                    next = *fired;
                    woke = Check::Wake::pressure;
                }
            }
            const auto elapsed = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(next - t));
            now += elapsed;
            steady_ += elapsed;
            if (jumpAt && t < *jumpAt && next >= *jumpAt) {
                now += jump;
            }
            t = next;
            showMachineAt(t);
            return t < until ? woke : Check::Wake::stop;
        };
        showMachineAt(0.0);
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
    // Whether the server, running and past `onset`, keeps the GPU busy at t seconds.
    static bool crowdsFrom(pid_t server, double onset, double t) {
        const std::optional<ProcessInfo> p = processNow(server);
        return !(p && isStoppedState(p->state)) && t >= onset;
    }
    // A GPU the server keeps 98 % busy with 91 % of it while it crowds, 40 % busy with 30 % of
    // it before, and nothing of it while held.
    static GpuFigures serverOnGpu(pid_t server, bool crowding) {
        const std::optional<ProcessInfo> p = processNow(server);
        const bool held = p && isStoppedState(p->state);
        return crowdedGpu(crowding ? 98.0 : 40.0, held ? 0.0 : crowding ? 91.0 : 30.0);
    }
    // Called with the time of each step as it ends, before the wait.
    std::function<void(double)> betweenSteps_;
    // The GPU figures at t seconds; quiet steps that read them, and for which servers.
    std::function<std::optional<GpuFigures>(double)> gpu_;
    int gpuLooks_ = 0;
    std::vector<Gpu::ServerProcesses> gpuAskedFor_;

private:
    std::function<double(double)> busy_;
    double stalledUs_ = 1e9;
    double shownAt_ = 0.0;
    std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
};

// How quickly each way of waiting eases an overload and lets it go, and what a calm minute costs.
struct Cadence {
    const char* name;
    bool triggers;
    // Onset to held, at most and (one overloaded step is not an overload) at least.
    double maxHeld;
    double minSlowed;
    // Steps in the calm first minute, at most.
    int maxCalmSteps;
};

void PrintTo(const Cadence& c, std::ostream* os) {
    *os << c.name;
}

class WatchCadenceTest : public WatchTest, public ::testing::WithParamInterface<Cadence> {};

// Calm costs a full check at each refresh and, without triggers, a few file reads per step in
// between; an overload is eased within seconds, and calm lets go within half a minute. The times
// are of the steps' own clock.
TEST_P(WatchCadenceTest, EasesWithinSecondsLetsGoSoonAfterCalmAndLooksCloselyOnlyWhenItMust) {
    const Cadence c = GetParam();
    const pid_t server = children_.start("ollama", "sleep");
    machine.visible = {server};
    const double onset = 62.5; // mid-step, as an overload really begins
    const double calmFrom = 150.0;
    auto busy = [&](double t) { return t >= onset && t < calmFrom ? 100.0 : 2.0; };
    ASSERT_EQ(run(busy, 240.0, server, c.triggers), 0) << lastErr;

    // The first minute is calm: the first step and the refreshes are full checks, the rest only
    // read the pressure figures; the heat state never gets older than the refresh.
    int calmSteps = 0;
    int calmFull = 0;
    std::string written;
    double writtenAt = 0.0;
    for (const Seen& s : seen_) {
        if (s.lastCheck != written) {
            written = s.lastCheck;
            writtenAt = s.at;
        }
        if (s.at < 60.0) {
            ++calmSteps;
            calmFull = s.full;
            EXPECT_LE(s.at - writtenAt,
                      std::chrono::duration<double>(Thresholds::heatRefresh).count())
                << "heat state stale at " << s.at;
        }
    }
    EXPECT_LE(calmFull, 3) << "full checks in the calm first minute";
    EXPECT_LE(calmSteps, c.maxCalmSteps) << "steps in the calm first minute";

    const std::optional<double> slowed = firstAt(0.0, [](const Seen& s) { return s.slowed; });
    const std::optional<double> held = firstAt(0.0, [](const Seen& s) { return s.held; });
    ASSERT_TRUE(held.has_value()) << lastErr;
    EXPECT_LE(*held - onset, c.maxHeld);
    if (canLowerNiceAgain()) {
        ASSERT_TRUE(slowed.has_value()) << lastErr;
        EXPECT_GT(*slowed - onset, c.minSlowed) << "one overloaded step is not yet an overload";
        EXPECT_GT(*held, *slowed);
    } else {
        // No service manager here, and a nice value this user could never lower again.
        EXPECT_FALSE(slowed.has_value()) << "slowed where it could not be undone";
        EXPECT_GT(*held - onset, c.minSlowed) << "held before two overloaded steps and one more";
    }
    const std::optional<double> letGo =
        firstAt(calmFrom, [](const Seen& s) { return !s.held && !s.slowed; });
    ASSERT_TRUE(letGo.has_value());
    EXPECT_LE(*letGo - calmFrom, 30.0);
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

INSTANTIATE_TEST_SUITE_P(
    Waits, WatchCadenceTest,
    ::testing::Values(
        // The kernel wakes the agent at its next two-second update, and three one-second steps
        // follow; a calm minute is two refreshes.
        Cadence{"PressureTriggers", true, 6.0, 1.0, 3},
        // A step every five seconds until one is overloaded, then the same one-second steps.
        Cadence{"Sampling", false, 12.0, 1.0, 13}),
    [](const ::testing::TestParamInfo<Cadence>& info) { return std::string(info.param.name); });

// A burst of a few seconds is looked at but eases nothing: the verdict needs more than one
// contended window.
TEST_P(WatchCadenceTest, ABurstOfAFewSecondsIsLookedAtButEasesNothing) {
    const pid_t server = children_.start("ollama", "sleep");
    machine.visible = {server};
    auto busy = [](double t) { return t >= 62.5 && t < 65.0 ? 100.0 : 2.0; };
    ASSERT_EQ(run(busy, 120.0, server, GetParam().triggers), 0) << lastErr;
    EXPECT_TRUE(firstAt(62.6, [](const Seen& s) { return s.at <= 66.0; }).has_value())
        << "no step saw the burst";
    EXPECT_FALSE(firstAt(0.0, [](const Seen& s) { return s.slowed || s.held; }).has_value());
    EXPECT_TRUE(book().records.empty());
}

// A pressure that hovers between the marks neither lets go nor holds again: the verdict does
// not flap.
TEST_F(WatchTest, APressureBetweenTheMarksDoesNotFlap) {
    const pid_t server = children_.start("ollama", "sleep");
    machine.visible = {server};
    auto busy = [](double t) {
        if (t < 20.0) {
            return 100.0;
        }
        // Between the calm mark (20 %) and the hot mark (50 %), with a calm moment now and then.
        const int k = static_cast<int>(t / 5.0) % 4;
        return k == 0 ? 10.0 : 35.0 + 5.0 * k;
    };
    ASSERT_EQ(run(busy, 180.0, server, true), 0) << lastErr;
    const std::optional<double> held = firstAt(0.0, [](const Seen& s) { return s.held; });
    ASSERT_TRUE(held.has_value()) << lastErr;
    for (const Seen& s : seen_) {
        if (s.at >= *held) {
            EXPECT_TRUE(s.held) << "let go at " << s.at;
        }
    }
}

// No trigger sees a GPU: while a listed server runs on one, a calm agent steps every five seconds
// instead of sleeping out the minute, in quiet steps that read the GPU and take no full check.
// A server crowding another client out is held within seconds of the onset, and let go after
// five calm steps once the other client has stopped waiting.
TEST_F(WatchTest, AServerOnAGpuIsLookedAtEveryFiveSecondsAndHeldWhenItCrowdsIt) {
    const pid_t server = children_.start("ollama", "sleep");
    machine.visible = {server};
    const double onset = 62.5;
    const double otherStops = 80.0;
    gpu_ = [&](double t) {
        const bool crowding = crowdsFrom(server, onset, t);
        GpuFigures figures = serverOnGpu(server, crowding);
        figures.devices[0].otherClientActive = t < otherStops;
        return std::optional<GpuFigures>(figures);
    };
    ASSERT_EQ(run([](double) { return 2.0; }, 150.0, server, true), 0) << lastErr;

    int calmSteps = 0;
    double before = 0.0;
    for (const Seen& s : seen_) {
        if (s.at < 60.0) {
            ++calmSteps;
            EXPECT_LE(s.at - before, 5.0 + 1e-6) << "slept on the triggers until " << s.at;
            EXPECT_LE(s.full, 3) << "full checks in the calm first minute";
            before = s.at;
        }
    }
    EXPECT_GE(calmSteps, 11);
    EXPECT_GE(gpuLooks_, 9) << "the quiet steps did not look at the GPU";
    ASSERT_EQ(gpuAskedFor_.size(), 1u);
    EXPECT_EQ(gpuAskedFor_[0].label, "ollama");
    EXPECT_EQ(gpuAskedFor_[0].pids, std::vector<std::int64_t>{server});

    EXPECT_FALSE(firstAt(0.0, [&](const Seen& s) {
                     return s.at < onset && (s.slowed || s.held);
                 }).has_value());
    const std::optional<double> held = firstAt(0.0, [](const Seen& s) { return s.held; });
    ASSERT_TRUE(held.has_value()) << lastErr;
    EXPECT_LE(*held - onset, 10.0);
    const std::optional<double> letGo =
        firstAt(*held, [](const Seen& s) { return !s.held && !s.slowed; });
    ASSERT_TRUE(letGo.has_value());
    EXPECT_GE(*letGo - *held, 20.0) << "five calm steps, not one";
    EXPECT_LE(*letGo - *held, 31.0);
    for (const Seen& s : seen_) {
        if (s.at > *letGo) {
            EXPECT_FALSE(s.held || s.slowed) << "eased again with nobody waiting, at " << s.at;
        }
    }
    EXPECT_TRUE(book().records.empty());
}

// As the real sampler does, the first look at a crowded GPU cannot yet tell whether another
// client used it; the agent looks again a second later rather than at its next five-second step.
TEST_F(WatchTest, AGpuThatSeemsCrowdedIsLookedAtAgainWithinASecond) {
    const pid_t server = children_.start("ollama", "sleep");
    machine.visible = {server};
    const double onset = 62.5;
    std::optional<double> firstCrowdedLook;
    std::vector<double> looks;
    gpu_ = [&](double t) {
        const bool crowding = crowdsFrom(server, onset, t);
        GpuFigures figures = serverOnGpu(server, crowding);
        if (crowding && !firstCrowdedLook) {
            firstCrowdedLook = t;
            figures.devices[0].otherClientActive.reset();
        } else {
            figures.devices[0].otherClientActive = crowding;
        }
        looks.push_back(t);
        return std::optional<GpuFigures>(figures);
    };
    ASSERT_EQ(run([](double) { return 2.0; }, 100.0, server, true), 0) << lastErr;

    ASSERT_TRUE(firstCrowdedLook.has_value());
    const auto next = std::upper_bound(looks.begin(), looks.end(), *firstCrowdedLook);
    ASSERT_NE(next, looks.end());
    EXPECT_LE(*next - *firstCrowdedLook, 1.0 + 1e-6) << "waited a whole step to look again";
    const std::optional<double> held = firstAt(0.0, [](const Seen& s) { return s.held; });
    ASSERT_TRUE(held.has_value()) << lastErr;
    EXPECT_LE(*held - onset, 8.0);
}

// The cap ends a hold under a lasting overload with nothing else happening, and stopping the
// agent lets every hold go.
TEST_F(WatchTest, TheHoldCapHoldsWithoutACheckAndAStopLetsGo) {
    const pid_t server = children_.start("ollama", "sleep");
    machine.visible = {server};
    ASSERT_EQ(run([](double) { return 100.0; }, 60.0, server, true, 40.0, Thresholds::maxHold), 0)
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
    ASSERT_EQ(run([](double) { return 2.0; }, 25.0, server, false), 0) << lastErr;
    EXPECT_EQ(full_, 1) << "only the first step looks closely";
    EXPECT_GE(light_, 4);
}

// A calm agent does not write its history at every refresh: it keeps the load samples in memory
// and writes them every few minutes and when it stops, so that none of them is lost.
TEST_F(WatchTest, ACalmAgentWritesItsHistoryEveryFewMinutesAndKeepsEverySampleThroughItsStop) {
    const pid_t server = children_.start("ollama", "sleep");
    machine.visible = {server};
    const std::filesystem::path file = home() / "state" / CheckHistoryFile::fileName;
    const double keep = std::chrono::duration<double>(Thresholds::historyKeep).count();
    std::vector<std::pair<double, std::optional<StateStore::FileStamp>>> stamps;
    betweenSteps_ = [&](double t) { stamps.emplace_back(t, StateStore::stampOf(file)); };
    const double until = 3 * keep;
    ASSERT_EQ(run([](double) { return 2.0; }, until, server, true), 0) << lastErr;

    // A heat-state refresh a minute, but the history only when it tells something new (the load
    // pattern taking shape) and when its samples are historyKeep old.
    std::vector<double> writes;
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        if (stamps[i].second != stamps[i - 1].second) {
            writes.push_back(stamps[i].first);
        }
    }
    EXPECT_LE(writes.size(), 3u) << "written at calm refreshes";
    EXPECT_TRUE(std::any_of(writes.begin(), writes.end(), [&](double t) { return t > keep; }))
        << "kept in memory for good";

    const CheckHistory after = CheckHistoryFile::load(home());
    // One load sample a minute, the last minutes' kept through the stop.
    EXPECT_EQ(after.loadPerCore.size(), Thresholds::loadHistorySize);
    ASSERT_TRUE(after.loadSampledAt.has_value());
    const double wall = std::chrono::duration<double>(now.time_since_epoch()).count();
    EXPECT_LE(wall - *after.loadSampledAt, 70.0) << "the last samples were lost at the stop";
}

// A history that another check wrote meanwhile (an unload it told of) is what the agent goes on
// from; it is not overwritten from the agent's memory, at a step or at the stop.
TEST_F(WatchTest, AHistoryWrittenByAnotherCheckMeanwhileIsNotOverwritten) {
    const pid_t server = children_.start("ollama", "sleep");
    machine.visible = {server};
    bool told = false;
    betweenSteps_ = [&](double t) {
        if (!told && t > 100.0) {
            CheckHistory other = CheckHistoryFile::load(home());
            other.gpuUnloads.push_back({"2026-12-19T03:00:00Z", "Asked ollama to unload."});
            ASSERT_TRUE(CheckHistoryFile::save(home(), other).has_value());
            told = true;
        }
    };
    ASSERT_EQ(run([](double) { return 2.0; }, 250.0, server, true), 0) << lastErr;
    ASSERT_TRUE(told);
    const CheckHistory after = CheckHistoryFile::load(home());
    ASSERT_EQ(after.gpuUnloads.size(), 1u) << "the other check's history was overwritten";
    EXPECT_GE(after.loadPerCore.size(), 3u) << "the agent stopped sampling";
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

// A check that fails mid-way (memory ran out under the lock) ends with a sentence and lets every
// hold go, as the agent's stop does, instead of aborting and leaving a server frozen.
TEST_F(WatchTest, AFailureMidCheckEndsWithASentenceAndLetsEveryHoldGo) {
    const pid_t server = children_.start("ollama", "sleep");
    machine.visible = {server};
    machine.cpuPressure.reset(); // the load decides
    checks(3, hotLoad);
    ASSERT_TRUE(waitForState(server, isStoppedState)) << lastErr;

    for (const char* command : {"check", "watch"}) {
        SCOPED_TRACE(command);
        Subprocess::Options options;
        options.environment = Subprocess::Environment{{"VORLIX_HOME", home().string()},
                                                      {"PATH", "/usr/bin:/bin"},
                                                      {"VORLIX_TEST_FAIL_MID_CHECK", "1"}};
        options.capturedStream = Subprocess::Options::Stream::error;
        options.timeout = std::chrono::seconds(30);
        const Subprocess::Result result =
            Subprocess::run(fs::canonical(VORLIX_CHECKER_PROGRAM).string(), {command}, options);
        ASSERT_TRUE(result.started);
        EXPECT_EQ(result.exitStatus, std::optional<int>(1)) << result.output;
        EXPECT_THAT(result.output,
                    HasSubstr(std::string("vorlix: ") + command +
                              " stopped by an unexpected failure (std::bad_alloc); letting every "
                              "held process continue.\n"));
        EXPECT_TRUE(waitForState(server, isRunningState));
        EXPECT_TRUE(book().records.empty());
        checks(3, hotLoad); // held again for the next command
        ASSERT_TRUE(waitForState(server, isStoppedState)) << lastErr;
    }
}

} // namespace
} // namespace vorlix::checker::testing
