#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace vorlix {

// The window the panel opens in from the tray, and how it learns that the user went elsewhere.
// A popup (override-redirect, with pointer and keyboard grabs) sees every press outside it on an
// X server of its own. On a Wayland compositor's Xwayland it sees none: presses on the
// compositor's own surfaces (its bar, the empty desktop) never reach X. There a transparent
// window of ours covers the rest of the screen, so that such a press lands on X after all.
// GNOME's compositor also gives an override-redirect window no keyboard (Escape never arrives):
// there the panel is a frameless window it manages and activates, which keeps the position the
// program asks for. Others (sway) centre such a window and do give the popup the keyboard, so
// the popup stays.
struct PanelForm {
    bool activatedWindow = false;
    bool shieldOutside = false;
};

// `platform` is Qt's platform plugin; `waylandDisplay` whether the session has a Wayland
// display; `desktop` the session's XDG_CURRENT_DESKTOP.
PanelForm panelFormFor(std::string_view platform, bool waylandDisplay, std::string_view desktop);

enum class PanelToggleAction { show, hide, none };

// What a click on the tray icon does to the panel. A popup panel closes itself on any press
// outside it, and that press may be the very click on the tray icon that then reports an
// activation: without a guard the panel would close and open again at once. An activation that
// comes within `reopenGuard` of such a dismissal is that same click and does nothing. Other ways
// of closing (Escape, a second click handled as a toggle) leave no guard behind.
class PanelToggle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds reopenGuard{300};

    PanelToggleAction activated(bool panelVisible, Clock::time_point now) const;
    void dismissedByPress(Clock::time_point now) { lastDismissed_ = now; }

private:
    std::optional<Clock::time_point> lastDismissed_;
};

} // namespace vorlix
