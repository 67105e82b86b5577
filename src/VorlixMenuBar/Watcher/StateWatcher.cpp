#include "VorlixMenuBar/Watcher/StateWatcher.hpp"

#include "VorlixCore/system/SearchPath.hpp"

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/status/StatusReading.hpp"
#include "VorlixCore/system/InstallLayout.hpp"
#include "VorlixCore/system/UserHome.hpp"
#include "VorlixCore/text/ChipLabel.hpp"
#include "VorlixCore/text/RelativeTime.hpp"
#include "VorlixMenuBar/Checker/ActionReport.hpp"
#include "VorlixMenuBar/Checker/ActionWorker.hpp"
#include "VorlixMenuBar/Desktop/SystemLog.hpp"
#include "VorlixMenuBar/Housekeeping/LoginAtLaunch.hpp"
#include "VorlixMenuBar/Housekeeping/SupportContact.hpp"
#include "VorlixMenuBar/Housekeeping/UninstallPlatform.hpp"
#include "VorlixMenuBar/Icon/MenuBarIcon.hpp"

#include <QMetaObject>
#include <QPointer>

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

namespace vorlix {

namespace fs = std::filesystem;

fs::path StateWatcherDependencies::defaultHomeDirectory() {
    return userHomeDirectory();
}

fs::path StateWatcherDependencies::defaultWorkingDirectory() {
    std::error_code error;
    fs::path cwd = fs::current_path(error);
    return error ? fs::path() : cwd;
}

fs::path StateWatcherDependencies::defaultRunningProgram() {
    return UninstallPlatform::runningExecutable();
}

void StateWatcherDependencies::defaultLogNotice(const std::string& line) {
    SystemLog::notice(line);
}

StateWatcher::StateWatcher() : StateWatcher(Dependencies{}) {}

StateWatcher::StateWatcher(Dependencies dependencies, QObject* parent)
    : QObject(parent), host_(dependencies.host), loginItems_(dependencies.loginItems),
      desktop_(dependencies.desktop), cliContext_(std::move(dependencies.cliContext)),
      dashboard_(std::move(dependencies.dashboard)), clock_(std::move(dependencies.clock)),
      processCommandLines_(std::move(dependencies.processCommandLines)),
      uninstallCheckerBound_(dependencies.uninstallCheckerBound),
      serviceManagerBound_(dependencies.serviceManagerBound),
      environment_(dependencies.environment), homeDirectory_(dependencies.homeDirectory),
      runningProgram_(std::move(dependencies.runningProgram)), appInfo_(dependencies.appInfo) {
    // The flags, the throttle, openAtLogin, the timer and the last tint start at their member
    // defaults: false, empty and none.
    const StatusSources sources = StatusReading::locate(
        dependencies.environment, dependencies.homeDirectory, dependencies.workingDirectory);
    dataHome_ = sources.dataHome;
    emit dataHomeChanged(dataHomeText());
    stateFile_ = sources.stateFile;
    launchAgentsDir_ = sources.launchAgentsDir;
    if (sources.noAgentDirectory || sources.defaultDataHomeMissing) {
        // Once per watcher, that is once per run: the reload would say it every second.
        dependencies.logNotice(
            noHomeNotice(sources.noAgentDirectory, sources.defaultDataHomeMissing));
    }

    chipLabel_ = ChipLabel::machineChipLabel(host_.get());

    // The file is not read here: the reload in start() is the first reading.
    setStatus(StatusReading::withoutState(sources, clock_()));

    lastIconTint_ = status_.barTint;
    setIconImage(MenuBarIcon::image(status_.barTint));

    setCliAvailable(CLIRunner::locate(dataHome_, cliContext_).has_value());

    QSettings* settings = dependencies.settings;
    if (settings == nullptr) {
        ownedSettings_ = std::make_unique<QSettings>();
        settings = ownedSettings_.get();
    }
    LoginAtLaunch::applyDefaultIfNeeded(loginItems_.get(), *settings);
    setOpenAtLogin(LoginAtLaunch::isEnabled(loginItems_.get()));

    if (dependencies.startTimer) {
        start();
    } else {
        reload();
    }
}

StateWatcher::~StateWatcher() = default;

QString StateWatcher::dataHomeText() const {
    return QString::fromStdString(dataHome_.string());
}

QStringList StateWatcher::throttledLabels() const {
    QStringList labels;
    labels.reserve(static_cast<qsizetype>(throttledLabels_.size()));
    for (const std::string& label : throttledLabels_) {
        labels.append(QString::fromStdString(label));
    }
    return labels;
}

void StateWatcher::start() {
    reload();
    if (timer_ == nullptr) {
        // A child of the watcher: it goes with the watcher, so a firing never finds it gone.
        // Timeouts are delivered by this thread's event loop, so reloads never overlap.
        timer_ = new QTimer(this);
        timer_->setInterval(reloadIntervalMs);
        connect(timer_, &QTimer::timeout, this, &StateWatcher::reload);
        timer_->start();
    }
}

std::string StateWatcher::noHomeNotice(bool noAgentDirectory, bool noDefaultDataHome) {
    std::string line = "Vorlix: the home directory is unknown (no HOME and no user-database entry)";
    if (noAgentDirectory) {
        line += "; the checker's agent cannot be found, so it counts as not installed";
    }
    if (noDefaultDataHome) {
        line += "; the default data home cannot be formed";
    }
    return line;
}

StatusSources StateWatcher::sources() const {
    StatusSources sources;
    sources.dataHome = dataHome_;
    sources.stateFile = stateFile_;
    sources.launchAgentsDir = launchAgentsDir_;
    return sources;
}

void StateWatcher::reload() {
    // The heat-state file, the status and the live sample come from the core, the same reading
    // the status-bar feed makes.
    // Files that did not change since the last reload are not read again (StateChangeMonitor).
    const auto now = clock_();
    StatusReadingResult reading = monitor_.readStatus(sources(), now, &host_.get());
    switch (reading.file) {
    case StateFileOutcome::read:
        publishStatus(std::move(*reading.status), now);
        iconStep();
        refreshCliAvailability();
        refreshWorkSavedOn();
        refreshThrottle();
        iconStep();
        break;
    case StateFileOutcome::unreadable:
        // The published status stays as it was; the side facts and the icon are still
        // refreshed.
        refreshCliAvailability();
        refreshWorkSavedOn();
        refreshThrottle();
        iconStep();
        break;
    case StateFileOutcome::absent:
        publishStatus(std::move(*reading.status), now);
        refreshCliAvailability();
        refreshWorkSavedOn();
        refreshThrottle();
        iconStep();
        break;
    }
    refreshCheckInFlight();
}

void StateWatcher::iconStep() {
    const PellBarTint tint = status_.barTint;
    if (lastIconTint_ != tint) {
        lastIconTint_ = tint;
        setIconImage(MenuBarIcon::image(tint));
    }
}

// The refreshers publish only what changed: a reload that finds the same facts tells no
// observer, so the label, the tray and the session bus hear nothing in an idle second.

void StateWatcher::refreshCliAvailability() {
    const bool available = monitor_.cliAvailable(dataHome_, cliContext_);
    if (available != cliAvailable_) {
        setCliAvailable(available);
    }
}

void StateWatcher::refreshWorkSavedOn() {
    const bool on = monitor_.workSavedOn(dataHome_);
    if (on != workSavedOn_) {
        setWorkSavedOn(on);
    }
}

void StateWatcher::refreshThrottle() {
    ProtectionFiles::Throttle throttle = monitor_.throttle(dataHome_);
    if (throttle.active != throttleActive_) {
        setThrottleActive(throttle.active);
    }
    if (throttle.labels != throttledLabels_) {
        setThrottledLabels(std::move(throttle.labels));
    }
}

void StateWatcher::refreshCheckInFlight() {
    // The state lock answers; the command lines are read only for the checker's script form.
    const bool inFlight = monitor_.checkInFlight(dataHome_, processCommandLines_);
    if (inFlight != checkInFlight_) {
        setCheckInFlight(inFlight);
    }
}

void StateWatcher::publishStatus(PellStatus status, std::chrono::system_clock::time_point now) {
    // The age text ("12s ago") moves every second but nothing of this app shows it; the status
    // keeps it fresh for readers, and only a change that shows is announced. The label also
    // turns to "checking in a moment" once the last check is overdue, which the status itself
    // does not record: that turn is announced too.
    const bool overdue = RecencyCopy::isOverdue(RecencyCopy::ageSeconds(status.lastCheckISO, now),
                                                status.icon == PellIcon::stale);
    PellStatus comparable = status;
    comparable.lastCheckAge = status_.lastCheckAge;
    const bool shownChange = !statusPublished_ || comparable != status_ || overdue != overdue_;
    status_ = std::move(status);
    overdue_ = overdue;
    if (shownChange) {
        statusPublished_ = true;
        emit statusChanged(status_);
    }
}

bool StateWatcher::checkProcessRunning(const std::string& pattern) {
    return checkProcessRunning(pattern, ProcessTable::commandLines());
}

bool StateWatcher::checkProcessRunning(const std::string& pattern,
                                       const std::vector<ProcessInfo>& table) {
    const ProcessMatcher matcher({ProcessPattern::Kind::commandLine, pattern});
    return std::any_of(table.begin(), table.end(),
                       [&](const ProcessInfo& process) { return matcher.matches(process); });
}

// Setters: every assignment notifies, whether or not the value changed.

void StateWatcher::setStatus(PellStatus status) {
    status_ = std::move(status);
    emit statusChanged(status_);
}

void StateWatcher::setIconImage(QImage image) {
    iconImage_ = std::move(image);
    emit iconImageChanged(iconImage_);
}

void StateWatcher::setCliAvailable(bool available) {
    cliAvailable_ = available;
    emit cliAvailableChanged(cliAvailable_);
}

void StateWatcher::setBusy(BusyFlag flag, bool busy) {
    if (flag == BusyFlag::protect) {
        protectBusy_ = busy;
        emit protectBusyChanged(protectBusy_);
    } else {
        ackBusy_ = busy;
        emit ackBusyChanged(ackBusy_);
    }
}

bool StateWatcher::isBusy(BusyFlag flag) const {
    return flag == BusyFlag::protect ? protectBusy_ : ackBusy_;
}

void StateWatcher::setCheckInFlight(bool inFlight) {
    checkInFlight_ = inFlight;
    emit checkInFlightChanged(checkInFlight_);
}

void StateWatcher::setWorkSavedOn(bool on) {
    workSavedOn_ = on;
    emit workSavedOnChanged(workSavedOn_);
}

void StateWatcher::setThrottleActive(bool active) {
    throttleActive_ = active;
    emit throttleActiveChanged(throttleActive_);
}

void StateWatcher::setThrottledLabels(std::set<std::string> labels) {
    throttledLabels_ = std::move(labels);
    emit throttledLabelsChanged(throttledLabels());
}

void StateWatcher::setOpenAtLogin(bool enabled) {
    openAtLogin_ = enabled;
    emit openAtLoginChanged(openAtLogin_);
}

// Actions.

CLIRunner StateWatcher::runnerFor(const fs::path& program) const {
    return CLIRunner{.url = program,
                     .dataHome = dataHome_,
                     .context = cliContext_,
                     .dashboard = dashboard_,
                     .dashboardClock = DashboardClock::real()};
}

std::optional<fs::path> StateWatcher::locateForAction(BusyFlag flag) const {
    if (isBusy(flag)) {
        return std::nullopt;
    }
    return CLIRunner::locate(dataHome_, cliContext_);
}

void StateWatcher::runInBackground(BusyFlag flag, const fs::path& program,
                                   std::vector<std::vector<std::string>> runs) {
    setBusy(flag, true);

    // The runner is a plain value: the worker reads nothing of the watcher.
    CLIRunner runner = runnerFor(program);
    std::function<std::vector<CheckerRun>()> work = [runner = std::move(runner), runs] {
        std::vector<CheckerRun> outcomes;
        for (const std::vector<std::string>& arguments : runs) {
            // A failure for one entry does not stop the others.
            outcomes.push_back(runner.runReporting(arguments));
        }
        return outcomes;
    };
    // Back on this thread, only while the watcher lives. The reload comes first so the panel
    // shows the new state before the guarded buttons are enabled again; reload() lets
    // observers run, and one of them may delete the watcher, hence the tests after it.
    QPointer<StateWatcher> self(this);
    ActionWorker::run<std::vector<CheckerRun>>(
        this, std::move(work), [self, flag, runs](std::vector<CheckerRun> outcomes) {
            if (self) {
                self->reload();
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

void StateWatcher::reportFailure(const std::string& logFeature, const Notification& notification) {
    SystemLog::failure(logFeature, notification.summary + ": " + notification.body);
    desktop_.get().tell(notification, this);
}

void StateWatcher::setProtect(bool on) {
    if (std::optional<fs::path> program = locateForAction(BusyFlag::protect)) {
        runInBackground(BusyFlag::protect, *program, {{on ? "enable" : "disable"}});
    }
}

void StateWatcher::installAgent() {
    if (std::optional<fs::path> program = locateForAction(BusyFlag::protect)) {
        runInBackground(BusyFlag::protect, *program, {{"install-agent"}});
    }
}

void StateWatcher::unloadListed() {
    if (std::optional<fs::path> program = locateForAction(BusyFlag::protect)) {
        runInBackground(BusyFlag::protect, *program, {{"unload-listed"}});
    }
}

void StateWatcher::acknowledgeQuarantine(const std::string& id) {
    if (std::optional<fs::path> program = locateForAction(BusyFlag::ack)) {
        runInBackground(BusyFlag::ack, *program, {{"quarantine", "ack", id}});
    }
}

void StateWatcher::acknowledgeAllVisibleQuarantine() {
    std::optional<fs::path> program = locateForAction(BusyFlag::ack);
    if (!program) {
        return;
    }
    // Already acknowledged entries are never sent again.
    std::vector<std::vector<std::string>> runs;
    for (const QuarantinedEntry& entry : status_.quarantine) {
        if (!entry.acknowledged) {
            runs.push_back({"quarantine", "ack", entry.id});
        }
    }
    if (runs.empty()) {
        return;
    }
    runInBackground(BusyFlag::ack, *program, std::move(runs));
}

bool StateWatcher::runLiveData() {
    std::optional<fs::path> program = CLIRunner::locate(dataHome_, cliContext_);
    if (!program) {
        desktop_.get().openUrl(dashboard_.pageUrl());
        return false;
    }
    // The wait turns the event loop, so the button can be pressed again meanwhile.
    if (liveDataRunning_) {
        return false;
    }
    liveDataRunning_ = true;
    QPointer<StateWatcher> self(this);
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

void StateWatcher::stopDashboardServer() {
    serve_.stop();
}

// Uninstall.

void StateWatcher::showAlert(const std::string& title, const std::string& text) {
    Desktop& desktop = desktop_.get();
    desktop.setActivationPolicy(ActivationPolicy::regular);
    desktop.showAlert({.title = title, .text = text, .buttons = {"OK"}});
    desktop.setActivationPolicy(ActivationPolicy::accessory);
}

bool StateWatcher::runUninstallStep(const fs::path& program,
                                    const std::vector<std::string>& arguments,
                                    std::string* output) {
    CLIRunner runner = runnerFor(program);
    const std::chrono::milliseconds bound = uninstallCheckerBound_;
    const bool readOutput = output != nullptr;
    std::optional<CheckerRun> run = ActionWorker::runAndWait<CheckerRun>(
        [runner = std::move(runner), arguments, bound, readOutput] {
            return runner.runReporting(arguments, bound, readOutput);
        });
    if (!run) {
        return false;
    }
    if (output != nullptr && run->succeeded) {
        *output = run->output;
    }
    // The flow goes on either way; the user hears of the step before the next question.
    if (std::optional<Notification> failure = ActionReport::forRun(arguments, *run, bound)) {
        SystemLog::failure(ActionReport::logFeatureFor(arguments),
                           failure->summary + ": " + failure->body);
        // Inside the flow, which is regular throughout.
        desktop_.get().showAlert(Desktop::alertFor(*failure));
    }
    return true;
}

bool StateWatcher::removeAgentWithoutChecker() {
    const Subprocess::Environment environment = environment_;
    const fs::path agentsDirectory =
        InstallLayout::launchAgentsDirectory(environment_, homeDirectory_);
    const std::chrono::milliseconds bound = serviceManagerBound_;
    std::optional<bool> finished = ActionWorker::runAndWait<bool>([=] {
        Subprocess::Options options;
        options.environment = environment;
        options.captureOutput = false;
        options.timeout = bound;
        bool allFinished = true;
        for (const std::vector<std::string>& command :
             InstallLayout::agentRemovalCommands(getuid())) {
            // The exit status means nothing here: a unit that is already gone is the goal.
            if (std::optional<fs::path> program =
                    SearchPath::findProgram(command.front(), environment)) {
                const Subprocess::Result result = Subprocess::run(
                    program->string(), {command.begin() + 1, command.end()}, options);
                allFinished = allFinished && !CheckerRun::from(result).timedOut;
            }
        }
        for (const fs::path& file : InstallLayout::agentFiles(agentsDirectory)) {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
        return allFinished;
    });
    if (!finished) {
        return false;
    }
    if (!*finished) {
        const std::string text =
            "The service manager did not answer within " + ActionReport::durationText(bound) +
            " and was stopped; the agent's files were deleted, so it will not start "
            "again after the next login.";
        SystemLog::failure("uninstall agent removal", text);
        desktop_.get().showAlert(Desktop::alertFor(
            {.summary = "Removing the background check did not finish", .body = text}));
    }
    return true;
}

void StateWatcher::moveAppToTrash() const {
    const UninstallPlatform::TrashTarget target =
        UninstallPlatform::trashTarget(environment_, runningProgram_, homeDirectory_);
    std::optional<std::string> failure = target.refusal;
    if (!failure) {
        failure = desktop_.get().moveToTrash(target.path);
    }
    if (failure) {
        SystemLog::failure("uninstall Trash", *failure);
    }
}

void StateWatcher::uninstallVorlix() {
    // Its waits turn the event loop, so the panel's row can be pressed again meanwhile.
    if (uninstallRunning_) {
        return;
    }
    uninstallRunning_ = true;
    struct Running {
        QPointer<StateWatcher> watcher;
        ~Running() {
            if (watcher) {
                watcher->uninstallRunning_ = false;
            }
        }
    } running{this};

    Desktop& desktop = desktop_.get();
    const UninstallPlatform::Texts texts = UninstallPlatform::texts();

    // Regular for the whole flow; each alert is raised and focused as it is shown.
    desktop.setActivationPolicy(ActivationPolicy::regular);
    if (desktop.showAlert({.title = "Uninstall Vorlix?",
                           .text = texts.confirm,
                           .buttons = {"Uninstall", "Cancel"}}) != 0) {
        desktop.setActivationPolicy(ActivationPolicy::accessory);
        return;
    }

    // From here on every step runs whatever the one before achieved.
    LoginAtLaunch::setEnabled(false, loginItems_.get());
    setOpenAtLogin(LoginAtLaunch::isEnabled(loginItems_.get()));

    // A dashboard server of ours would go on serving data that is about to be removed.
    serve_.stop();

    QPointer<StateWatcher> self(this);
    // Each wait below turns the event loop; false means the application quits meanwhile, and
    // nothing more is asked.
    if (std::optional<fs::path> program = CLIRunner::locate(dataHome_, cliContext_)) {
        // The checker removes its own agent; a failed run is not retried by other means.
        if (!runUninstallStep(*program, {"remove-agent"}) || !self) {
            return;
        }
    } else if (!removeAgentWithoutChecker() || !self) {
        return;
    }

    // The checker removes only its own files; what it left, and that the folder stays, is told
    // last, so nobody takes the folder for gone.
    std::string leftInDataHome;
    // Closing the alert without an answer keeps the data, as the first button does.
    if (desktop.showAlert({.title = "Remove saved data too?",
                           .text = texts.savedData,
                           .buttons = {"Keep saved data", "Remove saved data"}}) == 1) {
        // Only the checker knows how to archive its data; without it nothing is removed.
        if (std::optional<fs::path> program = CLIRunner::locate(dataHome_, cliContext_)) {
            std::string said;
            if (!runUninstallStep(*program, {"uninstall", "--yes"}, &said) || !self) {
                return;
            }
            leftInDataHome = ActionReport::leftInDataHome(said);
        }
    }

    if (desktop.showAlert({.title = "Move Vorlix to the Trash?",
                           .text = texts.trash,
                           .buttons = {"Move to Trash", "Keep app"}}) == 0) {
        moveAppToTrash();
        if (!leftInDataHome.empty()) {
            showAlert("Vorlix uninstalled", leftInDataHome);
            if (!self) {
                return;
            }
        }
        // Quitting from the event loop lets the caller's own handling of this click finish.
        QMetaObject::invokeMethod(
            this, [&desktop] { desktop.quit(); }, Qt::QueuedConnection);
        return;
    }

    // "Keep app", or the alert closed without an answer: nothing is thrown away.
    desktop.setActivationPolicy(ActivationPolicy::accessory);
    showAlert("Vorlix uninstalled",
              leftInDataHome.empty() ? texts.keptApp : texts.keptApp + "\n\n" + leftInDataHome);
    desktop.quit();
}

// Problem report.

void StateWatcher::openReportProblem() {
    const std::string version = AppInfo::shortVersion(appInfo_.get()).value_or("?");
    std::string model = host_.get().hardwareModel();
    if (model.empty()) {
        model = "Mac";
    }
    SupportContact::presentReportProblem(version, model, desktop_.get(), appInfo_.get());
}

} // namespace vorlix
