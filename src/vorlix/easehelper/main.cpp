// vorlix-ease-helper: the root side of easing a system service (see EaseHelper.hpp).
#include "vorlix/easehelper/EaseHelper.hpp"

#include "VorlixCore/system/TestSeams.hpp"

#include <iostream>
#include <unistd.h>

int main(int argc, char** argv) {
    using namespace vorlix;
    if constexpr (!TestSeams::enabled) {
        // It acts on units of the system manager and on other users' processes; run by anyone
        // else it could only fail half-way.
        if (::geteuid() != 0) {
            std::cerr << "vorlix-ease-helper: runs as root only (through vorlix-ease@.service)\n";
            return 1;
        }
    }
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const checker::EaseHelper::Setup setup =
        checker::EaseHelper::setupFrom(Subprocess::currentEnvironment());
    return checker::EaseHelper::run(arguments, setup, std::cerr);
}
