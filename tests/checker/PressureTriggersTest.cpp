// The kernel's pressure triggers, for real: one fires under a real burst of busy processes, and
// wherever a trigger cannot be set the agent samples instead and says why, in `vorlix status`
// too.

#include "CheckerTestSupport.hpp"

#include "vorlix/check/Check.hpp"
#include "vorlix/check/PressureTriggers.hpp"

#include <gmock/gmock.h>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vorlix::checker::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Wake = PressureTriggers::Wake;

const fs::path kernelPressure = "/proc/pressure";

// Blocks the stop signals for the test's thread, as the agent does before it arms, and puts the
// mask back afterwards.
class BlockedStops {
public:
    BlockedStops() {
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGTERM);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &stops, &before_);
    }
    ~BlockedStops() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

private:
    sigset_t before_{};
};

// Busy children, two for each processor, so that runnable tasks wait for a processor all the
// time. Each ends by itself after `bound` should the test not end it first.
class Burners {
public:
    explicit Burners(std::chrono::seconds bound) {
        const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
        for (long i = 0; i < 2 * cores; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                alarm(static_cast<unsigned>(bound.count()));
                volatile unsigned long spin = 0;
                for (;;) {
                    spin = spin + 1;
                }
            }
            if (pid > 0) {
                pids_.push_back(pid);
            }
        }
    }
    ~Burners() {
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
        }
        for (pid_t pid : pids_) {
            waitpid(pid, nullptr, 0);
        }
    }
    std::size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

TEST(PressureTriggersTest, TheCpuTriggerFiresUnderARealBurst) {
    if (!fs::exists(kernelPressure / "cpu")) {
        GTEST_SKIP() << "this kernel reports no pressure figures";
    }
    BlockedStops blocked;
    PressureTriggers triggers = PressureTriggers::arm(kernelPressure, PressureTriggers::standard());
    ASSERT_TRUE(triggers.armed()) << "the kernel refused the agent's triggers: " << triggers.why();
    EXPECT_THAT(triggers.describe(), StartsWith("pressure triggers (cpu some 1000000 2000000"));

    Burners burners(std::chrono::seconds(15));
    ASSERT_GT(burners.size(), 0u);
    const auto start = std::chrono::steady_clock::now();
    // The kernel looks at unprivileged triggers every 2 s; a second of stall in a window takes
    // one or two of those. Ten seconds is plenty on any machine that schedules at all.
    Wake woke = Wake::timeout;
    while (woke == Wake::timeout &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        woke = triggers.wait(std::chrono::seconds(10), true);
    }
    EXPECT_EQ(woke, Wake::pressure) << "no trigger within ten seconds of the burst";
    EXPECT_TRUE(triggers.armed());
}

// Wherever a trigger cannot be set the result is sampling, with the reason, and the wait is a
// plain timed one: a file that takes the write and never fires must not pass for a trigger.
TEST(PressureTriggersTest, FallsBackToSamplingWhereNoTriggerCanBeSet) {
    vorlix::testing::TempDir plain;
    vorlix::testing::writeFile(plain.path() / "cpu", "some avg10=0.00 avg60=0.00 total=0\n");
    vorlix::testing::writeFile(plain.path() / "memory", "some avg10=0.00 avg60=0.00 total=0\n");
    struct Case {
        const char* what;
        fs::path directory;
        std::vector<PressureTrigger> triggers;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"plain files", plain.path(), PressureTriggers::standard(),
         "is not a kernel pressure file"},
        {"no pressure figures", plain.path() / "absent", PressureTriggers::standard(),
         "reports no pressure figures"},
        // A one-second window: only a process with CAP_SYS_RESOURCE may ask for one.
        {"a window the kernel refuses",
         kernelPressure,
         {{"cpu", std::chrono::microseconds(100'000), std::chrono::microseconds(1'000'000)}},
         "the kernel refused the trigger \"some 100000 1000000\""},
        // The second of two cannot be set: none stays armed.
        {"one of two refused",
         kernelPressure,
         {PressureTriggers::standard()[0],
          {"memory", std::chrono::microseconds(100'000), std::chrono::microseconds(3'000'000)}},
         "the kernel refused the trigger \"some 100000 3000000\""},
    };
    BlockedStops blocked;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.directory == kernelPressure && !fs::exists(kernelPressure / "cpu")) {
            continue; // covered by "no pressure figures"
        }
        PressureTriggers triggers = PressureTriggers::arm(c.directory, c.triggers);
        if (triggers.armed() && std::string_view(c.what) == "a window the kernel refuses") {
            continue; // a privileged process may ask for any window
        }
        EXPECT_FALSE(triggers.armed());
        EXPECT_THAT(triggers.why(), HasSubstr(c.why));
        EXPECT_THAT(triggers.describe(), StartsWith("sampling every 5 s ("));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(triggers.wait(std::chrono::milliseconds(200), true), Wake::timeout);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    }
}

// A stop signal ends the wait at once, armed or not.
TEST(PressureTriggersTest, AStopSignalEndsTheWait) {
    BlockedStops blocked;
    vorlix::testing::TempDir none;
    for (const fs::path& directory : {kernelPressure, none.path()}) {
        SCOPED_TRACE(directory.string());
        PressureTriggers triggers = PressureTriggers::arm(directory, PressureTriggers::standard());
        pthread_kill(pthread_self(), SIGHUP);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(triggers.wait(std::chrono::seconds(20), true), Wake::stop);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

// The program as the service manager starts it tells `vorlix status` how it waits, and stops
// saying so once it has ended.
class PressureWaitProgramTest : public CheckerTest {
protected:
    pid_t start(const std::optional<fs::path>& pressure) {
        program_ = fs::canonical(VORLIX_CHECKER_PROGRAM).string();
        env_ = {"VORLIX_HOME=" + dataHome().string(), "PATH=/usr/bin:/bin"};
        if (pressure) {
            env_.push_back("VORLIX_PRESSURE_DIR=" + pressure->string());
        }
        std::vector<char*> argv = {program_.data(), const_cast<char*>("watch"),
                                   const_cast<char*>("--dry-run"), nullptr};
        std::vector<char*> envp;
        for (std::string& e : env_) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, program_.c_str(), nullptr, nullptr, argv.data(), envp.data()),
                  0);
        for (int i = 0; i < 500 && !fs::exists(stateFile(Check::agentWaitFile)); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pid;
    }

    static int stop(pid_t pid) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }

    Outcome status() {
        Context c = context();
        return cli({"status"}, c);
    }

    std::string program_;
    std::vector<std::string> env_;
};

TEST_F(PressureWaitProgramTest, StatusSaysWhichWayTheAgentWaits) {
    vorlix::testing::TempDir plain;
    vorlix::testing::writeFile(plain.path() / "cpu", "some avg10=0.00 avg60=0.00 total=0\n");
    vorlix::testing::writeFile(plain.path() / "memory", "some avg10=0.00 avg60=0.00 total=0\n");
    struct Case {
        const char* what;
        std::optional<fs::path> pressure;
        std::string line;
    };
    std::vector<Case> cases = {
        {"plain files", plain.path(),
         "Agent wakes on: sampling every 5 s (" + (plain.path() / "cpu").string() +
             " is not a kernel pressure file) (pid "},
    };
    if (fs::exists(kernelPressure / "cpu")) {
        cases.push_back(
            {"the kernel's", std::nullopt,
             "Agent wakes on: pressure triggers (cpu some 1000000 2000000, memory some 200000 "
             "2000000) (pid "});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t pid = start(c.pressure);
        ASSERT_GT(pid, 0);
        const Outcome running = status();
        EXPECT_THAT(running.out, HasSubstr(c.line + std::to_string(pid) + ")\n"));
        const int ended = stop(pid);
        EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0);
        EXPECT_THAT(status().out, ::testing::Not(HasSubstr("Agent wakes on:")));
    }
}

} // namespace
} // namespace vorlix::checker::testing
