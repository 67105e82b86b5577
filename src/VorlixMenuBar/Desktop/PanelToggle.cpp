/*
 * Decides how the panel opens and what a tray click does to it, from the arguments and the last
 * recorded dismissal alone.
 */
#include "VorlixMenuBar/Desktop/PanelToggle.hpp"

#include <algorithm>

namespace vorlix {

PanelForm panelFormFor(std::string_view platform, bool waylandDisplay, std::string_view desktop) {
    if (platform != "xcb" || !waylandDisplay) {
        return {};
    }
    // XDG_CURRENT_DESKTOP is a colon-separated list ("ubuntu:GNOME").
    bool gnome = false;
    for (std::size_t start = 0; start <= desktop.size();) {
        // Without a further colon, end is the size, so start passes it and the loop ends.
        const std::size_t end = std::min(desktop.find(':', start), desktop.size());
        gnome = gnome || desktop.substr(start, end - start) == "GNOME";
        start = end + 1;
    }
    return {gnome, true};
}

PanelToggleAction PanelToggle::activated(bool panelVisible, Clock::time_point now) const {
    if (panelVisible) {
        return PanelToggleAction::hide;
    }
    // The guard lapses by time alone: 299 ms after a dismissal nothing happens, at 300 ms the
    // panel shows.
    if (lastDismissed_ && now >= *lastDismissed_ && now - *lastDismissed_ < reopenGuard) {
        return PanelToggleAction::none;
    }
    return PanelToggleAction::show;
}

} // namespace vorlix
