#include "VorlixMenuBar/Desktop/GraphicalSession.hpp"

#include <array>
#include <cstdlib>

namespace vorlix::GraphicalSession {

std::optional<std::string> processVariable(std::string_view name) {
    if (const char* value = std::getenv(std::string(name).c_str())) {
        return std::string(value);
    }
    return std::nullopt;
}

bool available(const EnvironmentLookup& lookup) {
    for (std::string_view name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const auto value = lookup(name);
        if (value && !value->empty()) {
            return true;
        }
    }
    // QT_QPA_PLATFORM may carry options after a colon ("offscreen:enable_fonts") and a list of
    // fallbacks separated by semicolons; the first entry is the one Qt tries.
    const auto platform = lookup("QT_QPA_PLATFORM");
    if (!platform) {
        return false;
    }
    const std::string_view first = std::string_view(*platform).substr(0, platform->find(';'));
    const std::string_view name = first.substr(0, first.find(':'));
    constexpr std::array<std::string_view, 2> headless = {"offscreen", "minimal"};
    for (std::string_view candidate : headless) {
        if (name == candidate) {
            return true;
        }
    }
    return false;
}

} // namespace vorlix::GraphicalSession
