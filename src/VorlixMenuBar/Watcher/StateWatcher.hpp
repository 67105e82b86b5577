#pragma once

#include "VorlixCore/status/PellBarTint.hpp"
#include "VorlixCore/status/PellStatus.hpp"
#include "VorlixCore/status/StatusReading.hpp"
#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixCore/system/ProcessTable.hpp"
#include "VorlixCore/system/Subprocess.hpp"
#include "VorlixMenuBar/Checker/CLIRunner.hpp"
#include "VorlixMenuBar/Checker/CheckerActions.hpp"
#include "VorlixMenuBar/Checker/ServeProcess.hpp"
#include "VorlixMenuBar/Desktop/Desktop.hpp"
#include "VorlixMenuBar/Desktop/Notifier.hpp"
#include "VorlixMenuBar/Housekeeping/AppInfo.hpp"
#include "VorlixMenuBar/Housekeeping/LoginItemService.hpp"
#include "VorlixMenuBar/Housekeeping/UninstallFlow.hpp"
#include "VorlixMenuBar/Watcher/StateChangeMonitor.hpp"

#include <QImage>
#include <QMetaType>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

Q_DECLARE_METATYPE(vorlix::PellStatus)

namespace vorlix {

// Everything the watcher takes from outside, with the real machine as the default. Tests give
// their own home, working directory, environment, services and clock.
struct StateWatcherDependencies {
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The process environment that chooses the data home and the agent's directory.
    Subprocess::Environment environment = Subprocess::currentEnvironment();
    std::filesystem::path homeDirectory = defaultHomeDirectory();
    // Empty when the working directory cannot be determined; the development-checkout candidate
    // is then skipped.
    std::filesystem::path workingDirectory = defaultWorkingDirectory();
    std::reference_wrapper<const HostInfo> host = HostInfo::system();
    std::reference_wrapper<LoginItemService> loginItems = LoginItemService::system();
    // The login-item marker's preferences; none uses the application's own (QSettings()).
    QSettings* settings = nullptr;
    std::reference_wrapper<Desktop> desktop = Desktop::system();
    // Where and how the checker program is searched for and run.
    CLIContext cliContext = CLIContext::current();
    // Where runLiveData looks for the checker's dashboard.
    DashboardEndpoint dashboard;
    Clock clock = [] { return std::chrono::system_clock::now(); };
    // False leaves out the repeating timer; the first reload still happens in the constructor.
    bool startTimer = true;
    // A running check is learned from the state lock; these command lines of this user's
    // processes (ProcessTable::commandLines) are read only while the checker found is the
    // script form, which does not take the lock.
    std::function<std::vector<ProcessInfo>()> processCommandLines = [] {
        return ProcessTable::commandLines();
    };
    // How long the uninstall, which runs on the main thread behind its alerts, waits for a
    // child before it kills it, so a checker or service manager that hangs or was stopped
    // cannot freeze the app for good. The checker's "remove-agent" takes a second or two and
    // "uninstall --yes" archives the whole data home, which can take longer on a slow disk;
    // killing it early is safe, since the checker removes the live copy only after the archive
    // has been verified. A responsive user service manager answers "systemctl --user" within a
    // second; one that has not answered after ten is not going to, and the unit files are
    // deleted anyway.
    static constexpr std::chrono::milliseconds defaultUninstallCheckerBound{30'000};
    static constexpr std::chrono::milliseconds defaultServiceManagerBound{10'000};
    std::chrono::milliseconds uninstallCheckerBound = defaultUninstallCheckerBound;
    std::chrono::milliseconds serviceManagerBound = defaultServiceManagerBound;
    // The running program, which the uninstall's last step moves to the trash (as the
    // installed application it belongs to); empty when it cannot be found.
    std::filesystem::path runningProgram = defaultRunningProgram();
    // The version and the support settings.
    std::reference_wrapper<const AppInfo::InfoList> appInfo = AppInfo::bundle();
    // Where notices for the system log go; tests record them.
    std::function<void(const std::string&)> logNotice = defaultLogNotice;

    static std::filesystem::path defaultHomeDirectory();
    static std::filesystem::path defaultWorkingDirectory();
    static std::filesystem::path defaultRunningProgram();
    static void defaultLogNotice(const std::string& line);
};

// The application model: finds the data home once, re-reads the checker's files once a second
// and publishes what it finds. The panel's actions (CheckerActions), the uninstall
// (UninstallFlow) and the problem report (SupportContact) are reached through it and run by those.
//
// Every published property has a NOTIFY signal. The reload assigns and announces only what
// changed, so an idle second costs its observers (the label, the tray, the panel) nothing; the
// status's age text alone, which nothing of the app shows, is kept fresh without a signal. The
// actions' busy flags and openAtLogin are announced on every assignment. All reads and writes
// happen on the thread that owns the watcher (the main thread).
//
// `throttledLabels` is published as a sorted QStringList (the property) and is also available as
// the std::set it is computed as (throttledLabelSet()), for membership tests by target label.
class StateWatcher : public QObject {
    Q_OBJECT
    Q_PROPERTY(vorlix::PellStatus status READ status NOTIFY statusChanged)
    Q_PROPERTY(QImage iconImage READ iconImage NOTIFY iconImageChanged)
    Q_PROPERTY(QString dataHome READ dataHomeText NOTIFY dataHomeChanged)
    Q_PROPERTY(bool cliAvailable READ cliAvailable NOTIFY cliAvailableChanged)
    Q_PROPERTY(bool protectBusy READ protectBusy NOTIFY protectBusyChanged)
    Q_PROPERTY(bool ackBusy READ ackBusy NOTIFY ackBusyChanged)
    Q_PROPERTY(bool checkInFlight READ checkInFlight NOTIFY checkInFlightChanged)
    Q_PROPERTY(bool workSavedOn READ workSavedOn NOTIFY workSavedOnChanged)
    Q_PROPERTY(bool throttleActive READ throttleActive NOTIFY throttleActiveChanged)
    Q_PROPERTY(QStringList throttledLabels READ throttledLabels NOTIFY throttledLabelsChanged)
    Q_PROPERTY(bool openAtLogin READ openAtLogin WRITE setOpenAtLogin NOTIFY openAtLoginChanged)

public:
    using Dependencies = StateWatcherDependencies;

    static constexpr int reloadIntervalMs = 1000;

    // Finds the data home, publishes the first values, reloads once and starts the timer.
    StateWatcher();
    explicit StateWatcher(Dependencies dependencies, QObject* parent = nullptr);
    ~StateWatcher() override;

    StateWatcher(const StateWatcher&) = delete;
    StateWatcher& operator=(const StateWatcher&) = delete;

    // Published properties.
    const PellStatus& status() const { return status_; }
    const QImage& iconImage() const { return iconImage_; }
    const std::filesystem::path& dataHome() const { return dataHome_; }
    QString dataHomeText() const;
    bool cliAvailable() const { return cliAvailable_; }
    bool protectBusy() const { return actions_->protectBusy(); }
    bool ackBusy() const { return actions_->ackBusy(); }
    bool checkInFlight() const { return checkInFlight_; }
    bool workSavedOn() const { return workSavedOn_; }
    bool throttleActive() const { return throttleActive_; }
    QStringList throttledLabels() const;
    const std::set<std::string>& throttledLabelSet() const { return throttledLabels_; }
    bool openAtLogin() const { return openAtLogin_; }

    // Plain properties.
    const std::filesystem::path& stateFileURL() const { return stateFile_; }
    // Where the agent file is looked for; empty when there is no home, and then there is no
    // agent.
    const std::filesystem::path& launchAgentsDirectory() const { return launchAgentsDir_; }
    const std::string& chipLabel() const { return chipLabel_; }
    // The repeating reload timer; null before start and when the dependencies left it out.
    QTimer* timer() const { return timer_; }
    std::optional<PellBarTint> lastIconTint() const { return lastIconTint_; }

    // The login-item service whose state `openAtLogin` reflects; callers that change the login
    // item read the state back from it and assign it with setOpenAtLogin.
    LoginItemService& loginItemService() const { return loginItems_; }
    void setOpenAtLogin(bool enabled);

    // Runs reload once and, unless left out, installs the repeating 1-second timer.
    void start();

    // One refresh cycle: heat-state file, status, live sample, icon, side facts, running check;
    // files unchanged since the last cycle are not read again.
    void reload();

    // Checker actions, run by CheckerActions. Each is refused while its busy flag is set, does
    // nothing when no checker program is found, and otherwise runs the checker off the main
    // thread, then reloads and clears the flag. A run that fails is told (the checker's own
    // sentence, as a desktop notification or an alert without one) and logged.
    void setProtect(bool on);
    void installAgent();
    void unloadListed();
    void acknowledgeQuarantine(const std::string& id);
    void acknowledgeAllVisibleQuarantine();

    // Opens the live dashboard; true when it was opened by way of the checker. Waits while the
    // dashboard starts, with the event loop turning; a press while it waits is refused. When
    // the dashboard does not come up the user is told.
    bool runLiveData();

    // The dashboard server that runLiveData started, while it runs; it is stopped when the app
    // quits, at uninstall and with the watcher.
    const ServeProcess& dashboardServer() const { return actions_->dashboardServer(); }
    void stopDashboardServer();

    // Takes the product off the machine in up to three confirmed steps, each behind a modal
    // alert (UninstallFlow): the login item and the background agent, then optionally the saved
    // data, then optionally the app itself. Ends by quitting the app unless the first alert is
    // cancelled.
    void uninstallVorlix();

    // Puts a support e-mail draft with the app's version and the machine's model on the
    // clipboard and offers the support form or the mail program.
    void openReportProblem();

    // Whether some process's full command line matches the pattern, an extended regular
    // expression as "pgrep -f" takes it, in a fresh reading of this user's command lines; false
    // when the table cannot be read.
    static bool checkProcessRunning(const std::string& pattern);
    // The same in a table already read.
    static bool checkProcessRunning(const std::string& pattern,
                                    const std::vector<ProcessInfo>& table);

    // The one notice logged when the home directory is unknown, naming what that costs.
    static std::string noHomeNotice(bool noAgentDirectory, bool noDefaultDataHome);

signals:
    void statusChanged(const vorlix::PellStatus& status);
    void iconImageChanged(const QImage& image);
    void dataHomeChanged(const QString& dataHome);
    void cliAvailableChanged(bool available);
    void protectBusyChanged(bool busy);
    void ackBusyChanged(bool busy);
    void checkInFlightChanged(bool inFlight);
    void workSavedOnChanged(bool on);
    void throttleActiveChanged(bool active);
    void throttledLabelsChanged(const QStringList& labels);
    void openAtLoginChanged(bool enabled);

private:
    void refreshCliAvailability();
    void refreshWorkSavedOn();
    void refreshThrottle();
    void refreshCheckInFlight();
    void iconStep();
    // Assigns the status read by a reload; notifies only when something shown changed.
    void publishStatus(PellStatus status, std::chrono::system_clock::time_point now);
    // The locations chosen at construction, as the core reader takes them.
    StatusSources sources() const;

    void setStatus(PellStatus status);
    void setIconImage(QImage image);
    void setCliAvailable(bool available);
    void setCheckInFlight(bool inFlight);
    void setWorkSavedOn(bool on);
    void setThrottleActive(bool active);
    void setThrottledLabels(std::set<std::string> labels);

    std::reference_wrapper<const HostInfo> host_;
    std::reference_wrapper<LoginItemService> loginItems_;
    std::reference_wrapper<Desktop> desktop_;
    CLIContext cliContext_;
    Dependencies::Clock clock_;
    std::function<std::vector<ProcessInfo>()> processCommandLines_;
    std::reference_wrapper<const AppInfo::InfoList> appInfo_;
    std::unique_ptr<QSettings> ownedSettings_;

    std::filesystem::path dataHome_;
    std::filesystem::path stateFile_;
    std::filesystem::path launchAgentsDir_;
    std::string chipLabel_;

    PellStatus status_;
    QImage iconImage_;
    bool cliAvailable_ = false;
    bool checkInFlight_ = false;
    bool workSavedOn_ = false;
    bool throttleActive_ = false;
    std::set<std::string> throttledLabels_;
    bool openAtLogin_ = false;

    QTimer* timer_ = nullptr;
    std::optional<PellBarTint> lastIconTint_;

    // What the reloads learned last, so an unchanged second reads and announces nothing.
    StateChangeMonitor monitor_;
    bool statusPublished_ = false;
    bool overdue_ = false;

    // Made once the data home is known. The flow runs the checker by way of the actions, so it
    // is declared after them and goes first.
    std::unique_ptr<CheckerActions> actions_;
    std::unique_ptr<UninstallFlow> uninstall_;
};

} // namespace vorlix
