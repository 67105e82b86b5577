#pragma once

#include "VorlixCore/system/Subprocess.hpp"
#include "VorlixMenuBar/DashboardProbe.hpp"
#include "VorlixMenuBar/Desktop.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlix {

// Everything the search for the checker and for a Node runtime depends on. Production code
// takes `current()`; tests build their own.
struct CLIContext {
    // Where the app ships auxiliary executables: the directory of the running executable.
    std::filesystem::path bundleDirectory;
    std::filesystem::path workingDirectory;
    std::filesystem::path homeDirectory;
    // The app's own environment; the checker's environment is built from it.
    Subprocess::Environment processEnvironment;
    // The system's usual Node installs, tried in order after the ones next to the program.
    std::vector<std::filesystem::path> systemNodeCandidates;

    static CLIContext current();
};

struct CLIInvocation {
    std::filesystem::path executable;
    std::vector<std::string> arguments;

    bool operator==(const CLIInvocation&) const = default;
};

// The clock and sleep of the dashboard opener's wait loop.
struct DashboardClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::duration)> sleep;

    static DashboardClock real();
};

// How to find and start the checker program `vorlix`, a native executable or a script run
// through Node. A value: callers build one per action from `locate` and the data home. It never
// reads the program's output and never shows anything; failures come back as false or none.
struct CLIRunner {
    std::filesystem::path url;
    std::filesystem::path dataHome;
    CLIContext context = CLIContext::current();
    DashboardEndpoint dashboard = DashboardEndpoint{};
    DashboardClock dashboardClock = DashboardClock::real();

    // The program's name wherever it is searched.
    static constexpr const char* programName = "vorlix";
    // The working directory and up to six of its ancestors are searched for the script.
    static constexpr int scriptSearchDirectories = 7;
    static constexpr std::chrono::milliseconds dashboardStartDeadline{8000};
    static constexpr std::chrono::milliseconds dashboardRetryInterval{250};

    // First hit of: the bundle's `vorlix`, "dist/vorlix.mjs" in the working directory or an
    // ancestor, the program that "/usr/bin/which vorlix" would name (found in-process along the
    // context's PATH). Only files the user may execute count. The data home does not change the
    // search.
    static std::optional<std::filesystem::path>
    locate(const std::filesystem::path& dataHome,
           const CLIContext& context = CLIContext::current());

    // The file starts with "#!".
    static bool isScriptCLI(const std::filesystem::path& url);

    // A Node runtime for a script program: next to it ("node", "vx-node"), the system's usual
    // installs, the version manager's installs (highest name first), "~/local/node24".
    static std::optional<std::filesystem::path> locateNode(const std::filesystem::path& nearCLI,
                                                           const CLIContext& context);

    // The app's environment with VORLIX_HOME set to the data home and a PATH that starts with
    // the program's directory and holds the usual Node locations.
    Subprocess::Environment environment() const;

    // What to start: the program itself, or Node with the script; none for a script without a
    // Node runtime.
    std::optional<CLIInvocation> processInvocation(const std::vector<std::string>& args) const;

    // Starts the program and returns at once; true when it was started.
    bool run(const std::vector<std::string>& args) const;

    // Starts the program and blocks until it ends; true exactly on exit status 0. Without a
    // bound there is no time limit (the background actions, whose busy flag shows the wait).
    // With one, a program still running at the bound is killed, also when it was stopped, and
    // the answer is false: for callers on the main thread, which must never wait for good.
    bool runWaiting(const std::vector<std::string>& args,
                    std::optional<std::chrono::milliseconds> bound = std::nullopt) const;

    // Opens the live dashboard in the browser, starting the checker's server ("serve") first
    // when none answers, and waiting for it until the deadline. True when the page was opened.
    bool openDashboard(Desktop& desktop = Desktop::system()) const;

    // One probe of the dashboard's status endpoint.
    static bool dashboardLooksHealthy(const DashboardEndpoint& endpoint = {});
};

} // namespace vorlix
