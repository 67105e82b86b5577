/*
 * Finds the running executable's directory through the dynamic loader and lists the fixed Node
 * locations to try on macOS.
 */
#include "VorlixMenuBar/Checker/CLIContextPlatform.hpp"

#include <cstdint>
#include <mach-o/dyld.h>
#include <system_error>

namespace vorlix::CLIContextPlatform {

std::filesystem::path executableDirectory() {
    // Auxiliary executables of a bundle sit next to its main executable (Contents/MacOS).
    std::uint32_t size = 0;
    // With no buffer the call fails but writes the needed size, which the second call then fits.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        return {};
    }
    std::error_code error;
    // The loader's path may hold symbolic links or "..", so it is resolved before its parent is
    // taken.
    std::filesystem::path executable =
        std::filesystem::weakly_canonical(std::filesystem::path(buffer.data()), error);
    return error ? std::filesystem::path() : executable.parent_path();
}

std::vector<std::filesystem::path> systemNodeCandidates() {
    return {"/opt/homebrew/bin/node", "/usr/local/bin/node"};
}

} // namespace vorlix::CLIContextPlatform
