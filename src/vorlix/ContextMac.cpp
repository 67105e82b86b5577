/*
 * Builds the Context of the running process on macOS: the dynamic loader names the executable,
 * realpath() resolves it, and `program` stays empty if either step fails.
 */
#include "vorlix/Context.hpp"

#include "VorlixCore/system/UserHome.hpp"

#include <climits>
#include <cstdlib>
#include <mach-o/dyld.h>

namespace vorlix::checker {

Context Context::current() {
    Context context;
    context.environment = Subprocess::currentEnvironment();
    context.home = userHomeDirectory();
    char path[PATH_MAX];
    std::uint32_t size = sizeof path;
    char resolved[PATH_MAX];
    if (_NSGetExecutablePath(path, &size) == 0 && ::realpath(path, resolved) != nullptr) {
        context.program = resolved;
    }
    return context;
}

} // namespace vorlix::checker
