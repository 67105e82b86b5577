#include "VorlixMenuBar/Checker/CLIContextPlatform.hpp"

#include <system_error>

namespace vorlix::CLIContextPlatform {

std::filesystem::path executableDirectory() {
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : executable.parent_path();
}

std::vector<std::filesystem::path> systemNodeCandidates() {
    // The Homebrew location means nothing here but does no harm, and keeps the order the same
    // on every system; the distribution's own package comes last.
    return {"/opt/homebrew/bin/node", "/usr/local/bin/node", "/usr/bin/node"};
}

} // namespace vorlix::CLIContextPlatform
