/*
 * Sends notifications through Notifier to a real dunst over a throwaway D-Bus session and reads
 * back what dunst recorded, so delivery, fallback and escaping are checked end to end. SetUp
 * starts the bus and a connection to it; a test that needs a listener then calls startDunst, and
 * leaving that call out gives a bus on which nobody owns the notification service.
 * PrivateBusDesktop routes Desktop's own tell through that connection and records the alerts it
 * falls back to. Answers arrive through the Qt event loop, so results have to be awaited with
 * waitFor, never read straight after a send.
 */
#include "VorlixMenuBar/Desktop/Notifier.hpp"
#include "VorlixMenuBar/Desktop/Desktop.hpp"

#include "support/TestSupport.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

// The condition is tried before the clock is looked at, so one that already holds returns true
// without running the event loop. The timer starts at the first failed try. Time spent inside the
// condition counts too, and a slow condition can overrun the limit by one call.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10'000) {
    for (QElapsedTimer timer; !condition();) {
        if (!timer.isValid()) {
            timer.start();
        }
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        // qWait keeps the event loop turning; a plain sleep would hold back the D-Bus replies and
        // process output that the conditions wait for.
        QTest::qWait(10);
    }
    return true;
}

bool haveProgram(const char* name) {
    return !QStandardPaths::findExecutable(QString::fromLatin1(name)).isEmpty();
}

// A session bus of the test's own, with nothing on it that the bus could start on demand.
class PrivateBus {
public:
    // A failed start leaves address_ empty instead of throwing, and SetUp turns that into a test
    // failure.
    explicit PrivateBus(const fs::path& dir) {
        const fs::path config = dir / "bus.conf";
        // The socket is created inside the test's directory, apart from the user's session bus.
        // The policy lets a client own any name, which dunst needs to claim the notification
        // service.
        writeFile(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                          "Configuration 1.0//EN\" "
                          "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig><type>session</type><listen>unix:dir=" +
                              dir.string() +
                              "</listen><auth>EXTERNAL</auth>"
                              "<policy context=\"default\"><allow send_destination=\"*\" "
                              "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
                              "own=\"*\"/></policy></busconfig>\n");
        // --nofork keeps the daemon as the direct child, so the destructor's kill reaches it.
        // --print-address writes the address to standard output, which the next step reads.
        daemon_.start("dbus-daemon", {"--nofork", "--print-address", "--config-file",
                                      QString::fromStdString(config.string())});
        // A started process has not necessarily printed anything yet, hence the second wait for a
        // whole line.
        if (daemon_.waitForStarted() && waitFor([&] { return daemon_.canReadLine(); })) {
            address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        }
    }
    ~PrivateBus() {
        daemon_.kill();
        daemon_.waitForFinished();
    }
    const QString& address() const { return address_; }

private:
    QProcess daemon_;
    QString address_;
};

// dunst, a real notification daemon, on its own X display and the private bus.
class Dunst {
public:
    // Xvfb has to be up first, because dunst needs its display. If it fails, the constructor
    // returns with dunst never started, and startDunst reports the failure when its wait runs out.
    Dunst(const fs::path& dir, const QString& busAddress) {
        xvfb_.start("Xvfb", {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"});
        if (!xvfb_.waitForStarted() || !waitFor([&] { return xvfb_.canReadLine(); })) {
            return;
        }
        // With -displayfd 1 the server picks a free display itself and prints the number: "7\n"
        // becomes ":7". Parallel runs therefore don't compete for a fixed display.
        display_ = ":" + QString::fromUtf8(xvfb_.readLine()).trimmed();
        const fs::path config = dir / "dunstrc";
        writeFile(config, "[global]\nmarkup = full\nhistory_length = 20\n");
        // The system environment is the base, so PATH and the like survive; the two inserts then
        // redirect display and bus. run() hands dunstctl the same environment, or it would talk to
        // another bus.
        environment_ = QProcessEnvironment::systemEnvironment();
        environment_.insert("DISPLAY", display_);
        environment_.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
        dunst_.setProcessEnvironment(environment_);
        dunst_.start("dunst", {"-config", QString::fromStdString(config.string())});
        dunst_.waitForStarted();
    }
    // dunst goes before the display it is drawing on. Each process gets three seconds to end by
    // itself before it is killed.
    ~Dunst() {
        for (QProcess* process : {&dunst_, &xvfb_}) {
            process->terminate();
            if (!process->waitForFinished(3000)) {
                process->kill();
                process->waitForFinished();
            }
        }
    }

    // What dunst showed, oldest first, once everything shown has been closed into its history:
    // pairs of summary and body.
    std::vector<std::pair<std::string, std::string>> history() {
        run({"close-all"});
        // With exceptions off, empty or broken output parses to a discarded value, which is not an
        // object. The caller sees an empty history and can poll again.
        const nlohmann::json answer = nlohmann::json::parse(run({"history"}), nullptr, false);
        std::vector<std::pair<std::string, std::string>> shown;
        if (!answer.is_object() || !answer["data"].is_array() || answer["data"].empty()) {
            return shown;
        }
        // dunst wraps its values: "data" holds a list whose first element is the list of entries,
        // and each field is an object with its own "data".
        for (const nlohmann::json& entry : answer["data"][0]) {
            shown.emplace_back(entry["summary"]["data"].get<std::string>(),
                               entry["body"]["data"].get<std::string>());
        }
        std::reverse(shown.begin(), shown.end());
        return shown;
    }

private:
    // Blocks for up to ten seconds and ignores the exit code; a dunstctl that could not start
    // yields an empty string.
    std::string run(const QStringList& arguments) {
        QProcess ctl;
        ctl.setProcessEnvironment(environment_);
        ctl.start("dunstctl", arguments);
        ctl.waitForFinished(10'000);
        return ctl.readAllStandardOutput().toStdString();
    }

    QProcess xvfb_;
    QProcess dunst_;
    QString display_;
    QProcessEnvironment environment_;
};

// The desktop seam with its notifications sent to the private bus and its alerts recorded.
class PrivateBusDesktop final : public Desktop {
public:
    explicit PrivateBusDesktop(QDBusConnection bus) : bus_(std::move(bus)) {}
    std::vector<Alert> alerts;
    std::vector<ActivationPolicy> policies;

    bool openUrl(const std::string&) override { return true; }
    // tell is not overridden, so the choice between notification and alert stays with the code
    // under test.
    void notify(const Notification& notification, QObject* context,
                std::function<void(bool)> delivered) override {
        Notifier::send(bus_, notification, context, std::move(delivered));
    }
    void setActivationPolicy(ActivationPolicy policy) override {
        policies.push_back(policy);
        Desktop::setActivationPolicy(policy);
    }
    int showAlert(const Alert& alert) override {
        alerts.push_back(alert);
        return 0;
    }

private:
    QDBusConnection bus_;
};

// Members are destroyed in reverse order: dunst, the connection handle, the bus, then the
// directory. Reordering the fields would take the bus or its files away from a dunst that is still
// running.
class NotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"dbus-daemon", "Xvfb", "dunst", "dunstctl"}) {
            if (!haveProgram(program)) {
                GTEST_SKIP() << program << " is missing (scripts/install-deps.sh installs it)";
            }
        }
        bus_ = std::make_unique<PrivateBus>(dir_.path());
        ASSERT_FALSE(bus_->address().isEmpty()) << "the private bus did not start";
        // The counter gives each test its own connection name, "notifier-test-1", then
        // "notifier-test-2", because Qt finds connections by name across the process.
        connection_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
            bus_->address(), QStringLiteral("notifier-test-%1").arg(++connections_)));
        ASSERT_TRUE(connection_->isConnected());
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp, when there may be no connection yet.
        if (connection_) {
            QDBusConnection::disconnectFromBus(connection_->name());
        }
    }

    void startDunst() {
        dunst_ = std::make_unique<Dunst>(dir_.path(), bus_->address());
        // A running dunst process may not own the service name yet, and a send before that would
        // find no receiver.
        ASSERT_TRUE(waitFor([&] {
            return connection_->interface()->isServiceRegistered(Notifier::service).value();
        })) << "dunst did not take the notification service";
    }

    static inline int connections_ = 0;
    TempDir dir_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<QDBusConnection> connection_;
    std::unique_ptr<Dunst> dunst_;
};

TEST_F(NotifierTest, TheDaemonShowsTheFailureAsPlainTextAndNoAlertIsNeeded) {
    startDunst();
    PrivateBusDesktop desktop(*connection_);
    QObject context;
    // Markup characters in a checker's sentence are text, not markup.
    const Notification failure{
        .summary = "The background checks were not started",
        .body = "Cannot install the background checks: <b>no</b> user service manager & "
                "no \"systemctl --user\"."};

    desktop.tell(failure, &context);

    std::vector<std::pair<std::string, std::string>> shown;
    // The assignment inside the condition keeps the last poll's result, so the checks below need
    // no further query.
    ASSERT_TRUE(waitFor([&] { return !(shown = dunst_->history()).empty(); }));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, failure.summary);
    // dunst reads markup in bodies and says so; it got the sentence escaped, which its markup
    // shows as the very text.
    EXPECT_EQ(shown[0].second,
              "Cannot install the background checks: &lt;b&gt;no&lt;/b&gt; user service manager "
              "&amp; no &quot;systemctl --user&quot;.");
    EXPECT_TRUE(desktop.alerts.empty());
}

TEST_F(NotifierTest, WithoutADaemonTheFailureBecomesAnAlertInFront) {
    PrivateBusDesktop desktop(*connection_);
    QObject context;
    const Notification failure{.summary = "Protection was not turned on",
                               .body = "The state directory is not writable."};

    desktop.tell(failure, &context);

    ASSERT_TRUE(waitFor([&] { return !desktop.alerts.empty(); }));
    ASSERT_EQ(desktop.alerts.size(), 1u);
    EXPECT_EQ(desktop.alerts[0], (Alert{.title = failure.summary,
                                        .text = failure.summary + ".\n\n" + failure.body,
                                        .buttons = {"OK"}}));
    // The alert is bracketed by two policy changes, regular before it and accessory after it.
    EXPECT_EQ(desktop.policies, (std::vector<ActivationPolicy>{ActivationPolicy::regular,
                                                               ActivationPolicy::accessory}));
}

TEST_F(NotifierTest, AnswerForAContextThatIsGoneIsDropped) {
    startDunst();
    // Declared outside the block because the callback holds a reference to it; a wrongly delivered
    // answer would then fail the test instead of writing to a dead variable.
    std::optional<bool> answer;
    {
        // No event loop runs before the closing brace, so the context is destroyed before the
        // reply can be handled.
        QObject context;
        Notifier::send(*connection_, {.summary = "x", .body = "y"}, &context,
                       [&](bool delivered) { answer = delivered; });
    }
    // A later send on the same bus is answered; the first never is.
    QObject context;
    std::optional<bool> second;
    Notifier::send(*connection_, {.summary = "a", .body = "b"}, &context,
                   [&](bool delivered) { second = delivered; });
    // The second answer marks the moment to check that the first stayed away, instead of a fixed
    // sleep.
    ASSERT_TRUE(waitFor([&] { return second.has_value(); }));
    EXPECT_TRUE(*second);
    EXPECT_FALSE(answer.has_value());
}

// Needs no bus or daemon: the service's capabilities are passed in as a list, and "body-markup"
// among them is what turns escaping on.
TEST(NotifierBody, EscapedOnlyWhereTheServiceReadsMarkup) {
    const QString body = QStringLiteral("<i>a</i> & b");
    EXPECT_EQ(Notifier::bodyFor(body, {"body", "body-markup"}),
              QStringLiteral("&lt;i&gt;a&lt;/i&gt; &amp; b"));
    EXPECT_EQ(Notifier::bodyFor(body, {"body", "actions"}), body);
}

} // namespace
} // namespace vorlix
