#include "VorlixCore/system/InstallLayout.hpp"

#include "VorlixCore/system/AgentLabel.hpp"

namespace vorlix::InstallLayout {
namespace {

// An XDG base directory from the environment, or the home's fallback when the variable is
// unset, empty or not absolute (the base-directory rules ignore relative values). With no home
// the fallback cannot be formed: the empty path, never one relative to the working directory.
std::filesystem::path xdgDirectory(const Subprocess::Environment& env, const char* variable,
                                   const std::filesystem::path& home,
                                   const std::filesystem::path& fallback) {
    if (auto it = env.find(variable); it != env.end() && !it->second.empty()) {
        const std::filesystem::path value = it->second;
        if (value.is_absolute()) {
            return value;
        }
    }
    if (home.empty()) {
        return {};
    }
    return home / fallback;
}

std::filesystem::path below(const std::filesystem::path& base,
                            const std::filesystem::path& relative) {
    return base.empty() ? base : base / relative;
}

std::filesystem::path dataDirectory(const Subprocess::Environment& env,
                                    const std::filesystem::path& home) {
    return xdgDirectory(env, "XDG_DATA_HOME", home, ".local/share");
}

} // namespace

std::filesystem::path defaultDataHome(const Subprocess::Environment& env,
                                      const std::filesystem::path& home) {
    return below(dataDirectory(env, home), "vorlix");
}

std::filesystem::path defaultTestDataHome(const Subprocess::Environment& env,
                                          const std::filesystem::path& home) {
    return below(dataDirectory(env, home), "vorlix-test");
}

std::filesystem::path launchAgentsDirectory(const Subprocess::Environment& env,
                                            const std::filesystem::path& home) {
    return below(xdgDirectory(env, "XDG_CONFIG_HOME", home, ".config"), "systemd/user");
}

std::string agentFileName() {
    return std::string(AgentLabel) + ".service";
}

std::vector<std::filesystem::path> agentFiles(const std::filesystem::path& launchAgentsDir) {
    if (launchAgentsDir.empty()) {
        return {};
    }
    return {launchAgentsDir / agentFileName(),
            launchAgentsDir / (std::string(AgentLabel) + ".timer")};
}

std::vector<std::vector<std::string>> agentRemovalCommands(uid_t) {
    // The user's own service manager; the timer is what starts the checks.
    return {{"systemctl", "--user", "disable", "--now", std::string(AgentLabel) + ".timer"},
            {"systemctl", "--user", "stop", std::string(AgentLabel) + ".service"}};
}

std::vector<std::string> checkInFlightPatterns() {
    // The script form, then the program inside the app bundle; the installed program runs as
    // ".../vorlix check" (for instance "/usr/bin/vorlix check"), which the "/" keeps apart from
    // other programs whose names end in "vorlix".
    return {"vorlix.ts check", "MacOS/vorlix check", "/vorlix check"};
}

} // namespace vorlix::InstallLayout
