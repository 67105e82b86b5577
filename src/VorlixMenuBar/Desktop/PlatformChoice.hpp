#pragma once

#include "VorlixMenuBar/Desktop/GraphicalSession.hpp"

#include <optional>
#include <string>

namespace vorlix::PlatformChoice {

// The Qt platform this program asks for, or none to leave Qt's own choice. The panel is a popup
// placed under the tray icon, and Wayland does not let a program place its own window; under a
// Wayland session with Xwayland (both WAYLAND_DISPLAY and DISPLAY set) the X11 platform is
// preferred, with Wayland as Qt's fallback should the X server not answer. A QT_QPA_PLATFORM the
// user set is always kept.
std::optional<std::string> preferred(const GraphicalSession::EnvironmentLookup& lookup);

// Sets QT_QPA_PLATFORM to the preferred platform, if any, before the application starts; true
// when it did. Once Qt has loaded its platform, forget() takes the setting out again, so the
// programs Vorlix opens (a browser, a file manager) start on their own platform.
bool apply();
void forget();

} // namespace vorlix::PlatformChoice
