/*
 * Works out where data and the launch agent live on macOS, all relative to the home directory
 * passed in. Paths and commands are only built and returned; nothing is created or run here. The
 * unnamed environment parameters have no influence on the result.
 */
#include "VorlixCore/InstallLayout.hpp"

#include "VorlixCore/AgentLabel.hpp"

namespace vorlix::InstallLayout {

std::filesystem::path defaultDataHome(const Subprocess::Environment&,
                                      const std::filesystem::path& home) {
    return home / "Library" / "Application Support" / "Vorlix";
}

std::filesystem::path defaultTestDataHome(const Subprocess::Environment&,
                                          const std::filesystem::path& home) {
    // A folder of its own, so test data stays apart from the real data.
    return home / "Library" / "Application Support" / "Vorlix-test";
}

std::filesystem::path launchAgentsDirectory(const Subprocess::Environment&,
                                            const std::filesystem::path& home) {
    return home / "Library" / "LaunchAgents";
}

std::string agentFileName() {
    return std::string(AgentLabel) + ".plist";
}

std::vector<std::filesystem::path> agentFiles(const std::filesystem::path& launchAgentsDir) {
    return {launchAgentsDir / agentFileName()};
}

// Each inner list is a program followed by its arguments. For user 501 the target is "gui/501/"
// plus the agent label, the agent's service in that user's graphical login session.
std::vector<std::vector<std::string>> agentRemovalCommands(uid_t uid) {
    return {{"/bin/launchctl", "bootout",
             "gui/" + std::to_string(uid) + "/" + std::string(AgentLabel)}};
}

} // namespace vorlix::InstallLayout
