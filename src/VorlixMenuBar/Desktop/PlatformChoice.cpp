/*
 * Steers Qt's choice of platform through QT_QPA_PLATFORM in the process's own environment, which
 * child processes inherit.
 */
#include "VorlixMenuBar/Desktop/PlatformChoice.hpp"

#include <cstdlib>

namespace vorlix::PlatformChoice {
namespace {

bool set(const GraphicalSession::EnvironmentLookup& lookup, const char* name) {
    const auto value = lookup(name);
    // An empty variable counts as unset.
    return value && !value->empty();
}

} // namespace

std::optional<std::string> preferred(const GraphicalSession::EnvironmentLookup& lookup) {
    if (set(lookup, "QT_QPA_PLATFORM") || !set(lookup, "WAYLAND_DISPLAY") ||
        !set(lookup, "DISPLAY")) {
        return std::nullopt;
    }
    return "xcb;wayland";
}

bool apply() {
    if (const auto platform = preferred(&GraphicalSession::processVariable)) {
        // Overwriting matters: preferred() also answers when the variable exists but is empty, and
        // setenv would otherwise keep the empty value.
        return ::setenv("QT_QPA_PLATFORM", platform->c_str(), 1) == 0;
    }
    return false;
}

void forget() {
    ::unsetenv("QT_QPA_PLATFORM");
}

} // namespace vorlix::PlatformChoice
