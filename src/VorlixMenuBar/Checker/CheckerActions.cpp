#include "VorlixMenuBar/Checker/CheckerActions.hpp"

#include "VorlixMenuBar/Checker/ActionReport.hpp"
#include "VorlixMenuBar/Checker/ActionWorker.hpp"
#include "VorlixMenuBar/Desktop/SystemLog.hpp"

#include <QPointer>

#include <utility>

namespace vorlix {

namespace fs = std::filesystem;

CheckerActions::CheckerActions(Setup setup, QObject* parent)
    : QObject(parent), dataHome_(std::move(setup.dataHome)),
      cliContext_(std::move(setup.cliContext)), dashboard_(std::move(setup.dashboard)),
      desktop_(setup.desktop), afterRun_(std::move(setup.afterRun)) {}

std::optional<fs::path> CheckerActions::locateChecker() const {
    return CLIRunner::locate(dataHome_, cliContext_);
}

CLIRunner CheckerActions::runnerFor(const fs::path& program) const {
    return CLIRunner{.url = program,
                     .dataHome = dataHome_,
                     .context = cliContext_,
                     .dashboard = dashboard_,
                     .dashboardClock = DashboardClock::real()};
}

// Every assignment notifies, whether or not the value changed.
void CheckerActions::setBusy(BusyFlag flag, bool busy) {
    if (flag == BusyFlag::protect) {
        protectBusy_ = busy;
        emit protectBusyChanged(protectBusy_);
    } else {
        ackBusy_ = busy;
        emit ackBusyChanged(ackBusy_);
    }
}

bool CheckerActions::isBusy(BusyFlag flag) const {
    return flag == BusyFlag::protect ? protectBusy_ : ackBusy_;
}

std::optional<fs::path> CheckerActions::locateForAction(BusyFlag flag) const {
    if (isBusy(flag)) {
        return std::nullopt;
    }
    return locateChecker();
}

void CheckerActions::runInBackground(BusyFlag flag, const fs::path& program,
                                     std::vector<std::vector<std::string>> runs) {
    setBusy(flag, true);

    // The runner is a plain value: the worker reads nothing of this object.
    CLIRunner runner = runnerFor(program);
    std::function<std::vector<CheckerRun>()> work = [runner = std::move(runner), runs] {
        std::vector<CheckerRun> outcomes;
        for (const std::vector<std::string>& arguments : runs) {
            // A failure for one entry does not stop the others.
            outcomes.push_back(runner.runReporting(arguments));
        }
        return outcomes;
    };
    // Back on this thread, only while this object lives. afterRun comes first so the panel
    // shows the new state before the guarded buttons are enabled again; it lets observers run,
    // and one of them may delete the owner and this object with it, hence the tests after it.
    QPointer<CheckerActions> self(this);
    ActionWorker::run<std::vector<CheckerRun>>(
        this, std::move(work), [self, flag, runs](std::vector<CheckerRun> outcomes) {
            if (self && self->afterRun_) {
                // A copy: the call may destroy the member it was taken from.
                const std::function<void()> afterRun = self->afterRun_;
                afterRun();
            }
            if (self) {
                self->setBusy(flag, false);
            }
            // The state files show what a run changed; what it could not do only the checker
            // said. One failure is told, the first, so acknowledging many entries that all fail
            // does not bury the desktop.
            for (std::size_t i = 0; self && i < outcomes.size() && i < runs.size(); ++i) {
                if (std::optional<Notification> failure =
                        ActionReport::forRun(runs[i], outcomes[i])) {
                    self->reportFailure(ActionReport::logFeatureFor(runs[i]), *failure);
                    break;
                }
            }
        });
}

void CheckerActions::reportFailure(const std::string& logFeature,
                                   const Notification& notification) {
    SystemLog::failure(logFeature, notification.summary + ": " + notification.body);
    desktop_.get().tell(notification, this);
}

void CheckerActions::setProtect(bool on) {
    if (std::optional<fs::path> program = locateForAction(BusyFlag::protect)) {
        runInBackground(BusyFlag::protect, *program, {{on ? "enable" : "disable"}});
    }
}

void CheckerActions::installAgent() {
    if (std::optional<fs::path> program = locateForAction(BusyFlag::protect)) {
        runInBackground(BusyFlag::protect, *program, {{"install-agent"}});
    }
}

void CheckerActions::unloadListed() {
    if (std::optional<fs::path> program = locateForAction(BusyFlag::protect)) {
        runInBackground(BusyFlag::protect, *program, {{"unload-listed"}});
    }
}

void CheckerActions::acknowledgeQuarantine(const std::string& id) {
    if (std::optional<fs::path> program = locateForAction(BusyFlag::ack)) {
        runInBackground(BusyFlag::ack, *program, {{"quarantine", "ack", id}});
    }
}

void CheckerActions::acknowledgeAll(const std::vector<QuarantinedEntry>& entries) {
    std::optional<fs::path> program = locateForAction(BusyFlag::ack);
    if (!program) {
        return;
    }
    // Already acknowledged entries are never sent again.
    std::vector<std::vector<std::string>> runs;
    for (const QuarantinedEntry& entry : entries) {
        if (!entry.acknowledged) {
            runs.push_back({"quarantine", "ack", entry.id});
        }
    }
    if (runs.empty()) {
        return;
    }
    runInBackground(BusyFlag::ack, *program, std::move(runs));
}

bool CheckerActions::runLiveData() {
    std::optional<fs::path> program = locateChecker();
    if (!program) {
        desktop_.get().openUrl(dashboard_.pageUrl());
        return false;
    }
    // The wait turns the event loop, so the button can be pressed again meanwhile.
    if (liveDataRunning_) {
        return false;
    }
    liveDataRunning_ = true;
    QPointer<CheckerActions> self(this);
    const DashboardOutcome outcome =
        runnerFor(*program).openDashboardWaiting(desktop_.get(), &serve_);
    if (!self) {
        return false;
    }
    liveDataRunning_ = false;
    if (std::optional<Notification> failure = ActionReport::forDashboard(outcome)) {
        reportFailure("checker serve", *failure);
    }
    return outcome == DashboardOutcome::opened;
}

void CheckerActions::stopDashboardServer() {
    serve_.stop();
}

} // namespace vorlix
