#pragma once

#include "VorlixCore/system/Subprocess.hpp"
#include "VorlixMenuBar/Checker/DashboardProbe.hpp"
#include "VorlixMenuBar/Desktop/Desktop.hpp"

#include <QObject>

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

// How one waiting run of the checker ended, as the app tells the user about it.
struct CheckerRun {
    // False when the program could not be started (a script without Node, a missing file).
    bool started = false;
    // Exit status 0.
    bool succeeded = false;
    // Still running at its time bound, and stopped.
    bool timedOut = false;
    // The checker's own one-sentence account of a failure (its last line on standard error,
    // without the "vorlix: " in front); empty when it said nothing.
    std::string message;
    // With runReporting's `readOutput`: all it wrote, output and messages in the order written.
    std::string output;

    // The one reading of a finished child: what counts as timed out and as the checker's
    // sentence is decided here only.
    static CheckerRun from(const Subprocess::Result& result);
    // The sentence in the checker's messages: the last line that is not blank, without the
    // program's name in front, at most maxMessageBytes long (cut at a character boundary).
    static std::string sentenceOf(const std::string& messages);
    static constexpr std::size_t maxMessageBytes = 400;
};

// The clock and the pause of the dashboard opener's wait loop. The pause never blocks: it calls
// `then` from the event loop once the time has passed, so the window keeps turning.
struct DashboardClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::duration, QObject* context,
                       std::function<void()> then)>
        pause;

    static DashboardClock real();
};

// How an attempt to open the dashboard ended.
enum class DashboardOutcome {
    // The page was opened.
    opened,
    // The checker's server could not be started.
    notStarted,
    // The server was started but did not answer before the deadline.
    notReady,
    // The wait was given up before it ended (the application is quitting).
    abandoned,
};

class ServeProcess;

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
    // The same, with what the user is told about a failure: the checker's messages on standard
    // error are read (its output too with `readOutput`, for a command whose result is a
    // sentence for the user; a failure's message is still the last line written).
    CheckerRun runReporting(const std::vector<std::string>& args,
                            std::optional<std::chrono::milliseconds> bound = std::nullopt,
                            bool readOutput = false) const;

    // Opens the live dashboard in the browser, starting the checker's server ("serve") first
    // when none answers, and waiting for it until the deadline. `done` gets the outcome on the
    // calling thread, from its event loop; nothing blocks. A server is started through `serve`
    // when given (which then owns it), else detached. The attempt ends early, without calling
    // `done`, when `context` is destroyed.
    void openDashboardAsync(Desktop& desktop, ServeProcess* serve, QObject* context,
                            std::function<void(DashboardOutcome)> done) const;
    // The same, waiting for the outcome with the event loop turning. True when the page was
    // opened.
    bool openDashboard(Desktop& desktop = Desktop::system(), ServeProcess* serve = nullptr) const;
    DashboardOutcome openDashboardWaiting(Desktop& desktop, ServeProcess* serve = nullptr) const;

    // One probe of the dashboard's status endpoint.
    static bool dashboardLooksHealthy(const DashboardEndpoint& endpoint = {});
};

} // namespace vorlix
