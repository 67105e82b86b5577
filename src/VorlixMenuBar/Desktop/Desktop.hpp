#pragma once

#include "VorlixMenuBar/Desktop/Notifier.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QWidget;

namespace vorlix {

// Whether the application presents itself as a regular one (in the Dock, with an application
// menu) or as an accessory living only in the menu bar.
enum class ActivationPolicy { regular, accessory };

std::string_view toString(ActivationPolicy policy) noexcept;

// A modal alert in the informational style: its buttons in order, the first the default.
struct Alert {
    std::string title;
    std::string text;
    std::vector<std::string> buttons;

    bool operator==(const Alert&) const = default;
};

// What the app asks of the desktop environment. Behind one interface so tests can record the
// requests instead of opening a browser, showing alerts or ending the test run. Only openUrl
// must be given; the others do the real thing by default.
class Desktop {
public:
    virtual ~Desktop() = default;

    // Opens the address in the user's default browser or handler; true when the request was
    // handed to the desktop.
    virtual bool openUrl(const std::string& url) = 0;

    // Records the policy. Linux desktops have no Dock and no per-application menu bar, so there
    // is nothing more to switch there; the record keeps the requests visible to tests and ports.
    virtual void setActivationPolicy(ActivationPolicy policy);
    ActivationPolicy activationPolicy() const { return activationPolicy_; }

    // Brings the window to the front and gives it the keyboard: raise, then activate.
    virtual void bringToFront(QWidget& window);

    // Ends the event loop; the process then leaves main normally.
    virtual void quit();

    // Shows the alert in front of other apps' windows, with the keyboard focus, and waits for an
    // answer: the index of the pressed button, or -1 when it was closed without one.
    virtual int showAlert(const Alert& alert);

    // Shows a desktop notification and never blocks: `delivered` gets from the event loop
    // whether the desktop's notification service took it (false: there is none). Dropped when
    // `context` goes first. The real one asks the service on the session bus.
    virtual void notify(const Notification& notification, QObject* context,
                        std::function<void(bool delivered)> delivered);

    // Tells the user of something that went wrong: as a notification, or as an alert in front
    // when no notification service takes it (alertFor).
    static Alert alertFor(const Notification& notification);
    void tell(const Notification& notification, QObject* context);

    // Puts the text on the general clipboard.
    virtual void setClipboardText(const std::string& text);

    // Moves a file or directory to the user's trash; none on success, else what went wrong.
    virtual std::optional<std::string> moveToTrash(const std::filesystem::path& path);

    // The real desktop (QDesktopServices); lives for the whole run.
    static Desktop& system();

private:
    // An application starts regular until it finishes launching.
    ActivationPolicy activationPolicy_ = ActivationPolicy::regular;
};

} // namespace vorlix
