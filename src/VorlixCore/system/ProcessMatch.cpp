#include "VorlixCore/system/ProcessTable.hpp"

#include <regex.h>
#include <string_view>

namespace vorlix {
namespace {

// Linux keeps this many bytes of a process name (TASK_COMM_LEN less its terminator).
constexpr std::size_t kernelNameBytes = 15;

std::string_view baseName(std::string_view path) noexcept {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The command line's first and second space-separated words: the program, and for a script the
// interpreter's first argument, which is the script the kernel took the short name from.
bool programOrScriptIs(std::string_view commandLine, std::string_view wanted) noexcept {
    std::string_view rest = commandLine;
    for (int word = 0; word < 2 && !rest.empty(); ++word) {
        while (!rest.empty() && rest.front() == ' ') {
            rest.remove_prefix(1);
        }
        const std::size_t end = std::min(rest.find(' '), rest.size());
        if (baseName(rest.substr(0, end)) == wanted) {
            return true;
        }
        rest.remove_prefix(end);
    }
    return false;
}

bool exactNameMatches(std::string_view wanted, const ProcessInfo& process) noexcept {
    if (process.name == wanted) {
        return true;
    }
    // A longer name was cut by the kernel: its first 15 bytes only say it might be this one
    // ("text-generation" is both "...-server" and "...-webui"), the command line decides.
    return wanted.size() > kernelNameBytes && process.name.size() == kernelNameBytes &&
           wanted.substr(0, kernelNameBytes) == process.name &&
           programOrScriptIs(process.commandLine, wanted);
}

} // namespace

struct ProcessMatcher::Compiled {
    regex_t regex{};
    bool valid = false;

    ~Compiled() {
        if (valid) {
            regfree(&regex);
        }
    }
};

ProcessMatcher::ProcessMatcher(ProcessPattern pattern)
    : pattern_(std::move(pattern)), compiled_(std::make_unique<Compiled>()) {
    if (pattern_.kind == ProcessPattern::Kind::commandLine) {
        // The syntax pgrep -f takes; the match position is never needed.
        compiled_->valid =
            regcomp(&compiled_->regex, pattern_.text.c_str(), REG_EXTENDED | REG_NOSUB) == 0;
    }
}

ProcessMatcher::~ProcessMatcher() = default;
ProcessMatcher::ProcessMatcher(ProcessMatcher&&) noexcept = default;
ProcessMatcher& ProcessMatcher::operator=(ProcessMatcher&&) noexcept = default;

bool ProcessMatcher::matches(const ProcessInfo& process) const noexcept {
    switch (pattern_.kind) {
    case ProcessPattern::Kind::exactName:
        return exactNameMatches(pattern_.text, process);
    case ProcessPattern::Kind::commandLine: {
        if (!compiled_ || !compiled_->valid) {
            return false;
        }
        // Kernel threads and zombies have no command line; like pgrep, look at the name then.
        const std::string& subject =
            process.commandLine.empty() ? process.name : process.commandLine;
        return regexec(&compiled_->regex, subject.c_str(), 0, nullptr, 0) == 0;
    }
    }
    return false;
}

std::vector<const ProcessInfo*> matchingProcesses(const std::vector<ProcessInfo>& table,
                                                  const ProcessPattern& pattern) {
    const ProcessMatcher matcher(pattern);
    std::vector<const ProcessInfo*> matching;
    for (const ProcessInfo& process : table) {
        if (matcher.matches(process)) {
            matching.push_back(&process);
        }
    }
    return matching;
}

} // namespace vorlix
