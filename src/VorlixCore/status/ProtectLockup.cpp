/*
 * Chooses the localized wording of the protection line. Each text is looked up through L10n at the
 * time of the call, and the choosing functions test for the agent before they look at the
 * protection setting.
 */
#include "VorlixCore/status/ProtectLockup.hpp"

#include "VorlixCore/text/L10n.hpp"

namespace vorlix::ProtectLockup {

std::string checksNotSetUp() {
    return L10n::t("checks_not_set_up");
}
std::string extraOn() {
    return L10n::t("extra_on");
}
std::string protectionOn() {
    return L10n::t("protection_on");
}
std::string protectionOff() {
    return L10n::t("protection_off");
}
std::string retainingMemoryOn() {
    return L10n::t("retaining_memory_on");
}
std::string retainingMemory() {
    return L10n::t("retaining_memory");
}

// The wording never depends on whether work is saved; the parameter keeps the callers uniform.
std::string panel(bool protectOn, bool /*workSavedOn*/, bool agentInstalled) {
    // A missing agent outranks the setting: protectOn true without an agent still reads as not set
    // up.
    if (!agentInstalled) {
        return checksNotSetUp();
    }
    return protectOn ? protectionOn() : protectionOff();
}

// Differs from panel only when protection is on with an agent installed: extraOn replaces
// protectionOn.
std::string extra(bool protectOn, bool /*workSavedOn*/, bool agentInstalled) {
    if (!agentInstalled) {
        return checksNotSetUp();
    }
    return protectOn ? extraOn() : protectionOff();
}

// No text unless both hold, so the caller has nothing to show otherwise.
std::optional<std::string> retainingMemoryFact(bool protectOn, bool agentInstalled) {
    if (protectOn && agentInstalled) {
        return retainingMemoryOn();
    }
    return std::nullopt;
}

} // namespace vorlix::ProtectLockup
