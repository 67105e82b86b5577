/*
 * Answers yes-or-no questions about the checker's installation, leaving the file reading to
 * ProtectionFiles. The management switch is tested first and settles observe-only by itself; the
 * agent's file is consulted only when the switch is not set.
 */
#include "VorlixCore/status/ObserveOnly.hpp"

#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/system/InstallLayout.hpp"

namespace vorlix::ObserveOnly {

std::string agentFileName() {
    return InstallLayout::agentFileName();
}

bool isManagementDisabled(const std::filesystem::path& dataHome) noexcept {
    return ProtectionFiles::readManagementDisabled(dataHome);
}

bool isActive(const std::filesystem::path& dataHome,
              const std::optional<std::filesystem::path>& launchAgentsDir) noexcept {
    return isActiveGiven(isManagementDisabled(dataHome), launchAgentsDir);
}

bool isActiveGiven(bool managementDisabled,
                   const std::optional<std::filesystem::path>& launchAgentsDir) noexcept {
    if (managementDisabled) {
        return true;
    }
    try {
        std::optional<std::filesystem::path> agentFile =
            ProtectionFiles::agentFilePath(launchAgentsDir);
        // Without a path the answer is false, and the test before && keeps an empty optional from
        // being dereferenced.
        return agentFile && ProtectionFiles::agentObserveOnly(*agentFile);
    } catch (const std::bad_alloc&) {
        // Building a path can run out of memory, and an exception leaving a noexcept function
        // would end the process.
        return false;
    }
}

bool isAgentInstalled(const std::optional<std::filesystem::path>& launchAgentsDir) noexcept {
    try {
        std::optional<std::filesystem::path> agentFile =
            ProtectionFiles::agentFilePath(launchAgentsDir);
        return agentFile && ProtectionFiles::agentInstalled(*agentFile);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace vorlix::ObserveOnly
