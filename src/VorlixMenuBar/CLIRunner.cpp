/*
 * Finds the checker program, works out how to start it and opens its dashboard. A caller gets a
 * path from locate and builds a CLIRunner with it; run and runWaiting then turn the arguments into
 * an invocation through processInvocation, which puts Node in front of a script, and start it with
 * the result of environment. openDashboard builds on run: it starts the server and then probes
 * until the page answers or time runs out. Failures come back as false or an empty optional.
 */
#include "VorlixMenuBar/CLIRunner.hpp"

#include "VorlixCore/system/SearchPath.hpp"
#include "VorlixCore/system/UserHome.hpp"
#include "VorlixMenuBar/CLIContextPlatform.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vorlix {
namespace {

namespace fs = std::filesystem;

// Climbs from the working directory towards the root and returns the nearest match. From /a/b it
// tests /a/b, /a and /, then stops, because the root has no parent to go on to; a deeper start
// ends after scriptSearchDirectories levels.
std::optional<fs::path> scriptInWorkingDirectoryOrAbove(const fs::path& workingDirectory) {
    if (workingDirectory.empty()) {
        return std::nullopt;
    }
    fs::path directory = workingDirectory.lexically_normal();
    for (int examined = 0; examined < CLIRunner::scriptSearchDirectories; ++examined) {
        fs::path candidate = directory / "dist" / "vorlix.mjs";
        if (SearchPath::isExecutableFile(candidate)) {
            return candidate;
        }
        fs::path parent = directory.parent_path();
        if (parent == directory || directory == directory.root_path()) {
            break;
        }
        directory = parent;
    }
    return std::nullopt;
}

// What /usr/bin/which (debianutils) answers for the program, worked out in-process so that
// looking for the checker once a second starts no child: the first "<entry>/vorlix" along PATH,
// in order, that is a regular file (after links) the user may execute. An empty entry stands for
// the working directory, as "."; an empty PATH has no entries at all; a missing one is the
// shell's default search path, which is what `which`, a shell script, would search then. A
// relative answer is taken relative to the app's working directory.
std::optional<fs::path> findOnPath(const CLIContext& context) {
    return SearchPath::findLikeWhich(CLIRunner::programName, context.processEnvironment,
                                     context.workingDirectory);
}

// The entry names of "<home>/.nvm/versions/node" in ascending plain string order; empty when
// the directory cannot be listed.
std::vector<std::string> nvmVersionNames(const fs::path& home) {
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator entries(fs::path(home.string() + "/.nvm/versions/node"), error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        names.push_back(entries->path().filename().string());
    }
    // An error part way through also drops the names already read, so callers get the whole
    // listing or nothing.
    if (error) {
        names.clear();
    }
    // Directory iteration has no defined order; locateNode and environment both rely on this sort
    // for a repeatable result.
    std::sort(names.begin(), names.end());
    return names;
}

fs::path nvmVersionDirectory(const fs::path& home, const std::string& name) {
    return fs::path(home.string() + "/.nvm/versions/node/" + name);
}

} // namespace

CLIContext CLIContext::current() {
    CLIContext context;
    // Programs shipped with the app sit next to its executable.
    context.bundleDirectory = CLIContextPlatform::executableDirectory();
    std::error_code error;
    fs::path workingDirectory = fs::current_path(error);
    if (!error) {
        context.workingDirectory = workingDirectory;
    }
    context.homeDirectory = userHomeDirectory();
    context.processEnvironment = Subprocess::currentEnvironment();
    context.systemNodeCandidates = CLIContextPlatform::systemNodeCandidates();
    return context;
}

// The steady clock is not moved by changes to the system time, so the wait in openDashboard keeps
// its length.
DashboardClock DashboardClock::real() {
    return DashboardClock{
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::steady_clock::duration duration) { std::this_thread::sleep_for(duration); },
    };
}

std::optional<fs::path> CLIRunner::locate(const fs::path& /*dataHome*/, const CLIContext& context) {
    // With an empty directory the joined path would be the bare program name, which would be
    // looked up in the process's working directory.
    if (!context.bundleDirectory.empty()) {
        fs::path bundled = context.bundleDirectory / programName;
        if (SearchPath::isExecutableFile(bundled)) {
            return bundled;
        }
    }
    if (std::optional<fs::path> script =
            scriptInWorkingDirectoryOrAbove(context.workingDirectory)) {
        return script;
    }
    return findOnPath(context);
}

// A file that cannot be opened counts as no script, so processInvocation passes it on to be
// started directly and the failure shows up there.
bool CLIRunner::isScriptCLI(const fs::path& url) {
    int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char head[2] = {0, 0};
    std::size_t got = 0;
    // A read may be interrupted by a signal or return one byte, so it is repeated until both bytes
    // are in or the file ends.
    while (got < sizeof head) {
        ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got == 2 && head[0] == '#' && head[1] == '!';
}

// The order in which candidates are added is their priority, since the first executable one is
// returned.
std::optional<fs::path> CLIRunner::locateNode(const fs::path& nearCLI, const CLIContext& context) {
    std::vector<fs::path> candidates;
    fs::path programDirectory = nearCLI.parent_path();
    candidates.push_back(programDirectory / "node");
    candidates.push_back(programDirectory / "vx-node");
    candidates.insert(candidates.end(), context.systemNodeCandidates.begin(),
                      context.systemNodeCandidates.end());
    std::vector<std::string> versions = nvmVersionNames(context.homeDirectory);
    // Runs backwards through the ascending names. They compare as text, not as numbers, so v22.1.0
    // is tried before v20.5.0, and v9.0.0 before both.
    for (auto name = versions.rbegin(); name != versions.rend(); ++name) {
        candidates.push_back(nvmVersionDirectory(context.homeDirectory, *name) / "bin" / "node");
    }
    candidates.push_back(fs::path(context.homeDirectory.string() + "/local/node24/bin/node"));

    for (const fs::path& candidate : candidates) {
        if (SearchPath::isExecutableFile(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Works on a copy of the context's environment, replacing any VORLIX_HOME and PATH it already
// holds. The inherited PATH is not appended, so a directory found only there is not searched by
// the child.
Subprocess::Environment CLIRunner::environment() const {
    Subprocess::Environment environment = context.processEnvironment;
    environment["VORLIX_HOME"] = dataHome.string();

    std::vector<std::string> directories;
    directories.push_back(url.parent_path().string());
    for (const std::string& name : nvmVersionNames(context.homeDirectory)) {
        directories.push_back((nvmVersionDirectory(context.homeDirectory, name) / "bin").string());
    }
    for (const char* system :
         {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
        directories.emplace_back(system);
    }
    std::string path;
    for (const std::string& directory : directories) {
        // If the program path has no directory part, the first entry is empty and adds nothing, so
        // the result does not begin with a colon, which would stand for the working directory.
        if (!path.empty()) {
            path += ':';
        }
        path += directory;
    }
    environment["PATH"] = path;
    return environment;
}

std::optional<CLIInvocation>
CLIRunner::processInvocation(const std::vector<std::string>& args) const {
    // The first bytes decide, not the file name: a native program needs no Node and gets the
    // arguments unchanged.
    if (!isScriptCLI(url)) {
        return CLIInvocation{url, args};
    }
    std::optional<fs::path> node = locateNode(url, context);
    if (!node) {
        return std::nullopt;
    }
    std::vector<std::string> arguments;
    arguments.reserve(args.size() + 1);
    // Node expects the script before the script's own arguments: {"serve"} becomes
    // {"/x/vorlix.mjs", "serve"} for a script at /x/vorlix.mjs.
    arguments.push_back(url.string());
    arguments.insert(arguments.end(), args.begin(), args.end());
    return CLIInvocation{*node, std::move(arguments)};
}

bool CLIRunner::run(const std::vector<std::string>& args) const {
    std::optional<CLIInvocation> invocation = processInvocation(args);
    if (!invocation) {
        return false;
    }
    return Subprocess::spawnDetached(invocation->executable.string(), invocation->arguments,
                                     environment());
}

bool CLIRunner::runWaiting(const std::vector<std::string>& args,
                           std::optional<std::chrono::milliseconds> bound) const {
    std::optional<CLIInvocation> invocation = processInvocation(args);
    if (!invocation) {
        return false;
    }
    Subprocess::Options options;
    options.environment = environment();
    // The null device takes any amount of output, so a chatty child never blocks on it.
    options.captureOutput = false;
    // An empty bound is handed on as it is and means no time limit.
    options.timeout = bound;
    return Subprocess::run(invocation->executable.string(), invocation->arguments, options)
        .succeeded();
}

bool CLIRunner::openDashboard(Desktop& desktop) const {
    // Probing first avoids starting another server when one already answers.
    if (dashboardLooksHealthy(dashboard)) {
        desktop.openUrl(dashboard.pageUrl());
        return true;
    }
    // Success here only means that the process was started, not that it accepts connections yet,
    // which is why the loop below probes.
    if (!run({"serve"})) {
        return false;
    }
    // With 8000 ms and pauses of 250 ms there are at most 32 probes in the loop; the time each
    // probe takes also counts against the deadline, so slow ones reduce that number.
    const auto deadline = dashboardClock.now() + dashboardStartDeadline;
    if (dashboardClock.now() >= deadline) {
        return false;
    }
    for (;;) {
        if (dashboardLooksHealthy(dashboard)) {
            desktop.openUrl(dashboard.pageUrl());
            return true;
        }
        dashboardClock.sleep(dashboardRetryInterval);
        // Tested only after the sleep, so a probe started just before the deadline still counts.
        if (dashboardClock.now() >= deadline) {
            // Giving up only means that the page is not opened; the server started above is not
            // stopped and may still come up later.
            return false;
        }
    }
}

bool CLIRunner::dashboardLooksHealthy(const DashboardEndpoint& endpoint) {
    return DashboardProbe::looksHealthy(endpoint);
}

} // namespace vorlix
