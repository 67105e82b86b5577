#pragma once

#include "VorlixMenuBar/Desktop/Desktop.hpp"
#include "VorlixMenuBar/Desktop/PanelToggle.hpp"
#include "VorlixMenuBar/Icon/MenuBarLabel.hpp"
#include "VorlixMenuBar/Tray/TrayItem.hpp"
#include "VorlixMenuBar/Watcher/StateWatcher.hpp"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorlix {

class MenuContentView;
class Updater;

// The application delegate's two answers, applied by VorlixMenuBarApp.
namespace MenuBarAppDelegate {

// When launching has finished the app becomes an accessory: it lives in the tray only.
void didFinishLaunching(Desktop& desktop);

// Closing the panel or any other window never ends the process.
inline constexpr bool quitsAfterLastWindowClosed = false;

} // namespace MenuBarAppDelegate

// Everything the application takes from outside; the real desktop by default.
struct VorlixMenuBarAppDependencies {
    // The watcher's world; its desktop is also the one the application asks to quit, to switch
    // the activation policy and to bring windows to the front.
    StateWatcherDependencies watcher;
    // The best tray protocol the desktop offers now; asked at start, while there is no tray on
    // a timer, and after the desktop says its tray changed.
    std::function<TrayProtocol()> trayProtocol = &TrayItem::currentProtocol;
    // Makes the tray item for a protocol once a tray is there.
    std::function<std::unique_ptr<TrayItem>(TrayProtocol)> makeTrayItem;
    // Calls `changed` whenever a tray may have come or gone (a StatusNotifierWatcher took or
    // left its name), for as long as the returned object lives; none watches the session bus.
    std::function<std::unique_ptr<QObject>(std::function<void()> changed)> watchTrayChanges;
    // Where a plain notice for the user goes; by default the system log and standard error.
    std::function<void(const std::string&)> notice;
    std::function<QPoint()> cursorPosition;
    std::function<PanelToggle::Clock::time_point()> steadyClock = [] {
        return PanelToggle::Clock::now();
    };
    int trayPollIntervalMs = 2000;
    // A watcher that restarts leaves and comes back at once; the app looks again only after
    // this long, so a restart does not swap the tray item twice.
    int traySettleMs = 1000;
    // The updater the panel steers; none uses the shared one.
    Updater* updater = nullptr;
    // The window the panel opens in from the tray; none decides from Qt's platform plugin and
    // the session's Wayland display.
    std::optional<PanelForm> panelForm;
};

// The top-level window that holds the panel: a frameless popup under the tray icon, or a normal
// window while the desktop has no tray.
class PanelWindow final : public QWidget {
    Q_OBJECT

public:
    explicit PanelWindow(QWidget* parent = nullptr);

    // How the tray form of the window opens; set before the first becomePopup().
    PanelForm form;
    // Whether the window is in its tray form now (not the normal window of a desktop without
    // a tray).
    bool inTrayForm() const;

    // The tray icon's place on the screen; a press there while the popup is open closes the
    // popup and must not reach the icon again, or the panel would reopen at once.
    std::function<QRect()> ownerGeometry;

    // Turns the (hidden) window into the popup that opens from the tray icon.
    void becomePopup();

signals:
    // The popup was dismissed by a mouse press outside it, which may be a press on the icon, or
    // by focus going to another program, which a click on the icon in the desktop's panel does.
    void dismissedByPress();
    void closedByUser();

public:
    // The transparent window around the open panel that catches a press elsewhere; null where
    // the form has none.
    QWidget* shield() const { return shield_.get(); }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void fitShield();

    std::unique_ptr<QWidget> shield_;
};

// The application: one watcher for the whole run, the tray item showing its icon and label, and
// the panel window. Without a tray at start the panel is shown as a normal window until a tray
// appears.
class VorlixMenuBarApp : public QObject {
    Q_OBJECT

public:
    using Dependencies = VorlixMenuBarAppDependencies;

    static constexpr const char* applicationName = "vorlix-menubar";
    static constexpr const char* organizationName = "Vorlix";
    static constexpr const char* windowTitle = "Vorlix";
    static constexpr const char* noTrayNotice =
        "Vorlix found no system tray on this desktop, so it shows its panel in a normal window "
        "instead; it moves into the tray when one appears.";

    // The real application; sets the application's names first, so that the window class and
    // the preferences file are the application's own.
    VorlixMenuBarApp();
    explicit VorlixMenuBarApp(Dependencies dependencies, QObject* parent = nullptr);
    ~VorlixMenuBarApp() override;

    StateWatcher& watcher() { return *watcher_; }
    PanelWindow& panelWindow() { return *panelWindow_; }
    // The panel, built when it is first needed (shown, or asked for here): a tray app that is
    // never clicked carries no panel widgets, fonts or layouts.
    MenuContentView& panel();
    bool panelBuilt() const { return panel_ != nullptr; }
    // Null while there is no tray.
    TrayItem* trayItem() { return tray_.get(); }
    bool inTray() const { return tray_ != nullptr; }
    TrayProtocol trayProtocol() const { return protocol_; }
    // Runs only while the app waits for a tray.
    QTimer& trayPollTimer() { return trayPoll_; }
    // Runs once after the desktop said its tray changed.
    QTimer& traySettleTimer() { return traySettle_; }

    // What a click on the tray icon does: opens the panel, or closes it when open.
    void togglePanel();
    // Opens the panel under the tray icon (in the tray) or shows the window (without a tray).
    void showPanel();
    void placePanel();
    void hidePanel();

    // Checks the desktop's tray once: moves into the best one, switches when a better or
    // other one is there, and falls back to the window when none is left.
    void pollTray();

private:
    void enterTray(TrayProtocol protocol);
    void leaveTray();
    void showAsWindow();
    void updateLabel();
    void quit();

    Desktop& desktop_;
    StateWatcherDependencies::Clock clock_;
    Dependencies dependencies_;
    std::unique_ptr<StateWatcher> watcher_;
    std::unique_ptr<PanelWindow> panelWindow_;
    MenuContentView* panel_ = nullptr;
    Updater* updater_ = nullptr;
    // The words last handed to the tray item; none before the item has been given any.
    std::optional<MenuBarLabelWords> shownLabel_;
    std::unique_ptr<TrayItem> tray_;
    TrayProtocol protocol_ = TrayProtocol::none;
    PanelToggle toggle_;
    QTimer trayPoll_;
    QTimer traySettle_;
    std::unique_ptr<QObject> trayChangeWatch_;
};

} // namespace vorlix
