#pragma once

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixMenuBar/Checker/CLIRunner.hpp"
#include "VorlixMenuBar/Checker/DashboardProbe.hpp"
#include "VorlixMenuBar/Checker/ServeProcess.hpp"
#include "VorlixMenuBar/Desktop/Desktop.hpp"
#include "VorlixMenuBar/Desktop/Notifier.hpp"

#include <QObject>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlix {

// The panel's actions, each a run of the checker program found for one data home: protection on
// and off, installing the agent, unloading the listed servers, acknowledging set-aside entries,
// and the live dashboard, whose server it keeps while it runs.
//
// Each run is refused while its busy flag is set, does nothing when no checker program is found,
// and otherwise runs off the main thread; back on it, `afterRun` is called and then the flag is
// cleared, so observers see the new state before the guarded buttons come back. A run that fails
// is told (the checker's own sentence, as a desktop notification or an alert without one) and
// logged. Everything happens on the thread that owns the object (the main thread).
class CheckerActions : public QObject {
    Q_OBJECT

public:
    struct Setup {
        std::filesystem::path dataHome;
        CLIContext cliContext;
        DashboardEndpoint dashboard;
        std::reference_wrapper<Desktop> desktop;
        // Called when a run has come back, before its flag is cleared. It may lead to the
        // deletion of this object's owner, and of this object with it.
        std::function<void()> afterRun;
    };

    explicit CheckerActions(Setup setup, QObject* parent = nullptr);

    CheckerActions(const CheckerActions&) = delete;
    CheckerActions& operator=(const CheckerActions&) = delete;

    // Set while a protection run (enable, disable, install-agent, unload-listed) or an
    // acknowledgement runs; announced on every assignment.
    bool protectBusy() const { return protectBusy_; }
    bool ackBusy() const { return ackBusy_; }

    void setProtect(bool on);
    void installAgent();
    void unloadListed();
    void acknowledgeQuarantine(const std::string& id);
    // One run for each entry not yet acknowledged, in order; nothing when there is none.
    void acknowledgeAll(const std::vector<QuarantinedEntry>& entries);

    // Opens the live dashboard; true when it was opened by way of the checker. Without a
    // checker the page is opened as it is. Waits while the dashboard starts, with the event loop
    // turning; a press while it waits is refused. When the dashboard does not come up the user
    // is told.
    bool runLiveData();
    const ServeProcess& dashboardServer() const { return serve_; }
    void stopDashboardServer();

    // The checker program for the data home, searched afresh; none when there is none.
    std::optional<std::filesystem::path> locateChecker() const;
    // A fresh runner for that program and the data home.
    CLIRunner runnerFor(const std::filesystem::path& program) const;

signals:
    void protectBusyChanged(bool busy);
    void ackBusyChanged(bool busy);

private:
    enum class BusyFlag { protect, ack };

    void setBusy(BusyFlag flag, bool busy);
    bool isBusy(BusyFlag flag) const;
    // Refused while the flag is set, nothing without a checker program. Returns the program to
    // run.
    std::optional<std::filesystem::path> locateForAction(BusyFlag flag) const;
    // Raises the flag and runs the checker once per argument list, in order, on a worker
    // thread; back on this thread, calls afterRun and clears the flag.
    void runInBackground(BusyFlag flag, const std::filesystem::path& program,
                         std::vector<std::vector<std::string>> runs);
    // Tells the user of a failed action (a notification, or an alert without a notification
    // service) and logs it.
    void reportFailure(const std::string& logFeature, const Notification& notification);

    std::filesystem::path dataHome_;
    CLIContext cliContext_;
    DashboardEndpoint dashboard_;
    std::reference_wrapper<Desktop> desktop_;
    std::function<void()> afterRun_;

    bool protectBusy_ = false;
    bool ackBusy_ = false;
    ServeProcess serve_;
    bool liveDataRunning_ = false;
};

} // namespace vorlix
