#pragma once

#include <optional>
#include <string>

// Every help text of the menu by its role; each looked up in the current language on access.
namespace vorlix::MenuHelpCopy {

std::string protectionOn();
std::string protectionOff();
std::string checksNotSetUp();
std::string startBackgroundChecks();
std::string retainingMemory();
std::string unloadListedAI();
std::string extraMemoryStatus();
std::string extraMemoryTip();
std::string loadMeter();
std::string swapMeter();
std::string gpuMeter();
std::string protectionAppliesTo();
std::string setAside();
std::string acknowledge();
std::string clearAllAside();
std::string liveData();
std::string checkForUpdates();
std::string autoUpdates();
std::string openAtLogin();
std::string reportProblem();
std::string uninstall();
std::string quit();

} // namespace vorlix::MenuHelpCopy

// When the panel suggests unloading the listed AI to relieve memory.
namespace vorlix::MemoryReliefCopy {

inline constexpr double swapCriticalPct = 90.0;

bool isSwapCritical(std::optional<double> pct) noexcept;
std::string tip();
std::optional<std::string> liveTip(bool swapCritical, bool listedAiRunning);
std::string checksNotSetUpDetail();

} // namespace vorlix::MemoryReliefCopy
