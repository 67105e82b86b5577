#pragma once

#include "VorlixCore/system/Subprocess.hpp"
#include "VorlixMenuBar/Checker/CheckerActions.hpp"
#include "VorlixMenuBar/Desktop/Desktop.hpp"
#include "VorlixMenuBar/Housekeeping/LoginItemService.hpp"

#include <QObject>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlix {

// Takes the product off the machine in up to three confirmed steps, each behind a modal alert:
// the login item and the background agent, then optionally the saved data, then optionally the
// app itself. Ends by quitting the app unless the first alert is cancelled.
//
// Runs on the main thread; the removal runs, each with a time bound, run on a worker while the
// event loop turns. A step that fails or does not finish is told in an alert of its own. The
// checker is found, run and its dashboard server stopped by way of the actions it is given.
class UninstallFlow : public QObject {
    Q_OBJECT

public:
    struct Setup {
        std::reference_wrapper<Desktop> desktop;
        std::reference_wrapper<LoginItemService> loginItems;
        std::reference_wrapper<CheckerActions> actions;
        // The environment and home that locate the agent's directory when there is no checker
        // to remove the agent.
        Subprocess::Environment environment;
        std::filesystem::path homeDirectory;
        // The running program, moved to the trash as the installed application it belongs to;
        // empty when it cannot be found.
        std::filesystem::path runningProgram;
        // How long a run of the checker, and one of the service manager, may take before it is
        // killed.
        std::chrono::milliseconds checkerBound;
        std::chrono::milliseconds serviceManagerBound;
        // Told the login item's state once the flow has turned it off.
        std::function<void(bool openAtLogin)> openAtLoginChanged;
    };

    explicit UninstallFlow(Setup setup, QObject* parent = nullptr);

    UninstallFlow(const UninstallFlow&) = delete;
    UninstallFlow& operator=(const UninstallFlow&) = delete;

    // The whole flow; a call while it runs (its waits turn the event loop) does nothing.
    void run();

private:
    // An informational alert with one "OK" while the app is regular, then accessory again.
    void showAlert(const std::string& title, const std::string& text);
    // Runs the checker with the uninstall's bound on a worker, waiting with the event loop
    // turning; a failure is told in an alert and logged. False when the wait was given up
    // because the application quits. With `output`, all the checker wrote goes there.
    bool runCheckerStep(const std::filesystem::path& program,
                        const std::vector<std::string>& arguments, std::string* output = nullptr);
    // The agent taken out of the service manager and its files deleted, without the checker, on
    // a worker. False when the wait was given up because the application quits.
    bool removeAgentWithoutChecker();
    // Moves the installed app to the trash; a failure is logged, never shown.
    void moveAppToTrash() const;

    std::reference_wrapper<Desktop> desktop_;
    std::reference_wrapper<LoginItemService> loginItems_;
    std::reference_wrapper<CheckerActions> actions_;
    Subprocess::Environment environment_;
    std::filesystem::path homeDirectory_;
    std::filesystem::path runningProgram_;
    std::chrono::milliseconds checkerBound_;
    std::chrono::milliseconds serviceManagerBound_;
    std::function<void(bool)> openAtLoginChanged_;

    bool running_ = false;
};

} // namespace vorlix
