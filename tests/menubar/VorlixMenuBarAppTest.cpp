#include "VorlixMenuBar/VorlixMenuBarApp.hpp"

#include "VorlixCore/text/L10n.hpp"
#include "VorlixMenuBar/Desktop/PanelPlacement.hpp"
#include "VorlixMenuBar/Housekeeping/Updater.hpp"
#include "VorlixMenuBar/Icon/MenuBarIcon.hpp"
#include "VorlixMenuBar/Icon/MenuBarLabel.hpp"
#include "VorlixMenuBar/Panel/MenuContentView.hpp"
#include "VorlixMenuBar/Tray/TrayItem.hpp"
#include "menubar/WatcherTestSupport.hpp"
#include "support/ScopedTestingLanguage.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using testing::writeFile;

// A tray that records what the app shows in it; the test clicks it by emitting its signals.
class FakeTray final : public TrayItem {
public:
    std::vector<QImage> icons;
    std::vector<MenuBarLabelWords> labels;
    QRect geometry;
    std::optional<QPoint> click;
    bool shown = false;

    void setIcon(const QImage& image) override { icons.push_back(image); }
    void setLabel(const MenuBarLabelWords& words) override { labels.push_back(words); }
    QRect iconGeometry() const override { return geometry; }
    std::optional<QPoint> clickPosition() const override { return click; }
    void show() override { shown = true; }
    void hide() override { shown = false; }
};

// A desktop that records instead of ending the test run or opening anything.
class AppDesktop final : public Desktop {
public:
    int quits = 0;
    std::vector<ActivationPolicy> policies;
    std::vector<QWidget*> broughtToFront;

    bool openUrl(const std::string&) override { return true; }
    void setActivationPolicy(ActivationPolicy policy) override {
        policies.push_back(policy);
        Desktop::setActivationPolicy(policy);
    }
    void bringToFront(QWidget& window) override { broughtToFront.push_back(&window); }
    void quit() override { ++quits; }
};

class VorlixMenuBarAppTest : public testing::WatcherWorld {
protected:
    testing::ScopedTestingLanguage english_{AppLanguage::en};
    std::chrono::system_clock::time_point now_ =
        std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 9h + 41min + 37s;
    PanelToggle::Clock::time_point steadyNow_ = PanelToggle::Clock::time_point{} + 1h;
    AppDesktop appDesktop_;
    TrayProtocol protocol_ = TrayProtocol::xembed;
    std::vector<TrayProtocol> traysMadeFor_;
    std::function<void()> trayChanged_;
    FakeTray* tray_ = nullptr;
    int traysMade_ = 0;
    std::vector<std::string> notices_;
    QPoint cursor_{100, 100};
    std::optional<PanelForm> panelForm_;
    Updater updater_{UpdaterDependencies::quiet(settings_, appDesktop_)};

    void SetUp() override {
        WatcherWorld::SetUp();
        // Held under overload, checked 30 seconds ago: the amber tint.
        writeFile(stateFile(), testing::heatJsonAt(now_ - 30s, R"("hot": true, "paused": [
            {"label": "ollama", "pid": 1, "pausedAt": ")" + testing::isoText(now_ - 60s) +
                                                                   R"(", "reason": "load"}])"));
    }

    std::unique_ptr<VorlixMenuBarApp> makeApp() {
        VorlixMenuBarApp::Dependencies deps;
        deps.watcher = baseDependencies();
        deps.watcher.clock = [this] { return now_; };
        deps.watcher.startTimer = false;
        deps.watcher.desktop = appDesktop_;
        deps.trayProtocol = [this] { return protocol_; };
        deps.makeTrayItem = [this](TrayProtocol protocol) {
            traysMadeFor_.push_back(protocol);
            auto tray = std::make_unique<FakeTray>();
            tray_ = tray.get();
            ++traysMade_;
            return tray;
        };
        deps.watchTrayChanges = [this](std::function<void()> changed) {
            trayChanged_ = std::move(changed);
            return std::make_unique<QObject>();
        };
        deps.notice = [this](const std::string& line) { notices_.push_back(line); };
        deps.cursorPosition = [this] { return cursor_; };
        deps.steadyClock = [this] { return steadyNow_; };
        deps.updater = &updater_;
        deps.panelForm = panelForm_;
        return std::make_unique<VorlixMenuBarApp>(std::move(deps));
    }

    static bool isPopup(const QWidget& window) {
        return (window.windowFlags() & Qt::WindowType_Mask) == Qt::Popup;
    }

    // A press at a global position, delivered to the window as the windowing system would while
    // the popup holds the mouse.
    static void pressAt(QWidget& window, QPoint global) {
        const QPointF local = window.mapFromGlobal(QPointF(global));
        QMouseEvent press(QEvent::MouseButtonPress, local, QPointF(global), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&window, &press);
    }
};

TEST_F(VorlixMenuBarAppTest, WithATrayTheAppIsAnAccessoryShowingIconAndLabel) {
    auto app = makeApp();
    EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
    EXPECT_EQ(appDesktop_.activationPolicy(), ActivationPolicy::accessory);
    EXPECT_TRUE(notices_.empty());
    ASSERT_EQ(app->trayItem(), tray_);
    EXPECT_TRUE(tray_->shown);
    EXPECT_FALSE(app->trayPollTimer().isActive());

    ASSERT_FALSE(tray_->icons.empty());
    EXPECT_EQ(tray_->icons.back().text(MenuBarIcon::tintTextKey), "protect");
    ASSERT_FALSE(tray_->labels.empty());
    EXPECT_EQ(tray_->labels.back(),
              labelWords(app->watcher().status(), false, app->watcher().checkInFlight(), now_));
    EXPECT_EQ(tray_->labels.back().statusWord, "On");

    QWidget& window = app->panelWindow();
    EXPECT_EQ(window.objectName(), "panelWindow");
    EXPECT_EQ(window.windowTitle(), "Vorlix");
    EXPECT_TRUE(isPopup(window));
    EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(window.isVisible());
}

TEST_F(VorlixMenuBarAppTest, LabelAndIconFollowWhatTheWatcherPublishes) {
    auto app = makeApp();
    const size_t iconsBefore = tray_->icons.size();
    // Protection switched off: the word changes and the icon becomes the clay ring.
    writeFile(data_ / "state" / "managed.json", R"({"disabledAt": "2025-03-14T09:00:00Z"})");
    app->watcher().reload();
    EXPECT_EQ(tray_->labels.back().statusWord, "Protection Off");
    ASSERT_GT(tray_->icons.size(), iconsBefore);
    EXPECT_EQ(tray_->icons.back().text(MenuBarIcon::tintTextKey), "unprotected");

    // Three minutes later without a new check the label says a check is due.
    now_ += 3min;
    app->watcher().reload();
    EXPECT_EQ(tray_->labels.back().recency, "Checking in a moment.");
}

// The panel is built the first time it is shown, not at start: an app that sits in the tray
// carries none of its widgets. Without a tray it is the window, so it is built at once.
TEST_F(VorlixMenuBarAppTest, ThePanelIsBuiltWhenFirstShown) {
    {
        auto app = makeApp();
        EXPECT_FALSE(app->panelBuilt());
        EXPECT_EQ(app->panelWindow().findChild<MenuContentView*>(), nullptr);
        app->togglePanel();
        ASSERT_TRUE(app->panelBuilt());
        EXPECT_TRUE(app->panelWindow().isVisible());
        EXPECT_EQ(app->panelWindow().findChild<MenuContentView*>(), &app->panel());
        EXPECT_TRUE(app->panel().isVisible());
        EXPECT_GE(app->panelWindow().height(), app->panel().height());
    }
    protocol_ = TrayProtocol::none;
    auto windowed = makeApp();
    EXPECT_TRUE(windowed->panelBuilt());
    EXPECT_TRUE(windowed->panel().isVisible());
}

// An idle second, panel closed: the files and the clock move on as they do, nothing that shows
// changes, and the tray is told nothing.
TEST_F(VorlixMenuBarAppTest, IdleReloadsSendNothingToTheTray) {
    // A live load that moves in its second decimal: "6%" on 8 processors all along.
    host_.load = 0.52;
    auto app = makeApp();
    const size_t icons = tray_->icons.size();
    const size_t labels = tray_->labels.size();
    ASSERT_TRUE(tray_->labels.back().strip.has_value());
    for (int second = 0; second < 10; ++second) {
        now_ += 1s;
        host_.load = 0.52 + 0.001 * second;
        app->watcher().reload();
    }
    EXPECT_EQ(tray_->icons.size(), icons);
    EXPECT_EQ(tray_->labels.size(), labels);
    EXPECT_FALSE(app->panelWindow().isVisible());

    // New words are handed over at once.
    host_.load = 4.0;
    app->watcher().reload();
    ASSERT_EQ(tray_->labels.size(), labels + 1);
    EXPECT_EQ(tray_->labels.back().strip, "50% · n/a");
}

TEST_F(VorlixMenuBarAppTest, ClickOpensThePanelUnderTheIconAndASecondClickClosesIt) {
    auto app = makeApp();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    tray_->geometry = QRect(area.left() + 300, area.top(), 22, 22);
    QWidget& window = app->panelWindow();

    emit tray_->activated();
    ASSERT_TRUE(window.isVisible());
    EXPECT_EQ(window.width(), 380);
    EXPECT_EQ(window.height(), window.sizeHint().height());
    EXPECT_EQ(window.pos(), PanelPlacement::topLeft(tray_->geometry, cursor_, window.size(), area));
    EXPECT_EQ(window.y(), tray_->geometry.bottom() + 1 + PanelPlacement::iconGap);
    EXPECT_FALSE(appDesktop_.broughtToFront.empty());
    EXPECT_EQ(appDesktop_.broughtToFront.back(), &window);

    emit tray_->activated();
    EXPECT_FALSE(window.isVisible());
    // The menu's entry opens it again.
    emit tray_->openPanelRequested();
    EXPECT_TRUE(window.isVisible());
}

TEST_F(VorlixMenuBarAppTest, ThePressOnTheIconThatDismissesThePopupDoesNotReopenIt) {
    auto app = makeApp();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    tray_->geometry = QRect(area.left() + 300, area.top(), 22, 22);
    QWidget& window = app->panelWindow();
    emit tray_->activated();
    ASSERT_TRUE(window.isVisible());

    // The press lands on the icon, outside the popup: the popup closes itself and is told not
    // to hand the press on to the icon.
    pressAt(window, tray_->geometry.center());
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(window.testAttribute(Qt::WA_NoMouseReplay));
    // Trays that still report the click: the same click does not reopen the panel...
    steadyNow_ += 50ms;
    emit tray_->activated();
    EXPECT_FALSE(window.isVisible());
    // ...a later click does.
    steadyNow_ += 400ms;
    emit tray_->activated();
    EXPECT_TRUE(window.isVisible());

    // A press elsewhere closes the popup and is handed on as usual.
    pressAt(window, QPoint(area.right() - 5, area.bottom() - 5));
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.testAttribute(Qt::WA_NoMouseReplay));
    // Escape leaves no guard: an immediate click opens again.
    steadyNow_ += 1s;
    emit tray_->activated();
    ASSERT_TRUE(window.isVisible());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&window, &escape);
    EXPECT_FALSE(window.isVisible());
    emit tray_->activated();
    EXPECT_TRUE(window.isVisible());
}

TEST_F(VorlixMenuBarAppTest, WithoutIconGeometryThePanelOpensAtTheCursor) {
    auto app = makeApp();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    cursor_ = area.topLeft() + QPoint(20, 30);
    emit tray_->activated();
    EXPECT_EQ(app->panelWindow().pos(), cursor_);
}

TEST_F(VorlixMenuBarAppTest, WithoutATrayThePanelIsAWindowUntilATrayAppears) {
    protocol_ = TrayProtocol::none;
    auto app = makeApp();
    QWidget& window = app->panelWindow();
    EXPECT_EQ(app->trayItem(), nullptr);
    EXPECT_EQ(notices_, std::vector<std::string>{VorlixMenuBarApp::noTrayNotice});
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(isPopup(window));
    EXPECT_EQ((window.windowFlags() & Qt::WindowType_Mask), Qt::Window);
    EXPECT_EQ(window.windowTitle(), "Vorlix");
    EXPECT_EQ(appDesktop_.activationPolicy(), ActivationPolicy::regular);
    EXPECT_EQ(appDesktop_.broughtToFront.back(), &window);
    EXPECT_TRUE(app->trayPollTimer().isActive());
    EXPECT_EQ(app->trayPollTimer().interval(), 2000);

    // Still no tray: nothing changes and nothing more is said.
    app->pollTray();
    EXPECT_EQ(traysMade_, 0);
    EXPECT_EQ(notices_.size(), 1u);

    protocol_ = TrayProtocol::xembed;
    app->pollTray();
    ASSERT_EQ(app->trayItem(), tray_);
    EXPECT_EQ(traysMade_, 1);
    EXPECT_TRUE(tray_->shown);
    EXPECT_EQ(tray_->icons.back().text(MenuBarIcon::tintTextKey), "protect");
    EXPECT_EQ(tray_->labels.back().statusWord, "On");
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(isPopup(window));
    EXPECT_EQ(appDesktop_.activationPolicy(), ActivationPolicy::accessory);
    EXPECT_FALSE(app->trayPollTimer().isActive());
    EXPECT_EQ(notices_.size(), 1u);

    app->pollTray();
    EXPECT_EQ(traysMade_, 1) << "one tray item for the run";
    emit tray_->activated();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(appDesktop_.quits, 0);
}

TEST_F(VorlixMenuBarAppTest, TheTrayFollowsTheDesktopAsAWatcherComesAndGoes) {
    auto app = makeApp();
    ASSERT_TRUE(trayChanged_);
    EXPECT_EQ(app->trayProtocol(), TrayProtocol::xembed);
    QWidget& window = app->panelWindow();

    // A StatusNotifierWatcher appears: the app looks again once the bus has settled and moves
    // its item over, so the label can show beside the icon.
    protocol_ = TrayProtocol::statusNotifier;
    trayChanged_();
    EXPECT_TRUE(app->traySettleTimer().isActive());
    EXPECT_EQ(app->traySettleTimer().interval(), 1000);
    EXPECT_EQ(traysMade_, 1) << "nothing changes before the settle time";
    app->pollTray();
    EXPECT_EQ(traysMadeFor_,
              (std::vector<TrayProtocol>{TrayProtocol::xembed, TrayProtocol::statusNotifier}));
    ASSERT_EQ(app->trayItem(), tray_);
    EXPECT_TRUE(tray_->shown);
    EXPECT_EQ(tray_->icons.back().text(MenuBarIcon::tintTextKey), "protect");
    EXPECT_EQ(tray_->labels.back().statusWord, "On");

    // The host says where it was clicked; the panel opens there, not at the pointer.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    tray_->click = area.topLeft() + QPoint(40, 10);
    emit tray_->activated();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.pos(), *tray_->click);

    // The same answer again (a watcher that restarted) keeps the item.
    app->pollTray();
    EXPECT_EQ(traysMade_, 2);

    // Every tray is gone: the window is the way left to the panel, and the app waits for a tray.
    protocol_ = TrayProtocol::none;
    trayChanged_();
    app->pollTray();
    EXPECT_EQ(app->trayItem(), nullptr);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(isPopup(window));
    EXPECT_EQ(appDesktop_.activationPolicy(), ActivationPolicy::regular);
    EXPECT_EQ(notices_, std::vector<std::string>{VorlixMenuBarApp::noTrayNotice});
    EXPECT_TRUE(app->trayPollTimer().isActive());
    window.close();
    EXPECT_EQ(appDesktop_.quits, 1) << "the lone window ends the run again";

    protocol_ = TrayProtocol::xembed;
    app->pollTray();
    EXPECT_EQ(traysMadeFor_.back(), TrayProtocol::xembed);
    EXPECT_TRUE(isPopup(window));
    EXPECT_FALSE(app->trayPollTimer().isActive());
}

TEST_F(VorlixMenuBarAppTest, QuitComesFromThePanelTheTrayMenuOrClosingTheLoneWindow) {
    {
        auto app = makeApp();
        emit app->panel().quitRequested();
        EXPECT_EQ(appDesktop_.quits, 1);
        emit tray_->quitRequested();
        EXPECT_EQ(appDesktop_.quits, 2);
        // Closing the popup (as a click elsewhere does) never ends the process.
        emit tray_->activated();
        app->panelWindow().close();
        EXPECT_EQ(appDesktop_.quits, 2);
    }
    {
        // Without a tray the window is all there is: closing it ends the run.
        protocol_ = TrayProtocol::none;
        auto app = makeApp();
        app->panelWindow().close();
        EXPECT_EQ(appDesktop_.quits, 3);
    }
}

TEST_F(VorlixMenuBarAppTest, OnXwaylandAPressBesideThePanelAndEscapeCloseIt) {
    struct Case {
        const char* name;
        PanelForm form;
        Qt::WindowType type;
    };
    const Case cases[] = {
        {"popup with a shield (sway)", {false, true}, Qt::Popup},
        {"activated window with a shield (GNOME)", {true, true}, Qt::Tool},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        panelForm_ = c.form;
        auto app = makeApp();
        PanelWindow& window = app->panelWindow();
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        tray_->geometry = QRect(screen.right() - 60, screen.top() + 2, 22, 22);

        emit tray_->activated();
        ASSERT_TRUE(window.isVisible());
        EXPECT_EQ(window.windowFlags() & Qt::WindowType_Mask, c.type);
        // Around the panel, not over it: a press on the panel is the panel's.
        QWidget* shield = window.shield();
        ASSERT_NE(shield, nullptr);
        EXPECT_TRUE(shield->isVisible());
        EXPECT_EQ(shield->geometry(), screen);
        const QRegion mask = shield->mask().translated(screen.topLeft());
        EXPECT_FALSE(mask.contains(window.geometry().center()));
        EXPECT_TRUE(mask.contains(QPoint(screen.left() + 5, screen.bottom() - 5)));
        EXPECT_TRUE(mask.contains(tray_->geometry.center()));

        // A press elsewhere closes it; the same press on the icon then does not reopen it.
        pressAt(*shield, QPoint(screen.left() + 5, screen.bottom() - 5));
        EXPECT_FALSE(window.isVisible());
        EXPECT_FALSE(shield->isVisible());
        emit tray_->activated();
        EXPECT_FALSE(window.isVisible());

        steadyNow_ += 1s;
        emit tray_->activated();
        ASSERT_TRUE(window.isVisible());
        QTest::keyClick(&window, Qt::Key_Escape);
        EXPECT_FALSE(window.isVisible());
        EXPECT_FALSE(shield->isVisible());
        // Escape leaves no guard: the next click opens it.
        emit tray_->activated();
        EXPECT_TRUE(window.isVisible());
        app.reset();
    }
}

} // namespace
} // namespace vorlix
