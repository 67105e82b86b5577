/*
 * Finds the checker program, works out how to start it, runs it detached or waited for, and opens
 * its dashboard. locate and processInvocation decide what is started, environment() decides what
 * the child sees, and the run methods differ in whether they wait and what they read back. Opening
 * the dashboard is a chain of callbacks on the event loop, held by one object that deletes itself
 * at the end: probe, start the server if nothing answers, then probe again until it answers or the
 * deadline passes.
 */
#include "VorlixMenuBar/Checker/CLIRunner.hpp"

#include "VorlixCore/system/SearchPath.hpp"
#include "VorlixCore/system/UserHome.hpp"
#include "VorlixCore/text/Utf8.hpp"
#include "VorlixMenuBar/Checker/ActionWorker.hpp"
#include "VorlixMenuBar/Checker/CLIContextPlatform.hpp"
#include "VorlixMenuBar/Checker/ServeProcess.hpp"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vorlix {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> scriptInWorkingDirectoryOrAbove(const fs::path& workingDirectory) {
    if (workingDirectory.empty()) {
        return std::nullopt;
    }
    // Normalized first, as parent_path only cuts the text: the parent of "/a/b/.." would otherwise
    // be "/a/b", a step down instead of up.
    fs::path directory = workingDirectory.lexically_normal();
    // From "/a/b" this tries "/a/b", "/a" and "/", then stops at the root; from a deeper directory
    // it stops after seven.
    for (int examined = 0; examined < CLIRunner::scriptSearchDirectories; ++examined) {
        fs::path candidate = directory / "dist" / "vorlix.mjs";
        if (SearchPath::isExecutableFile(candidate)) {
            return candidate;
        }
        fs::path parent = directory.parent_path();
        // The root is its own parent, and a relative path ends at the empty path in the same way;
        // without this test the same directory would be examined again.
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
    // A listing that fails midway is dropped whole, so callers get all the names or none.
    if (error) {
        names.clear();
    }
    // Directory order is unspecified, so sorting makes the search repeatable. The comparison goes
    // character by character: "v18.1.0", "v20.1.0", "v9.0.0".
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
    // The working directory may have been removed or be unreadable; the path then stays empty, and
    // the script search skips it.
    if (!error) {
        context.workingDirectory = workingDirectory;
    }
    context.homeDirectory = userHomeDirectory();
    context.processEnvironment = Subprocess::currentEnvironment();
    context.systemNodeCandidates = CLIContextPlatform::systemNodeCandidates();
    return context;
}

DashboardClock DashboardClock::real() {
    // A steady clock, so that setting the system time neither shortens nor stretches the wait.
    return DashboardClock{
        [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::steady_clock::duration duration, QObject* context,
           std::function<void()> then) {
            // Rounded up, so that a fraction of a millisecond never shortens the pause. The timer
            // is bound to the context: once that is destroyed, `then` is not called.
            QTimer::singleShot(std::chrono::ceil<std::chrono::milliseconds>(duration), context,
                               std::move(then));
        },
    };
}

CheckerRun CheckerRun::from(const Subprocess::Result& result) {
    CheckerRun run;
    run.started = result.started;
    run.succeeded = result.succeeded();
    run.timedOut = result.timedOut;
    run.message = sentenceOf(result.output);
    return run;
}

std::string CheckerRun::sentenceOf(const std::string& messages) {
    std::string_view text = messages;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // Trailing blanks, newlines among them, go first, so the last newline left is the one before
    // the sentence: "step 1\nvorlix: no model\n\n" ends as "no model".
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    if (const std::size_t newline = text.rfind('\n'); newline != std::string_view::npos) {
        text.remove_prefix(newline + 1);
    }
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    // The checker names itself first ("vorlix: ..."); the notification already says who speaks.
    constexpr std::string_view name = "vorlix: ";
    if (text.starts_with(name)) {
        text.remove_prefix(name.size());
    }
    std::string sentence(text);
    if (sentence.size() > maxMessageBytes) {
        // sentence[cut] exists because the text is longer than the limit. If a three-byte
        // character starts at byte 399, byte 400 is a continuation byte, so the cut moves back to
        // 399 and the whole character goes.
        std::size_t cut = maxMessageBytes;
        // Back to the start of a character, so the text stays UTF-8.
        while (cut > 0 && (static_cast<unsigned char>(sentence[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        sentence.resize(cut);
        sentence += "\u2026";
    }
    // Text that is not valid UTF-8 counts as no message, and the user then gets the general
    // sentence instead.
    return isValidUtf8(sentence) ? sentence : std::string();
}

std::optional<fs::path> CLIRunner::locate(const fs::path& /*dataHome*/, const CLIContext& context) {
    // An empty directory joined with the name would give a bare "vorlix", which would be looked up
    // in the working directory.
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

bool CLIRunner::isScriptCLI(const fs::path& url) {
    // Close-on-exec keeps the descriptor out of a child that another thread may start meanwhile. A
    // file that cannot be opened counts as no script, so it is started directly and the failure
    // shows there.
    int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char head[2] = {0, 0};
    std::size_t got = 0;
    // A read may return fewer bytes than asked or be interrupted by a signal, so it repeats until
    // two bytes or the end of the file; a shorter file is no script.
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

std::optional<fs::path> CLIRunner::locateNode(const fs::path& nearCLI, const CLIContext& context) {
    std::vector<fs::path> candidates;
    fs::path programDirectory = nearCLI.parent_path();
    // Candidates are gathered in order of preference and the first executable one wins, so a
    // runtime placed beside the program goes before the installed ones.
    candidates.push_back(programDirectory / "node");
    candidates.push_back(programDirectory / "vx-node");
    candidates.insert(candidates.end(), context.systemNodeCandidates.begin(),
                      context.systemNodeCandidates.end());
    std::vector<std::string> versions = nvmVersionNames(context.homeDirectory);
    // The names come in ascending order, so walking backwards tries the highest first.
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

Subprocess::Environment CLIRunner::environment() const {
    Subprocess::Environment environment = context.processEnvironment;
    environment["VORLIX_HOME"] = dataHome.string();

    std::vector<std::string> directories;
    // First in PATH, so that what lies beside the program is found before a system program of the
    // same name.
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
        if (!path.empty()) {
            path += ':';
        }
        path += directory;
    }
    // PATH is replaced, not extended: a directory that stands only in the app's own PATH is not
    // searched by the checker. The other inherited variables stay, apart from VORLIX_HOME set
    // above.
    environment["PATH"] = path;
    return environment;
}

std::optional<CLIInvocation>
CLIRunner::processInvocation(const std::vector<std::string>& args) const {
    if (!isScriptCLI(url)) {
        return CLIInvocation{url, args};
    }
    std::optional<fs::path> node = locateNode(url, context);
    if (!node) {
        return std::nullopt;
    }
    std::vector<std::string> arguments;
    arguments.reserve(args.size() + 1);
    // Node takes the script as its first argument, so {"serve"} for "/x/vorlix.mjs" becomes
    // {"/x/vorlix.mjs", "serve"}.
    arguments.push_back(url.string());
    arguments.insert(arguments.end(), args.begin(), args.end());
    return CLIInvocation{*node, std::move(arguments)};
}

bool CLIRunner::run(const std::vector<std::string>& args) const {
    std::optional<CLIInvocation> invocation = processInvocation(args);
    if (!invocation) {
        return false;
    }
    // True tells only that the start worked; how the program ends is not known here.
    return Subprocess::spawnDetached(invocation->executable.string(), invocation->arguments,
                                     environment());
}

bool CLIRunner::runWaiting(const std::vector<std::string>& args,
                           std::optional<std::chrono::milliseconds> bound) const {
    return runReporting(args, bound).succeeded;
}

CheckerRun CLIRunner::runReporting(const std::vector<std::string>& args,
                                   std::optional<std::chrono::milliseconds> bound,
                                   bool readOutput) const {
    std::optional<CLIInvocation> invocation = processInvocation(args);
    if (!invocation) {
        // A default CheckerRun has `started` false, so a script without Node is reported like a
        // program that could not be started.
        return {};
    }
    Subprocess::Options options;
    options.environment = environment();
    // Only the messages are read; the output goes to the null device, which takes any amount,
    // and what is read beyond the cap is drained and dropped, so a chatty child never blocks.
    options.captureOutput = true;
    options.capturedStream =
        readOutput ? Subprocess::Options::Stream::both : Subprocess::Options::Stream::error;
    options.maxOutputBytes = 64u << 10;
    options.timeout = bound;
    Subprocess::Result result =
        Subprocess::run(invocation->executable.string(), invocation->arguments, options);
    // Must come before the move below, since the message is taken from the same output.
    CheckerRun run = CheckerRun::from(result);
    if (readOutput) {
        run.output = std::move(result.output);
    }
    return run;
}

namespace {

// One attempt at opening the dashboard, driven by the event loop: probe; if nothing answers,
// start the server and probe every retry interval until it answers or the deadline passes.
class DashboardOpening final : public QObject {
public:
    // The context is the parent, so destroying it ends the attempt. The runner is copied because
    // the caller's may be gone before the answer comes; the desktop is only referenced and must
    // outlive the attempt.
    DashboardOpening(CLIRunner runner, Desktop& desktop, ServeProcess* serve, QObject* context,
                     std::function<void(DashboardOutcome)> done)
        : QObject(context), runner_(std::move(runner)), desktop_(desktop), serve_(serve),
          done_(std::move(done)), manager_(DashboardProbe::makeManager(this)) {}

    void begin() {
        probe([this](bool healthy) {
            if (healthy) {
                open();
            } else {
                startServer();
            }
        });
    }

private:
    void probe(std::function<void(bool)> then) {
        // Passing this object as the probe's context ties the callback to it, as the callbacks
        // given here use its members.
        DashboardProbe::probe(*manager_, runner_.dashboard, this, std::move(then));
    }

    void startServer() {
        bool started = false;
        if (serve_ != nullptr) {
            // A server of ours that still starts up is waited for, not started twice.
            if (serve_->running()) {
                started = true;
            } else if (std::optional<CLIInvocation> invocation =
                           runner_.processInvocation({"serve"})) {
                started = serve_->start(invocation->executable, invocation->arguments,
                                        runner_.environment());
            }
        } else {
            started = runner_.run({"serve"});
        }
        if (!started) {
            finish(DashboardOutcome::notStarted);
            return;
        }
        // Counted from the server's start, not from the first probe, so a slow first probe takes
        // nothing from the server's time.
        deadline_ = runner_.dashboardClock.now() + CLIRunner::dashboardStartDeadline;
        // This matters for a supplied clock that moves past the deadline between the two readings;
        // the attempt then ends without another probe.
        if (runner_.dashboardClock.now() >= deadline_) {
            finish(DashboardOutcome::notReady);
            return;
        }
        retry();
    }

    // Probes never overlap: the next one starts only after an answer and a pause. With 8000 ms and
    // pauses of 250 ms that makes about 32 probes at most, fewer when the answers are slow.
    void retry() {
        probe([this](bool healthy) {
            if (healthy) {
                open();
                return;
            }
            runner_.dashboardClock.pause(CLIRunner::dashboardRetryInterval, this, [this] {
                // Tested only after the pause, so a probe started just before the deadline
                // still counts.
                if (runner_.dashboardClock.now() >= deadline_) {
                    finish(DashboardOutcome::notReady);
                } else {
                    retry();
                }
            });
        });
    }

    void open() {
        desktop_.openUrl(runner_.dashboard.pageUrl());
        finish(DashboardOutcome::opened);
    }

    void finish(DashboardOutcome outcome) {
        // Moved out first because the callback may destroy the context and this object with it; it
        // then runs from the local copy, and no member is touched after it.
        std::function<void(DashboardOutcome)> done = std::move(done_);
        deleteLater();
        done(outcome);
    }

    CLIRunner runner_;
    Desktop& desktop_;
    QPointer<ServeProcess> serve_;
    std::function<void(DashboardOutcome)> done_;
    QNetworkAccessManager* manager_;
    std::chrono::steady_clock::time_point deadline_;
};

} // namespace

void CLIRunner::openDashboardAsync(Desktop& desktop, ServeProcess* serve, QObject* context,
                                   std::function<void(DashboardOutcome)> done) const {
    // Not leaked: the attempt deletes itself when it finishes, or goes with its context before
    // that.
    auto* opening = new DashboardOpening(*this, desktop, serve, context, std::move(done));
    opening->begin();
}

DashboardOutcome CLIRunner::openDashboardWaiting(Desktop& desktop, ServeProcess* serve) const {
    QEventLoop loop;
    // Owns the attempt. When the application quits during the wait, leaving this function destroys
    // it, so the callback cannot run later on locals that no longer exist.
    QObject scope;
    std::optional<DashboardOutcome> outcome;
    ActionWorker::detail::BusyCursor cursor;
    openDashboardAsync(desktop, serve, &scope, [&](DashboardOutcome value) {
        outcome = value;
        loop.quit();
    });
    // Every answer comes from the event loop; exec also returns when the application quits.
    if (!outcome) {
        loop.exec();
    }
    // No outcome means that the loop was ended from outside, which is reported as abandoned and so
    // brings no notification.
    return outcome.value_or(DashboardOutcome::abandoned);
}

bool CLIRunner::openDashboard(Desktop& desktop, ServeProcess* serve) const {
    return openDashboardWaiting(desktop, serve) == DashboardOutcome::opened;
}

bool CLIRunner::dashboardLooksHealthy(const DashboardEndpoint& endpoint) {
    return DashboardProbe::looksHealthy(endpoint);
}

} // namespace vorlix
