#include "VorlixMenuBar/CLIRunner.hpp"

#include "VorlixCore/UserHome.hpp"

#include <system_error>

namespace vorlix {

CLIContext CLIContext::current() {
    namespace fs = std::filesystem;
    CLIContext context;
    std::error_code error;
    // Programs shipped with the app sit next to its executable.
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        context.bundleDirectory = executable.parent_path();
    }
    fs::path workingDirectory = fs::current_path(error);
    if (!error) {
        context.workingDirectory = workingDirectory;
    }
    context.homeDirectory = userHomeDirectory();
    context.processEnvironment = Subprocess::currentEnvironment();
    // The Homebrew location means nothing here but does no harm, and keeps the order the same
    // on every system; the distribution's own package comes last.
    context.systemNodeCandidates = {"/opt/homebrew/bin/node", "/usr/local/bin/node",
                                    "/usr/bin/node"};
    return context;
}

} // namespace vorlix
