#pragma once

#include <chrono>
#include <optional>

namespace vorlix {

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
