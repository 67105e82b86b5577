// CPU cost of one vorlix-bar line against the core part of one watcher reload, both on a
// realistic data home with the live sample and the look for a running check, as each runs
// once a second. Prints figures; asserts nothing.

#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/status/ObserveOnly.hpp"
#include "VorlixCore/status/StatusReading.hpp"
#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixCore/system/ProcessTable.hpp"
#include "vorlix-bar/BarFeed.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Mean CPU microseconds per run over `runs`, after a few runs to warm the caches.
template <typename F> double cpuMicrosPerRun(int runs, F&& work) {
    for (int i = 0; i < 20; ++i) {
        work();
    }
    const double start = cpuSeconds();
    for (int i = 0; i < runs; ++i) {
        work();
    }
    return (cpuSeconds() - start) * 1e6 / runs;
}

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

} // namespace

int main() {
    const fs::path fixture =
        fs::path(VORLIX_SOURCE_DIR) / "tests/fixtures/heat-state-realistic.json";
    std::ifstream in(fixture, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) {
        std::fprintf(stderr, "missing fixture %s\n", fixture.c_str());
        return 1;
    }
    char pattern[] = "/tmp/vorlix-bar-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const fs::path root = pattern;
    write(root / "data/state/heat-state.json", text);
    write(root / "data/state/managed.json", R"({"enabledAt":"2025-03-01T10:00:00Z"})");
    write(root / "home/.config/systemd/user" / vorlix::ObserveOnly::agentFileName(),
          "[Service]\nExecStart=/usr/bin/vorlix check\n");
    const vorlix::StatusSources sources = vorlix::StatusReading::locate(
        {{"VORLIX_HOME", (root / "data").string()}}, root / "home", fs::path());

    vorlix::BarFeedDependencies deps;
    deps.sources = sources;
    deps.liveHost = &vorlix::HostInfo::system();
    deps.commandLines = [] { return vorlix::ProcessTable::commandLines(); };
    vorlix::BarFeed waybarFeed(deps);
    deps.format = vorlix::BarFormat::polybar;
    vorlix::BarFeed polybarFeed(deps);

    constexpr int runs = 400;
    volatile std::size_t sink = 0;
    const double waybarUs = cpuMicrosPerRun(runs, [&] { sink = sink + waybarFeed.line().size(); });
    const double polybarUs =
        cpuMicrosPerRun(runs, [&] { sink = sink + polybarFeed.line().size(); });
    // The core half of StateWatcher::reload: the same reading, the side files it reads, and the
    // look for a running check. The app adds its Qt signals, the checker search and the icon.
    const double reloadUs = cpuMicrosPerRun(runs, [&] {
        auto reading = vorlix::StatusReading::read(sources, std::chrono::system_clock::now(),
                                                   &vorlix::HostInfo::system());
        sink = sink + (reading.status ? reading.status->headline.size() : 0);
        sink = sink + vorlix::ProtectionFiles::readWorkSavedOn(sources.dataHome);
        sink = sink + vorlix::ProtectionFiles::readThrottle(sources.dataHome).labels.size();
        sink = sink + vorlix::StatusReading::checkInFlight(vorlix::ProcessTable::commandLines());
    });
    const double readingOnlyUs = cpuMicrosPerRun(runs, [&] {
        auto reading = vorlix::StatusReading::read(sources, std::chrono::system_clock::now(),
                                                   &vorlix::HostInfo::system());
        sink = sink + (reading.status ? reading.status->headline.size() : 0);
    });

    std::printf("heat-state file: %zu bytes; %zu command lines of this user\n", text.size(),
                vorlix::ProcessTable::commandLines().size());
    std::printf("CPU per run, mean of %d (one of each runs once a second):\n", runs);
    std::printf("  %-48s %9.1f us\n", "vorlix-bar line (waybar JSON)", waybarUs);
    std::printf("  %-48s %9.1f us\n", "vorlix-bar line (polybar)", polybarUs);
    std::printf("  %-48s %9.1f us\n", "core part of a watcher reload", reloadUs);
    std::printf("  %-48s %9.1f us\n", "  of which the status reading alone", readingOnlyUs);
    std::printf("  %-48s %9.3f %%\n", "vorlix-bar share of one CPU at one line a second",
                waybarUs / 1e4);

    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
