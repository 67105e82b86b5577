/*
 * Reads the service's status first and asks for a change only when one is needed; the first-launch
 * default takes the same route, guarded by a settings marker.
 */
#include "VorlixMenuBar/Housekeeping/LoginAtLaunch.hpp"

#include "VorlixMenuBar/Desktop/SystemLog.hpp"

namespace vorlix::LoginAtLaunch {

bool setEnabled(bool enabled, LoginItemService& service) {
    const LoginItemStatus current = service.status();
    std::optional<std::string> failure;
    if (enabled) {
        // Only enabled returns early; requiresApproval and notFound register again, which replaces
        // a switched-off or foreign entry.
        if (current == LoginItemStatus::enabled) {
            return true;
        }
        failure = service.registerApp();
    } else {
        // Awaiting approval or not found still count as registered, so they are removed too.
        if (current == LoginItemStatus::notRegistered) {
            return true;
        }
        failure = service.unregisterApp();
    }
    if (failure) {
        SystemLog::failure("Open at Login", *failure);
        return false;
    }
    return true;
}

void applyDefaultIfNeeded(LoginItemService& service, QSettings& settings) {
    if (settings.contains(didApplyDefaultKey)) {
        return;
    }
    settings.setValue(didApplyDefaultKey, true);
    // setValue may only reach memory; syncing before the service is called keeps the marker if the
    // process dies while registering.
    settings.sync();
    if (service.status() != LoginItemStatus::enabled) {
        setEnabled(true, service);
    }
}

bool isEnabled(const LoginItemService& service) {
    return service.status() == LoginItemStatus::enabled;
}

} // namespace vorlix::LoginAtLaunch
