#include "vorlix/Context.hpp"

#include "VorlixCore/system/UserHome.hpp"

namespace vorlix::checker {

Context Context::current() {
    Context context;
    context.environment = Subprocess::currentEnvironment();
    context.home = userHomeDirectory();
    // The kernel's own record of the running file: argv[0] may be relative or a bare name.
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && self.is_absolute()) {
        context.program = self;
    }
    return context;
}

} // namespace vorlix::checker
