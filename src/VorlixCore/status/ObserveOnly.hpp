#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Facts about the checker's installation: protection switched off, observe-only, installed.
// `launchAgentsDir` none means the process's own (its environment and the user's home); the
// empty path means there is none (no home), so there is no agent.
namespace vorlix::ObserveOnly {

// The agent's file name on this OS (InstallLayout::agentFileName()).
std::string agentFileName();

bool isManagementDisabled(const std::filesystem::path& dataHome) noexcept;
bool isActive(const std::filesystem::path& dataHome,
              const std::optional<std::filesystem::path>& launchAgentsDir) noexcept;
// The same for a caller that has read the management switch already this reload: the switch
// file is then not read a second time.
bool isActiveGiven(bool managementDisabled,
                   const std::optional<std::filesystem::path>& launchAgentsDir) noexcept;
bool isAgentInstalled(const std::optional<std::filesystem::path>& launchAgentsDir) noexcept;

} // namespace vorlix::ObserveOnly
