#pragma once

#include <optional>
#include <string>

// Wording of the short protection line of the menu-bar label and the panel header.
namespace vorlix::ProtectLockup {

std::string checksNotSetUp();
std::string extraOn();
std::string protectionOn();
std::string protectionOff();
std::string retainingMemoryOn();
std::string retainingMemory();

std::string panel(bool protectOn, bool workSavedOn, bool agentInstalled);
std::string extra(bool protectOn, bool workSavedOn, bool agentInstalled);
std::optional<std::string> retainingMemoryFact(bool protectOn, bool agentInstalled);

} // namespace vorlix::ProtectLockup
