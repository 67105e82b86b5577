/*
 * Resolves a program name to a path by walking a PATH value and testing candidates on disk,
 * without starting a process. Both lookups share one splitter, which hands entries to a callback
 * in order and stops at the first path returned, so earlier entries win. They differ in what the
 * callback accepts: findProgram passes over entries that are not absolute, while findLikeWhich
 * resolves relative ones against the given working directory.
 */
#include "VorlixCore/system/SearchPath.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace vorlix::SearchPath {
namespace {

namespace fs = std::filesystem;

// Calls `visit` with each entry of a colon-separated list, empty ones included, until it
// returns a path.
template <typename Visit> std::optional<fs::path> forEachEntry(std::string_view list, Visit visit) {
    for (;;) {
        const std::size_t colon = list.find(':');
        // Without a colon left, substr(0, npos) is the whole remainder, so the last entry is
        // visited too: "/a::/b" gives "/a", "" and "/b".
        if (std::optional<fs::path> found = visit(list.substr(0, colon))) {
            return found;
        }
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        list.remove_prefix(colon + 1);
    }
}

} // namespace

bool isExecutableFile(const fs::path& file) noexcept {
    struct stat info {};
    // access alone would accept a directory, whose execute bit means search permission, hence the
    // regular-file test.
    return !file.empty() && ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(file.c_str(), X_OK) == 0;
}

std::optional<fs::path> findProgram(std::string_view name, const Subprocess::Environment& env) {
    if (name.empty()) {
        return std::nullopt;
    }
    if (name.find('/') != std::string_view::npos) {
        const fs::path path(name);
        return path.is_absolute() && isExecutableFile(path) ? std::optional<fs::path>(path)
                                                            : std::nullopt;
    }
    const auto path = env.find("PATH");
    if (path == env.end()) {
        return std::nullopt;
    }
    return forEachEntry(path->second, [&](std::string_view entry) -> std::optional<fs::path> {
        const fs::path directory(entry);
        if (!directory.is_absolute()) {
            return std::nullopt;
        }
        fs::path candidate = directory / name;
        return isExecutableFile(candidate) ? std::optional<fs::path>(candidate) : std::nullopt;
    });
}

std::optional<fs::path> findLikeWhich(std::string_view name, const Subprocess::Environment& env,
                                      const fs::path& workingDirectory) {
    constexpr std::string_view shellDefaultPath =
        "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    const auto found = env.find("PATH");
    const std::string_view path = found == env.end() ? shellDefaultPath : found->second;
    // Only an unset PATH gets the default list; one that is set but empty finds nothing.
    if (path.empty() || name.empty()) {
        return std::nullopt;
    }
    return forEachEntry(path, [&](std::string_view entry) -> std::optional<fs::path> {
        // Joined as text, as `which` prints it ("/" gives "//vorlix").
        fs::path candidate = std::string(entry.empty() ? "." : entry) + "/" + std::string(name);
        if (candidate.is_relative()) {
            if (workingDirectory.empty()) {
                return std::nullopt;
            }
            // The join is not normalized: an empty entry, the name "tool" and the directory
            // "/work" give "/work/./tool".
            candidate = workingDirectory / candidate;
        }
        return isExecutableFile(candidate) ? std::optional<fs::path>(candidate) : std::nullopt;
    });
}

} // namespace vorlix::SearchPath
