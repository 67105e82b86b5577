// What one periodic check costs on this machine: CPU time (user + system) and peak resident
// memory, measured with getrusage. Checks run observe-only against a fresh data home, so the
// benchmark never eases a real process; everything else (the real measurement with the whole
// process table, the verdict, every file read and written under the lock) is the check's own
// work. Prints figures; asserts nothing.

#include "vorlix/check/Check.hpp"
#include "vorlix/check/Measurements.hpp"

#include <algorithm>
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

    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
