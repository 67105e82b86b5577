// Wall-clock cost of one target scan against the live process table, of the table read alone,
// and of the scanner's single questions (each reads the table once).
#include "VorlixCore/system/ProcessTable.hpp"
#include "VorlixMenuBar/Watcher/TargetScanner.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// All three are in milliseconds and are actual samples, not values interpolated between two
// samples.
struct Figures {
    double median = 0;
    double p10 = 0;
    double p90 = 0;
};

// Needs at least one run, since the percentiles index into the sorted samples. The position is cut
// down to a whole number: with 100 runs the median is index 49 (from 49.5), p10 index 9 (from 9.9)
// and p90 index 89 (from 89.1).
Figures measure(int runs, const std::function<void()>& work) {
    work(); // warm the caches
    std::vector<double> milliseconds;
    milliseconds.reserve(static_cast<std::size_t>(runs));
    for (int i = 0; i < runs; ++i) {
        // The steady clock does not jump when the system time is set, so a sample cannot come out
        // negative.
        const auto start = std::chrono::steady_clock::now();
        work();
        const auto end = std::chrono::steady_clock::now();
        milliseconds.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    const auto at = [&](double q) {
        return milliseconds[static_cast<std::size_t>(q * static_cast<double>(runs - 1))];
    };
    return {at(0.5), at(0.1), at(0.9)};
}

void report(const char* name, int runs, const Figures& f) {
    std::printf("%-44s runs %4d  median %8.3f ms  p10 %8.3f ms  p90 %8.3f ms\n", name, runs,
                f.median, f.p10, f.p90);
}

// Process directories are the entries of /proc whose names consist of digits alone; names such as
// "self" or "meminfo" are passed over.
std::vector<std::string> allPids() {
    std::vector<std::string> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) {
            pids.push_back(name);
        }
    }
    return pids;
}

} // namespace

int main() {
    using namespace vorlix;
    // Listed once, before the timings. Processes may end meanwhile, so the last measurement can
    // ask about some that are gone.
    const std::vector<std::string> pids = allPids();
    std::printf("processes on this machine: %zu, processors online: %ld\n", pids.size(),
                sysconf(_SC_NPROCESSORS_ONLN));

    const int runs = 100;
    // Adding each result's size here gives the calls a used result, so the measured work is not
    // dropped as having no effect.
    std::size_t sink = 0;
    report("TargetScanner::rows (nothing paused)", runs, measure(runs, [&] {
               sink += TargetScanner::rows({}, false, false, false, false, {}, false).size();
           }));
    std::vector<PausedEntry> paused(1);
    paused[0].label = "custom.server";
    report("TargetScanner::rows (one extra paused label)", runs, measure(runs, [&] {
               sink += TargetScanner::rows(paused, false, false, false, false, {}, false).size();
           }));
    report("ProcessTable::snapshot (what rows reads once)", runs,
           measure(runs, [&] { sink += ProcessTable::snapshot().size(); }));
    report("TargetScanner::matchingPids(\"ollama\")", runs,
           measure(runs, [&] { sink += TargetScanner::matchingPids("ollama").size(); }));
    report("TargetScanner::matchingPids(\"mlx\") (-f)", runs,
           measure(runs, [&] { sink += TargetScanner::matchingPids("mlx").size(); }));
    // This process's own pid is certain to exist for the whole measurement.
    const std::vector<std::string> self = {std::to_string(getpid())};
    report("TargetScanner::batchProcessStates (1 pid)", runs,
           measure(runs, [&] { sink += TargetScanner::batchProcessStates(self).size(); }));
    // The fixed text takes 41 characters and a 64-bit count at most 20 digits, so 64 bytes hold it
    // with the terminator. Longer wording needs a larger buffer, or snprintf cuts it short.
    char label[64];
    std::snprintf(label, sizeof label, "TargetScanner::batchProcessStates (%zu pids)", pids.size());
    report(label, runs,
           measure(runs, [&] { sink += TargetScanner::batchProcessStates(pids).size(); }));
    // The exit status is 0 either way; the comparison only reads sink after the last run.
    return sink == 0 ? 0 : 0;
}
