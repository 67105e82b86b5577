#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vorlix {

// One process as the process table shows it at the moment it was read.
struct ProcessInfo {
    pid_t pid = 0;
    pid_t parentPid = 0;
    // The real user the process runs as.
    uid_t uid = 0;
    // The kernel's short name (Linux keeps at most 15 bytes of it).
    std::string name{};
    // The arguments joined by single spaces; empty for kernel threads and zombies.
    std::string commandLine{};
    // The state letter: R, S, D, T (stopped), t (traced), Z, I, ...
    char state = '?';
    // When the process started, in the kernel's clock ticks after boot (on macOS, seconds since
    // the epoch from ps). With the pid it names one process for good: a reused pid belongs to a
    // process with a later start time.
    std::uint64_t startTime = 0;
    // User plus system CPU time so far, in seconds.
    double cpuSeconds = 0.0;
    std::uint64_t residentBytes = 0;
    int nice = 0;
    // Job control: the process group, the controlling terminal (0: none) and that terminal's
    // foreground process group (-1: none). A process whose group is its terminal's foreground
    // group is what the user is typing into right now.
    pid_t processGroup = 0;
    int terminal = 0;
    pid_t terminalForegroundGroup = -1;

    bool operator==(const ProcessInfo&) const = default;

    // The foreground job of a terminal: stopping or slowing it takes the terminal from the user.
    bool isTerminalForegroundJob() const noexcept {
        return terminal != 0 && terminalForegroundGroup > 0 &&
               processGroup == terminalForegroundGroup;
    }
};

// A snapshot of the processes visible to this user, read in-process (no child process): from
// /proc on Linux (ProcessTableLinux.cpp), from the system's ps on macOS (ProcessTableMac.cpp).
namespace ProcessTable {

// Every visible process in ascending pid order. A process that ends while the table is read is
// left out; an unreadable table is empty. Never throws.
std::vector<ProcessInfo> snapshot() noexcept;
// The same from another proc root (tests use a directory laid out like /proc). Linux only.
std::vector<ProcessInfo> snapshot(const std::filesystem::path& procRoot) noexcept;

// The processes whose /proc directory the user owns (their effective user), without the kernel's
// threads, the helpers it starts and processes without a command line (zombies): what a program
// that acts only on its own user's processes needs, at a fraction of a full snapshot's cost.
// Same order and rules as snapshot().
std::vector<ProcessInfo> snapshotOwnedBy(uid_t owner) noexcept;
// The same from another proc root. Linux only.
std::vector<ProcessInfo> snapshotOwnedBy(const std::filesystem::path& procRoot,
                                         uid_t owner) noexcept;

// One process read afresh; none when it does not exist (any more).
std::optional<ProcessInfo> find(pid_t pid) noexcept;
// The same from another proc root. Linux only.
std::optional<ProcessInfo> find(pid_t pid, const std::filesystem::path& procRoot) noexcept;

// The command lines alone, for a caller that looks for nothing else (a running check, once a
// second): far cheaper than a snapshot, since on Linux only each process's cmdline is read.
// Each entry holds the pid, the uid and the command line; the other fields keep their defaults.
// Only this user's processes are listed, or every one when running as root; processes without
// a command line (kernel threads, zombies) and the helper programs the kernel itself starts are
// left out. In ascending pid order. Never throws.
std::vector<ProcessInfo> commandLines() noexcept;
// The same from another proc root, keeping the processes whose /proc directory `owner` owns
// (the effective user; none keeps all). Linux only.
std::vector<ProcessInfo> commandLines(const std::filesystem::path& procRoot,
                                      std::optional<uid_t> owner) noexcept;

} // namespace ProcessTable

// What names a process, as pgrep does: its exact short name ("-x"), or an extended regular
// expression searched in its full command line ("-f").
struct ProcessPattern {
    enum class Kind { exactName, commandLine };

    Kind kind = Kind::exactName;
    std::string text{};

    bool operator==(const ProcessPattern&) const = default;
};

// A pattern compiled once and matched against many processes. An exact name longer than the
// kernel keeps matches on its first 15 bytes and is then confirmed against the whole name: the
// base name of the program or of the first argument. An expression that does not compile
// matches nothing.
class ProcessMatcher {
public:
    explicit ProcessMatcher(ProcessPattern pattern);
    ~ProcessMatcher();
    ProcessMatcher(ProcessMatcher&&) noexcept;
    ProcessMatcher& operator=(ProcessMatcher&&) noexcept;
    ProcessMatcher(const ProcessMatcher&) = delete;
    ProcessMatcher& operator=(const ProcessMatcher&) = delete;

    bool matches(const ProcessInfo& process) const noexcept;
    const ProcessPattern& pattern() const noexcept { return pattern_; }

private:
    struct Compiled;
    ProcessPattern pattern_;
    std::unique_ptr<Compiled> compiled_;
};

// The processes of the table that match, in table order.
std::vector<const ProcessInfo*> matchingProcesses(const std::vector<ProcessInfo>& table,
                                                  const ProcessPattern& pattern);

} // namespace vorlix
