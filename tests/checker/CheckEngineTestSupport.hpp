#pragma once

// Shared by the check engine's tests: a machine whose load the test sets, a clock the test moves,
// and real children of the test's own under AI servers' names. The engine acts on real
// processes, so the process table it is shown holds nothing but these children.

#include "vorlix/StateStore.hpp"
#include "vorlix/check/CheckEngine.hpp"
#include "vorlix/ease/EaseRecords.hpp"

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/status/ObserveOnly.hpp"
#include "VorlixCore/status/PellStatusBuilder.hpp"
#include "VorlixCore/system/ProcessTable.hpp"

#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vorlix::checker::testing {

using vorlix::testing::TempDir;
using Clock = std::chrono::system_clock;
namespace fs = std::filesystem;

// Loads as the tests use them, on a four-core machine: 2.0 per core is overloaded, 1.25 per core
// lies between the marks, 0.25 per core is calm.
inline constexpr double hotLoad = 8.0;
inline constexpr double warmLoad = 5.0;
inline constexpr double calmLoad = 1.0;

// The machine as the test wants the check to see it.
struct FakeMachine {
    double load1 = calmLoad;
    std::int64_t cpuCount = 4;
    std::optional<Pressure> cpuPressure{};
    std::optional<Pressure> memoryPressure{};
    std::optional<double> swapUsedMB{};
    std::optional<double> swapPct{};
    // Real processes shown in the table (the test's own children), read afresh at each check.
    std::vector<pid_t> visible{};
    // Made-up rows added as they are.
    std::vector<ProcessInfo> extraRows{};
    // Set by tests that judge CPU rates: the machine's clock in seconds instead of the real boot
    // clock, and the CPU time to report for some of the visible processes, so a crowded test
    // machine cannot slow a child below the rate the test means.
    std::optional<double> clock{};
    std::map<pid_t, double> cpuSeconds{};
    // The GPU figures the check reads, as the sampler would give them.
    std::optional<GpuFigures> gpu{};

    Measurements measure() const {
        Measurements m;
        m.load1 = load1;
        m.cpuCount = cpuCount;
        m.cpuPressure = cpuPressure;
        m.memoryPressure = memoryPressure;
        m.swapUsedMB = swapUsedMB;
        m.swapPct = swapPct;
        for (const ProcessInfo& p : ProcessTable::snapshot()) {
            if (std::find(visible.begin(), visible.end(), p.pid) != visible.end()) {
                m.processes.push_back(p);
                if (auto cpu = cpuSeconds.find(p.pid); cpu != cpuSeconds.end()) {
                    m.processes.back().cpuSeconds = cpu->second;
                }
            }
        }
        m.processes.insert(m.processes.end(), extraRows.begin(), extraRows.end());
        m.clockSeconds = clock ? *clock : MeasurementReader::clockSeconds();
        m.gpu = gpu;
        return m;
    }
};

// An amdgpu card `busyPct` busy whose busiest engine Ollama holds `ollamaPct` of while another
// client used it: what the sampler reads while a server crowds a game or the desktop out.
inline GpuFigures crowdedGpu(double busyPct = 98.0, std::optional<double> ollamaPct = 91.0) {
    GpuFigures figures;
    GpuDevice card;
    card.id = "0000:03:00.0";
    card.driver = "amdgpu";
    card.busyPct = busyPct;
    card.vramUsedMB = 7000.0;
    card.vramTotalMB = 8176.0;
    card.otherClientActive = true;
    figures.devices = {card};
    figures.servers = {{"ollama", card.id, 6144.0, ollamaPct}};
    return figures;
}

inline std::optional<ProcessInfo> processNow(pid_t pid) {
    return ProcessTable::find(pid);
}

// Waits (up to five seconds) until the process's state letter satisfies `pred`.
inline bool waitForState(pid_t pid, const std::function<bool(char)>& pred) {
    for (int i = 0; i < 500; ++i) {
        std::optional<ProcessInfo> p = processNow(pid);
        if (p && pred(p->state)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The nice value of every thread of the process: the kernel keeps one per thread.
inline std::vector<int> threadNices(pid_t pid) {
    std::vector<int> nices;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        errno = 0;
        const int nice =
            getpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(entry.path().filename())));
        if (errno == 0) {
            nices.push_back(nice);
        }
    }
    return nices;
}

inline bool isStoppedState(char s) {
    return s == 'T' || s == 't';
}

inline bool isRunningState(char s) {
    return s == 'S' || s == 'R';
}

// Children of the test, started from copies of the child program under the names asked for.
// Every one is let continue and killed when the object goes, whatever the test did to it.
class Children {
public:
    explicit Children(fs::path binDir) : binDir_(std::move(binDir)) {
        fs::create_directories(binDir_);
    }
    ~Children() {
        for (pid_t pid : pids_) {
            kill(pid, SIGCONT);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;

    // "sleep" or "spin"; with `uid`, the child drops to that user before it runs (root only).
    pid_t start(const std::string& name, const std::string& mode,
                std::optional<uid_t> uid = std::nullopt) {
        const fs::path program = binDir_ / name;
        if (!fs::exists(program)) {
            fs::copy_file(VORLIX_CHILD_PROGRAM, program);
            fs::permissions(program, fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
        }
        const pid_t pid = fork();
        if (pid == 0) {
            if (uid && (setgid(*uid) != 0 || setuid(*uid) != 0)) {
                _exit(127);
            }
            // A listed server runs in its serving form ("ollama serve"): only that is eased.
            if (name == "ollama") {
                execl(program.c_str(), program.c_str(), "serve", mode.c_str(),
                      static_cast<char*>(nullptr));
            }
            execl(program.c_str(), program.c_str(), mode.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid > 0) {
            pids_.push_back(pid);
            // The table shows the new name only once exec has happened, and exec names the
            // process a moment before the new command line is in place (the table skips a
            // process without one, as it skips kernel threads and zombies).
            for (int i = 0; i < 500; ++i) {
                std::optional<ProcessInfo> p = processNow(pid);
                if (p && p->name == name.substr(0, 15) && !p->commandLine.empty() &&
                    (!uid || p->uid == *uid)) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return pid;
    }

private:
    fs::path binDir_;
    std::vector<pid_t> pids_;
};

// A data home, the agent installed (so the app's status builder gives its verdict rows), a clock
// that moves one minute per check, and the machine.
class CheckFixture : public ::testing::Test {
protected:
    CheckFixture() {
        vorlix::testing::writeFile(agents_ / ObserveOnly::agentFileName(),
                                   "[Service]\nExecStart=/usr/bin/vorlix check\n");
    }

    const fs::path& home() const { return home_.path(); }
    fs::path stateFile(const std::string& name) const { return home() / "state" / name; }

    // One check; the clock moves on by `step` afterwards.
    int check(bool dryRun = false, Clock::duration step = std::chrono::minutes(1)) {
        CheckEngine::Seams seams{[this] { return std::optional<Measurements>(machine.measure()); },
                                 [this] { return now; }, checkerProgram};
        std::ostringstream err;
        const int status = CheckEngine::run(home(), Check::Options{dryRun}, seams, err);
        lastErr = err.str();
        lastCheckAt = now;
        now += step;
        return status;
    }

    void checks(int count, double load, bool dryRun = false) {
        machine.load1 = load;
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(check(dryRun), 0) << lastErr;
        }
    }

    HeatState heat() const {
        std::optional<HeatState> parsed =
            HeatState::parse(vorlix::testing::readFileText(stateFile("heat-state.json")));
        return parsed.value_or(HeatState{});
    }

    EaseBook book() const { return EaseRecords::load(home()).book; }

    // What the app would show for the file right after the last check.
    PellStatus status() const {
        return PellStatusBuilder::build(heat(), home(), agents_, lastCheckAt);
    }

    FakeMachine machine;
    // Set where a test wants the hold cap's timer scheduled (a real user manager runs).
    fs::path checkerProgram{};
    Clock::time_point now = Clock::time_point(std::chrono::seconds(1'900'000'000));
    Clock::time_point lastCheckAt = now;
    std::string lastErr;

private:
    TempDir home_;
    TempDir agentsDir_;
    fs::path agents_ = agentsDir_.path();
};

} // namespace vorlix::checker::testing
