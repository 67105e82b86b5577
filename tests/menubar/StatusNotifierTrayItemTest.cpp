#include "VorlixMenuBar/Tray/StatusNotifierTrayItem.hpp"

#include "VorlixCore/L10n.hpp"
#include "VorlixMenuBar/MenuBarIcon.hpp"
#include "VorlixMenuBar/PanelPlacement.hpp"
#include "VorlixMenuBar/Updater.hpp"
#include "VorlixMenuBar/VorlixMenuBarApp.hpp"
#include "menubar/WatcherTestSupport.hpp"
#include "support/ScopedTestingLanguage.hpp"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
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
using testing::writeFile;

constexpr int waitMs = 5000;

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

// A session bus of the test's own and a real StatusNotifierWatcher on it, from the Debian
// packages dbus and haskell-status-notifier-item-utils. Nothing here reaches the user's bus.
class PrivateSessionBus {
public:
    QString address;
    QString failure;

    PrivateSessionBus() {
        const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
        if (daemon.isEmpty()) {
            failure = "dbus-daemon is not installed";
            return;
        }
        bus_.start(daemon, {"--session", "--print-address", "--nofork"});
        if (!bus_.waitForStarted(waitMs) || !bus_.waitForReadyRead(waitMs)) {
            failure = "dbus-daemon did not start";
            return;
        }
        address = QString::fromUtf8(bus_.readLine()).trimmed();
    }

    ~PrivateSessionBus() {
        stopWatcher();
        bus_.kill();
        bus_.waitForFinished(waitMs);
    }

    bool startWatcher() {
        const QString program = QStandardPaths::findExecutable("status-notifier-watcher");
        if (program.isEmpty()) {
            failure = "status-notifier-watcher is not installed";
            return false;
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SESSION_BUS_ADDRESS", address);
        watcher_.setProcessEnvironment(environment);
        watcher_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        watcher_.start(program, {});
        if (!watcher_.waitForStarted(waitMs)) {
            failure = "status-notifier-watcher did not start";
            return false;
        }
        return true;
    }

    void stopWatcher() {
        if (watcher_.state() != QProcess::NotRunning) {
            watcher_.terminate();
            if (!watcher_.waitForFinished(waitMs)) {
                watcher_.kill();
                watcher_.waitForFinished(waitMs);
            }
        }
    }

private:
    QProcess bus_;
    QProcess watcher_;
};

// A desktop that records instead of ending the run.
class QuietDesktop final : public Desktop {
public:
    int quits = 0;
    bool openUrl(const std::string&) override { return true; }
    void bringToFront(QWidget&) override {}
    void quit() override { ++quits; }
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

    // The real app with its item on the test's bus.
    void startApp() {
        VorlixMenuBarApp::Dependencies deps;
        deps.watcher = baseDependencies();
        deps.watcher.clock = [this] { return now_; };
        deps.watcher.startTimer = false;
        deps.watcher.desktop = appDesktop_;
        deps.trayProtocol = [] { return TrayProtocol::statusNotifier; };
        deps.makeTrayItem = [this](TrayProtocol) {
            auto item = std::make_unique<StatusNotifierTrayItem>(*itemBus_);
            item_ = item.get();
            return item;
        };
        deps.watchTrayChanges = [](std::function<void()>) { return std::make_unique<QObject>(); };
        deps.notice = [](const std::string&) {};
        deps.cursorPosition = [] { return QPoint(0, 0); };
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
        {"IconName", "s", QString()},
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
    // The guide is at least as wide as the label it stands for.
    EXPECT_GE(item_->labelGuide().size(), label.size());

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
    listen(menuRecorder, StatusNotifier::menuPath, "com.canonical.dbusmenu", "LayoutUpdated");
    const QString before = property("XAyatanaLabel").toString();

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
    EXPECT_GE(menuRecorder.messages.size(), 1u) << "the menu's status line follows the label";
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

    // The middle button toggles as well: a second activation closes the open panel.
    call(StatusNotifier::itemPath, StatusNotifier::itemInterface, "SecondaryActivate",
         {at.x(), at.y()});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, waitMs));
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

} // namespace
} // namespace vorlix

#include "StatusNotifierTrayItemTest.moc"
