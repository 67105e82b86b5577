#pragma once

#include "VorlixMenuBar/Housekeeping/LoginItemService.hpp"

#include <QSettings>

namespace vorlix::LoginAtLaunch {

// Preferences key whose presence, whatever its value, means the first-launch default was applied.
inline constexpr const char* didApplyDefaultKey = "vorlix.openAtLogin.didApplyDefault";

// Brings the login item into the wanted state. True when it is in that state afterwards or
// already was; false (and one system-log line) when the service refused the change.
bool setEnabled(bool enabled, LoginItemService& service = LoginItemService::system());

// Once per user account: turns the login item on. The marker is written before the attempt, so a
// failed attempt is not repeated and a user who later turns it off stays off.
void applyDefaultIfNeeded(LoginItemService& service, QSettings& settings);

bool isEnabled(const LoginItemService& service = LoginItemService::system());

} // namespace vorlix::LoginAtLaunch
