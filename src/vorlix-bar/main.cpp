// vorlix-bar: Vorlix's status for the status bars of tiling desktops (waybar, polybar).

#include "vorlix-bar/BarFeed.hpp"

#include "VorlixCore/status/StatusReading.hpp"
#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixCore/system/ProcessTable.hpp"
#include "VorlixCore/system/SearchPath.hpp"
#include "VorlixCore/system/Subprocess.hpp"
#include "VorlixCore/system/UserHome.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace vorlix;

namespace {

// False when the bar has gone away (the pipe is closed): time to stop.
bool printLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

// Whether the checker on the search path is its script form ("#!" first), which the state lock
// need not tell about: the app's rule for the checker it finds there.
bool checkerIsScript(const Subprocess::Environment& environment) {
    const std::optional<std::filesystem::path> checker =
        SearchPath::findProgram("vorlix", environment);
    if (!checker) {
        return false;
    }
    std::ifstream file(*checker, std::ios::binary);
    char head[2] = {0, 0};
    file.read(head, sizeof head);
    return file.gcount() == 2 && head[0] == '#' && head[1] == '!';
}

} // namespace

int main(int argc, char** argv) {
    const Expected<BarOptions> options =
        parseBarOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        std::fprintf(stderr, "vorlix-bar: %s\n%s", options.error().c_str(), barUsage().c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(barUsage().c_str(), stdout);
        return 0;
    }
    // A bar that closes the pipe ends the program through a failed write, not a signal.
    std::signal(SIGPIPE, SIG_IGN);

    std::error_code cwdError;
    const std::filesystem::path cwd = std::filesystem::current_path(cwdError);
    BarFeedDependencies deps;
    deps.sources = StatusReading::locate(Subprocess::currentEnvironment(), userHomeDirectory(),
                                         cwdError ? std::filesystem::path() : cwd);
    deps.format = options->format;
    if (options->live) {
        deps.liveHost = &HostInfo::system();
        deps.commandLines = [] { return ProcessTable::commandLines(); };
        deps.scriptChecker = checkerIsScript(Subprocess::currentEnvironment());
    }
    if (options->now) {
        deps.clock = [at = *options->now] { return at; };
    }
    BarFeed feed(std::move(deps));

    if (options->once) {
        return printLine(feed.line()) ? 0 : 1;
    }
    using Steady = std::chrono::steady_clock;
    auto next = Steady::now();
    for (;;) {
        if (const std::optional<std::string> line = feed.tick(Steady::now())) {
            if (!printLine(*line)) {
                return 0;
            }
        }
        // On a steady one-second grid, so a slow reading does not make the cadence drift.
        next += std::chrono::seconds(1);
        const auto now = Steady::now();
        if (next < now) {
            next = now;
        }
        std::this_thread::sleep_until(next);
    }
}
