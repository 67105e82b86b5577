#pragma once

#include "VorlixCore/system/AgentLabel.hpp"
#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixMenuBar/Checker/CLIRunner.hpp"
#include "VorlixMenuBar/Desktop/Desktop.hpp"
#include "VorlixMenuBar/Housekeeping/LoginItemService.hpp"
#include "VorlixMenuBar/Watcher/StateWatcher.hpp"
#include "support/TestSupport.hpp"

#include <QSettings>
#include <QString>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlix::testing {

// The machine, scripted. Without a load average there is no live sample, so the published status
// is exactly what the builder made from the file.
class FakeHost final : public HostInfo {
public:
    std::optional<double> load;
    std::int64_t cpus = 8;
    SwapReading swapReading;
    std::string model = "Mac14,12";

    std::optional<double> loadAverage1() const override { return load; }
    std::int64_t activeProcessorCount() const override { return cpus; }
    SwapReading swap() const override { return swapReading; }
    std::string processorBrand() const override { return "Apple M2 Pro"; }
    std::string hardwareModel() const override { return model; }
};

// Answers a notification from the event loop, as the service on the bus would.
inline void answerNotification(QObject* context, std::function<void(bool)> delivered, bool taken) {
    QTimer::singleShot(0, context, [delivered = std::move(delivered), taken] { delivered(taken); });
}

class RecordingDesktop final : public Desktop {
public:
    std::vector<std::string> opened;
    // Every notification asks a service that takes it.
    std::vector<Notification> notifications;
    bool openUrl(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
    void notify(const Notification& notification, QObject* context,
                std::function<void(bool)> delivered) override {
        notifications.push_back(notification);
        answerNotification(context, std::move(delivered), true);
    }
};

// A desktop that answers alerts from a script and records every request. `events` keeps all of
// them in order ("policy regular", "alert <title>", "trash <path>", "quit", ...), so a test can
// tell which came first; the typed lists hold the details.
class ScriptedDesktop final : public Desktop {
public:
    // The pressed button of each alert in turn; an alert beyond the script is closed (-1).
    std::vector<int> answers;
    // Called as each alert is shown, before it is answered: what the flow had done by then.
    std::function<void(const Alert&)> onAlert;
    // The failure every trash request reports; none moves nothing and reports success.
    std::optional<std::string> trashFailure;
    // Whether a notification service takes the notifications; without one a failure is told in
    // an alert.
    bool notificationService = true;

    std::vector<std::string> events;
    std::vector<Alert> alerts;
    std::vector<ActivationPolicy> policies;
    std::vector<std::string> opened;
    std::vector<std::string> clipboard;
    std::vector<std::filesystem::path> trashed;
    int quits = 0;

    bool openUrl(const std::string& url) override {
        events.push_back("open " + url);
        opened.push_back(url);
        return true;
    }
    void setActivationPolicy(ActivationPolicy policy) override {
        events.push_back("policy " + std::string(toString(policy)));
        policies.push_back(policy);
        Desktop::setActivationPolicy(policy);
    }
    void bringToFront(QWidget&) override { events.push_back("front"); }
    void quit() override {
        events.push_back("quit");
        ++quits;
    }
    std::vector<Notification> notifications;
    void notify(const Notification& notification, QObject* context,
                std::function<void(bool)> delivered) override {
        events.push_back("notify " + notification.summary);
        notifications.push_back(notification);
        answerNotification(context, std::move(delivered), notificationService);
    }
    int showAlert(const Alert& alert) override {
        events.push_back("alert " + alert.title);
        alerts.push_back(alert);
        if (onAlert) {
            onAlert(alert);
        }
        return alerts.size() <= answers.size() ? answers[alerts.size() - 1] : -1;
    }
    void setClipboardText(const std::string& text) override {
        events.push_back("clipboard");
        clipboard.push_back(text);
    }
    std::optional<std::string> moveToTrash(const std::filesystem::path& path) override {
        events.push_back("trash " + path.string());
        trashed.push_back(path);
        return trashFailure;
    }
};

// Runs the event loop until the condition holds or the time is up.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        QTest::qWait(10);
    }
    return true;
}

inline std::string isoText(std::chrono::system_clock::time_point time) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

inline std::filesystem::path made(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    return dir;
}

// A heat state that is not hot, checked at `lastCheck`, with `extra` JSON members appended.
inline std::string heatJsonAt(std::chrono::system_clock::time_point lastCheck,
                              const std::string& extra = "") {
    std::string text = "{\"lastCheck\": \"" + isoText(lastCheck) + "\", \"hot\": false";
    if (!extra.empty()) {
        text += ", " + extra;
    }
    return text + "}";
}

// One watcher's world: its own home (with the agent installed), data home, XDG config,
// preferences file and working directory, a scripted machine and a desktop that only records.
class WatcherWorld : public ::testing::Test {
protected:
    TempDir temp_;
    std::filesystem::path home_ = made(temp_ / "home");
    std::filesystem::path data_ = made(temp_ / "data");
    std::filesystem::path xdg_ = made(temp_ / "xdg");
    std::filesystem::path cwd_ = made(temp_ / "cwd");
    std::filesystem::path bundle_ = made(temp_ / "bundle");
    std::filesystem::path emptyBin_ = made(temp_ / "bin");
    ScopedEnv homeEnv_{"HOME", home_.string()};
    ScopedEnv dataEnv_{"VORLIX_HOME", data_.string()};
    ScopedEnv xdgEnv_{"XDG_CONFIG_HOME", xdg_.string()};
    ScopedCwd cwdGuard_{cwd_};
    QSettings settings_{QString::fromStdString((temp_ / "settings.ini").string()),
                        QSettings::IniFormat};
    XdgAutostartLoginItem loginItems_{xdg_ / "autostart", "/usr/bin/true"};
    FakeHost host_;
    RecordingDesktop desktop_;
    // What the watchers would have sent to the system log.
    std::vector<std::string> notices_;

    void SetUp() override { installAgent(); }

    // The systemd user unit directory of the watcher's environment (no XDG_CONFIG_HOME there).
    std::filesystem::path unitDirectory() const { return home_ / ".config/systemd/user"; }
    std::filesystem::path agentService() const {
        return unitDirectory() / (std::string(AgentLabel) + ".service");
    }
    std::filesystem::path agentTimer() const {
        return unitDirectory() / (std::string(AgentLabel) + ".timer");
    }

    void installAgent() {
        writeFile(agentService(), "[Service]\nExecStart=/usr/bin/vorlix check\n");
        writeFile(agentTimer(), "[Timer]\nOnUnitActiveSec=60s\n");
    }
    void removeAgent() {
        std::filesystem::remove(agentService());
        std::filesystem::remove(agentTimer());
    }

    std::filesystem::path stateFile() const { return data_ / "state" / "heat-state.json"; }

    CLIContext baseCliContext() const {
        CLIContext context;
        context.bundleDirectory = bundle_;
        context.workingDirectory = cwd_;
        context.homeDirectory = home_;
        // `which` finds nothing on this search path, so only the places the test fills count.
        context.processEnvironment = {{"HOME", home_.string()}, {"PATH", emptyBin_.string()}};
        context.systemNodeCandidates = {"/usr/bin/node", "/usr/local/bin/node"};
        return context;
    }

    // Everything but the clock, the dashboard and the timer, which the tests choose.
    StateWatcher::Dependencies baseDependencies() {
        StateWatcher::Dependencies deps;
        deps.environment = {{"HOME", home_.string()}, {"VORLIX_HOME", data_.string()}};
        deps.homeDirectory = home_;
        deps.workingDirectory = cwd_;
        deps.host = host_;
        deps.loginItems = loginItems_;
        deps.settings = &settings_;
        deps.desktop = desktop_;
        deps.cliContext = baseCliContext();
        // Most tests do not look at running checks; an empty table keeps them independent of
        // whatever else runs on the machine.
        deps.processCommandLines = [] { return std::vector<ProcessInfo>{}; };
        deps.logNotice = [this](const std::string& line) { notices_.push_back(line); };
        return deps;
    }
};

} // namespace vorlix::testing
