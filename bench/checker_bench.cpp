// What one periodic check costs on this machine, and what the resident agent (`vorlix watch`)
// costs an hour while the machine is calm: CPU time (user + system) and peak resident
// memory, measured with getrusage. Checks run observe-only against a fresh data home, so the
// benchmark never eases a real process; everything else (the real measurement with the whole
// process table, the verdict, every file read and written under the lock) is the check's own
// work. Prints figures; asserts nothing.

#include "vorlix/check/Check.hpp"
#include "vorlix/check/CheckEngine.hpp"
#include "vorlix/check/Measurements.hpp"
#include "vorlix/check/Thresholds.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double cpuSeconds(const rusage& r) {
    return seconds(r.ru_utime) + seconds(r.ru_stime);
}

double selfCpu() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return cpuSeconds(r);
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

struct ChildCost {
    double cpuMs = 0;
    long maxRssKiB = 0;
    int status = -1;
};

// One check in a forked child: the CPU it used and its peak resident set. The child starts with
// this benchmark's own pages (a few MB of libraries), so the figure is an upper bound.
ChildCost checkInChild(const std::filesystem::path& home) {
    ChildCost cost;
    const pid_t pid = fork();
    if (pid == 0) {
        std::ostringstream err;
        _exit(vorlix::checker::Check::run(home, {true}, err));
    }
    int status = 0;
    rusage r{};
    wait4(pid, &status, 0, &r);
    cost.cpuMs = cpuSeconds(r) * 1000.0;
    cost.maxRssKiB = r.ru_maxrss;
    cost.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return cost;
}

// The program itself, as the service manager starts it: `vorlix check --dry-run`.
ChildCost checkByProgram(const std::filesystem::path& home) {
    ChildCost cost;
    const std::string program = VORLIX_CHECKER_PROGRAM;
    const std::string homeVar = "VORLIX_HOME=" + home.string();
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).substr(0, 12) != "VORLIX_HOME=") {
            env.push_back(*e);
        }
    }
    env.push_back(const_cast<char*>(homeVar.c_str()));
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("check"),
                    const_cast<char*>("--dry-run"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return cost;
    }
    int status = 0;
    rusage r{};
    wait4(pid, &status, 0, &r);
    cost.cpuMs = cpuSeconds(r) * 1000.0;
    cost.maxRssKiB = r.ru_maxrss;
    cost.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return cost;
}

void report(const char* what, const std::vector<ChildCost>& costs) {
    std::vector<double> cpu;
    long rss = 0;
    for (const ChildCost& c : costs) {
        cpu.push_back(c.cpuMs);
        rss = std::max(rss, c.maxRssKiB);
    }
    std::printf("%-44s median %6.2f ms CPU, max %6.2f ms; peak resident %5.2f MB\n", what,
                median(cpu), *std::max_element(cpu.begin(), cpu.end()),
                static_cast<double>(rss) / 1024.0);
}

} // namespace

int main() {
    char pattern[] = "/tmp/vorlix-checker-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const std::filesystem::path home = pattern;
    std::optional<vorlix::checker::Measurements> m = vorlix::checker::MeasurementReader::measure();
    std::printf("machine: %zu processes, %lld cores, pressure figures %s\n",
                m ? m->processes.size() : 0u, m ? static_cast<long long>(m->cpuCount) : 0LL,
                m && m->cpuPressure ? "present" : "absent");

    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    std::printf("benchmark process before any check: peak resident %.2f MB\n",
                static_cast<double>(self.ru_maxrss) / 1024.0);

    constexpr int runs = 30;
    std::vector<ChildCost> forked;
    for (int i = 0; i < runs; ++i) {
        forked.push_back(checkInChild(home));
        if (forked.back().status != 0) {
            std::fprintf(stderr, "check failed in the child (%d)\n", forked.back().status);
            return 1;
        }
    }
    report("one check in a forked child", forked);

    std::vector<ChildCost> programRuns;
    for (int i = 0; i < runs; ++i) {
        ChildCost c = checkByProgram(home);
        if (c.status != 0) {
            programRuns.clear();
            break;
        }
        programRuns.push_back(c);
    }
    if (programRuns.empty()) {
        std::printf("%-44s not available (the program does not check yet)\n",
                    "`vorlix check --dry-run` as a program");
    } else {
        report("`vorlix check --dry-run` as a program", programRuns);
    }

    constexpr int inProcess = 200;
    const double before = selfCpu();
    for (int i = 0; i < inProcess; ++i) {
        std::ostringstream err;
        vorlix::checker::Check::run(home, {true}, err);
    }
    std::printf("%-44s mean   %6.2f ms CPU\n", "one check, in process (200 in a row)",
                (selfCpu() - before) * 1000.0 / inProcess);

    const double measureBefore = selfCpu();
    for (int i = 0; i < inProcess; ++i) {
        vorlix::checker::MeasurementReader::measure();
    }
    std::printf("%-44s mean   %6.2f ms CPU\n", "  of which the measurement (process table)",
                (selfCpu() - measureBefore) * 1000.0 / inProcess);
    std::printf("target: <= 10 ms CPU and <= 5 MB resident per check\n");

    // The resident agent while calm: a quiet step reads the pressure, load and swap figures
    // only; a full check (observe-only here) refreshes the heat state every 30 s.
    namespace T = vorlix::checker::Thresholds;
    constexpr int samples = 5000;
    const double lightBefore = selfCpu();
    for (int i = 0; i < samples; ++i) {
        vorlix::checker::MeasurementReader::measureMachine();
    }
    const double lightMs = (selfCpu() - lightBefore) * 1000.0 / samples;
    const double fullBefore = selfCpu();
    vorlix::checker::Check::Options resident;
    resident.dryRun = true;
    resident.resident = true;
    for (int i = 0; i < inProcess; ++i) {
        std::ostringstream err;
        vorlix::checker::CheckEngine::run(home, resident,
                                          vorlix::checker::CheckEngine::systemSeams(), err);
    }
    const double fullMs = (selfCpu() - fullBefore) * 1000.0 / inProcess;
    const double stepsPerHour = 3600.0 / static_cast<double>(T::stepInterval.count());
    const double fullPerHour = 3600.0 / static_cast<double>(T::heatRefresh.count());
    const double hourMs = (stepsPerHour - fullPerHour) * lightMs + fullPerHour * fullMs;
    std::printf("%-44s mean   %6.3f ms CPU\n", "resident agent: one quiet sample", lightMs);
    std::printf("%-44s mean   %6.2f ms CPU\n", "resident agent: one full step (refresh)", fullMs);
    std::printf("%-44s %.0f quiet + %.0f full steps = %.0f ms CPU, %.4f %% of a core\n",
                "resident agent: one calm hour", stepsPerHour - fullPerHour, fullPerHour, hourMs,
                hourMs / 3600.0 / 10.0);

    // The program itself, as the service manager runs it (observe-only): its time on a CPU from
    // /proc/PID/schedstat (nanoseconds; the tick counts of stat are too coarse for this), after
    // its start and over the minute that follows. On a machine that is not calm it takes full
    // steps more often, so the figure is then an upper bound.
    {
        const std::string program = VORLIX_CHECKER_PROGRAM;
        const std::string homeVar = "VORLIX_HOME=" + home.string();
        std::vector<char*> env = {const_cast<char*>(homeVar.c_str()),
                                  const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("watch"),
                        const_cast<char*>("--dry-run"), nullptr};
        auto onCpuMs = [](pid_t pid) {
            std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
            unsigned long long ns = 0;
            if (f != nullptr) {
                if (std::fscanf(f, "%llu", &ns) != 1) {
                    ns = 0;
                }
                std::fclose(f);
            }
            return static_cast<double>(ns) / 1e6;
        };
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()) == 0) {
            sleep(3);
            const double started = onCpuMs(pid);
            constexpr int seconds = 60;
            sleep(seconds);
            const double ms = onCpuMs(pid) - started;
            kill(pid, SIGTERM);
            int status = 0;
            rusage r{};
            wait4(pid, &status, 0, &r);
            double some = 0.0;
            if (std::FILE* f = std::fopen("/proc/pressure/cpu", "r")) {
                if (std::fscanf(f, "some avg10=%*f avg60=%lf", &some) != 1) {
                    some = 0.0;
                }
                std::fclose(f);
            }
            std::printf("%-44s start %.1f ms; then %.2f ms CPU in %d s: %.0f ms an hour, %.4f %% "
                        "of a core (CPU pressure avg60 meanwhile %.1f %%); peak resident %.2f MB\n",
                        "`vorlix watch --dry-run` as a program", started, ms, seconds,
                        ms * 3600.0 / seconds, ms / seconds / 10.0, some,
                        static_cast<double>(r.ru_maxrss) / 1024.0);
        }
    }
    std::printf("target: <= 0.05 %% of a core while calm (1800 ms CPU an hour)\n");

    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
