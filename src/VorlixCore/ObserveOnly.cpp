/*
 * Answers whether the checker only observes and whether its agent is installed, by asking the
 * ProtectionFiles readers afresh on each call. Observing has two causes: management switched off
 * in the data directory, or an agent file that asks for it.
 */
#include "VorlixCore/ObserveOnly.hpp"

#include "VorlixCore/AgentLabel.hpp"
#include "VorlixCore/ProtectionFiles.hpp"

namespace vorlix::ObserveOnly {

std::string agentPlistName() {
    return std::string(AgentLabel) + ".plist";
}

bool isManagementDisabled(const std::filesystem::path& dataHome) noexcept {
    return ProtectionFiles::readManagementDisabled(dataHome);
}

bool isActive(const std::filesystem::path& dataHome,
              const std::optional<std::filesystem::path>& launchAgentsDir) noexcept {
    return isActiveGiven(isManagementDisabled(dataHome), launchAgentsDir);
}

// Takes the flag as an argument so that a caller who already has it need not read it again. When
// it is set, the agent file is not consulted.
bool isActiveGiven(bool managementDisabled,
                   const std::optional<std::filesystem::path>& launchAgentsDir) noexcept {
    if (managementDisabled) {
        return true;
    }
    try {
        return ProtectionFiles::agentObserveOnly(ProtectionFiles::agentPlistPath(launchAgentsDir));
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool isAgentInstalled(const std::optional<std::filesystem::path>& launchAgentsDir) noexcept {
    try {
        return ProtectionFiles::agentInstalled(ProtectionFiles::agentPlistPath(launchAgentsDir));
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace vorlix::ObserveOnly
