/*
 * Filters the set-aside entries down to recent, unacknowledged ones that belong to AI servers, and
 * names each for its row. An entry's kind decides how its subject is read, as a launchd label or
 * as a command line, and both the filter and the label depend on that same choice. Matching is by
 * lowercase substring.
 */
#include "VorlixCore/status/QuarantineDisplay.hpp"

#include "VorlixCore/system/AgentLabel.hpp"

#include <algorithm>
#include <array>

namespace vorlix::QuarantineDisplay {
namespace {

constexpr std::string_view launchdKind = "launchd";
// 24 hours times 3600 gives 86400 seconds.
constexpr double retentionSeconds = retentionHours * 3600.0;

constexpr std::array<std::string_view, 5> aiCommandPatterns = {
    "ollama", "mlx_lm.server", "mlx_lm serve", "lm-studio", "lmstudio"};
// Broader than the command list: a bare "mlx" is enough in a label, while a command line must name
// the server form, so "mlx_lm.generate" does not match.
constexpr std::array<std::string_view, 4> aiLaunchdPatterns = {"ollama", "mlx", "lm-studio",
                                                               "lmstudio"};

// ASCII only: the patterns are ASCII, and bytes of other UTF-8 characters must stay untouched.
std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) noexcept {
    return haystack.find(needle) != std::string_view::npos;
}

template <std::size_t N>
bool containsAny(std::string_view haystack, const std::array<std::string_view, N>& needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view needle) { return contains(haystack, needle); });
}

bool isLaunchJob(const QuarantinedEntry& entry) noexcept {
    return entry.kind == launchdKind;
}

// Falls back to the id when no command was recorded. The result refers into the entry, which must
// outlive it.
const std::string& subjectOf(const QuarantinedEntry& entry) noexcept {
    return entry.cmd.empty() ? entry.id : entry.cmd;
}

bool isSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The first white-space separated piece, or the whole text when there is none.
std::string_view programPath(std::string_view text) noexcept {
    const auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
    if (begin == text.end()) {
        return text;
    }
    const auto end = std::find_if(begin, text.end(), isSpace);
    return text.substr(static_cast<std::size_t>(begin - text.begin()),
                       static_cast<std::size_t>(end - begin));
}

// The last component of a file path: trailing slashes do not count, and a path made only of
// slashes is the root "/".
std::string_view lastPathComponent(std::string_view path) noexcept {
    const auto lastNonSlash = path.find_last_not_of('/');
    if (lastNonSlash == std::string_view::npos) {
        return path.empty() ? path : path.substr(0, 1);
    }
    // "/opt/ollama/" is first cut to "/opt/ollama", then the part after the last slash gives
    // "ollama".
    const auto trimmed = path.substr(0, lastNonSlash + 1);
    const auto slash = trimmed.rfind('/');
    return slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
}

} // namespace

bool isAiManagedCommand(std::string_view command) {
    return containsAny(lowercased(command), aiCommandPatterns);
}

bool isAiManagedLaunchd(std::string_view label) {
    // Compared as a whole and in lowercase, before the patterns, so a pattern inside the label
    // cannot override the exclusion.
    const std::string lower = lowercased(label);
    // The checker's own job, or its predecessor's, is never an AI server whatever it is called.
    if (lower == lowercased(AgentLabel) || lower == lowercased(LegacyAgentLabel)) {
        return false;
    }
    return containsAny(lower, aiLaunchdPatterns);
}

bool isAiScoped(const QuarantinedEntry& entry) {
    const std::string& subject = subjectOf(entry);
    return isLaunchJob(entry) ? isAiManagedLaunchd(subject) : isAiManagedCommand(subject);
}

// Keeps the input order and does not merge duplicates.
std::vector<QuarantinedEntry> visible(const std::vector<QuarantinedEntry>& entries,
                                      RelativeTime::TimePoint now) {
    const auto wideNow = RelativeTime::Instant::from(now);
    std::vector<QuarantinedEntry> shown;
    for (const auto& entry : entries) {
        if (entry.acknowledged || !isAiScoped(entry)) {
            continue;
        }
        const auto at = RelativeTime::dateFromISO(entry.quarantinedAt);
        // Without a readable stamp the age is unknown, so the entry is left out instead of staying
        // on display for good.
        if (!at) {
            continue;
        }
        // A stamp in the future gives a negative age and stays on display.
        if (RelativeTime::secondsBetween(*at, wideNow) <= retentionSeconds) {
            shown.push_back(entry);
        }
    }
    return shown;
}

// For a launchd job the first match wins, so a label containing both "ollama" and "mlx" is shown
// as "ollama"; a label matching none is shown whole.
std::string rowLabel(const QuarantinedEntry& entry) {
    const std::string& subject = subjectOf(entry);
    if (isLaunchJob(entry)) {
        const std::string lower = lowercased(subject);
        if (contains(lower, "ollama")) {
            return "ollama";
        }
        if (contains(lower, "mlx")) {
            return "MLX";
        }
        if (contains(lower, "lm-studio") || contains(lower, "lmstudio")) {
            return "LM Studio";
        }
        return subject;
    }
    // "/usr/local/bin/ollama serve" becomes "/usr/local/bin/ollama", then "ollama". Arguments are
    // dropped, so a server started through an interpreter shows the interpreter's name.
    const std::string_view name = lastPathComponent(programPath(subject));
    return name.empty() ? entry.id : std::string(name);
}

} // namespace vorlix::QuarantineDisplay
