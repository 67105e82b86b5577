#include "VorlixMenuBar/Housekeeping/UninstallFlow.hpp"

#include "VorlixCore/system/InstallLayout.hpp"
#include "VorlixCore/system/SearchPath.hpp"
#include "VorlixMenuBar/Checker/ActionReport.hpp"
#include "VorlixMenuBar/Checker/ActionWorker.hpp"
#include "VorlixMenuBar/Desktop/SystemLog.hpp"
#include "VorlixMenuBar/Housekeeping/LoginAtLaunch.hpp"
#include "VorlixMenuBar/Housekeeping/UninstallPlatform.hpp"

#include <QMetaObject>
#include <QPointer>

#include <unistd.h>

#include <system_error>
#include <utility>

namespace vorlix {

namespace fs = std::filesystem;

UninstallFlow::UninstallFlow(Setup setup, QObject* parent)
    : QObject(parent), desktop_(setup.desktop), loginItems_(setup.loginItems),
      actions_(setup.actions), environment_(std::move(setup.environment)),
      homeDirectory_(std::move(setup.homeDirectory)),
      runningProgram_(std::move(setup.runningProgram)), checkerBound_(setup.checkerBound),
      serviceManagerBound_(setup.serviceManagerBound),
      openAtLoginChanged_(std::move(setup.openAtLoginChanged)) {}

void UninstallFlow::showAlert(const std::string& title, const std::string& text) {
    Desktop& desktop = desktop_.get();
    desktop.setActivationPolicy(ActivationPolicy::regular);
    desktop.showAlert({.title = title, .text = text, .buttons = {"OK"}});
    desktop.setActivationPolicy(ActivationPolicy::accessory);
}

bool UninstallFlow::runCheckerStep(const fs::path& program,
                                   const std::vector<std::string>& arguments, std::string* output) {
    CLIRunner runner = actions_.get().runnerFor(program);
    const std::chrono::milliseconds bound = checkerBound_;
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

bool UninstallFlow::removeAgentWithoutChecker() {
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

void UninstallFlow::moveAppToTrash() const {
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

void UninstallFlow::run() {
    // Its waits turn the event loop, so the panel's row can be pressed again meanwhile.
    if (running_) {
        return;
    }
    running_ = true;
    struct Running {
        QPointer<UninstallFlow> flow;
        ~Running() {
            if (flow) {
                flow->running_ = false;
            }
        }
    } running{this};

    Desktop& desktop = desktop_.get();
    CheckerActions& actions = actions_.get();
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
    if (openAtLoginChanged_) {
        openAtLoginChanged_(LoginAtLaunch::isEnabled(loginItems_.get()));
    }

    // A dashboard server of ours would go on serving data that is about to be removed.
    actions.stopDashboardServer();

    // The flow belongs to the watcher and goes with it; each wait below turns the event loop,
    // and false means the application quits meanwhile: then nothing more is asked.
    QPointer<UninstallFlow> self(this);
    if (std::optional<fs::path> program = actions.locateChecker()) {
        // The checker removes its own agent; a failed run is not retried by other means.
        if (!runCheckerStep(*program, {"remove-agent"}) || !self) {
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
        if (std::optional<fs::path> program = actions.locateChecker()) {
            std::string said;
            if (!runCheckerStep(*program, {"uninstall", "--yes"}, &said) || !self) {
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

} // namespace vorlix
