#include "VorlixCore/system/ProcessTable.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

// The table is read once a second by the app and on every run by the checker, so it reads /proc
// with plain system calls: no streams, no child process, one reused buffer for all processes.
namespace vorlix::ProcessTable {
namespace {

// A command line beyond this is cut: patterns look at the program and its first arguments, and a
// process with a giant argument list should not make every reader hold it.
constexpr std::size_t maxCommandLineBytes = 256 * 1024;

long clockTicksPerSecond() noexcept {
    static const long ticks = [] {
        const long value = sysconf(_SC_CLK_TCK);
        return value > 0 ? value : 100;
    }();
    return ticks;
}

std::uint64_t pageSize() noexcept {
    static const std::uint64_t size = [] {
        const long value = sysconf(_SC_PAGESIZE);
        return value > 0 ? static_cast<std::uint64_t>(value) : std::uint64_t{4096};
    }();
    return size;
}

class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

// The start of the file at `path` below `rootFd`, from one read: /proc writes a stat file out
// whole on the first read, and the "Uid:" line lies in the first few hundred bytes of status, so
// the further read that would only see the end is saved. None when it cannot be opened or read:
// the process is gone.
std::optional<std::string_view> readStart(int rootFd, const char* path,
                                          std::array<char, 4096>& buffer) noexcept {
    const Fd fd(openat(rootFd, path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::nullopt;
    }
    ssize_t n = 0;
    do {
        n = read(fd.get(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return std::nullopt;
    }
    return std::string_view(buffer.data(), static_cast<std::size_t>(n));
}

// The whole file into `out`, at most `maxBytes`. False when it cannot be opened or read.
bool readAll(int rootFd, const char* path, std::string& out, std::size_t maxBytes) {
    out.clear();
    const Fd fd(openat(rootFd, path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    std::array<char, 4096> chunk;
    while (out.size() < maxBytes) {
        const ssize_t n = read(fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        out.append(chunk.data(), std::min(static_cast<std::size_t>(n), maxBytes - out.size()));
    }
    return true;
}

template <typename T> bool parseNumber(std::string_view text, T& value) noexcept {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// The fields of a stat line after the name, split at single spaces.
class FieldCursor {
public:
    explicit FieldCursor(std::string_view rest) noexcept : rest_(rest) {}

    std::string_view next() noexcept {
        while (!rest_.empty() && rest_.front() == ' ') {
            rest_.remove_prefix(1);
        }
        const std::size_t end = std::min(rest_.find(' '), rest_.size());
        const std::string_view field = rest_.substr(0, end);
        rest_.remove_prefix(end);
        return field;
    }
    void skip(int count) noexcept {
        for (int i = 0; i < count; ++i) {
            next();
        }
    }

private:
    std::string_view rest_;
};

// /proc/<pid>/stat: "pid (name) state ppid ...". The name may itself hold spaces and ")", so it
// runs to the last ")" of the line; the numbered fields follow it.
bool parseStat(std::string_view text, ProcessInfo& info, unsigned long& flags) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) {
        text.remove_suffix(1);
    }
    const std::size_t open = text.find(" (");
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) {
        return false;
    }
    if (!parseNumber(text.substr(0, open), info.pid)) {
        return false;
    }
    info.name.assign(text.substr(open + 2, close - open - 2));

    FieldCursor fields(text.substr(close + 1));
    const std::string_view state = fields.next(); // field 3
    if (state.size() != 1) {
        return false;
    }
    info.state = state.front();
    long long parent = 0;
    if (!parseNumber(fields.next(), parent)) { // field 4
        return false;
    }
    info.parentPid = static_cast<pid_t>(parent);
    long long group = 0;
    long long terminal = 0;
    long long foreground = 0;
    if (!parseNumber(fields.next(), group)) { // field 5, pgrp
        return false;
    }
    fields.skip(1);                                // session (field 6)
    if (!parseNumber(fields.next(), terminal) ||   // field 7, tty_nr
        !parseNumber(fields.next(), foreground)) { // field 8, tpgid
        return false;
    }
    info.processGroup = static_cast<pid_t>(group);
    info.terminal = static_cast<int>(terminal);
    info.terminalForegroundGroup = static_cast<pid_t>(foreground);
    if (!parseNumber(fields.next(), flags)) { // field 9
        return false;
    }
    fields.skip(4); // minflt .. cmajflt (fields 10-13)
    std::uint64_t userTicks = 0;
    std::uint64_t systemTicks = 0;
    if (!parseNumber(fields.next(), userTicks) || !parseNumber(fields.next(), systemTicks)) {
        return false; // fields 14, 15
    }
    info.cpuSeconds =
        static_cast<double>(userTicks + systemTicks) / static_cast<double>(clockTicksPerSecond());
    fields.skip(3); // cutime, cstime, priority (fields 16-18)
    long long nice = 0;
    if (!parseNumber(fields.next(), nice)) { // field 19
        return false;
    }
    info.nice = static_cast<int>(nice);
    fields.skip(2);                                    // num_threads, itrealvalue (fields 20, 21)
    if (!parseNumber(fields.next(), info.startTime)) { // field 22
        return false;
    }
    fields.skip(1); // vsize (field 23)
    long long residentPages = 0;
    if (!parseNumber(fields.next(), residentPages)) { // field 24
        return false;
    }
    info.residentBytes = residentPages > 0 ? static_cast<std::uint64_t>(residentPages) * pageSize()
                                           : std::uint64_t{0};
    return true;
}

// The real user is the first of the four ids on the "Uid:" line of /proc/<pid>/status. The owner
// of /proc/<pid> would be cheaper, but it is the effective user, and root for a process that is
// not dumpable (setuid programs, many daemons).
bool parseRealUid(std::string_view status, uid_t& uid) noexcept {
    constexpr std::string_view key = "\nUid:";
    const std::size_t at = status.find(key);
    if (at == std::string_view::npos) {
        return false;
    }
    std::string_view rest = status.substr(at + key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) {
        rest.remove_prefix(1);
    }
    std::size_t end = 0;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') {
        ++end;
    }
    return end > 0 && parseNumber(rest.substr(0, end), uid);
}

// The arguments are NUL-separated with a NUL after the last; they are joined by single spaces.
void joinArguments(std::string& raw) noexcept {
    while (!raw.empty() && raw.back() == '\0') {
        raw.pop_back();
    }
    std::replace(raw.begin(), raw.end(), '\0', ' ');
}

// The kernel marks its own threads with PF_KTHREAD in the stat flags. They run as root and have
// no command line, so neither needs reading: on a quiet machine they are most of the table.
constexpr unsigned long kernelThreadFlag = 0x00200000;

struct Buffers {
    std::array<char, 4096> small;
    std::string commandLine;
};

// One process from its files below the proc root. None when it ended while being read: its files
// are gone (ENOENT, ESRCH) or empty. The files are opened by path rather than through a handle on
// the directory, which would cost a quarter more; the pid in stat must match, and a pid is only
// reused after the kernel has handed out every other one, never within one read of the table.
std::optional<ProcessInfo> readProcess(int rootFd, pid_t pid, Buffers& buffers) {
    char path[32];
    const int prefix = std::snprintf(path, sizeof path, "%d/", static_cast<int>(pid));
    if (prefix <= 0 || static_cast<std::size_t>(prefix) + sizeof "cmdline" > sizeof path) {
        return std::nullopt;
    }
    char* const file = path + prefix;

    ProcessInfo info;
    unsigned long flags = 0;
    std::memcpy(file, "stat", sizeof "stat");
    const std::optional<std::string_view> stat = readStart(rootFd, path, buffers.small);
    if (!stat || !parseStat(*stat, info, flags) || info.pid != pid) {
        return std::nullopt;
    }
    if ((flags & kernelThreadFlag) != 0) {
        info.uid = 0;
        return info;
    }
    std::memcpy(file, "status", sizeof "status");
    const std::optional<std::string_view> status = readStart(rootFd, path, buffers.small);
    if (!status || !parseRealUid(*status, info.uid)) {
        return std::nullopt;
    }
    std::memcpy(file, "cmdline", sizeof "cmdline");
    if (!readAll(rootFd, path, buffers.commandLine, maxCommandLineBytes)) {
        return std::nullopt;
    }
    joinArguments(buffers.commandLine);
    info.commandLine = buffers.commandLine;
    return info;
}

bool parsePidName(const char* text, pid_t& pid) noexcept {
    if (text[0] < '1' || text[0] > '9') {
        return false;
    }
    return parseNumber(std::string_view(text), pid) && pid > 0;
}

// The owner of the process's /proc directory (its effective user) when it is `owner`, or any
// owner when none is asked for; none when the process has gone. One stat of the directory spares
// the reads of every other user's process.
std::optional<uid_t> directoryOwner(int rootFd, pid_t pid, std::optional<uid_t> owner) {
    char path[16];
    std::snprintf(path, sizeof path, "%d", static_cast<int>(pid));
    struct stat info {};
    if (fstatat(rootFd, path, &info, 0) != 0 || (owner && info.st_uid != *owner)) {
        return std::nullopt;
    }
    return info.st_uid;
}

// The pids of the proc root's entries, ascending.
std::vector<pid_t> listedPids(DIR* dir) {
    std::vector<pid_t> pids;
    pids.reserve(512);
    while (const dirent* entry = readdir(dir)) {
        pid_t pid = 0;
        if (parsePidName(entry->d_name, pid)) {
            pids.push_back(pid);
        }
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

} // namespace

namespace {

// kthreadd, the parent of the kernel's threads, is pid 2 wherever the kernel's own processes
// are visible.
constexpr pid_t kthreaddPid = 2;

// kthreadd and its children, sorted: the kernel's threads, which have no command line, and the
// helper programs the kernel starts (modprobe and the like), which are never what a caller of
// commandLines looks for. One read of kthreadd's list of children saves an owner test or a
// cmdline read for each of them, and they are most of the table on a quiet machine. Empty when
// pid 2 is no kernel thread (inside a pid namespace) or the kernel keeps no such list.
std::vector<pid_t> kthreaddAndChildren(int rootFd, Buffers& buffers) {
    std::vector<pid_t> pids;
    ProcessInfo info;
    unsigned long flags = 0;
    const std::optional<std::string_view> stat = readStart(rootFd, "2/stat", buffers.small);
    if (!stat || !parseStat(*stat, info, flags) || info.pid != kthreaddPid ||
        (flags & kernelThreadFlag) == 0) {
        return pids;
    }
    if (!readAll(rootFd, "2/task/2/children", buffers.commandLine, maxCommandLineBytes)) {
        return pids;
    }
    pids.push_back(kthreaddPid);
    std::string_view rest = buffers.commandLine;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find(' '), rest.size());
        pid_t child = 0;
        if (parseNumber(rest.substr(0, end), child) && child > 0) {
            pids.push_back(child);
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Visits every numbered entry of `procRoot` in pid order, kernel threads (kthreadd and its
// children) left out when asked, with the directory, the pid, the scratch buffers and the table
// to fill. Running out of memory half-way gives an empty table rather than a partial one.
template <class Visit>
std::vector<ProcessInfo> walk(const std::filesystem::path& procRoot, bool withoutKernelThreads,
                              Visit visit) noexcept {
    std::vector<ProcessInfo> table;
    DIR* dir = opendir(procRoot.c_str());
    if (dir == nullptr) {
        return table;
    }
    try {
        const std::vector<pid_t> pids = listedPids(dir);
        Buffers buffers;
        const std::vector<pid_t> kernels =
            withoutKernelThreads ? kthreaddAndChildren(dirfd(dir), buffers) : std::vector<pid_t>{};
        for (pid_t pid : pids) {
            if (!std::binary_search(kernels.begin(), kernels.end(), pid)) {
                visit(dirfd(dir), pid, buffers, table);
            }
        }
    } catch (const std::bad_alloc&) {
        table.clear();
    }
    closedir(dir);
    return table;
}

} // namespace

std::vector<ProcessInfo> snapshotOwnedBy(const std::filesystem::path& procRoot,
                                         uid_t owner) noexcept {
    return walk(procRoot, true,
                [&](int proc, pid_t pid, Buffers& buffers, std::vector<ProcessInfo>& table) {
                    if (!directoryOwner(proc, pid, owner)) {
                        return;
                    }
                    // Kernel threads outside kthreadd's list and zombies have no command line.
                    if (auto process = readProcess(proc, pid, buffers);
                        process && !process->commandLine.empty()) {
                        table.push_back(std::move(*process));
                    }
                });
}

std::vector<ProcessInfo> snapshotOwnedBy(uid_t owner) noexcept {
    return snapshotOwnedBy("/proc", owner);
}

std::vector<ProcessInfo> snapshot(const std::filesystem::path& procRoot) noexcept {
    return walk(procRoot, false,
                [](int proc, pid_t pid, Buffers& buffers, std::vector<ProcessInfo>& table) {
                    if (auto info = readProcess(proc, pid, buffers)) {
                        table.push_back(std::move(*info));
                    }
                });
}

std::vector<ProcessInfo> snapshot() noexcept {
    return snapshot("/proc");
}

std::optional<ProcessInfo> find(pid_t pid, const std::filesystem::path& procRoot) noexcept {
    if (pid <= 0) {
        return std::nullopt;
    }
    const Fd root(open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        return std::nullopt;
    }
    try {
        Buffers buffers;
        return readProcess(root.get(), pid, buffers);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<ProcessInfo> find(pid_t pid) noexcept {
    return find(pid, "/proc");
}

std::vector<ProcessInfo> commandLines(const std::filesystem::path& procRoot,
                                      std::optional<uid_t> owner) noexcept {
    return walk(procRoot, true,
                [&](int proc, pid_t pid, Buffers& buffers, std::vector<ProcessInfo>& table) {
                    const std::optional<uid_t> uid = directoryOwner(proc, pid, owner);
                    if (!uid) {
                        return;
                    }
                    std::string& commandLine = buffers.commandLine;
                    char path[32];
                    std::snprintf(path, sizeof path, "%d/cmdline", static_cast<int>(pid));
                    if (!readAll(proc, path, commandLine, maxCommandLineBytes)) {
                        return; // gone
                    }
                    joinArguments(commandLine);
                    if (commandLine.empty()) {
                        return;
                    }
                    ProcessInfo process;
                    process.pid = pid;
                    process.uid = *uid;
                    process.commandLine = commandLine;
                    table.push_back(std::move(process));
                });
}

std::vector<ProcessInfo> commandLines() noexcept {
    const uid_t self = geteuid();
    return commandLines("/proc", self == 0 ? std::nullopt : std::optional<uid_t>(self));
}

} // namespace vorlix::ProcessTable
