/*
 * Walks PATH from left to right and returns at the first hit, so an earlier directory wins over a
 * later one.
 */
#include "vorlix/SearchPath.hpp"

#include <unistd.h>

namespace vorlix::checker::SearchPath {

std::optional<std::filesystem::path> find(std::string_view name,
                                          const Subprocess::Environment& env) {
    auto path = env.find("PATH");
    if (name.empty() || name.find('/') != std::string_view::npos || path == env.end()) {
        return std::nullopt;
    }
    std::string_view rest = path->second;
    while (true) {
        // For "/a::b" the pieces are "/a", "" and "b"; the last has no colon, so the loop ends
        // after it.
        const std::size_t colon = rest.find(':');
        const std::filesystem::path directory(std::string(rest.substr(0, colon)));
        if (directory.is_absolute()) {
            const std::filesystem::path candidate = directory / name;
            // Taking the error code keeps an unreadable directory from throwing; it counts as no
            // match.
            std::error_code error;
            if (std::filesystem::is_regular_file(candidate, error) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(colon + 1);
    }
}

} // namespace vorlix::checker::SearchPath
