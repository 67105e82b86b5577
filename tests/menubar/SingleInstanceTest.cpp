/*
 * Checks that one instance holds the D-Bus name and that a later start hands over to it and ends.
 * Each test gets its own bus daemon, created in `SetUp` and ended in `TearDown`, with named
 * connections playing the instances and an outside client. Answers of an in-process instance come
 * from this thread's event loop, so waiting must keep that loop turning. The last test does the
 * same with two real processes and a tray watcher.
 */
#include "VorlixMenuBar/Desktop/SingleInstance.hpp"

#include "menubar/PrivateSessionBus.hpp"
#include "support/TestSupport.hpp"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

namespace vorlix {
namespace {

using testing::PrivateSessionBus;
using testing::waitMs;

class SingleInstanceTest : public ::testing::Test {
protected:
    std::unique_ptr<PrivateSessionBus> bus_;
    // Qt keeps connections by name for the whole process, so the names are collected here for
    // `TearDown` to close.
    QStringList connectionNames_;

    void SetUp() override {
        bus_ = std::make_unique<PrivateSessionBus>();
        if (!bus_->failure.isEmpty()) {
            // Skipping in `SetUp` also keeps the test body from running, so bodies may rely on a
            // usable address. `TearDown` still runs, then with no names to close.
            GTEST_SKIP() << bus_->failure.toStdString();
        }
    }

    void TearDown() override {
        // Connections are closed while the daemon is still alive; resetting the bus first would
        // kill it under them.
        for (const QString& name : connectionNames_) {
            QDBusConnection::disconnectFromBus(name);
        }
        bus_.reset();
    }

    QDBusConnection connect(const QString& name) {
        // Names must differ within a test: asking Qt for a name already in use gives back the
        // existing connection, and two parties would then share one bus identity.
        connectionNames_.push_back(name);
        return QDBusConnection::connectToBus(bus_->address, name);
    }

    // A call from a third program, waited for without blocking the instance that answers it.
    static QDBusMessage ask(QDBusConnection& client, const QString& method,
                            const QVariantList& arguments = {},
                            const QString& interface = SingleInstance::interfaceName) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            SingleInstance::serviceName, SingleInstance::objectPath, interface, method);
        message.setArguments(arguments);
        // The call times out after `waitMs`, and the wait below lasts a second longer, so a silent
        // owner normally yields an error reply before the wait gives up. Giving up returns an
        // invalid message without arguments.
        QDBusPendingCallWatcher pending(client.asyncCall(message, waitMs));
        if (!QTest::qWaitFor([&] { return pending.isFinished(); }, waitMs + 1000)) {
            return {};
        }
        return pending.reply();
    }

    static bool panelOpen(QDBusConnection& client) {
        const QDBusMessage reply =
            ask(client, "Get", {QString(SingleInstance::interfaceName), QString("PanelOpen")},
                "org.freedesktop.DBus.Properties");
        // An error or missing reply holds no variant, and the chain of defaults then reads as
        // false.
        return reply.arguments().value(0).value<QDBusVariant>().variant().toBool();
    }
};

TEST_F(SingleInstanceTest, TheFirstHoldsTheNameAndALaterStartHandsOverToIt) {
    QDBusConnection firstBus = connect("first");
    QDBusConnection secondBus = connect("second");
    QDBusConnection client = connect("client");
    SingleInstance first(firstBus);
    bool open = false;
    // Reads the local by reference, so changing `open` changes the answer to the next query
    // without touching the instance.
    first.panelOpen = [&] { return open; };
    QSignalSpy asked(&first, &SingleInstance::activationRequested);
    ASSERT_EQ(first.claim(), SingleInstance::Outcome::first);
    EXPECT_FALSE(panelOpen(client));
    open = true;
    EXPECT_TRUE(panelOpen(client));

    // The second start's blocking call needs the first to answer meanwhile: the first lives on
    // its own connection and its answer comes from this thread's event loop, so the second
    // runs in a worker of its own.
    SingleInstance::Outcome outcome = SingleInstance::Outcome::first;
    // The second instance is created inside the worker so that it belongs to the thread that makes
    // its blocking call. `outcome` is written there and read after `join`, which makes the access
    // ordered.
    std::thread later([&] {
        SingleInstance second(secondBus);
        outcome = second.claim();
    });
    // Turns the loop that lets the first instance answer; joining straight away would stop that
    // loop while the worker waits on it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return asked.count() == 1; }, waitMs));
    later.join();
    EXPECT_EQ(outcome, SingleInstance::Outcome::handedOver);
    EXPECT_FALSE(SingleInstance::runs(outcome));
}

TEST_F(SingleInstanceTest, WithoutABusOrAnAnsweringOwnerTheStartStillEndsWell) {
    // No session bus at all: nothing can tell, so this start runs.
    QDBusConnection none =
        QDBusConnection::connectToBus(QString("unix:path=/nonexistent/bus"), "vorlix-no-bus");
    // Made without `connect`, so the name has to be added by hand to be closed.
    connectionNames_.push_back("vorlix-no-bus");
    SingleInstance alone(none);
    EXPECT_EQ(alone.claim(), SingleInstance::Outcome::noBus);
    EXPECT_TRUE(SingleInstance::runs(SingleInstance::Outcome::noBus));

    // The name held by something that does not answer as Vorlix does: this start does not add
    // a second instance beside it, and says so.
    QDBusConnection squatter = connect("squatter");
    // Takes the name but registers no object behind it, so the name has an owner that cannot serve
    // the activation call.
    ASSERT_TRUE(squatter.registerService(SingleInstance::serviceName));
    QDBusConnection later = connect("later");
    SingleInstance second(later);
    EXPECT_EQ(second.claim(), SingleInstance::Outcome::otherDidNotAnswer);
}

// Two real starts of the program on a private session bus with a real tray watcher: the second
// hands over and ends with status 0, the first opens its panel, and the tray keeps one item.
TEST_F(SingleInstanceTest, ASecondStartOfTheProgramOpensTheFirstsPanelAndEnds) {
    if (!bus_->startWatcher()) {
        GTEST_SKIP() << bus_->failure.toStdString();
    }
    // Declared before the processes, so it is destroyed after them; a `QProcess` that is still
    // running when a failed assertion leaves the test is killed first.
    testing::TempDir home;
    for (const char* folder : {"home", "config", "data", "cache", "runtime", "vorlix", "cwd"}) {
        std::filesystem::create_directories(home / folder);
    }
    // The XDG rules require the runtime directory to be accessible to its owner alone.
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    QProcessEnvironment environment = bus_->environment();
    const auto at = [&](const char* folder) {
        return QString::fromStdString((home / folder).string());
    };
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("HOME", at("home"));
    environment.insert("XDG_CONFIG_HOME", at("config"));
    environment.insert("XDG_DATA_HOME", at("data"));
    environment.insert("XDG_CACHE_HOME", at("cache"));
    environment.insert("XDG_RUNTIME_DIR", at("runtime"));
    environment.insert("VORLIX_HOME", at("vorlix"));
    // With both displays removed, the offscreen platform set above is what lets the program start,
    // also on a developer's desktop.
    environment.remove("WAYLAND_DISPLAY");
    environment.remove("DISPLAY");
    const auto start = [&](QProcess& process) {
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(at("cwd"));
        process.start(VORLIX_MENUBAR_PROGRAM, {});
        return process.waitForStarted(waitMs);
    };

    QDBusConnection client = connect("client");
    QProcess first;
    ASSERT_TRUE(start(first));
    // Returns -1 when no reply came, which cannot be mistaken for an empty tray. An error reply,
    // for instance while the watcher has not yet taken its name, reads as 0, so polling simply
    // goes on.
    const auto itemCount = [&]() -> qsizetype {
        QDBusMessage message = QDBusMessage::createMethodCall(
            "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
            "org.freedesktop.DBus.Properties", "Get");
        message << QString("org.kde.StatusNotifierWatcher")
                << QString("RegisteredStatusNotifierItems");
        QDBusPendingCallWatcher pending(client.asyncCall(message, waitMs));
        if (!QTest::qWaitFor([&] { return pending.isFinished(); }, waitMs + 1000)) {
            return -1;
        }
        return qdbus_cast<QStringList>(
                   pending.reply().arguments().value(0).value<QDBusVariant>().variant())
            .size();
    };
    // The second start must wait until the first is in the tray; otherwise the two would race for
    // the name.
    ASSERT_TRUE(QTest::qWaitFor([&] { return itemCount() == 1; }, 15000))
        << first.readAllStandardError().toStdString();
    EXPECT_FALSE(panelOpen(client)) << "in the tray, the panel waits for a click";

    QProcess second;
    ASSERT_TRUE(start(second));
    // This blocks the test's event loop, which is harmless here because the first instance answers
    // from its own process.
    ASSERT_TRUE(second.waitForFinished(15000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    // Polled, because the second process may end before the first has finished opening its panel.
    EXPECT_TRUE(QTest::qWaitFor([&] { return panelOpen(client); }, waitMs));
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(itemCount(), 1);

    first.terminate();
    EXPECT_TRUE(first.waitForFinished(waitMs));
}

} // namespace
} // namespace vorlix
