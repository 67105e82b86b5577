#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>

#include <csignal>
#include <sys/types.h>

namespace vorlix::testing {

inline constexpr int waitMs = 5000;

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

    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    ~PrivateSessionBus() {
        resume();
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
        watcher_.setProcessEnvironment(environment());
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

    // Stops the bus daemon where it stands, as a hung session bus is: connections stay open and
    // nothing is answered.
    void freeze() {
        if (bus_.processId() > 0) {
            ::kill(pid_t(bus_.processId()), SIGSTOP);
            frozen_ = true;
        }
    }

    void resume() {
        if (frozen_) {
            ::kill(pid_t(bus_.processId()), SIGCONT);
            frozen_ = false;
        }
    }

    // The environment of a program on this bus.
    QProcessEnvironment environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SESSION_BUS_ADDRESS", address);
        return environment;
    }

private:
    bool frozen_ = false;
    QProcess bus_;
    QProcess watcher_;
};

} // namespace vorlix::testing
