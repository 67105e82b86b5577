#include "VorlixMenuBar/Watcher/StateWatcher.hpp"

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/status/StatusReading.hpp"
#include "VorlixCore/system/UserHome.hpp"
#include "VorlixCore/text/ChipLabel.hpp"
#include "VorlixCore/text/RelativeTime.hpp"
#include "VorlixMenuBar/Desktop/SystemLog.hpp"
#include "VorlixMenuBar/Housekeeping/LoginAtLaunch.hpp"
#include "VorlixMenuBar/Housekeeping/SupportContact.hpp"
#include "VorlixMenuBar/Housekeeping/UninstallPlatform.hpp"
#include "VorlixMenuBar/Icon/MenuBarIcon.hpp"

#include <algorithm>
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
      clock_(std::move(dependencies.clock)),
      processCommandLines_(std::move(dependencies.processCommandLines)),
      appInfo_(dependencies.appInfo) {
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

    // The actions and the uninstall run the checker found for this data home. A run that has
    // come back reloads before its busy flag is cleared, so the panel shows what it changed
    // before its buttons are enabled again.
    actions_ = std::make_unique<CheckerActions>(
        CheckerActions::Setup{.dataHome = dataHome_,
                              .cliContext = cliContext_,
                              .dashboard = std::move(dependencies.dashboard),
                              .desktop = desktop_,
                              .afterRun = [this] { reload(); }});
    connect(actions_.get(), &CheckerActions::protectBusyChanged, this,
            &StateWatcher::protectBusyChanged);
    connect(actions_.get(), &CheckerActions::ackBusyChanged, this, &StateWatcher::ackBusyChanged);
    uninstall_ = std::make_unique<UninstallFlow>(UninstallFlow::Setup{
        .desktop = desktop_,
        .loginItems = loginItems_,
        .actions = *actions_,
        .environment = dependencies.environment,
        .homeDirectory = dependencies.homeDirectory,
        .runningProgram = std::move(dependencies.runningProgram),
        .checkerBound = dependencies.uninstallCheckerBound,
        .serviceManagerBound = dependencies.serviceManagerBound,
        .openAtLoginChanged = [this](bool enabled) { setOpenAtLogin(enabled); }});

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

// What the watcher hands on.

void StateWatcher::setProtect(bool on) {
    actions_->setProtect(on);
}

void StateWatcher::installAgent() {
    actions_->installAgent();
}

void StateWatcher::unloadListed() {
    actions_->unloadListed();
}

void StateWatcher::acknowledgeQuarantine(const std::string& id) {
    actions_->acknowledgeQuarantine(id);
}

void StateWatcher::acknowledgeAllVisibleQuarantine() {
    actions_->acknowledgeAll(status_.quarantine);
}

bool StateWatcher::runLiveData() {
    return actions_->runLiveData();
}

void StateWatcher::stopDashboardServer() {
    actions_->stopDashboardServer();
}

void StateWatcher::uninstallVorlix() {
    uninstall_->run();
}

void StateWatcher::openReportProblem() {
    SupportContact::presentReportProblem(host_.get(), desktop_.get(), appInfo_.get());
}

} // namespace vorlix
