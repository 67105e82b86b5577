#include "VorlixCore/system/ProcessTable.hpp"

#include "VorlixCore/system/Subprocess.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>
#include <string_view>
#include <unistd.h>

// macOS has no /proc, and its process interfaces are private or change between releases, so the
// system's ps stays the implementation: one run for the facts, one for the command lines (both
// columns may hold spaces, so they cannot share a line).
namespace vorlix::ProcessTable {
namespace {

constexpr std::size_t maxListingBytes = 16 << 20;

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> result;
    while (!text.empty()) {
        const std::size_t newline = std::min(text.find('\n'), text.size());
        if (newline > 0) {
            result.push_back(text.substr(0, newline));
        }
        text.remove_prefix(std::min(newline + 1, text.size()));
    }
    return result;
}

std::string_view nextField(std::string_view& rest) {
    while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
    }
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
}

template <typename T> bool parseNumber(std::string_view text, T& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// ps's "time": [dd-][hh:]mm:ss.cc, where the minutes may pass 59.
double parseCpuTime(std::string_view text) {
    double seconds = 0.0;
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        long days = 0;
        parseNumber(text.substr(0, dash), days);
        seconds += static_cast<double>(days) * 86400.0;
        text.remove_prefix(dash + 1);
    }
    double part = 0.0;
    double total = 0.0;
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t colon = std::min(rest.find(':'), rest.size());
        part = 0.0;
        parseNumber(rest.substr(0, colon), part);
        total = total * 60.0 + part;
        rest.remove_prefix(std::min(colon + 1, rest.size()));
    }
    return seconds + total;
}

// "lstart" is five words ("Thu Dec 18 13:18:12 2026") of local time; seconds since the epoch
// order the processes as well as the kernel's ticks do on Linux.
std::uint64_t parseStart(std::string_view& rest) {
    std::string words;
    for (int i = 0; i < 5; ++i) {
        if (i > 0) {
            words += ' ';
        }
        words += nextField(rest);
    }
    std::tm parts{};
    parts.tm_isdst = -1;
    if (strptime(words.c_str(), "%a %b %d %H:%M:%S %Y", &parts) == nullptr) {
        return 0;
    }
    const std::time_t at = std::mktime(&parts);
    return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

std::optional<ProcessInfo> parseLine(std::string_view line) {
    ProcessInfo info;
    std::string_view rest = line;
    long long rssKiB = 0;
    const bool ids = parseNumber(nextField(rest), info.pid) &&
                     parseNumber(nextField(rest), info.parentPid) &&
                     parseNumber(nextField(rest), info.uid);
    const std::string_view state = nextField(rest);
    if (!ids || info.pid <= 0 || state.empty()) {
        return std::nullopt;
    }
    info.state = state.front();
    parseNumber(nextField(rest), info.nice);
    parseNumber(nextField(rest), rssKiB);
    info.residentBytes = rssKiB > 0 ? static_cast<std::uint64_t>(rssKiB) * 1024 : 0;
    info.cpuSeconds = parseCpuTime(nextField(rest));
    info.startTime = parseStart(rest);
    while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
    }
    // "comm" is the executable's path; the short name is its last part.
    const std::size_t slash = rest.rfind('/');
    info.name = std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
    return info;
}

std::vector<ProcessInfo> readTable(const std::vector<std::string>& selection) {
    Subprocess::Options options;
    options.maxOutputBytes = maxListingBytes;
    std::vector<std::string> factsArgs = selection;
    factsArgs.insert(factsArgs.end(),
                     {"-o", "pid=,ppid=,ruid=,state=,nice=,rss=,time=,lstart=,comm="});
    std::vector<std::string> argsArgs = selection;
    argsArgs.insert(argsArgs.end(), {"-o", "pid=,args="});

    // ps exits non-zero when a selected process has gone; whatever it printed still holds.
    const Subprocess::Result facts = Subprocess::run("/bin/ps", factsArgs, options);
    const Subprocess::Result arguments = Subprocess::run("/bin/ps", argsArgs, options);
    if (!facts.started || !arguments.started) {
        return {};
    }
    std::map<pid_t, std::string_view> commandLines;
    for (std::string_view line : lines(arguments.output)) {
        std::string_view rest = line;
        pid_t pid = 0;
        if (parseNumber(nextField(rest), pid)) {
            while (!rest.empty() && rest.front() == ' ') {
                rest.remove_prefix(1);
            }
            commandLines[pid] = rest;
        }
    }
    std::vector<ProcessInfo> table;
    for (std::string_view line : lines(facts.output)) {
        std::optional<ProcessInfo> info = parseLine(line);
        // Missing from the second listing: it ended between the two runs.
        const auto commandLine = info ? commandLines.find(info->pid) : commandLines.end();
        if (commandLine == commandLines.end()) {
            continue;
        }
        // A zombie has no arguments left, only a stand-in that ps prints for them.
        if (info->state != 'Z') {
            info->commandLine = std::string(commandLine->second);
        }
        table.push_back(std::move(*info));
    }
    std::sort(table.begin(), table.end(),
              [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
    return table;
}

} // namespace

std::vector<ProcessInfo> snapshot() noexcept {
    try {
        return readTable({"-ax"});
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::vector<ProcessInfo> snapshot(const std::filesystem::path&) noexcept {
    return {};
}

std::optional<ProcessInfo> find(pid_t pid) noexcept {
    if (pid <= 0) {
        return std::nullopt;
    }
    try {
        std::vector<ProcessInfo> table = readTable({"-p", std::to_string(pid)});
        if (table.empty() || table.front().pid != pid) {
            return std::nullopt;
        }
        return std::move(table.front());
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<ProcessInfo> find(pid_t, const std::filesystem::path&) noexcept {
    return std::nullopt;
}

std::vector<ProcessInfo> commandLines() noexcept {
    // ps is one run whatever is asked of it, so the snapshot is the cheap path too.
    std::vector<ProcessInfo> table = snapshot();
    const uid_t self = geteuid();
    std::erase_if(table, [self](const ProcessInfo& process) {
        return process.commandLine.empty() || (self != 0 && process.uid != self);
    });
    return table;
}

std::vector<ProcessInfo> snapshotOwnedBy(uid_t owner) noexcept {
    std::vector<ProcessInfo> table = snapshot();
    std::erase_if(table, [owner](const ProcessInfo& process) {
        return process.uid != owner || process.commandLine.empty();
    });
    return table;
}

std::vector<ProcessInfo> snapshotOwnedBy(const std::filesystem::path&, uid_t) noexcept {
    return {};
}

std::vector<ProcessInfo> commandLines(const std::filesystem::path&, std::optional<uid_t>) noexcept {
    return {};
}

} // namespace vorlix::ProcessTable
