#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Child processes over posix_spawn: an argument vector only (a shell only where running a
// command line is the job), standard input from the null device, standard error to the null
// device, standard output either read to its end or sent to the null device. No other
// descriptor of the caller reaches the child, whether or not it is marked close-on-exec: a
// launcher's leaked pipe would otherwise stay open for as long as the longest-lived child.
namespace vorlix::Subprocess {

using Environment = std::map<std::string, std::string>;

struct Options {
    // The child's whole environment; none inherits the caller's.
    std::optional<Environment> environment;
    // Read standard output into the result; otherwise it goes to the null device.
    bool captureOutput = true;
    // Which stream captureOutput reads: standard output, or standard error for callers that
    // want a program's messages and not its results, or both on one pipe (for a program whose
    // result and messages are each a sentence for the user). The stream not read goes to the
    // null device.
    enum class Stream { output, error, both };
    Stream capturedStream = Stream::output;
    // Output beyond this many bytes is read and dropped, so a chatty child can neither block
    // on a full pipe nor make the caller hold megabytes.
    std::size_t maxOutputBytes = 1 << 20;
    // How long to wait for the child at most; none waits for as long as it takes. Past the bound
    // the child is killed with SIGKILL (which also ends a stopped child) and reaped; with
    // `ownProcessGroup` its whole process group is killed, so nothing it started (a checker's
    // tar, say) outlives the bound.
    std::optional<std::chrono::milliseconds> timeout;
    // Start the child as the leader of a process group of its own. A program that is itself run
    // under a bound turns this off for its own children, so that they stay in its group and end
    // with it when its caller's bound kills that group; the bound then kills the child alone.
    bool ownProcessGroup = true;
};

struct Result {
    // False when the program could not be started (missing, not executable, spawn failure).
    bool started = false;
    // The exit status when the child exited normally; none when it was killed by a signal or
    // was never started.
    std::optional<int> exitStatus;
    std::string output;
    // The step did not finish: the child was still running at the time bound and was killed.
    // Never set without a timeout.
    bool timedOut = false;

    bool succeeded() const { return started && exitStatus == 0; }
};

// Starts `program` (an absolute path, not searched on PATH) with `arguments` (argv[1..]), waits
// for it to end and returns what happened. Never throws.
Result run(const std::string& program, const std::vector<std::string>& arguments,
           const Options& options = {}) noexcept;

// Starts the program with both output streams on the null device and returns at once; the
// child is reaped in the background. It stays in the caller's process group, so a terminal's
// interrupt or a group kill meant for the caller ends it too. True when it was started.
bool spawnDetached(const std::string& program, const std::vector<std::string>& arguments,
                   const std::optional<Environment>& environment = std::nullopt) noexcept;

// The current process environment as a map.
Environment currentEnvironment();

// A pipe whose two ends are closed on exec, and do not block when `nonBlocking`, so no child
// that another thread starts inherits them. False (errno set, nothing left open) on failure.
bool openPipe(int fds[2], bool nonBlocking = false) noexcept;

// The same from pipe and fcntl, for systems without pipe2 (macOS). A child started by another
// thread between the two calls would inherit the ends, which is why pipe2 wins where it exists.
bool openPipeWithFcntl(int fds[2], bool nonBlocking) noexcept;

} // namespace vorlix::Subprocess
