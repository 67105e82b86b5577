/*
 * Chooses a Qt platform list for sessions that offer both X11 and Wayland, and puts it in the
 * process environment.
 */
#include "VorlixMenuBar/PlatformChoice.hpp"

#include <cstdlib>

namespace vorlix::PlatformChoice {
namespace {

// An empty variable counts as unset.
bool set(const GraphicalSession::EnvironmentLookup& lookup, const char* name) {
    const auto value = lookup(name);
    return value && !value->empty();
}

} // namespace

std::optional<std::string> preferred(const GraphicalSession::EnvironmentLookup& lookup) {
    if (set(lookup, "QT_QPA_PLATFORM") || !set(lookup, "WAYLAND_DISPLAY") ||
        !set(lookup, "DISPLAY")) {
        return std::nullopt;
    }
    // Qt tries the entries in order, so Wayland is the fallback.
    return "xcb;wayland";
}

// Must run before the QApplication is constructed, which is when Qt reads the variable.
void apply() {
    if (const auto platform = preferred(&GraphicalSession::processVariable)) {
        ::setenv("QT_QPA_PLATFORM", platform->c_str(), 1);
    }
}

} // namespace vorlix::PlatformChoice
