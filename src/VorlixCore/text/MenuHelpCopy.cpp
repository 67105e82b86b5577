/*
 * Supplies the menu's help texts by handing fixed keys to L10n::t, and decides when the tip about
 * relieving memory applies. The memory-relief functions reuse the help texts, so both places show
 * the same wording. Nothing is stored here; the language is settled inside L10n at each call.
 */
#include "VorlixCore/text/MenuHelpCopy.hpp"

#include "VorlixCore/text/L10n.hpp"

// Looked up on every call, never cached, so a change of language shows on the next redraw.
namespace vorlix::MenuHelpCopy {

// The key must match the table exactly. A misspelt one raises no error: L10n::t would hand back
// the key, and the menu would show it as its text.
std::string protectionOn() {
    return L10n::t("help_protection_on");
}
std::string protectionOff() {
    return L10n::t("help_protection_off");
}
std::string checksNotSetUp() {
    return L10n::t("help_checks_not_set_up");
}
std::string startBackgroundChecks() {
    return L10n::t("help_start_background_checks");
}
std::string retainingMemory() {
    return L10n::t("help_retaining_memory");
}
std::string unloadListedAI() {
    return L10n::t("help_unload_listed_ai");
}
std::string extraMemoryStatus() {
    return L10n::t("help_extra_memory_status");
}
std::string extraMemoryTip() {
    return L10n::t("help_extra_memory_tip");
}
std::string loadMeter() {
    return L10n::t("help_load_meter");
}
std::string swapMeter() {
    return L10n::t("help_swap_meter");
}
std::string gpuMeter() {
    return L10n::t("help_gpu_meter");
}
std::string protectionAppliesTo() {
    return L10n::t("help_protection_applies_to");
}
std::string setAside() {
    return L10n::t("help_set_aside");
}
std::string acknowledge() {
    return L10n::t("help_acknowledge");
}
std::string clearAllAside() {
    return L10n::t("help_clear_all_aside");
}
std::string liveData() {
    return L10n::t("help_live_data");
}
std::string checkForUpdates() {
    return L10n::t("help_check_for_updates");
}
std::string autoUpdates() {
    return L10n::t("help_auto_updates");
}
std::string openAtLogin() {
    return L10n::t("help_open_at_login");
}
std::string reportProblem() {
    return L10n::t("help_report_problem");
}
std::string uninstall() {
    return L10n::t("help_uninstall");
}
std::string quit() {
    return L10n::t("help_quit");
}

} // namespace vorlix::MenuHelpCopy

namespace vorlix::MemoryReliefCopy {

// The limit itself does not count: 90.0 is not critical, 90.1 is. An unknown percentage is not
// critical, and neither is NaN, which compares false.
bool isSwapCritical(std::optional<double> pct) noexcept {
    return pct.has_value() && *pct > swapCriticalPct;
}

std::string tip() {
    return MenuHelpCopy::extraMemoryTip();
}

// Unloading only relieves memory when a listed AI server is there to unload.
std::optional<std::string> liveTip(bool swapCritical, bool listedAiRunning) {
    // Both conditions are needed; critical swap without a listed AI running gives none, so the
    // caller has no tip to show.
    if (swapCritical && listedAiRunning) {
        return tip();
    }
    return std::nullopt;
}

std::string checksNotSetUpDetail() {
    return MenuHelpCopy::checksNotSetUp();
}

} // namespace vorlix::MemoryReliefCopy
