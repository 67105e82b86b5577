#include "VorlixMenuBar/VorlixMenuBarApp.hpp"

#include "VorlixMenuBar/Desktop/PanelPlacement.hpp"
#include "VorlixMenuBar/Desktop/SystemLog.hpp"
#include "VorlixMenuBar/Housekeeping/Updater.hpp"
#include "VorlixMenuBar/Icon/MenuBarIcon.hpp"
#include "VorlixMenuBar/Icon/MenuBarLabel.hpp"
#include "VorlixMenuBar/Panel/MenuContentView.hpp"
#include "VorlixMenuBar/Tray/StatusNotifierTrayItem.hpp"
#include "VorlixMenuBar/Tray/SystemTrayItem.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPixmap>
#include <QRegion>
#include <QScreen>
#include <QVBoxLayout>

#include <iostream>

namespace vorlix {
namespace {

constexpr Qt::WindowFlags popupFlags = Qt::Popup | Qt::FramelessWindowHint;

Qt::WindowFlags trayFlags(PanelForm form) {
    // A utility window: kept out of the task list, above others.
    return form.activatedWindow ? Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                                : popupFlags;
}

// Covers the screen around the open panel, invisible, and reports a press on it: a press that,
// without it, would have gone to the compositor's own surfaces where X never sees it.
class ClickShield final : public QWidget {
public:
    explicit ClickShield(std::function<void()> pressed)
        : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                               Qt::X11BypassWindowManagerHint),
          pressed_(std::move(pressed)) {
        setObjectName("panelClickShield");
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_NoSystemBackground);
        setAttribute(Qt::WA_ShowWithoutActivating);
    }

protected:
    void paintEvent(QPaintEvent*) override {}
    void mousePressEvent(QMouseEvent* event) override {
        event->accept();
        pressed_();
    }

private:
    std::function<void()> pressed_;
};

void noticeToLogAndStderr(const std::string& line) {
    SystemLog::notice(line);
    std::cerr << line << std::endl;
}

// The real application's dependencies. The names come first: the watcher's preferences and the
// windows' class are derived from them.
VorlixMenuBarAppDependencies productionDependencies() {
    QCoreApplication::setOrganizationName(VorlixMenuBarApp::organizationName);
    QCoreApplication::setApplicationName(VorlixMenuBarApp::applicationName);
    QGuiApplication::setApplicationDisplayName(VorlixMenuBarApp::windowTitle);
    QGuiApplication::setDesktopFileName(VorlixMenuBarApp::applicationName);
    // The product's own mark: windows, the task switcher and the panel's brand icon show it.
    QGuiApplication::setWindowIcon(QIcon(QPixmap::fromImage(MenuBarIcon::applicationIcon(256))));
    return {};
}

} // namespace

void MenuBarAppDelegate::didFinishLaunching(Desktop& desktop) {
    desktop.setActivationPolicy(ActivationPolicy::accessory);
}

PanelWindow::PanelWindow(QWidget* parent) : QWidget(parent, popupFlags) {
    // Where the popup's grab does not see presses on the desktop's own surfaces (GNOME Shell
    // under Xwayland), focus going to another program is the sign the user went elsewhere: the
    // popup closes as a menu does. Our own alerts keep the application active and the popup open.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state != Qt::ApplicationActive && inTrayForm() && isVisible()) {
                    hide();
                    emit dismissedByPress();
                }
            });
}

void PanelWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!form.shieldOutside || !inTrayForm()) {
        return;
    }
    if (!shield_) {
        shield_ = std::make_unique<ClickShield>([this] {
            hide();
            emit dismissedByPress();
        });
    }
    // Mapped before the panel, so below it where both are override-redirect; with a hole where
    // the panel is, where the panel is a managed window that stacks below it.
    fitShield();
    shield_->show();
}

void PanelWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (shield_) {
        shield_->hide();
    }
}

void PanelWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    fitShield();
}

void PanelWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitShield();
}

void PanelWindow::fitShield() {
    if (!shield_) {
        return;
    }
    const QScreen* on = QGuiApplication::screenAt(geometry().center());
    if (on == nullptr) {
        on = QGuiApplication::primaryScreen();
    }
    const QRect area = on != nullptr ? on->geometry() : geometry();
    shield_->setGeometry(area);
    shield_->setMask(QRegion(0, 0, area.width(), area.height()) -
                     QRegion(geometry().translated(-area.topLeft())));
}

bool PanelWindow::inTrayForm() const {
    const Qt::WindowFlags type = windowFlags() & Qt::WindowType_Mask;
    return type == (trayFlags(form) & Qt::WindowType_Mask);
}

void PanelWindow::becomePopup() {
    // A window the window manager framed keeps the frame's margins on its native window (Qt
    // caches them), and a popup moved there lands that much lower and to the right: GNOME's
    // title bar, 37 pixels, after the Shell restarted and the app spent the gap as a window.
    // A fresh native window knows no frame.
    if (!inTrayForm() && testAttribute(Qt::WA_WState_Created)) {
        destroy();
    }
    setWindowFlags(trayFlags(form));
}

void PanelWindow::keyPressEvent(QKeyEvent* event) {
    // A popup closes itself on Escape; the activated window does as a popup would.
    if (form.activatedWindow && inTrayForm() && event->matches(QKeySequence::Cancel)) {
        event->accept();
        hide();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PanelWindow::mousePressEvent(QMouseEvent* event) {
    const bool popup = (windowFlags() & Qt::WindowType_Mask) == Qt::Popup;
    const bool outside = !rect().contains(event->position().toPoint());
    if (popup && outside && ownerGeometry &&
        ownerGeometry().contains(event->globalPosition().toPoint())) {
        // The popup closes on this press as on any press outside it; not replaying it to the
        // tray icon keeps the icon from reopening the panel.
        setAttribute(Qt::WA_NoMouseReplay);
    }
    QWidget::mousePressEvent(event);
    if (popup && outside && !isVisible()) {
        emit dismissedByPress();
    }
}

void PanelWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted()) {
        emit closedByUser();
    }
}

VorlixMenuBarApp::VorlixMenuBarApp() : VorlixMenuBarApp(productionDependencies()) {}

VorlixMenuBarApp::VorlixMenuBarApp(Dependencies dependencies, QObject* parent)
    : QObject(parent), desktop_(dependencies.watcher.desktop.get()),
      clock_(dependencies.watcher.clock), dependencies_(std::move(dependencies)) {
    if (!dependencies_.makeTrayItem) {
        dependencies_.makeTrayItem = [](TrayProtocol protocol) -> std::unique_ptr<TrayItem> {
            if (protocol == TrayProtocol::statusNotifier) {
                return std::make_unique<StatusNotifierTrayItem>();
            }
            return std::make_unique<SystemTrayItem>();
        };
    }
    if (!dependencies_.watchTrayChanges) {
        dependencies_.watchTrayChanges = [](std::function<void()> changed) {
            auto watch = std::make_unique<QDBusServiceWatcher>(
                StatusNotifier::watcherService, QDBusConnection::sessionBus(),
                QDBusServiceWatcher::WatchForOwnerChange);
            QObject::connect(watch.get(), &QDBusServiceWatcher::serviceOwnerChanged, watch.get(),
                             [changed = std::move(changed)] { changed(); });
            return std::unique_ptr<QObject>(std::move(watch));
        };
    }
    if (!dependencies_.notice) {
        dependencies_.notice = noticeToLogAndStderr;
    }
    if (!dependencies_.cursorPosition) {
        dependencies_.cursorPosition = [] { return QCursor::pos(); };
    }
    QGuiApplication::setQuitOnLastWindowClosed(MenuBarAppDelegate::quitsAfterLastWindowClosed);

    watcher_ = std::make_unique<StateWatcher>(std::move(dependencies_.watcher));

    panelWindow_ = std::make_unique<PanelWindow>();
    panelWindow_->form = dependencies_.panelForm.value_or(
        panelFormFor(QGuiApplication::platformName().toStdString(),
                     !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"),
                     qEnvironmentVariable("XDG_CURRENT_DESKTOP").toStdString()));
    panelWindow_->becomePopup();
    panelWindow_->setObjectName("panelWindow");
    panelWindow_->setWindowTitle(windowTitle);
    auto* layout = new QVBoxLayout(panelWindow_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The window follows the panel's own size as its sections come and go.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Made now, not with the panel: its daily check runs whether or not the panel is opened.
    updater_ = dependencies_.updater ? dependencies_.updater : &Updater::shared();
    panelWindow_->ownerGeometry = [this] { return tray_ ? tray_->iconGeometry() : QRect(); };

    connect(panelWindow_.get(), &PanelWindow::dismissedByPress, this,
            [this] { toggle_.dismissedByPress(dependencies_.steadyClock()); });
    // Without a tray the window is the whole application: closing it ends the run, as it does
    // for any windowed program; otherwise nothing could bring the window back.
    connect(panelWindow_.get(), &PanelWindow::closedByUser, this, [this] {
        if (!inTray()) {
            quit();
        }
    });

    connect(watcher_.get(), &StateWatcher::statusChanged, this, &VorlixMenuBarApp::updateLabel);
    connect(watcher_.get(), &StateWatcher::checkInFlightChanged, this,
            &VorlixMenuBarApp::updateLabel);
    connect(watcher_.get(), &StateWatcher::workSavedOnChanged, this,
            &VorlixMenuBarApp::updateLabel);
    connect(watcher_.get(), &StateWatcher::iconImageChanged, this, [this](const QImage& image) {
        if (tray_) {
            tray_->setIcon(image);
        }
        updateLabel();
    });

    trayPoll_.setInterval(dependencies_.trayPollIntervalMs);
    connect(&trayPoll_, &QTimer::timeout, this, &VorlixMenuBarApp::pollTray);

    traySettle_.setSingleShot(true);
    traySettle_.setInterval(dependencies_.traySettleMs);
    connect(&traySettle_, &QTimer::timeout, this, &VorlixMenuBarApp::pollTray);
    trayChangeWatch_ = dependencies_.watchTrayChanges([this] { traySettle_.start(); });

    MenuBarAppDelegate::didFinishLaunching(desktop_);
    if (const TrayProtocol protocol = dependencies_.trayProtocol();
        protocol != TrayProtocol::none) {
        enterTray(protocol);
    } else {
        dependencies_.notice(noTrayNotice);
        showAsWindow();
        trayPoll_.start();
    }
}

VorlixMenuBarApp::~VorlixMenuBarApp() {
    // The window's signals reach into this object's members: cut them before the members go.
    trayPoll_.stop();
    traySettle_.stop();
    trayChangeWatch_.reset();
    panelWindow_->disconnect(this);
    tray_.reset();
    panelWindow_.reset();
}

MenuContentView& VorlixMenuBarApp::panel() {
    if (panel_ == nullptr) {
        panel_ = new MenuContentView(*watcher_, *updater_, panelWindow_.get());
        panelWindow_->layout()->addWidget(panel_);
        connect(panel_, &MenuContentView::quitRequested, this, &VorlixMenuBarApp::quit);
        // An open popup that grows or shrinks is placed again, so it stays clear of the icon and
        // on the screen.
        connect(panel_, &MenuContentView::contentHeightChanged, this, [this] {
            if (tray_ && panelWindow_->isVisible()) {
                placePanel();
            }
        });
    }
    return *panel_;
}

void VorlixMenuBarApp::togglePanel() {
    switch (toggle_.activated(panelWindow_->isVisible(), dependencies_.steadyClock())) {
    case PanelToggleAction::show:
        showPanel();
        break;
    case PanelToggleAction::hide:
        hidePanel();
        break;
    case PanelToggleAction::none:
        break;
    }
}

void VorlixMenuBarApp::showPanel() {
    if (!tray_) {
        showAsWindow();
        return;
    }
    // The rows it will show decide its height, and so where it goes: scan before placing.
    panel().refreshTargets();
    placePanel();
    panelWindow_->show();
    desktop_.bringToFront(*panelWindow_);
    // The height taken before the first showing can come out a few pixels short (the last line
    // cut off) until the layouts have handled what showing changed; once they have, the panel
    // measures itself again and the window follows.
    QTimer::singleShot(0, panel_, [this] { panel_->updateNow(); });
}

void VorlixMenuBarApp::placePanel() {
    panelWindow_->layout()->activate();
    panelWindow_->adjustSize();
    const QRect icon = tray_->iconGeometry();
    // A StatusNotifierItem's host tells where it was clicked, which is better than asking the
    // windowing system for the pointer (Wayland does not tell). Opened from a menu entry or a
    // second start, the last click's place or the top bar's indicator area, never a stale pointer.
    QPoint cursor;
    if (const std::optional<QPoint> click = tray_->clickPosition()) {
        cursor = *click;
    } else if (tray_->pointerAtItem()) {
        cursor = dependencies_.cursorPosition();
    } else {
        const QScreen* screen = QGuiApplication::primaryScreen();
        cursor = PanelPlacement::unplacedAnchor(
            screen ? PanelPlacement::ScreenArea{screen->geometry(), screen->availableGeometry()}
                   : PanelPlacement::ScreenArea{});
    }
    const QPoint anchor = icon.isEmpty() ? cursor : icon.center();
    panelWindow_->move(PanelPlacement::topLeft(icon, cursor, panelWindow_->size(),
                                               PanelPlacement::availableAreaAt(anchor)));
}

void VorlixMenuBarApp::hidePanel() {
    panelWindow_->hide();
}

void VorlixMenuBarApp::pollTray() {
    const TrayProtocol protocol = dependencies_.trayProtocol();
    if (protocol == protocol_) {
        return;
    }
    if (protocol == TrayProtocol::none) {
        leaveTray();
    } else {
        enterTray(protocol);
    }
}

void VorlixMenuBarApp::enterTray(TrayProtocol protocol) {
    trayPoll_.stop();
    panelWindow_->hide();
    // The old item leaves the tray before the new one enters, so the two never show together.
    tray_.reset();
    protocol_ = protocol;
    tray_ = dependencies_.makeTrayItem(protocol);
    connect(tray_.get(), &TrayItem::activated, this, &VorlixMenuBarApp::togglePanel);
    connect(tray_.get(), &TrayItem::openPanelRequested, this, [this] {
        if (!panelWindow_->isVisible()) {
            showPanel();
        }
    });
    connect(tray_.get(), &TrayItem::quitRequested, this, &VorlixMenuBarApp::quit);
    tray_->setIcon(watcher_->iconImage());
    // A new tray item has shown nothing yet.
    shownLabel_.reset();
    updateLabel();
    tray_->show();

    // From the window form back to the popup that opens from the icon.
    panelWindow_->hide();
    panelWindow_->becomePopup();
    desktop_.setActivationPolicy(ActivationPolicy::accessory);
}

void VorlixMenuBarApp::leaveTray() {
    // The desktop lost its tray: the window is the only way left to reach the panel.
    panelWindow_->hide();
    tray_.reset();
    protocol_ = TrayProtocol::none;
    dependencies_.notice(noTrayNotice);
    showAsWindow();
    trayPoll_.start();
}

void VorlixMenuBarApp::showAsWindow() {
    panel();
    panelWindow_->setWindowFlags(Qt::Window);
    panelWindow_->setWindowTitle(windowTitle);
    // A window of its own needs the regular policy to come to the front, as around any alert.
    desktop_.setActivationPolicy(ActivationPolicy::regular);
    panelWindow_->show();
    desktop_.bringToFront(*panelWindow_);
}

void VorlixMenuBarApp::updateLabel() {
    if (!tray_) {
        return;
    }
    // The status moves with every live sample (a load of 0.52, then 0.53) while the words it
    // shows stay the same; the tray, and through it the session bus, hears only new words.
    MenuBarLabelWords words = labelWords(watcher_->status(), watcher_->workSavedOn(),
                                         watcher_->checkInFlight(), clock_());
    if (shownLabel_ == words) {
        return;
    }
    shownLabel_ = words;
    tray_->setLabel(words);
}

void VorlixMenuBarApp::quit() {
    desktop_.quit();
}

} // namespace vorlix
