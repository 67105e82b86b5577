// Median cost of the core work of one reload: parsing a realistic heat-state file, one status
// build with its side-file reads, one live load/swap sample, and one read of the process table
// with the listed targets and a running check looked for in it. Prints figures; asserts nothing.

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/status/ObserveOnly.hpp"
#include "VorlixCore/status/PellStatusBuilder.hpp"
#include "VorlixCore/system/InstallLayout.hpp"
#include "VorlixCore/system/ListedTargets.hpp"
#include "VorlixCore/system/LiveMetricsSampler.hpp"
#include "VorlixCore/system/ProcessTable.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Times each piece of work by itself through one helper, which reads the clock around every call
// and returns the middle sample, so a few interrupted runs hardly move the figure. `main` first
// lays out a data home in a temporary directory from the fixture, because the status build reads
// files there, then times parsing, building, sampling and the process table. The matching is timed
// last, on process lists read beforehand. `runs` must be above 0, since the middle element is read
// without a check.
template <typename F> double medianMicros(int runs, F&& work) {
    std::vector<double> samples;
    samples.reserve(runs);
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        work();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // Only the middle element has to be in its sorted place, so a full sort is not needed. With
    // 2001 runs that is index 1000, with 1000 samples on either side.
    std::nth_element(samples.begin(), samples.begin() + runs / 2, samples.end());
    return samples[runs / 2];
}

// A file that can't be opened gives an empty string, which `main` takes as a missing fixture.
std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the parent directories first. The temporary stream closes at the end of the statement,
// so the text is on file before anything reads it.
void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

} // namespace

int main() {
    const std::filesystem::path fixture =
        std::filesystem::path(VORLIX_SOURCE_DIR) / "tests/fixtures/heat-state-realistic.json";
    const std::string text = readAll(fixture);
    if (text.empty()) {
        std::fprintf(stderr, "missing fixture %s\n", fixture.c_str());
        return 1;
    }

    char pattern[] = "/tmp/vorlix-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const std::filesystem::path root = pattern;
    const auto dataHome = root / "data";
    const auto agents = root / "systemd-user";
    write(dataHome / "state/heat-state.json", text);
    write(dataHome / "state/managed.json", R"({"enabledAt":"2025-03-01T10:00:00Z"})");
    write(agents / vorlix::ObserveOnly::agentFileName(),
          "[Unit]\nDescription=Vorlix checker\n\n[Service]\nType=oneshot\n"
          "ExecStart=/usr/bin/vorlix check\n");

    // Parsed once outside the timing: the status builds all start from this same state, and a
    // fixture that does not parse ends the bench before any measurement.
    std::optional<vorlix::HeatState> state = vorlix::HeatState::parse(std::string_view(text));
    if (!state) {
        std::fprintf(stderr, "fixture does not parse\n");
        return 1;
    }

    constexpr int runs = 2001;
    // Every result feeds into this volatile, so the compiler can't drop the measured work as
    // unused.
    volatile std::size_t sink = 0;
    // The text is already in memory, so the figure holds parsing and the release of the result,
    // but no file read.
    double parseUs = medianMicros(runs, [&] {
        auto parsed = vorlix::HeatState::parse(std::string_view(text));
        sink = sink + (parsed ? parsed->quarantined.size() : 0);
    });
    double buildUs = medianMicros(runs, [&] {
        auto status = vorlix::PellStatusBuilder::build(state, dataHome, agents,
                                                       std::chrono::system_clock::now());
        sink = sink + status.headline.size();
    });
    double sampleUs = medianMicros(runs, [&] {
        auto sample = vorlix::LiveMetricsSampler::sample(false);
        sink = sink + (sample ? sample->menubarLine.size() : 0);
    });

    // The process table is read by the kernel on every call, so fewer runs keep the bench short.
    constexpr int tableRuns = 301;
    // Keeps the count of the last run for the printout; the number of processes can change from
    // run to run.
    std::size_t processCount = 0;
    double snapshotUs = medianMicros(tableRuns, [&] {
        processCount = vorlix::ProcessTable::snapshot().size();
        sink = sink + processCount;
    });
    double ownedUs = medianMicros(
        tableRuns, [&] { sink = sink + vorlix::ProcessTable::snapshotOwnedBy(getuid()).size(); });
    std::size_t commandLineCount = 0;
    double commandLinesUs = medianMicros(tableRuns, [&] {
        commandLineCount = vorlix::ProcessTable::commandLines().size();
        sink = sink + commandLineCount;
    });

    // One fixed list, taken outside the timing, so the matching figures hold no reading of the
    // process table and every run compares the same processes.
    const std::vector<vorlix::ProcessInfo> table = vorlix::ProcessTable::snapshot();
    std::vector<vorlix::ProcessMatcher> targets;
    // The matchers are built here, before the timing, so the cost of setting up a pattern is not
    // part of the match figures.
    for (std::string_view label : vorlix::ListedTargets::knownLabels) {
        targets.emplace_back(vorlix::ListedTargets::patternFor(label));
    }
    const std::vector<vorlix::ProcessInfo> commandLines = vorlix::ProcessTable::commandLines();
    std::vector<vorlix::ProcessMatcher> checks;
    for (const std::string& pattern : vorlix::InstallLayout::checkInFlightPatterns()) {
        checks.emplace_back(
            vorlix::ProcessPattern{vorlix::ProcessPattern::Kind::commandLine, pattern});
    }
    // One sample is a full pass of every matcher over every process, with no stop at a first hit.
    // Four matchers and 300 processes make 1200 calls a sample.
    const auto matchAll = [&](const std::vector<vorlix::ProcessMatcher>& matchers,
                              const std::vector<vorlix::ProcessInfo>& processes) {
        return medianMicros(runs, [&] {
            for (const vorlix::ProcessMatcher& matcher : matchers) {
                for (const vorlix::ProcessInfo& process : processes) {
                    sink = sink + (matcher.matches(process) ? 1 : 0);
                }
            }
        });
    };
    const double targetMatchUs = matchAll(targets, table);
    // The check patterns are of the command line kind, so they run over the `commandLines` list
    // and not over the snapshot used for the targets.
    const double checkMatchUs = matchAll(checks, commandLines);

    std::printf("heat-state file: %zu bytes, %zu paused, %zu set aside\n", text.size(),
                state->paused.size(), state->quarantined.size());
    std::printf("%-44s %10.2f us\n", "HeatState::parse (median)", parseUs);
    std::printf("%-44s %10.2f us\n", "PellStatusBuilder::build with reads (median)", buildUs);
    std::printf("%-44s %10.2f us\n", "LiveMetricsSampler::sample (median)", sampleUs);
    std::printf("process table: %zu processes, %zu command lines of this user\n", processCount,
                commandLineCount);
    std::printf("%-44s %10.2f us\n", "ProcessTable::snapshot (a panel scan)", snapshotUs);
    std::printf("%-44s %10.2f us\n", "ProcessTable::snapshotOwnedBy (a check)", ownedUs);
    std::printf("%-44s %10.2f us\n", "ProcessTable::commandLines (a reload)", commandLinesUs);
    std::printf("%-44s %10.2f us\n", "match the 4 targets in the snapshot", targetMatchUs);
    std::printf("%-44s %10.2f us\n", "match the check patterns in the lines", checkMatchUs);
    // Leaves out both snapshots and the target matching, which are printed above but are not
    // counted as part of a reload.
    std::printf("%-44s %10.2f us\n", "sum (core work of one reload)",
                parseUs + buildUs + sampleUs + commandLinesUs + checkMatchUs);

    std::error_code ignored;
    // The error code overload keeps a failed cleanup from throwing after the figures are printed.
    std::filesystem::remove_all(root, ignored);
    return 0;
}
