#include "VorlixMenuBar/Watcher/StateWatcher.hpp"

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/state/StateLockProbe.hpp"
#include "VorlixCore/status/PellStatusBuilder.hpp"
#include "VorlixCore/system/AgentLabel.hpp"
#include "VorlixCore/system/LiveMetricsSampler.hpp"
#include "VorlixCore/text/ChipLabel.hpp"
#include "VorlixCore/text/L10n.hpp"
#include "VorlixMenuBar/Housekeeping/LoginAtLaunch.hpp"
#include "VorlixMenuBar/Icon/MenuBarIcon.hpp"
#include "checker/FakeChecker.hpp"
#include "menubar/WatcherTestSupport.hpp"
#include "support/TestSupport.hpp"

#include <QMetaProperty>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <ostream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace vorlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::isoText;
using testing::writeFile;
using TimePoint = std::chrono::system_clock::time_point;

// A watcher's world with a fixed clock.
class StateWatcherTest : public testing::WatcherWorld {
protected:
    TimePoint now_ = std::chrono::sys_days{std::chrono::year{2025} / 3 / 14} + 9h + 41min + 37s;

    fs::path defaultStateFile() const {
        return home_ / ".local/share/vorlix/state/heat-state.json";
    }

    StateWatcher::Dependencies dependencies() {
        StateWatcher::Dependencies deps = baseDependencies();
        deps.clock = [this] { return now_; };
        deps.startTimer = false;
        return deps;
    }

    // A fresh check, 30 seconds ago, with `extra` JSON members appended.
    std::string heatJson(const std::string& extra = "") const {
        return testing::heatJsonAt(now_ - 30s, extra);
    }
    std::string heldJson() const {
        return heatJson("\"hot\": true, \"paused\": [{\"label\": \"ollama\", \"pid\": 4242, "
                        "\"pausedAt\": \"" +
                        isoText(now_ - 60s) + "\", \"reason\": \"load\"}]");
    }

    PellStatus builtFrom(const std::optional<std::string>& text) const {
        std::optional<HeatState> state = text ? HeatState::parse(*text) : std::nullopt;
        return PellStatusBuilder::build(state, data_, unitDirectory(), now_);
    }
};

TEST_F(StateWatcherTest, FindsTheAgentInTheUnitDirectoryOfItsOwnEnvironment) {
    writeFile(stateFile(), heatJson());
    StateWatcher::Dependencies deps = dependencies();
    StateWatcher watcher(deps);
    EXPECT_EQ(watcher.launchAgentsDirectory(), unitDirectory());
    EXPECT_TRUE(watcher.status().agentInstalled);
    EXPECT_TRUE(notices_.empty());

    // XDG_CONFIG_HOME in the watcher's environment moves it.
    const fs::path config = temp_ / "config";
    deps = dependencies();
    deps.environment["XDG_CONFIG_HOME"] = config.string();
    StateWatcher moved(deps);
    EXPECT_EQ(moved.launchAgentsDirectory(), config / "systemd/user");
    EXPECT_FALSE(moved.status().agentInstalled);
    writeFile(config / "systemd/user" / (std::string(AgentLabel) + ".service"), "--dry-run");
    moved.reload();
    EXPECT_TRUE(moved.status().agentInstalled);
    EXPECT_TRUE(moved.status().observeOnly);
}

TEST_F(StateWatcherTest, WithoutAHomeThereIsNoAgentAndItIsLoggedOnce) {
    // Stray files where an empty home would point, relative to the working directory.
    for (const fs::path& stray :
         {fs::path(".config/systemd/user"), fs::path("Library/LaunchAgents"),
          fs::path("systemd/user"), fs::path(".")}) {
        writeFile(cwd_ / stray / (std::string(AgentLabel) + ".service"), "x");
        writeFile(cwd_ / stray / (std::string(AgentLabel) + ".plist"), "x");
    }
    writeFile(cwd_ / ".local/share/vorlix/state/heat-state.json", heatJson());
    writeFile(cwd_ / ".local/share/vorlix/state/managed.json", R"({"disabledAt": "x"})");
    writeFile(stateFile(), heatJson());

    struct Case {
        const char* what;
        bool withDataHome;
    };
    for (const Case c : {Case{"VORLIX_HOME given", true}, Case{"no data home at all", false}}) {
        SCOPED_TRACE(c.what);
        notices_.clear();
        StateWatcher::Dependencies deps = dependencies();
        deps.homeDirectory.clear();
        deps.environment.erase("HOME");
        if (!c.withDataHome) {
            deps.environment.erase("VORLIX_HOME");
        }
        StateWatcher watcher(deps);
        for (int i = 0; i < 3; ++i) {
            watcher.reload();
        }

        EXPECT_TRUE(watcher.launchAgentsDirectory().empty());
        EXPECT_FALSE(watcher.status().agentInstalled);
        EXPECT_EQ(watcher.status().headline, L10n::t("checks_not_set_up"));
        ASSERT_EQ(notices_.size(), 1u) << "said once, not on every reload";
        EXPECT_EQ(notices_.front(), StateWatcher::noHomeNotice(true, true));
        EXPECT_NE(notices_.front().find("home directory is unknown"), std::string::npos);
        EXPECT_NE(notices_.front().find("not installed"), std::string::npos);
        EXPECT_NE(notices_.front().find("default data home cannot be formed"), std::string::npos);
        if (c.withDataHome) {
            EXPECT_EQ(watcher.dataHome(), data_);
            EXPECT_EQ(watcher.stateFileURL(), stateFile());
        } else {
            EXPECT_TRUE(watcher.dataHome().empty());
            EXPECT_TRUE(watcher.stateFileURL().empty());
            EXPECT_FALSE(watcher.status().lastCheckISO.has_value())
                << "nothing read relative to the working directory";
        }
    }
}

TEST_F(StateWatcherTest, ConstructionPublishesTheFileStatus) {
    std::string text = heatJson();
    writeFile(stateFile(), text);

    StateWatcher watcher(dependencies());

    EXPECT_EQ(watcher.dataHome(), data_);
    EXPECT_EQ(watcher.dataHomeText().toStdString(), data_.string());
    EXPECT_EQ(watcher.stateFileURL(), stateFile());
    EXPECT_EQ(watcher.chipLabel(), ChipLabel::machineChipLabel(host_));
    // The first reload, inside construction, already read the file.
    EXPECT_EQ(watcher.status(), builtFrom(text));
    EXPECT_EQ(watcher.status().barTint, PellBarTint::cool);
    EXPECT_EQ(watcher.lastIconTint(), PellBarTint::cool);
    EXPECT_EQ(watcher.iconImage().text(MenuBarIcon::tintTextKey).toStdString(), "cool");
    EXPECT_FALSE(watcher.protectBusy());
    EXPECT_FALSE(watcher.ackBusy());
    EXPECT_FALSE(watcher.checkInFlight());
    EXPECT_FALSE(watcher.cliAvailable());
    EXPECT_EQ(watcher.timer(), nullptr);
}

TEST_F(StateWatcherTest, FirstLaunchTurnsTheLoginItemOnOnce) {
    writeFile(stateFile(), heatJson());
    {
        StateWatcher first(dependencies());
        EXPECT_TRUE(first.openAtLogin());
        EXPECT_TRUE(settings_.contains(LoginAtLaunch::didApplyDefaultKey));
        EXPECT_TRUE(fs::exists(loginItems_.entryPath()));
    }
    // The user turned it off; the default is not applied again.
    ASSERT_FALSE(loginItems_.unregisterApp().has_value());
    StateWatcher second(dependencies());
    EXPECT_FALSE(second.openAtLogin());
    EXPECT_FALSE(fs::exists(loginItems_.entryPath()));
}

TEST_F(StateWatcherTest, LiveSampleIsLaidOverOnlyWhenTheFileWasRead) {
    host_.load = 3.7;
    host_.cpus = 10;
    std::string text = heatJson();
    writeFile(stateFile(), text);
    StateWatcher watcher(dependencies());

    std::optional<LastMetrics> live = LiveMetricsSampler::sample(false, host_);
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(watcher.status(), builtFrom(text).withLiveMetrics(*live));
    EXPECT_EQ(watcher.status().metricsLine, "load 37% · swap n/a");

    // Missing file: the status built without a state, and no sample.
    fs::remove(stateFile());
    watcher.reload();
    EXPECT_EQ(watcher.status(), builtFrom(std::nullopt));
    EXPECT_FALSE(watcher.status().metricsLine.has_value());
}

TEST_F(StateWatcherTest, FileAppearingLaterIsPickedUpOnlyAtTheChosenPlace) {
    // Nothing anywhere at start: the data home falls back to the default location, although
    // VORLIX_HOME names another directory.
    StateWatcher watcher(dependencies());
    ASSERT_EQ(watcher.stateFileURL(), defaultStateFile());
    const PellStatus empty = builtFrom(std::nullopt);
    EXPECT_EQ(watcher.status(), empty);

    writeFile(stateFile(), heldJson()); // the VORLIX_HOME candidate, not chosen
    watcher.reload();
    EXPECT_EQ(watcher.status(), empty);

    std::string text = heatJson();
    writeFile(defaultStateFile(), text);
    watcher.reload();
    EXPECT_EQ(watcher.status(), PellStatusBuilder::build(HeatState::parse(text), watcher.dataHome(),
                                                         unitDirectory(), now_));
    EXPECT_EQ(watcher.status().barTint, PellBarTint::cool);
}

TEST_F(StateWatcherTest, UnreadableFileKeepsTheStatusButRefreshesTheRest) {
    std::string text = heatJson();
    writeFile(stateFile(), text);

    // Ways for the file to exist and yet not be readable. A directory works for every user;
    // permissions only stop a user that is not root.
    std::vector<std::pair<std::string, std::function<void()>>> ways = {{"directory", [&] {
                                                                            fs::remove(stateFile());
                                                                            fs::create_directories(
                                                                                stateFile());
                                                                        }}};
    if (geteuid() != 0) {
        ways.emplace_back("mode 000", [&] {
            writeFile(stateFile(), text);
            fs::permissions(stateFile(), fs::perms::none);
        });
    }

    for (const auto& [name, makeUnreadable] : ways) {
        SCOPED_TRACE(name);
        fs::remove_all(stateFile());
        fs::remove_all(data_ / "state" / "managed.json");
        fs::remove_all(data_ / "state" / "protect-mode.json");
        writeFile(stateFile(), text);
        StateWatcher watcher(dependencies());
        const PellStatus before = watcher.status();
        ASSERT_EQ(before.barTint, PellBarTint::cool);

        makeUnreadable();
        // Anything that rebuilds the status would now show protection off.
        writeFile(data_ / "state" / "managed.json", "{\"disabledAt\": \"2025-03-14T09:00:00Z\"}");
        writeFile(data_ / "state" / "protect-mode.json", "{\"mode\": \"pause\"}");
        host_.load = 2.0; // a live sample would change the metrics line
        QSignalSpy statusSpy(&watcher, &StateWatcher::statusChanged);
        QSignalSpy iconSpy(&watcher, &StateWatcher::iconImageChanged);
        QSignalSpy workSpy(&watcher, &StateWatcher::workSavedOnChanged);

        watcher.reload();

        EXPECT_EQ(statusSpy.count(), 0);
        EXPECT_EQ(watcher.status(), before);
        EXPECT_EQ(iconSpy.count(), 0);
        EXPECT_EQ(workSpy.count(), 1);
        EXPECT_TRUE(watcher.workSavedOn());
        host_.load.reset();
        fs::permissions(stateFile(), fs::perms::owner_all, fs::perm_options::add);
    }
}

TEST_F(StateWatcherTest, InvalidContentGivesTheStatusWithoutAState) {
    host_.load = 1.0;
    host_.cpus = 4;
    writeFile(stateFile(), heldJson());
    StateWatcher watcher(dependencies());
    ASSERT_EQ(watcher.status().barTint, PellBarTint::protect);

    std::optional<LastMetrics> live = LiveMetricsSampler::sample(false, host_);
    ASSERT_TRUE(live.has_value());
    for (const char* content : {"{not json", "[1, 2, 3]", "\"heat\"", "", "null"}) {
        SCOPED_TRACE(content);
        writeFile(stateFile(), content);
        watcher.reload();
        // The file was read, so the live sample is still laid over.
        EXPECT_EQ(watcher.status(), builtFrom(std::nullopt).withLiveMetrics(*live));
        EXPECT_EQ(watcher.status().barTint, PellBarTint::waiting);
        EXPECT_EQ(watcher.lastIconTint(), PellBarTint::waiting);
    }
}

TEST_F(StateWatcherTest, IconIsRenderedOnlyWhenTheTintChanges) {
    writeFile(stateFile(), heatJson());
    StateWatcher watcher(dependencies());
    const qint64 firstKey = watcher.iconImage().cacheKey();
    QSignalSpy iconSpy(&watcher, &StateWatcher::iconImageChanged);

    watcher.reload();
    watcher.reload();
    EXPECT_EQ(iconSpy.count(), 0);
    EXPECT_EQ(watcher.iconImage().cacheKey(), firstKey);

    // The exists branch runs the icon step twice; a change still gives exactly one image.
    writeFile(stateFile(), heldJson());
    watcher.reload();
    ASSERT_EQ(iconSpy.count(), 1);
    EXPECT_EQ(watcher.lastIconTint(), PellBarTint::protect);
    EXPECT_EQ(watcher.iconImage().text(MenuBarIcon::tintTextKey).toStdString(), "protect");
    EXPECT_EQ(iconSpy.at(0).at(0).value<QImage>().text(MenuBarIcon::tintTextKey).toStdString(),
              "protect");
    watcher.reload();
    EXPECT_EQ(iconSpy.count(), 1);

    // Protection off: the file is unchanged, the tint follows the management file.
    writeFile(data_ / "state" / "managed.json", "{\"disabledAt\": \"x\"}");
    watcher.reload();
    EXPECT_EQ(iconSpy.count(), 2);
    EXPECT_EQ(watcher.lastIconTint(), PellBarTint::unprotected);
}

TEST_F(StateWatcherTest, EveryPublishedPropertyHasANotifySignal) {
    writeFile(stateFile(), heatJson());
    StateWatcher watcher(dependencies());
    const QMetaObject* meta = watcher.metaObject();
    for (const char* name :
         {"status", "iconImage", "dataHome", "cliAvailable", "protectBusy", "ackBusy",
          "checkInFlight", "workSavedOn", "throttleActive", "throttledLabels", "openAtLogin"}) {
        SCOPED_TRACE(name);
        int index = meta->indexOfProperty(name);
        ASSERT_GE(index, 0);
        QMetaProperty property = meta->property(index);
        EXPECT_TRUE(property.hasNotifySignal());
        EXPECT_TRUE(property.read(&watcher).isValid());
    }
    EXPECT_EQ(watcher.property("status").value<PellStatus>(), watcher.status());
}

// The order in which one reload assigns the published properties, as seen by an observer.
class SignalLog {
public:
    explicit SignalLog(StateWatcher& watcher) {
        auto note = [this](const char* name) { return [this, name] { names.push_back(name); }; };
        QObject::connect(&watcher, &StateWatcher::statusChanged, &context_, note("status"));
        QObject::connect(&watcher, &StateWatcher::iconImageChanged, &context_, note("icon"));
        QObject::connect(&watcher, &StateWatcher::cliAvailableChanged, &context_, note("cli"));
        QObject::connect(&watcher, &StateWatcher::workSavedOnChanged, &context_, note("workSaved"));
        QObject::connect(&watcher, &StateWatcher::throttleActiveChanged, &context_,
                         note("throttleActive"));
        QObject::connect(&watcher, &StateWatcher::throttledLabelsChanged, &context_,
                         note("throttledLabels"));
        QObject::connect(&watcher, &StateWatcher::checkInFlightChanged, &context_,
                         note("checkInFlight"));
    }
    std::vector<std::string> names;

private:
    QObject context_;
};

TEST_F(StateWatcherTest, AReloadAnnouncesOnlyWhatChangedInOrder) {
    writeFile(stateFile(), heatJson());
    StateWatcher watcher(dependencies());
    using Names = std::vector<std::string>;

    // Nothing changed: several idle seconds tell no observer anything, although the clock moves
    // the status's age text ("30s ago", "31s ago", ...).
    {
        SignalLog log(watcher);
        for (int second = 0; second < 5; ++second) {
            now_ += 1s;
            watcher.reload();
        }
        EXPECT_EQ(log.names, Names{});
        EXPECT_EQ(watcher.status().lastCheckAge, "35s ago") << "kept fresh all the same";
    }
    {
        // File present, new tint: the image follows the status at once.
        writeFile(stateFile(), heldJson());
        SignalLog log(watcher);
        watcher.reload();
        EXPECT_EQ(log.names, (Names{"status", "icon"}));
    }
    {
        // The side facts, each when it changes, in the refreshers' order.
        writeFile(data_ / "state" / "protect-mode.json", "{\"mode\": \"pause\"}");
        writeFile(data_ / "state" / "throttle.json",
                  "{\"level\": 1, \"targets\": [{\"label\": \"a\"}]}");
        fs::copy_file(testing::FakeChecker::nativeProgram(), bundle_ / "vorlix");
        SignalLog log(watcher);
        watcher.reload();
        EXPECT_EQ(log.names, (Names{"cli", "workSaved", "throttleActive", "throttledLabels"}));
        writeFile(data_ / "state" / "throttle.json",
                  "{\"level\": 1, \"targets\": [{\"label\": \"b\"}]}");
        watcher.reload();
        EXPECT_EQ(log.names, (Names{"cli", "workSaved", "throttleActive", "throttledLabels",
                                    "throttledLabels"}));
    }
    {
        // File gone: the image comes after the side facts.
        fs::remove(stateFile());
        fs::remove(data_ / "state" / "protect-mode.json");
        SignalLog log(watcher);
        watcher.reload();
        EXPECT_EQ(log.names, (Names{"status", "workSaved", "icon"}));
    }
    {
        // File unreadable: no status; nothing else changed, so nothing at all.
        fs::create_directories(stateFile());
        SignalLog log(watcher);
        watcher.reload();
        watcher.reload();
        EXPECT_EQ(log.names, Names{});
    }
}

// The label turns to "Checking in a moment." once the last check is 90 seconds old; the status
// does not record that turn, so the watcher announces it by itself, once.
TEST_F(StateWatcherTest, TheOverdueTurnIsAnnouncedOnce) {
    writeFile(stateFile(), heatJson());
    StateWatcher watcher(dependencies());
    QSignalSpy statusSpy(&watcher, &StateWatcher::statusChanged);
    now_ += 59s; // 89 s after the check
    watcher.reload();
    EXPECT_EQ(statusSpy.count(), 0);
    now_ += 2s; // 91 s
    watcher.reload();
    EXPECT_EQ(statusSpy.count(), 1);
    now_ += 1s;
    watcher.reload();
    EXPECT_EQ(statusSpy.count(), 1);
}

TEST_F(StateWatcherTest, SideFilesAreReadAfreshOnEveryReload) {
    writeFile(stateFile(), heatJson());
    StateWatcher watcher(dependencies());
    EXPECT_FALSE(watcher.workSavedOn());
    EXPECT_FALSE(watcher.throttleActive());
    EXPECT_TRUE(watcher.throttledLabels().isEmpty());

    writeFile(data_ / "state" / "protect-mode.json", "{\"mode\": \"pause\"}");
    writeFile(data_ / "state" / "throttle.json",
              "{\"level\": 1, \"targets\": [{\"label\": \"ollama\"}, {\"label\": \"llama-server\"},"
              " {\"label\": \"ollama\"}]}");
    watcher.reload();
    EXPECT_TRUE(watcher.workSavedOn());
    EXPECT_TRUE(watcher.throttleActive());
    EXPECT_EQ(watcher.throttledLabels(), (QStringList{"llama-server", "ollama"}));
    EXPECT_EQ(watcher.throttledLabelSet(), (std::set<std::string>{"llama-server", "ollama"}));

    writeFile(data_ / "state" / "protect-mode.json", "{\"mode\": \"Pause\"}");
    writeFile(data_ / "state" / "throttle.json", "{\"level\": 1}");
    watcher.reload();
    EXPECT_FALSE(watcher.workSavedOn());
    EXPECT_TRUE(watcher.throttleActive());
    EXPECT_TRUE(watcher.throttledLabels().isEmpty());

    writeFile(data_ / "state" / "throttle.json",
              "{\"level\": 2, \"targets\": [{\"label\": \"a\"}]}");
    watcher.reload();
    ASSERT_TRUE(watcher.throttleActive());
    fs::remove(data_ / "state" / "throttle.json");
    fs::remove(data_ / "state" / "protect-mode.json");
    watcher.reload();
    EXPECT_FALSE(watcher.throttleActive());
    EXPECT_TRUE(watcher.throttledLabelSet().empty());
    EXPECT_FALSE(watcher.workSavedOn());
}

// A reload reads each of the checker's files once when it changed, and not at all when it did
// not: replaced by rename, rewritten in place with the same size, or just touched.
TEST_F(StateWatcherTest, AFileIsReadAgainOnlyWhenItChanged) {
    const fs::path state = data_ / "state";
    const fs::path agents = agentService().parent_path();
    writeFile(stateFile(), heatJson());
    writeFile(state / "protect-mode.json", "{\"mode\": \"pause\"}");
    writeFile(state / "throttle.json", "{\"level\": 1, \"targets\": [{\"label\": \"ollama\"}]}");
    StateWatcher watcher(dependencies());
    const std::vector<std::string> cached = {"heat-state.json", "protect-mode.json",
                                             "throttle.json"};
    {
        testing::OpenCounter opens({state, agents});
        watcher.reload();
        watcher.reload();
        const auto counted = opens.take();
        for (const std::string& name : cached) {
            EXPECT_EQ(counted.count(state / name), 0U) << name << " read although unchanged";
        }
        for (const auto& [file, count] : counted) {
            EXPECT_LE(count, 2) << file;
        }
    }
    struct Change {
        const char* what;
        std::function<void(const fs::path&)> apply;
    };
    const Change changes[] = {
        {"replaced by rename",
         [](const fs::path& file) {
             const std::string text = testing::readFileText(file);
             writeFile(fs::path(file.string() + ".tmp"), text);
             fs::rename(fs::path(file.string() + ".tmp"), file);
         }},
        {"rewritten in place, same size",
         [](const fs::path& file) { writeFile(file, testing::readFileText(file)); }},
    };
    for (const Change& change : changes) {
        for (const std::string& name : cached) {
            SCOPED_TRACE(std::string(change.what) + ": " + name);
            // Apart from the last reading's timestamps by more than any clock tick.
            std::this_thread::sleep_for(5ms);
            change.apply(state / name);
            testing::OpenCounter opens({state});
            watcher.reload();
            watcher.reload();
            const auto counted = opens.take();
            EXPECT_EQ(counted.count(state / name), 1U);
            for (const std::string& other : cached) {
                if (other != name) {
                    EXPECT_EQ(counted.count(state / other), 0U) << other;
                }
            }
        }
    }
    EXPECT_TRUE(watcher.workSavedOn());
    EXPECT_TRUE(watcher.throttleActive());
    const PellStatus expected = builtFrom(heatJson());
    EXPECT_EQ(watcher.status().headline, expected.headline);
    EXPECT_EQ(watcher.status().barTint, expected.barTint);
}

TEST_F(StateWatcherTest, CheckerProgramAppearingTurnsCliAvailableOn) {
    writeFile(stateFile(), heatJson());
    StateWatcher watcher(dependencies());
    EXPECT_FALSE(watcher.cliAvailable());

    // The script form in the working directory's "dist", first without the executable bit.
    fs::path script = cwd_ / "dist" / "vorlix.mjs";
    fs::create_directories(script.parent_path());
    fs::copy_file(testing::FakeChecker::scriptProgram(), script);
    fs::permissions(script, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::remove);
    watcher.reload();
    EXPECT_FALSE(watcher.cliAvailable());
    fs::permissions(script, fs::perms::owner_exec, fs::perm_options::add);
    watcher.reload();
    EXPECT_TRUE(watcher.cliAvailable());

    fs::remove(script);
    watcher.reload();
    EXPECT_FALSE(watcher.cliAvailable());
    fs::copy_file(testing::FakeChecker::nativeProgram(), bundle_ / "vorlix");
    watcher.reload();
    EXPECT_TRUE(watcher.cliAvailable());
}

ProcessInfo withCommandLine(pid_t pid, std::string commandLine) {
    ProcessInfo process;
    process.pid = pid;
    process.commandLine = std::move(commandLine);
    return process;
}

// The command lines are looked at only while the checker found is the script form, which does
// not take the state lock; for the program forms the lock is the whole answer.
TEST_F(StateWatcherTest, CommandLinesCountOnlyForTheScriptForm) {
    struct Case {
        const char* commandLine;
        bool inFlight;
    };
    const Case cases[] = {
        {"node /opt/vorlix/vorlix.ts check", true},
        // The patterns are regular expressions, as pgrep -f takes them: "." is any character.
        {"node /opt/vorlixXts check", true},
        {"/Applications/Vorlix.app/Contents/MacOS/vorlix check", true},
        {"/usr/bin/vorlix check", true},
        {"/usr/bin/vorlix status", false},
        {"/usr/bin/notvorlix check", false},
    };
    writeFile(stateFile(), heatJson());
    const fs::path script = cwd_ / "dist" / "vorlix.mjs";
    fs::create_directories(script.parent_path());
    for (const bool scriptForm : {true, false}) {
        if (scriptForm) {
            fs::copy_file(testing::FakeChecker::scriptProgram(), script,
                          fs::copy_options::overwrite_existing);
        } else {
            fs::remove(script);
            fs::copy_file(testing::FakeChecker::nativeProgram(), bundle_ / "vorlix");
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(scriptForm ? "script: " : "program: ") + c.commandLine);
            int reads = 0;
            StateWatcher::Dependencies deps = dependencies();
            deps.processCommandLines = [&] {
                ++reads;
                return std::vector<ProcessInfo>{withCommandLine(10, "/usr/bin/bash"),
                                                withCommandLine(11, c.commandLine)};
            };
            StateWatcher watcher(std::move(deps));
            ASSERT_TRUE(watcher.cliAvailable());
            EXPECT_EQ(watcher.checkInFlight(), scriptForm && c.inFlight);
            watcher.reload();
            EXPECT_EQ(watcher.checkInFlight(), scriptForm && c.inFlight);
            EXPECT_EQ(reads, scriptForm ? 2 : 0) << "one reading per reload, and only then";
        }
    }
}

// Holds "state/.lock" as every checker command does (open with O_CREAT, then flock), from a
// process of its own that does nothing else until it is killed.
class LockHolder {
public:
    explicit LockHolder(const fs::path& lockFile, int operation = LOCK_EX) {
        int ready[2];
        if (::pipe(ready) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls in the child of a threaded process.
            const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            const char byte = (fd >= 0 && ::flock(fd, operation) == 0) ? '1' : '0';
            (void)::write(ready[1], &byte, 1);
            for (;;) {
                ::pause();
            }
        }
        ::close(ready[1]);
        char byte = '0';
        locked_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1 && byte == '1';
        ::close(ready[0]);
    }
    ~LockHolder() { stop(); }
    bool locked() const { return locked_; }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

TEST_F(StateWatcherTest, TheStateLockHeldByAnotherProcessIsACheckInFlight) {
    writeFile(stateFile(), heatJson());
    fs::copy_file(testing::FakeChecker::nativeProgram(), bundle_ / "vorlix");
    const fs::path lock = data_ / "state" / ".lock";
    StateWatcher watcher(dependencies());
    QSignalSpy spy(&watcher, &StateWatcher::checkInFlightChanged);
    EXPECT_FALSE(watcher.checkInFlight());
    EXPECT_FALSE(fs::exists(lock)) << "the look made the lock file";

    LockHolder holder(lock);
    ASSERT_TRUE(holder.locked());
    watcher.reload();
    EXPECT_TRUE(watcher.checkInFlight());
    EXPECT_EQ(spy.count(), 1);
    watcher.reload();
    EXPECT_EQ(spy.count(), 1);

    holder.stop();
    watcher.reload();
    EXPECT_FALSE(watcher.checkInFlight());
    EXPECT_EQ(spy.count(), 2);

    // A shared holder is no checker: checkers only ever lock exclusively.
    LockHolder reader(lock, LOCK_SH);
    ASSERT_TRUE(reader.locked());
    watcher.reload();
    EXPECT_FALSE(watcher.checkInFlight());
}

// A process that holds "state/.lock" under a checker's command line: flock(1) started as
// `exec -a "<command line>"`, so the kernel shows that command line for the holder.
class NamedLockHolder {
public:
    NamedLockHolder(const fs::path& lockFile, const std::string& commandLine) {
        const std::string script = "exec -a \"" + commandLine + "\" flock --exclusive --close '" +
                                   lockFile.string() + "' sleep 30";
        std::string shell = "bash";
        std::string dashC = "-c";
        std::string body = script;
        char* argv[] = {shell.data(), dashC.data(), body.data(), nullptr};
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // A group of its own, so the holder and its sleeping child go together.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawnp(&pid_, "bash", nullptr, &attributes, argv, environ) != 0) {
            pid_ = -1;
        }
        posix_spawnattr_destroy(&attributes);
    }
    ~NamedLockHolder() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// The other checker commands take the lock as well, the unload for seconds; they are no check.
// A check and the resident agent, whose lock is held only while it checks, are.
TEST_F(StateWatcherTest, OnlyACheckHoldingTheLockIsACheckInFlight) {
    if (!fs::exists("/proc/locks")) {
        GTEST_SKIP() << "no /proc/locks: every holder counts as a check here";
    }
    writeFile(stateFile(), heatJson());
    fs::copy_file(testing::FakeChecker::nativeProgram(), bundle_ / "vorlix");
    const fs::path lock = data_ / "state" / ".lock";
    struct Case {
        const char* commandLine;
        bool inFlight;
    };
    const Case cases[] = {
        {"/usr/bin/vorlix unload-listed", false},
        {"/usr/bin/vorlix enable", false},
        {"/usr/bin/vorlix check", true},
        {"/usr/bin/vorlix agent", true},
    };
    StateWatcher watcher(dependencies());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commandLine);
        NamedLockHolder holder(lock, c.commandLine);
        ASSERT_TRUE(holder.started());
        // Until the holder has the lock (a moment after it starts).
        ASSERT_TRUE(QTest::qWaitFor([&] { return StateLockProbe::heldExclusively(lock); }, 5000));
        watcher.reload();
        EXPECT_EQ(watcher.checkInFlight(), c.inFlight);
    }
}

TEST_F(StateWatcherTest, NoCommandLinesMeansNoCheckInFlight) {
    writeFile(stateFile(), heatJson());
    StateWatcher watcher(dependencies());
    EXPECT_FALSE(watcher.checkInFlight());
    EXPECT_FALSE(StateWatcher::checkProcessRunning("vorlix.ts check", {}));
    // An expression that does not compile matches nothing.
    EXPECT_FALSE(StateWatcher::checkProcessRunning("(", {withCommandLine(1, "(")}));
}

// A process whose command line reads "node vorlix.ts check 30", killed with the test.
class FakeRunningCheck {
public:
    FakeRunningCheck() {
        std::string arg0 = "node vorlix.ts check";
        std::string seconds = "30";
        char* argv[] = {arg0.data(), seconds.data(), nullptr};
        if (posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
        }
    }
    ~FakeRunningCheck() { stop(); }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // Until the kernel shows the new program's arguments (a moment after posix_spawn returns).
    bool waitUntilVisible() const {
        for (int attempt = 0; attempt < 400; ++attempt) {
            if (std::optional<ProcessInfo> found = ProcessTable::find(pid_);
                found && found->commandLine == "node vorlix.ts check 30") {
                return true;
            }
            usleep(5000);
        }
        return false;
    }

private:
    pid_t pid_ = -1;
};

TEST_F(StateWatcherTest, TheRealProcessTableShowsARunningCheck) {
    FakeRunningCheck check;
    ASSERT_TRUE(check.started());
    ASSERT_TRUE(check.waitUntilVisible());
    writeFile(stateFile(), heatJson());
    // The script form is the one recognised by its command line.
    fs::create_directories(cwd_ / "dist");
    fs::copy_file(testing::FakeChecker::scriptProgram(), cwd_ / "dist" / "vorlix.mjs");
    StateWatcher::Dependencies deps = dependencies();
    // The live table, but only this test's check: other tests on the machine run checkers too.
    const pid_t pid = check.pid();
    deps.processCommandLines = [pid] {
        std::vector<ProcessInfo> table = ProcessTable::commandLines();
        std::erase_if(table, [pid](const ProcessInfo& p) { return p.pid != pid; });
        return table;
    };
    StateWatcher watcher(std::move(deps));

    EXPECT_TRUE(watcher.checkInFlight());
    EXPECT_TRUE(StateWatcher::checkProcessRunning("vorlix.ts check"));

    check.stop();
    watcher.reload();
    EXPECT_FALSE(watcher.checkInFlight());
}

// What the waited-for children of this process have cost so far. Any program that ran and was
// reaped leaves page faults here, so an unchanged count means no child ran.
struct ChildUsage {
    long minorFaults = 0;
    long majorFaults = 0;
    long cpuMicros = 0;

    bool operator==(const ChildUsage&) const = default;
};

ChildUsage childUsage() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto micros = [](const timeval& t) { return t.tv_sec * 1'000'000L + t.tv_usec; };
    return {usage.ru_minflt, usage.ru_majflt, micros(usage.ru_utime) + micros(usage.ru_stime)};
}

void PrintTo(const ChildUsage& u, std::ostream* out) {
    *out << "minflt " << u.minorFaults << " majflt " << u.majorFaults << " cpu " << u.cpuMicros
         << " us";
}

TEST_F(StateWatcherTest, AReloadStartsNoChildProcess) {
    writeFile(stateFile(), heldJson());
    writeFile(data_ / "state" / "throttle.json", "{\"level\": 1}");
    // The real tables and a search for the checker that ends on the path, where `which` used to
    // be started: nothing in the bundle, no script above the working directory.
    StateWatcher::Dependencies deps = dependencies();
    deps.processCommandLines = [] { return ProcessTable::commandLines(); };
    StateWatcher watcher(std::move(deps));
    ASSERT_FALSE(watcher.cliAvailable());

    // The count does move when a child runs.
    const ChildUsage beforeTrue = childUsage();
    ASSERT_TRUE(Subprocess::run("/bin/true", {}).succeeded());
    ASSERT_NE(childUsage(), beforeTrue);

    const ChildUsage before = childUsage();
    for (int i = 0; i < 20; ++i) {
        watcher.reload();
    }
    EXPECT_EQ(childUsage(), before);

    // Nor when the checker is found on the path.
    fs::copy_file(testing::FakeChecker::nativeProgram(), emptyBin_ / "vorlix");
    watcher.reload();
    EXPECT_TRUE(watcher.cliAvailable());
    EXPECT_EQ(childUsage(), before);
}

TEST_F(StateWatcherTest, TheRepeatingTimerPicksUpANewFile) {
    writeFile(stateFile(), heatJson());
    StateWatcher::Dependencies deps = dependencies();
    deps.startTimer = true;
    StateWatcher watcher(std::move(deps));
    ASSERT_NE(watcher.timer(), nullptr);
    EXPECT_EQ(watcher.timer()->interval(), 1000);
    EXPECT_TRUE(watcher.timer()->isActive());
    ASSERT_EQ(watcher.status().barTint, PellBarTint::cool);

    writeFile(stateFile(), heldJson());
    // The one-second period is checked above; the wait only has to outlast a busy machine
    // (sanitizer builds on a loaded CI runner have missed 1.8 s).
    QSignalSpy iconSpy(&watcher, &StateWatcher::iconImageChanged);
    EXPECT_TRUE(testing::waitUntil([&] { return !iconSpy.isEmpty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(watcher.status().barTint, PellBarTint::protect);
}

} // namespace
} // namespace vorlix
