#include "VorlixMenuBar/Tray/StatusNotifierTrayItem.hpp"

#include "VorlixCore/text/L10n.hpp"
#include "VorlixMenuBar/Desktop/PanelPlacement.hpp"
#include "VorlixMenuBar/Housekeeping/Updater.hpp"
#include "VorlixMenuBar/Icon/MenuBarIcon.hpp"
#include "VorlixMenuBar/VorlixMenuBarApp.hpp"
#include "menubar/PrivateSessionBus.hpp"
#include "menubar/WatcherTestSupport.hpp"
#include "support/ScopedTestingLanguage.hpp"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vorlix {
namespace {

using namespace std::chrono_literals;
using testing::PrivateSessionBus;
using testing::waitMs;
using testing::writeFile;

// Collects the signals a host would receive from the item, in the order they came.
class SignalRecorder final : public QObject {
    Q_OBJECT

public:
    std::vector<QDBusMessage> messages;

    int count(const QString& member) const {
        return int(std::count_if(messages.begin(), messages.end(),
                                 [&](const QDBusMessage& m) { return m.member() == member; }));
    }

public slots:
    void record(const QDBusMessage& message) { messages.push_back(message); }
};

// A desktop that records instead of ending the run.
class QuietDesktop final : public Desktop {
public:
    int quits = 0;
    bool openUrl(const std::string&) override { return true; }
    void bringToFront(QWidget&) override {}
    void quit() override { ++quits; }
};

// A watcher of the test's own, where the item's registrations are counted and the test decides
// when the watcher drops it, as GNOME's AppIndicator extension does when its proxy setup fails.
class DroppingWatcher final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")

public:
    QStringList registrations;
    // How many registrations to refuse first, as a watcher does whose object is not ready.
    int refuse = 0;

    void drop(const QString& service) { emit StatusNotifierItemUnregistered(service); }

public slots:
    void RegisterStatusNotifierItem(const QString& service) {
        registrations.push_back(service);
        if (refuse > 0) {
            --refuse;
            sendErrorReply(QDBusError::UnknownObject, "not ready");
        }
    }

signals:
    void StatusNotifierItemUnregistered(const QString& service);
};

// What a D-Bus value is on the wire, for the checks of property types.
QString signatureOf(const QVariant& value) {
    if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
        return value.value<QDBusArgument>().currentSignature();
    }
    return QString::fromLatin1(QDBusMetaType::typeToSignature(value.metaType()));
}

class StatusNotifierTrayItemTest : public testing::WatcherWorld {
protected:
    testing::ScopedTestingLanguage english_{AppLanguage::en};
    std::chrono::system_clock::time_point now_ =
        std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 9h + 41min + 37s;
    QuietDesktop appDesktop_;
    Updater updater_{UpdaterDependencies::quiet(settings_, appDesktop_)};
    std::unique_ptr<PrivateSessionBus> bus_;
    std::unique_ptr<testing::ScopedEnv> busEnv_;
    QString itemConnectionName_ = "vorlix-sni-item";
    QString clientConnectionName_ = "vorlix-sni-host";
    std::unique_ptr<QDBusConnection> itemBus_;
    std::unique_ptr<QDBusConnection> client_;
    std::unique_ptr<VorlixMenuBarApp> app_;
    StatusNotifierTrayItem* item_ = nullptr;
    PanelToggle::Clock::time_point steadyNow_ = PanelToggle::Clock::time_point{} + 1h;
    // Where Qt would say the pointer is: mid-screen, where the last window it crossed was.
    QPoint staleCursor_ = QGuiApplication::primaryScreen()->availableGeometry().center();
    QString iconDirectory_;

    void SetUp() override {
        WatcherWorld::SetUp();
        // Held under overload, checked 30 seconds ago: the amber tint.
        writeFile(stateFile(), testing::heatJsonAt(now_ - 30s, R"("hot": true, "paused": [
            {"label": "ollama", "pid": 1, "pausedAt": ")" + testing::isoText(now_ - 60s) +
                                                                   R"(", "reason": "load"}])"));
        bus_ = std::make_unique<PrivateSessionBus>();
        if (!bus_->failure.isEmpty()) {
            GTEST_SKIP() << bus_->failure.toStdString();
        }
        if (!bus_->startWatcher()) {
            GTEST_SKIP() << bus_->failure.toStdString();
        }
        busEnv_ = std::make_unique<testing::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS",
                                                       bus_->address.toStdString());
        itemBus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(bus_->address, itemConnectionName_));
        client_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(bus_->address, clientConnectionName_));
        ASSERT_TRUE(itemBus_->isConnected());
        ASSERT_TRUE(client_->isConnected());
        ASSERT_TRUE(waitForWatcher(true));
        iconDirectory_ = QString::fromStdString((temp_ / "runtime/vorlix-menubar/icons").string());
    }

    void TearDown() override {
        app_.reset();
        itemBus_.reset();
        client_.reset();
        QDBusConnection::disconnectFromBus(itemConnectionName_);
        QDBusConnection::disconnectFromBus(clientConnectionName_);
        bus_.reset();
        WatcherWorld::TearDown();
    }

    bool waitForWatcher(bool present) {
        return QTest::qWaitFor([&] { return StatusNotifier::watcherPresent(*client_) == present; },
                               waitMs);
    }

    // `watcher` takes the place of the bus's watcher, served on `watcherBus`; true once an item
    // can see it.
    bool serveInstead(QDBusConnection& watcherBus, DroppingWatcher& watcher) {
        bus_->stopWatcher();
        return waitForWatcher(false) &&
               watcherBus.registerObject(StatusNotifier::watcherPath, &watcher,
                                         QDBusConnection::ExportAllSlots |
                                             QDBusConnection::ExportAllSignals) &&
               watcherBus.registerService(StatusNotifier::watcherService) && waitForWatcher(true);
    }

    // The real app with its item on the test's bus.
    void startApp() {
        VorlixMenuBarApp::Dependencies deps;
        deps.watcher = baseDependencies();
        deps.watcher.clock = [this] { return now_; };
        deps.watcher.startTimer = false;
        deps.watcher.desktop = appDesktop_;
        deps.trayProtocol = [] { return TrayProtocol::statusNotifier; };
        deps.makeTrayItem = [this](TrayProtocol) {
            auto item =
                std::make_unique<StatusNotifierTrayItem>(*itemBus_, nullptr, iconDirectory_);
            item_ = item.get();
            return item;
        };
        deps.watchTrayChanges = [](std::function<void()>) { return std::make_unique<QObject>(); };
        deps.notice = [](const std::string&) {};
        deps.cursorPosition = [this] { return staleCursor_; };
        deps.steadyClock = [this] { return steadyNow_; };
        deps.updater = &updater_;
        app_ = std::make_unique<VorlixMenuBarApp>(std::move(deps));
        ASSERT_NE(item_, nullptr);
        ASSERT_TRUE(item_->exported());
    }

    // A call from the host's side, waited for without blocking the item that answers it.
    QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                      const QVariantList& arguments = {}) {
        QDBusMessage message =
            QDBusMessage::createMethodCall(item_->serviceName(), path, interface, method);
        message.setArguments(arguments);
        QDBusPendingCallWatcher pending(client_->asyncCall(message, waitMs));
        EXPECT_TRUE(QTest::qWaitFor([&] { return pending.isFinished(); }, waitMs + 1000));
        return pending.reply();
    }

    QDBusMessage menuCall(const QString& method, const QVariantList& arguments = {}) {
        return call(StatusNotifier::menuPath, "com.canonical.dbusmenu", method, arguments);
    }

    QDBusMessage itemCall(const QString& method, const QVariantList& arguments = {}) {
        return call(StatusNotifier::itemPath, StatusNotifier::itemInterface, method, arguments);
    }

    // The picture a host that draws named icons loads: the file the two properties name.
    QImage iconFile() {
        const QString directory = property("IconThemePath").toString();
        const QString name = property("IconName").toString();
        if (directory.isEmpty() || name.isEmpty()) {
            return {};
        }
        return QImage(directory + "/" + name + ".png");
    }

    QVariant property(const QString& name) {
        const QDBusMessage reply = call(StatusNotifier::itemPath, "org.freedesktop.DBus.Properties",
                                        "Get", {StatusNotifier::itemInterface, name});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << name.toStdString() << ": " << reply.errorMessage().toStdString();
        return reply.arguments().value(0).value<QDBusVariant>().variant();
    }

    QStringList registeredItems() {
        QDBusMessage message = QDBusMessage::createMethodCall(
            StatusNotifier::watcherService, StatusNotifier::watcherPath,
            "org.freedesktop.DBus.Properties", "Get");
        message << QString(StatusNotifier::watcherInterface)
                << QString("RegisteredStatusNotifierItems");
        QDBusPendingCallWatcher pending(client_->asyncCall(message, waitMs));
        if (!QTest::qWaitFor([&] { return pending.isFinished(); }, waitMs + 1000) ||
            pending.isError()) {
            return {};
        }
        return qdbus_cast<QStringList>(
            pending.reply().arguments().value(0).value<QDBusVariant>().variant());
    }

    bool watcherListsItem() {
        return QTest::qWaitFor(
            [&] {
                const QStringList items = registeredItems();
                return std::any_of(items.begin(), items.end(), [&](const QString& entry) {
                    return entry.startsWith(item_->serviceName());
                });
            },
            waitMs);
    }

    void listen(SignalRecorder& recorder, const QString& path, const QString& interface,
                const QString& member) {
        ASSERT_TRUE(client_->connect(item_->serviceName(), path, interface, member, &recorder,
                                     SLOT(record(QDBusMessage))));
    }
};

TEST_F(StatusNotifierTrayItemTest, RegistersWithTheWatcherAndEveryPropertyReadsBack) {
    startApp();
    EXPECT_TRUE(item_->serviceName().startsWith(
        QString("org.kde.StatusNotifierItem-%1-").arg(QCoreApplication::applicationPid())));
    ASSERT_TRUE(watcherListsItem()) << registeredItems().join(", ").toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return item_->registeredWithWatcher(); }, waitMs));

    const QString label = item_->label();
    EXPECT_EQ(label, "On");
    struct Expected {
        const char* name;
        const char* signature;
        QVariant value;
    };
    const std::vector<Expected> expected = {
        {"Category", "s", QString("ApplicationStatus")},
        {"Id", "s", QString("vorlix")},
        {"Title", "s", QString("Vorlix")},
        {"Status", "s", QString("Active")},
        {"ItemIsMenu", "b", false},
        {"Menu", "o", QVariant::fromValue(QDBusObjectPath("/MenuBar"))},
        {"XAyatanaLabel", "s", label},
        {"XAyatanaLabelGuide", "s", item_->labelGuide()},
        {"WindowId", "i", 0},
    };
    for (const Expected& e : expected) {
        const QVariant value = property(e.name);
        EXPECT_EQ(signatureOf(value), e.signature) << e.name;
        EXPECT_EQ(value, e.value) << e.name;
    }
    // The guide reserves what the label needs.
    EXPECT_EQ(item_->labelGuide().size(), label.size());

    const QVariant pixmaps = property("IconPixmap");
    ASSERT_EQ(signatureOf(pixmaps), "a(iiay)");
    const auto images = qdbus_cast<DBusImageList>(pixmaps.value<QDBusArgument>());
    ASSERT_EQ(images.size(), 2);
    EXPECT_EQ(QSize(images[0].width, images[0].height), QSize(22, 22));
    EXPECT_EQ(QSize(images[1].width, images[1].height), QSize(44, 44));
    // The 44-pixel picture is the watcher's image itself, in network byte order: alpha first.
    const QImage source = app_->watcher().iconImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(source.size(), QSize(44, 44));
    EXPECT_EQ(imageFromDBus(images[1]), source);
    const QRgb edge = source.pixel(4, 22);
    ASSERT_EQ(qAlpha(edge), 255);
    const auto byteAt = [&](int i) { return quint8(images[1].pixels[(22 * 44 + 4) * 4 + i]); };
    EXPECT_EQ(byteAt(0), 255);
    EXPECT_EQ(byteAt(1), qRed(edge));
    EXPECT_EQ(byteAt(2), qGreen(edge));
    EXPECT_EQ(byteAt(3), qBlue(edge));
    EXPECT_EQ(MenuBarIcon::color(PellBarTint::protect).rgb(), QColor(edge).rgb())
        << "amber while held under overload";

    // The same picture as a named icon in a folder of our own, for hosts that draw only those.
    EXPECT_EQ(property("IconThemePath").toString(), iconDirectory_);
    const QImage file = iconFile();
    ASSERT_EQ(file.size(), QSize(44, 44)) << property("IconName").toString().toStdString();
    EXPECT_EQ(file.convertToFormat(QImage::Format_ARGB32), source);

    const QVariant toolTip = property("ToolTip");
    ASSERT_EQ(signatureOf(toolTip), "(sa(iiay)ss)");
    EXPECT_EQ(qdbus_cast<DBusToolTip>(toolTip.value<QDBusArgument>()).title, label);
}

TEST_F(StatusNotifierTrayItemTest, TheMenuShowsTheStatusLineAndItsEntriesReachTheApp) {
    startApp();
    const QDBusMessage reply = call(StatusNotifier::menuPath, "com.canonical.dbusmenu", "GetLayout",
                                    {0, -1, QStringList()});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    ASSERT_EQ(reply.signature(), "u(ia{sv}av)");
    const auto root = qdbus_cast<DBusMenuLayoutItem>(reply.arguments().value(1));
    EXPECT_EQ(root.properties.value("children-display").toString(), "submenu");
    ASSERT_EQ(root.children.size(), 5);
    const auto& status = root.children[0];
    EXPECT_EQ(status.properties.value("label").toString(), item_->label());
    EXPECT_EQ(status.properties.value("enabled"), false);
    EXPECT_EQ(root.children[1].properties.value("type").toString(), "separator");
    EXPECT_EQ(root.children[2].properties.value("label").toString(), "Open Vorlix");
    EXPECT_FALSE(root.children[2].properties.contains("enabled"));
    EXPECT_EQ(root.children[4].properties.value("label").toString(), "Quit Vorlix");

    const auto click = [&](int id) {
        call(StatusNotifier::menuPath, "com.canonical.dbusmenu", "Event",
             {id, QString("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
    };
    // The status line is only words.
    click(status.id);
    EXPECT_FALSE(app_->panelWindow().isVisible());
    EXPECT_EQ(appDesktop_.quits, 0);
    click(root.children[2].id);
    EXPECT_TRUE(QTest::qWaitFor([&] { return app_->panelWindow().isVisible(); }, waitMs));
    click(root.children[4].id);
    EXPECT_TRUE(QTest::qWaitFor([&] { return appDesktop_.quits == 1; }, waitMs));
}

TEST_F(StatusNotifierTrayItemTest, TheLabelAndIconSignalsComeOnlyWhenTheyChange) {
    startApp();
    SignalRecorder recorder;
    for (const char* member : {"XAyatanaNewLabel", "NewIcon", "NewToolTip", "NewStatus"}) {
        listen(recorder, StatusNotifier::itemPath, StatusNotifier::itemInterface, member);
    }
    SignalRecorder menuRecorder;
    for (const char* member : {"LayoutUpdated", "ItemsPropertiesUpdated"}) {
        listen(menuRecorder, StatusNotifier::menuPath, "com.canonical.dbusmenu", member);
    }
    const QString before = property("XAyatanaLabel").toString();
    const QString iconBefore = property("IconName").toString();

    // The same state read again: nothing to tell the host. The property read after it is the
    // proof that any signal sent before it has arrived.
    app_->watcher().reload();
    property("Id");
    EXPECT_TRUE(recorder.messages.empty());
    EXPECT_TRUE(menuRecorder.messages.empty());

    // Ten minutes with no check: the state is stale, the label gains its recency line and the
    // icon turns muted.
    now_ += 10min;
    app_->watcher().reload();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.count("XAyatanaNewLabel") == 1; }, waitMs));
    const auto labelSignal =
        std::find_if(recorder.messages.begin(), recorder.messages.end(),
                     [](const auto& m) { return m.member() == "XAyatanaNewLabel"; });
    const QString after = labelSignal->arguments().value(0).toString();
    EXPECT_NE(after, before);
    EXPECT_TRUE(after.endsWith(QString::fromStdString(L10n::t("checking_in_a_moment"))))
        << after.toStdString();
    EXPECT_EQ(labelSignal->arguments().value(1).toString(), item_->labelGuide());
    EXPECT_EQ(property("XAyatanaLabel").toString(), after);
    EXPECT_EQ(recorder.count("NewIcon"), 1);
    EXPECT_EQ(recorder.count("NewToolTip"), 1);
    EXPECT_EQ(recorder.count("NewStatus"), 0) << "the status stays Active";
    // The menu's status line follows the label in place: the entry's new text, not a new
    // layout, which hosts that keep an open menu (GNOME) do not fetch again.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return menuRecorder.count("ItemsPropertiesUpdated") == 1; }, waitMs));
    EXPECT_EQ(menuRecorder.count("LayoutUpdated"), 0);
    const QDBusMessage& update = menuRecorder.messages.back();
    ASSERT_EQ(update.signature(), "a(ia{sv})a(ias)");
    const auto updated = qdbus_cast<DBusMenuItemPropertiesList>(update.arguments().value(0));
    ASSERT_EQ(updated.size(), 1);
    EXPECT_EQ(updated[0].id, StatusNotifierTrayItem::statusEntry);
    EXPECT_EQ(updated[0].properties.value("label").toString(), after);
    const QDBusMessage status =
        menuCall("GetProperty", {StatusNotifierTrayItem::statusEntry, QString("label")});
    EXPECT_EQ(status.arguments().value(0).value<QDBusVariant>().variant().toString(), after);
    // A new picture under a new name, so hosts that cache named icons load it.
    EXPECT_NE(property("IconName").toString(), iconBefore);
    EXPECT_EQ(QColor(iconFile().pixel(4, 22)).rgb(), MenuBarIcon::color(PellBarTint::stale).rgb());
    const auto images = qdbus_cast<DBusImageList>(property("IconPixmap").value<QDBusArgument>());
    ASSERT_EQ(images.size(), 2);
    EXPECT_EQ(QColor(imageFromDBus(images[1]).pixel(4, 22)).rgb(),
              MenuBarIcon::color(PellBarTint::stale).rgb());

    const std::size_t seen = recorder.messages.size();
    app_->watcher().reload();
    property("Id");
    EXPECT_EQ(recorder.messages.size(), seen);
}

TEST_F(StatusNotifierTrayItemTest, ActivateOpensThePanelWhereTheHostWasClicked) {
    startApp();
    QWidget& window = app_->panelWindow();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QPoint at = area.topLeft() + QPoint(60, 8);
    call(StatusNotifier::itemPath, StatusNotifier::itemInterface, "Activate", {at.x(), at.y()});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isVisible(); }, waitMs));
    EXPECT_EQ(window.pos(), PanelPlacement::topLeft({}, at, window.size(), area));

    // The middle button toggles as well, in both its forms: XFCE's indicator plugin sends the
    // Ayatana one and opens the menu on the first button.
    itemCall("SecondaryActivate", {at.x(), at.y()});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, waitMs));
    const QDBusMessage opened = itemCall("XAyatanaSecondaryActivate", {0u});
    EXPECT_EQ(opened.type(), QDBusMessage::ReplyMessage) << opened.errorMessage().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isVisible(); }, waitMs));
    EXPECT_EQ(window.pos(), PanelPlacement::topLeft({}, at, window.size(), area))
        << "no position given: where the last click was";
    itemCall("XAyatanaSecondaryActivate", {0u});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, waitMs));
}

TEST_F(StatusNotifierTrayItemTest, WithoutAUsableClickThePanelGoesUnderTheLastClickOrTopRight) {
    startApp();
    QWidget& window = app_->panelWindow();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const auto openFromMenu = [&] {
        menuCall("Event", {StatusNotifierTrayItem::openEntry, QString("clicked"),
                           QVariant::fromValue(QDBusVariant(0)), 0u});
        return QTest::qWaitFor([&] { return window.isVisible(); }, waitMs);
    };
    const auto close = [&] {
        app_->hidePanel();
        return !window.isVisible();
    };
    // Never clicked: a menu entry has no position, and the pointer Qt knows is stale.
    ASSERT_TRUE(openFromMenu());
    // The offscreen screen reserves nothing for a bar, as sway's Xwayland does not: the panel
    // keeps clear of one all the same.
    const bool barUntold = area == QGuiApplication::primaryScreen()->geometry();
    const QPoint topRight(area.left() + area.width() - window.width(),
                          area.top() + (barUntold ? PanelPlacement::assumedTopBarHeight : 0));
    EXPECT_EQ(window.pos(), topRight);
    ASSERT_TRUE(close());

    // Positions no icon can have: relative to the host's widget (waybar), off every screen.
    for (const QPoint made : {QPoint(12, 10), QPoint(area.right() + 4000, 9)}) {
        itemCall("Activate", {made.x(), made.y()});
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.isVisible(); }, waitMs));
        EXPECT_EQ(window.pos(), topRight) << made.x() << "," << made.y();
        ASSERT_TRUE(close());
    }

    // A real click under a top bar; the menu entry and a made-up position later go there too.
    const QPoint at(area.right() - 90, area.top() + 6);
    const QPoint underClick = PanelPlacement::topLeft({}, at, window.size(), area);
    itemCall("Activate", {at.x(), at.y()});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isVisible(); }, waitMs));
    EXPECT_EQ(window.pos(), underClick);
    ASSERT_TRUE(close());
    ASSERT_TRUE(openFromMenu());
    EXPECT_EQ(window.pos(), underClick);
    ASSERT_TRUE(close());
    itemCall("Activate", {12, 10});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isVisible(); }, waitMs));
    EXPECT_EQ(window.pos(), underClick);
}

TEST_F(StatusNotifierTrayItemTest, ThePanelClosesWhenAnotherProgramTakesTheFocus) {
    startApp();
    QWidget& window = app_->panelWindow();
    const QPoint at(300, 8);
    itemCall("Activate", {at.x(), at.y()});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isVisible(); }, waitMs));

    // What the platform reports when the focus goes to the desktop's own panel or another
    // program; the offscreen platform has no other program to give it to.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_FALSE(window.isVisible());
    // That was the click on the icon in the desktop's panel, which then reports it: it must not
    // open the panel again.
    itemCall("Activate", {at.x(), at.y()});
    EXPECT_FALSE(window.isVisible());
    steadyNow_ += 1s;
    itemCall("Activate", {at.x(), at.y()});
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isVisible(); }, waitMs));

    // Our own alert over the panel keeps the application active and the panel open.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(window.isVisible());
}

TEST_F(StatusNotifierTrayItemTest, TheMenuAnswersEveryMethodAHostCalls) {
    startApp();
    // QtDBus leaves out any method whose types it does not know; the introspection shows it.
    const QDBusMessage introspection =
        call(StatusNotifier::menuPath, "org.freedesktop.DBus.Introspectable", "Introspect");
    const QString xml = introspection.arguments().value(0).toString();
    for (const char* member : {"name=\"GetLayout\"", "name=\"GetGroupProperties\"",
                               "name=\"GetProperty\"", "name=\"Event\"", "name=\"EventGroup\"",
                               "name=\"AboutToShow\"", "name=\"AboutToShowGroup\"",
                               "name=\"LayoutUpdated\"", "name=\"ItemsPropertiesUpdated\""}) {
        EXPECT_TRUE(xml.contains(member)) << member;
    }

    const QDBusMessage group = menuCall(
        "GetGroupProperties", {QVariant::fromValue(QList<int>{StatusNotifierTrayItem::statusEntry,
                                                              StatusNotifierTrayItem::openEntry}),
                               QStringList{"label"}});
    ASSERT_EQ(group.type(), QDBusMessage::ReplyMessage) << group.errorMessage().toStdString();
    const auto properties = qdbus_cast<DBusMenuItemPropertiesList>(group.arguments().value(0));
    ASSERT_EQ(properties.size(), 2);
    EXPECT_EQ(properties[0].properties, (QVariantMap{{"label", item_->label()}}));
    EXPECT_EQ(properties[1].properties, (QVariantMap{{"label", QString("Open Vorlix")}}));

    const QDBusMessage one =
        menuCall("GetProperty", {StatusNotifierTrayItem::quitEntry, QString("label")});
    EXPECT_EQ(one.arguments().value(0).value<QDBusVariant>().variant().toString(), "Quit Vorlix");

    const QDBusMessage about = menuCall("AboutToShow", {0});
    ASSERT_EQ(about.type(), QDBusMessage::ReplyMessage) << about.errorMessage().toStdString();
    EXPECT_EQ(about.arguments().value(0), false) << "the layout is always current";
    const QDBusMessage aboutGroup =
        menuCall("AboutToShowGroup", {QVariant::fromValue(QList<int>{0, 3, 99})});
    ASSERT_EQ(aboutGroup.type(), QDBusMessage::ReplyMessage)
        << aboutGroup.errorMessage().toStdString();
    EXPECT_EQ(qdbus_cast<QList<int>>(aboutGroup.arguments().value(0)), QList<int>{});
    EXPECT_EQ(qdbus_cast<QList<int>>(aboutGroup.arguments().value(1)), QList<int>{99});

    // The hosts that batch their events (XFCE's panel and indicator plugin, waybar) reach the
    // entries as Event does; entries the menu does not have come back as errors.
    const auto events = [](std::initializer_list<int> ids) {
        DBusMenuEventList list;
        for (const int id : ids) {
            list.push_back({id, "clicked", QDBusVariant(QString()), 0});
        }
        return QVariant::fromValue(list);
    };
    const QDBusMessage opened =
        menuCall("EventGroup", {events({StatusNotifierTrayItem::openEntry, 99})});
    ASSERT_EQ(opened.type(), QDBusMessage::ReplyMessage) << opened.errorMessage().toStdString();
    EXPECT_EQ(qdbus_cast<QList<int>>(opened.arguments().value(0)), QList<int>{99});
    EXPECT_TRUE(QTest::qWaitFor([&] { return app_->panelWindow().isVisible(); }, waitMs));
    EXPECT_EQ(appDesktop_.quits, 0);
    menuCall("EventGroup", {events({StatusNotifierTrayItem::quitEntry})});
    EXPECT_TRUE(QTest::qWaitFor([&] { return appDesktop_.quits == 1; }, waitMs));
}

TEST_F(StatusNotifierTrayItemTest, AHungBusNeverHoldsTheWindowForLong) {
    WatcherPresence presence(*client_);
    EXPECT_TRUE(presence.present());
    // Kept current from the bus's signals, without asking.
    bus_->stopWatcher();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !presence.present(); }, waitMs));
    ASSERT_TRUE(bus_->startWatcher());
    EXPECT_TRUE(QTest::qWaitFor([&] { return presence.present(); }, waitMs));

    // A bus that takes calls and never answers: the question gives up at its bound (the old
    // one waited out QtDBus's 25 seconds) and counts as no watcher, so the QSystemTrayIcon
    // path is taken.
    bus_->freeze();
    QElapsedTimer waited;
    waited.start();
    EXPECT_FALSE(StatusNotifier::watcherPresent(*client_));
    EXPECT_LT(waited.elapsed(), 5000);
    EXPECT_GE(waited.elapsed(), StatusNotifier::busQueryTimeoutMs - 50);
    bus_->resume();
}

TEST_F(StatusNotifierTrayItemTest, AWatcherThatRestartsGetsTheItemBack) {
    startApp();
    ASSERT_TRUE(watcherListsItem());
    const QString service = item_->serviceName();

    bus_->stopWatcher();
    ASSERT_TRUE(waitForWatcher(false));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !item_->registeredWithWatcher(); }, waitMs));

    ASSERT_TRUE(bus_->startWatcher());
    ASSERT_TRUE(waitForWatcher(true));
    EXPECT_TRUE(watcherListsItem()) << registeredItems().join(", ").toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return item_->registeredWithWatcher(); }, waitMs));
    EXPECT_EQ(item_->serviceName(), service) << "the same item, not a new one";

    // Hidden, the item leaves the bus and with it the watcher's list.
    item_->hide();
    EXPECT_TRUE(QTest::qWaitFor([&] { return registeredItems().isEmpty(); }, waitMs))
        << registeredItems().join(", ").toStdString();
}

TEST_F(StatusNotifierTrayItemTest, AWatcherThatDropsTheItemGetsItBackABoundedNumberOfTimes) {
    const QString watcherConnectionName = "vorlix-sni-dropping-watcher";
    {
        QDBusConnection watcherBus =
            QDBusConnection::connectToBus(bus_->address, watcherConnectionName);
        DroppingWatcher watcher;
        ASSERT_TRUE(serveInstead(watcherBus, watcher));

        startApp();
        ASSERT_TRUE(QTest::qWaitFor([&] { return watcher.registrations.size() == 1; }, waitMs));
        const QString service = item_->serviceName();
        EXPECT_EQ(watcher.registrations.first(), service);

        // What a host reads first, right after the registration: every property, all valid.
        QDBusMessage getAll = QDBusMessage::createMethodCall(
            service, StatusNotifier::itemPath, "org.freedesktop.DBus.Properties", "GetAll");
        getAll << QString(StatusNotifier::itemInterface);
        QDBusPendingCallWatcher pending(watcherBus.asyncCall(getAll, waitMs));
        ASSERT_TRUE(QTest::qWaitFor([&] { return pending.isFinished(); }, waitMs + 1000));
        ASSERT_FALSE(pending.isError()) << pending.error().message().toStdString();
        const QVariantMap all =
            qdbus_cast<QVariantMap>(pending.reply().arguments().value(0).value<QDBusArgument>());
        for (const char* name : {"Category", "Id", "Title", "Status", "IconThemePath", "IconName",
                                 "XAyatanaLabel", "XAyatanaLabelGuide"}) {
            ASSERT_TRUE(all.contains(name)) << name;
            EXPECT_FALSE(all.value(name).toString().isEmpty()) << name;
        }
        EXPECT_EQ(all.value("Menu").value<QDBusObjectPath>().path(), "/MenuBar");
        for (const char* name : {"IconPixmap", "ToolTip", "ItemIsMenu", "WindowId"}) {
            EXPECT_TRUE(all.contains(name)) << name;
        }
        EXPECT_EQ(qdbus_cast<DBusImageList>(all.value("IconPixmap").value<QDBusArgument>()).size(),
                  2);

        // Dropped while still on the bus: registered again, under the same name.
        watcher.drop(service);
        ASSERT_TRUE(QTest::qWaitFor([&] { return watcher.registrations.size() == 2; }, waitMs));
        EXPECT_EQ(watcher.registrations.last(), service);
        EXPECT_TRUE(QTest::qWaitFor([&] { return item_->registeredWithWatcher(); }, waitMs));

        // Another item dropped is none of this one's business.
        watcher.drop(service + "0");
        watcher.drop("org.kde.StatusNotifierItem-1-1");
        QTest::qWait(StatusNotifier::reregisterDelayMs * 2);
        EXPECT_EQ(watcher.registrations.size(), 2);

        // A watcher that drops it every time gets it a few times more, then no more.
        for (int round = 1; round < StatusNotifier::reregisterLimit; ++round) {
            const qsizetype before = watcher.registrations.size();
            watcher.drop(service);
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return watcher.registrations.size() > before; }, waitMs))
                << "round " << round;
        }
        watcher.drop(service);
        QTest::qWait(StatusNotifier::reregisterDelayMs * 2);
        EXPECT_EQ(watcher.registrations.size(), 1 + StatusNotifier::reregisterLimit);
        EXPECT_FALSE(item_->registeredWithWatcher());
        app_.reset();
    }
    QDBusConnection::disconnectFromBus(watcherConnectionName);
}

TEST_F(StatusNotifierTrayItemTest, AWatcherThatRefusesTheFirstRegistrationIsAskedAgain) {
    const QString watcherConnectionName = "vorlix-sni-refusing-watcher";
    {
        QDBusConnection watcherBus =
            QDBusConnection::connectToBus(bus_->address, watcherConnectionName);
        DroppingWatcher watcher;
        watcher.refuse = 1;
        ASSERT_TRUE(serveInstead(watcherBus, watcher));

        startApp();
        ASSERT_TRUE(QTest::qWaitFor([&] { return watcher.registrations.size() == 2; }, waitMs));
        EXPECT_TRUE(QTest::qWaitFor([&] { return item_->registeredWithWatcher(); }, waitMs));
        // Taken the second time: no more registrations.
        QTest::qWait(StatusNotifier::reregisterDelayMs * 2);
        EXPECT_EQ(watcher.registrations.size(), 2);
        app_.reset();
    }
    QDBusConnection::disconnectFromBus(watcherConnectionName);
}

// The guide reserves what the label shows, no more (a short label centred in room for the longest
// state's words sat far from its icon), and stays the same while the figures tick.
TEST(StatusNotifierLabelGuide, ReservesWhatTheLabelNeedsAndKeepsItWhileFiguresTick) {
    struct Case {
        MenuBarLabelWords words;
        MenuBarLabelWords ticked;
    };
    const std::vector<Case> cases = {
        {{"On", std::nullopt, std::nullopt}, {"On", std::nullopt, std::nullopt}},
        {{"On", "42% · 1.2G", std::nullopt}, {"On", "57% · 3.9G", std::nullopt}},
        {{"Hot", "100% · 12.5G", "checking now"}, {"Hot", "187% · 31.0G", "checking now"}},
    };
    for (const Case& c : cases) {
        const QString label = QString::fromStdString(labelText(c.words));
        SCOPED_TRACE(label.toStdString());
        const QString guide = StatusNotifier::labelGuide(c.words);
        EXPECT_EQ(guide.size(), label.size());
        EXPECT_EQ(StatusNotifier::labelGuide(c.ticked), guide);
    }
}

TEST(StatusNotifierRegistration, GnomeShellGetsTheUniqueNameOthersTheItemsOwn) {
    const QString own = "org.kde.StatusNotifierItem-42-1";
    const QString unique = ":1.17";
    EXPECT_EQ(StatusNotifier::registrationName("gnome-shell", own, unique), unique);
    for (const char* program :
         {"xfce4-panel", "waybar", "lxqt-panel", "ayatana-indicat", "status-notifier", ""}) {
        EXPECT_EQ(StatusNotifier::registrationName(program, own, unique), own) << program;
    }
    // The well-known name was taken: the unique one is all there is.
    EXPECT_EQ(StatusNotifier::registrationName("waybar", "", unique), unique);
}

} // namespace
} // namespace vorlix

#include "StatusNotifierTrayItemTest.moc"
