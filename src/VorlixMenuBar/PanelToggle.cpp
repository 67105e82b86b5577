/*
 * Decides from the panel's visibility and the time of the last outside press whether an activation
 * shows, hides or leaves the panel.
 */
#include "VorlixMenuBar/PanelToggle.hpp"

namespace vorlix {

PanelToggleAction PanelToggle::activated(bool panelVisible, Clock::time_point now) const {
    if (panelVisible) {
        return PanelToggleAction::hide;
    }
    // A time before the dismissal does not count as the same click, and exactly 300 ms after it
    // shows the panel again.
    if (lastDismissed_ && now >= *lastDismissed_ && now - *lastDismissed_ < reopenGuard) {
        return PanelToggleAction::none;
    }
    return PanelToggleAction::show;
}

} // namespace vorlix
