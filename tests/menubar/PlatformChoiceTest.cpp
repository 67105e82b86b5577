/*
 * Checks which Qt platform list is preferred for a given environment. Each row's map stands in for
 * the process environment and reaches `preferred` through a lookup function, so no real variable
 * is read or changed.
 */
#include "VorlixMenuBar/Desktop/PlatformChoice.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorlix {
namespace {

TEST(PlatformChoice, X11ThroughXwaylandUnlessTheUserChose) {
    using Environment = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        Environment environment;
        // `nullopt` means leaving the choice to Qt or the user. Qt tries "xcb;wayland" from left
        // to right, so Wayland remains as the fallback if xcb fails to load.
        std::optional<std::string> platform;
    };
    const std::vector<Case> cases = {
        {"Wayland session with Xwayland",
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
         "xcb;wayland"},
        {"the user's own choice stays",
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "wayland"}},
         std::nullopt},
        {"an empty choice is no choice",
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", ""}},
         "xcb;wayland"},
        {"pure Wayland: nothing else to take", {{"WAYLAND_DISPLAY", "wayland-0"}}, std::nullopt},
        {"X11 session: Qt picks xcb anyway", {{"DISPLAY", ":0"}}, std::nullopt},
        {"empty DISPLAY is no X server",
         {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ""}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        // Keeps unset (`nullopt`) apart from set but empty, which the table has rows for. The key
        // becomes a `std::string` because this map's default ordering cannot look up a
        // `string_view`.
        const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
            const auto it = c.environment.find(std::string(name));
            return it == c.environment.end() ? std::nullopt : std::optional(it->second);
        };
        EXPECT_EQ(PlatformChoice::preferred(lookup), c.platform) << c.name;
    }
}

} // namespace
} // namespace vorlix
