#include "VorlixCore/system/InstallLayout.hpp"

#include "VorlixCore/system/AgentLabel.hpp"

namespace vorlix::InstallLayout {
namespace {

// Every place is in the home; with no home there is none (never one relative to the working
// directory).
std::filesystem::path inHome(const std::filesystem::path& home,
                             const std::filesystem::path& relative) {
    return home.empty() ? home : home / relative;
}

} // namespace

std::filesystem::path defaultDataHome(const Subprocess::Environment&,
                                      const std::filesystem::path& home) {
    return inHome(home, "Library/Application Support/Vorlix");
}

std::filesystem::path defaultTestDataHome(const Subprocess::Environment&,
                                          const std::filesystem::path& home) {
    return inHome(home, "Library/Application Support/Vorlix-test");
}

std::filesystem::path launchAgentsDirectory(const Subprocess::Environment&,
                                            const std::filesystem::path& home) {
    return inHome(home, "Library/LaunchAgents");
}

std::string agentFileName() {
    return std::string(AgentLabel) + ".plist";
}

std::vector<std::filesystem::path> agentFiles(const std::filesystem::path& launchAgentsDir) {
    if (launchAgentsDir.empty()) {
        return {};
    }
    return {launchAgentsDir / agentFileName()};
}

std::vector<std::vector<std::string>> agentRemovalCommands(uid_t uid) {
    return {{"/bin/launchctl", "bootout",
             "gui/" + std::to_string(uid) + "/" + std::string(AgentLabel)}};
}

std::vector<std::string> checkInFlightPatterns() {
    // The script form, then the program inside the app bundle, which is how the checker runs on
    // this system.
    return {"vorlix.ts check", "MacOS/vorlix check"};
}

} // namespace vorlix::InstallLayout
