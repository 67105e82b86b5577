/*
 * Picks the data home from the environment: the first of two variables with a non-empty value
 * wins, and forChecker adds InstallLayout's default as the last resort.
 */
#include "VorlixCore/state/DataHome.hpp"

#include "VorlixCore/system/InstallLayout.hpp"

namespace vorlix::DataHome {

std::optional<std::filesystem::path> fromEnvironment(const Subprocess::Environment& env) {
    // List order is precedence: with both set, the first is returned and the second is not looked
    // at.
    for (const char* name : {"VORLIX_HOME", "VORLIK_HOME"}) {
        if (auto found = env.find(name); found != env.end() && !found->second.empty()) {
            return std::filesystem::path(found->second);
        }
    }
    return std::nullopt;
}

std::filesystem::path forChecker(const Subprocess::Environment& env,
                                 const std::filesystem::path& home) {
    if (std::optional<std::filesystem::path> fromEnv = fromEnvironment(env)) {
        return *fromEnv;
    }
    return InstallLayout::defaultDataHome(env, home);
}

} // namespace vorlix::DataHome
