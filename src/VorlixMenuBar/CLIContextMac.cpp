/*
 * Gathers, on macOS, the directories, environment and Node locations that the search for the
 * program works from. A directory that cannot be determined leaves its field empty instead of
 * failing the whole call.
 */
#include "VorlixMenuBar/CLIRunner.hpp"

#include "VorlixCore/UserHome.hpp"

#include <cstdint>
#include <mach-o/dyld.h>
#include <system_error>
#include <vector>

namespace vorlix {

CLIContext CLIContext::current() {
    namespace fs = std::filesystem;
    CLIContext context;
    std::error_code error;
    // Auxiliary executables of a bundle sit next to its main executable (Contents/MacOS).
    std::uint32_t size = 0;
    // With no room offered, this call only stores the needed buffer size in size; the second call
    // fetches the path.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) == 0) {
        // Links are resolved first, so the parent is the real directory of the executable.
        fs::path executable = fs::weakly_canonical(fs::path(buffer.data()), error);
        if (!error) {
            context.bundleDirectory = executable.parent_path();
        }
    }
    fs::path workingDirectory = fs::current_path(error);
    if (!error) {
        context.workingDirectory = workingDirectory;
    }
    context.homeDirectory = userHomeDirectory();
    context.processEnvironment = Subprocess::currentEnvironment();
    context.systemNodeCandidates = {"/opt/homebrew/bin/node", "/usr/local/bin/node"};
    return context;
}

} // namespace vorlix
