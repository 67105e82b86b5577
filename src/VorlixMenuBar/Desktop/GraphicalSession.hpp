#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorlix::GraphicalSession {

// Reads one environment variable; none when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> processVariable(std::string_view name);

// Whether Qt can open a platform here: an X11 display or a Wayland socket is named, or
// QT_QPA_PLATFORM asks for a platform that needs no display (offscreen, minimal).
bool available(const EnvironmentLookup& lookup = processVariable);

// The one sentence shown when there is none.
inline constexpr const char* missingMessage =
    "vorlix-menubar needs a graphical desktop session, but neither DISPLAY nor WAYLAND_DISPLAY "
    "is set; start it from within your desktop.";

} // namespace vorlix::GraphicalSession
