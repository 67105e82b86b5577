/*
 * Drives the uninstall flow of a StateWatcher against a scripted desktop, and tests on its own the
 * choice of what goes to the trash. A flow test sets the answers, calls uninstallVorlix() and
 * reads what it left behind: alerts and events in the desktop, command lines from the checker
 * double and the recording systemctl, and files in a temporary home. A checker in the bundle
 * folder removes the agent; without one, the app calls systemctl and deletes the unit files
 * itself. Answers are given in the order of the alerts, and a step that fails adds an alert of its
 * own between the questions.
 */
#include "VorlixMenuBar/Watcher/StateWatcher.hpp"

#include "VorlixCore/system/AgentLabel.hpp"
#include "VorlixCore/system/InstallLayout.hpp"
#include "VorlixCore/text/L10n.hpp"
#include "VorlixMenuBar/Housekeeping/LoginAtLaunch.hpp"
#include "VorlixMenuBar/Housekeeping/UninstallPlatform.hpp"
#include "checker/FakeChecker.hpp"
#include "menubar/WatcherTestSupport.hpp"
#include "support/CapturedSyslog.hpp"
#include "support/TestSupport.hpp"

#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix {
namespace {

namespace fs = std::filesystem;
using testing::readFileText;
using testing::waitUntil;
using testing::writeFile;
using Args = std::vector<std::string>;

// Button indexes of the three alerts, in their order on screen.
constexpr int uninstallButton = 0;
constexpr int cancelButton = 1;
// Here index 0 is the choice that changes nothing, while in the other two alerts 0 goes ahead. The
// answers {0, 0, 0} therefore uninstall, keep the data and move the app to the trash.
constexpr int keepDataButton = 0;
constexpr int removeDataButton = 1;
constexpr int moveToTrashButton = 0;
constexpr int keepAppButton = 1;

// Held as a std::string so that the expected texts below can be joined with +.
const std::string agentLabel(AgentLabel);

// One watcher's world for the uninstall: the agent's unit files where the install layout puts
// them (inside the test's XDG config directory), a recording `systemctl` on the watcher's search
// path, the running program inside the test's home, and a desktop that answers from a script.
class UninstallWorld : public testing::WatcherWorld {
protected:
    fs::path fakeBin_ = testing::made(temp_ / "fake-bin");
    // Created by the first run of the fake systemctl, so a test in which it is never called has no
    // such file.
    fs::path systemctlLog_ = temp_ / "systemctl.log";
    // Sits in a folder of its own below the home, which is why the trash step takes that whole
    // folder and not just this file.
    fs::path program_ = home_ / "Apps" / "Vorlix" / "vorlix-menubar";
    // Carries the script in and the results out, and must outlive the watcher that uses it. Tests
    // with several cases assign a new one before they build the next watcher, which drops the
    // alerts, events and quit count of the case before.
    testing::ScriptedDesktop scripted_;

    // The base class goes first, since its folders are used here. Afterwards the agent's files,
    // one saved state file and the program exist, and systemctl is the recording one. No checker
    // is installed: a test that wants one calls installChecker() before the uninstall. The
    // contents are placeholders, as the tests look only at whether these files exist.
    void SetUp() override {
        WatcherWorld::SetUp();
        for (const fs::path& file : agentFiles()) {
            writeFile(file, "[Unit]\n");
        }
        writeFile(data_ / "state" / "heat-state.json", "{}\n");
        writeFile(program_, "");
        installFakeSystemctl();
    }

    // The search path holds nothing but two folders of the test, so the systemctl of the machine
    // that runs the tests is not found through it, and deleting the fake one leaves none to start.
    Subprocess::Environment environment() const {
        return {{"HOME", home_.string()},
                {"VORLIX_HOME", data_.string()},
                {"XDG_CONFIG_HOME", xdg_.string()},
                {"PATH", emptyBin_.string() + ":" + fakeBin_.string()}};
    }

    // Asks InstallLayout for the paths, so the tests follow the layout instead of repeating it.
    // The order matters: index 1 is the timer file, which one case below removes by position.
    std::vector<fs::path> agentFiles() const {
        return InstallLayout::agentFiles(
            InstallLayout::launchAgentsDirectory(environment(), home_));
    }

    // Writes each run's arguments to the log, one line per run, each argument in brackets.
    void installFakeSystemctl() {
        const fs::path script = fakeBin_ / "systemctl";
        // The brackets keep the borders between arguments visible: the two arguments "stop" and "a
        // b" are logged as [stop][a b]. The braces put the whole line under a single append, and
        // the closing echo makes the script end with success.
        writeFile(script,
                  "#!/bin/sh\n{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> '" +
                      systemctlLog_.string() + "'\n");
        // Without the execute bit the script could not be started, and the test would run the case
        // of a missing systemctl instead.
        fs::permissions(script, fs::perms::owner_all);
    }

    std::vector<std::string> systemctlRuns() const {
        std::vector<std::string> runs;
        std::istringstream in(readFileText(systemctlLog_));
        for (std::string line; std::getline(in, line);) {
            runs.push_back(line);
        }
        return runs;
    }

    // Puts the double where the watcher looks for its checker, which switches the flow from
    // systemctl to the checker. copy_file throws when the target already exists, so call this once
    // per test, outside any loop over cases.
    void installChecker() {
        fs::copy_file(testing::FakeChecker::nativeProgram(), bundle_ / "vorlix");
    }

    // Gives the arguments alone; a test that needs the process ids asks FakeChecker::invocations
    // itself. The double's log is read again on each call, so this also works from inside an
    // alert, halfway through the flow.
    std::vector<Args> checkerRuns() const {
        std::vector<Args> runs;
        for (const auto& run : testing::FakeChecker::invocations(data_)) {
            runs.push_back(run.args);
        }
        return runs;
    }

    // The usual watcher of these tests. Those that need a time limit, a mode of the double or
    // another program path fill in the dependencies themselves. With startTimer off, the list of
    // checker runs can be compared in full with what the uninstall should have started.
    std::unique_ptr<StateWatcher> makeWatcher() {
        StateWatcher::Dependencies deps = baseDependencies();
        deps.environment = environment();
        deps.desktop = scripted_;
        deps.startTimer = false;
        deps.runningProgram = program_;
        auto watcher = std::make_unique<StateWatcher>(std::move(deps));
        // The flow may remove saved data and the file checks look in data_, so both have to mean
        // the same folder.
        EXPECT_EQ(watcher->dataHome(), data_);
        return watcher;
    }

    std::vector<std::string> alertTitles() const {
        std::vector<std::string> titles;
        for (const Alert& alert : scripted_.alerts) {
            titles.push_back(alert.title);
        }
        return titles;
    }

    bool allAgentFilesExist() const {
        for (const fs::path& file : agentFiles()) {
            if (!fs::exists(file)) {
                return false;
            }
        }
        return true;
    }
};

// Nothing may change before the first alert is answered with Uninstall. Both rounds share one set
// of files and login items, which works only because Cancel leaves them alone: what the first
// round checks at its end is what the second one starts from.
TEST_F(UninstallWorld, TheFirstAlertSaysWhatHappensAndCancelChangesNothing) {
    installChecker();
    // The alert closed without an answer counts as Cancel.
    for (int answer : {cancelButton, -1}) {
        SCOPED_TRACE(answer);
        scripted_ = testing::ScriptedDesktop();
        scripted_.answers = {answer};
        auto watcher = makeWatcher();
        ASSERT_TRUE(watcher->openAtLogin());
        // Drops what was recorded while the watcher was built, so the exact list below holds the
        // uninstall's own entries.
        scripted_.events.clear();
        scripted_.policies.clear();

        watcher->uninstallVorlix();

        ASSERT_EQ(scripted_.alerts.size(), 1u);
        const Alert& first = scripted_.alerts[0];
        EXPECT_EQ(first.title, "Uninstall Vorlix?");
        EXPECT_EQ(first.buttons, (Args{"Uninstall", "Cancel"}));
        // The text has to name both things that will go, the login item and the agent with its
        // label in parentheses, and has to speak of the machine in words that fit Linux.
        EXPECT_NE(first.text.find("Open at Login"), std::string::npos) << first.text;
        EXPECT_NE(first.text.find("(" + agentLabel + ")"), std::string::npos) << first.text;
        EXPECT_NE(first.text.find("this computer"), std::string::npos) << first.text;
        EXPECT_EQ(first.text.find("Mac"), std::string::npos) << first.text;

        // The app turns into a regular one for the alert and back into an accessory afterwards,
        // also when the user cancels.
        EXPECT_EQ(scripted_.events,
                  (Args{"policy regular", "alert Uninstall Vorlix?", "policy accessory"}));
        EXPECT_TRUE(watcher->openAtLogin());
        EXPECT_TRUE(LoginAtLaunch::isEnabled(loginItems_));
        EXPECT_TRUE(allAgentFilesExist());
        EXPECT_TRUE(fs::exists(data_ / "state" / "heat-state.json"));
        EXPECT_TRUE(fs::exists(program_));
        EXPECT_TRUE(checkerRuns().empty());
        EXPECT_TRUE(systemctlRuns().empty());
        // A quit can be left to the event loop, as on the way to the trash, so the loop gets 20 ms
        // to deliver one before the count is read.
        QTest::qWait(20);
        EXPECT_EQ(scripted_.quits, 0);
    }
}

// The end state would not show when the agent was removed, so the test looks twice: from inside
// the second alert and after the flow. By the second question the checker has run and Open at
// Login is off, whatever the user then answers about the data.
TEST_F(UninstallWorld, WithTheCheckerTheCheckerRemovesTheAgentAndTheFallbackNeverRuns) {
    installChecker();
    scripted_.answers = {uninstallButton, keepDataButton, keepAppButton};
    auto watcher = makeWatcher();
    ASSERT_TRUE(watcher->openAtLogin());
    // What was done by the time the second alert asked about the data.
    std::optional<std::vector<Args>> runsAtSecondAlert;
    // Starts with the value that fails, so a second alert that never came cannot pass for a login
    // item that was switched off.
    bool loginItemOnAtSecondAlert = true;
    scripted_.onAlert = [&](const Alert& alert) {
        if (alert.title == "Remove saved data too?") {
            runsAtSecondAlert = checkerRuns();
            loginItemOnAtSecondAlert = LoginAtLaunch::isEnabled(loginItems_);
        }
    };

    watcher->uninstallVorlix();

    ASSERT_TRUE(runsAtSecondAlert);
    EXPECT_EQ(*runsAtSecondAlert, (std::vector<Args>{{"remove-agent"}}));
    EXPECT_FALSE(loginItemOnAtSecondAlert);
    EXPECT_FALSE(watcher->openAtLogin());
    // "Keep saved data" runs nothing more.
    EXPECT_EQ(checkerRuns(), (std::vector<Args>{{"remove-agent"}}));
    EXPECT_TRUE(systemctlRuns().empty());
    EXPECT_TRUE(fs::exists(data_ / "state" / "heat-state.json"));
}

TEST_F(UninstallWorld, WithoutTheCheckerSystemctlRemovesTheAgentAndTheAppDeletesItsFiles) {
    // The order is part of the check. "disable --now" also stops the timer, so the timer cannot
    // start the service again after the second command has stopped it.
    const std::vector<std::string> expectedRuns = {
        "[--user][disable][--now][" + agentLabel + ".timer]",
        "[--user][stop][" + agentLabel + ".service]",
    };
    struct Case {
        const char* name;
        bool timerFile;
        bool systemctlOnPath;
    };
    const Case cases[] = {
        {"both unit files", true, true},
        {"the timer file already gone", false, true},
        // A command that cannot start does not stop the flow either.
        {"no systemctl to run", true, false},
    };
    // Written once, ahead of the loop, so it has to survive all three rounds.
    const fs::path bystander = agentFiles().at(0).parent_path() / "backup.service";
    writeFile(bystander, "[Unit]\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The round before has deleted the unit files, so they are written anew.
        for (const fs::path& file : agentFiles()) {
            writeFile(file, "[Unit]\n");
        }
        if (!c.timerFile) {
            // Only the file is missing here; systemctl is still expected to be asked to disable
            // the timer, with the same two commands as in the first case.
            fs::remove(agentFiles().at(1));
        }
        // The fake appends to its log, so without this a round would also see the commands of the
        // one before.
        fs::remove(systemctlLog_);
        if (c.systemctlOnPath) {
            installFakeSystemctl();
        } else {
            fs::remove(fakeBin_ / "systemctl");
        }
        scripted_ = testing::ScriptedDesktop();
        scripted_.answers = {uninstallButton, removeDataButton, keepAppButton};
        bool filesGoneAtSecondAlert = false;
        scripted_.onAlert = [&](const Alert& alert) {
            if (alert.title == "Remove saved data too?") {
                // Taken inside the alert, because the files must already be gone when the question
                // about the data comes up, not merely at the end of the flow.
                filesGoneAtSecondAlert =
                    !fs::exists(agentFiles()[0]) && !fs::exists(agentFiles()[1]);
            }
        };
        auto watcher = makeWatcher();

        watcher->uninstallVorlix();

        EXPECT_EQ(systemctlRuns(), c.systemctlOnPath ? expectedRuns : std::vector<std::string>{});
        EXPECT_TRUE(filesGoneAtSecondAlert);
        for (const fs::path& file : agentFiles()) {
            EXPECT_FALSE(fs::exists(file)) << file;
        }
        // Only the agent's files go; the user's other units stay.
        EXPECT_TRUE(fs::exists(bystander));
        // The titles are the same in all three rounds: a systemctl that cannot be started adds no
        // notice, unlike one that runs past its bound.
        EXPECT_EQ(alertTitles(), (Args{"Uninstall Vorlix?", "Remove saved data too?",
                                       "Move Vorlix to the Trash?", "Vorlix uninstalled"}));
        // No checker, so "Remove saved data" removes nothing.
        EXPECT_TRUE(fs::exists(data_ / "state" / "heat-state.json"));
        EXPECT_TRUE(checkerRuns().empty());
        EXPECT_FALSE(LoginAtLaunch::isEnabled(loginItems_));
        EXPECT_EQ(scripted_.quits, 1);
    }
}

// Signal 0 delivers nothing and only asks whether the process exists. ESRCH means there is none;
// EPERM would mean a live process of another user and does not count as gone. A child that has
// ended but was not waited for still exists, so a true result also shows that it was reaped. Zero
// and negative ids are turned away first, since kill() would take them for process groups.
bool processGone(long pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// The uninstall waits on the main thread; a checker that never ends must not keep it there.
TEST_F(UninstallWorld, AHangingOrStoppedCheckerIsKilledAtTheBoundAndTheFlowGoesOn) {
    installChecker();
    for (const char* mode : {"hang", "stop"}) {
        SCOPED_TRACE(mode);
        // The double adds to this log, and the list of runs checked below must hold this mode's
        // two runs only.
        fs::remove(testing::FakeChecker::logFile(data_));
        scripted_ = testing::ScriptedDesktop();
        scripted_.answers = {uninstallButton, removeDataButton, keepAppButton};
        StateWatcher::Dependencies deps = baseDependencies();
        deps.environment = environment();
        deps.desktop = scripted_;
        deps.startTimer = false;
        deps.runningProgram = program_;
        deps.cliContext.processEnvironment["FAKE_CHECKER_MODE"] = mode;
        // Short, since both checker runs of a mode use it up, about 0.6 s together. It also shows
        // in the notice: 300 ms is told as "0.3 seconds", so the text expected below changes with
        // this number.
        deps.uninstallCheckerBound = std::chrono::milliseconds(300);
        StateWatcher watcher(std::move(deps));

        watcher.uninstallVorlix();

        // Each step that did not finish is told before the next question.
        EXPECT_EQ(alertTitles(), (Args{"Uninstall Vorlix?", "The background check was not removed",
                                       "Remove saved data too?", "The saved data was not removed",
                                       "Move Vorlix to the Trash?", "Vorlix uninstalled"}));
        // The notices stand between the questions: titles 0, 2 and 4 ask something, 1 and 3 tell
        // of remove-agent and uninstall running out of time, and 5 closes the flow.
        for (std::size_t told : {1u, 3u}) {
            ASSERT_LT(told, scripted_.alerts.size());
            EXPECT_THAT(scripted_.alerts[told].text,
                        ::testing::HasSubstr("did not finish: the Vorlix checker was still "
                                             "working after 0.3 seconds and was stopped"));
        }
        EXPECT_EQ(scripted_.quits, 1);
        const auto runs = testing::FakeChecker::invocations(data_);
        ASSERT_EQ(checkerRuns(), (std::vector<Args>{{"remove-agent"}, {"uninstall", "--yes"}}));
        // Looks beyond the messages: a checker reported as stopped must not live on as a process
        // after the flow has ended.
        for (const auto& run : runs) {
            EXPECT_TRUE(processGone(run.pid)) << "run " << run.args[0] << " pid " << run.pid;
        }
        // Neither run got as far as doing anything, and the app does not do it instead.
        EXPECT_TRUE(fs::exists(data_ / "state" / "heat-state.json"));
        EXPECT_TRUE(systemctlRuns().empty());
    }
}

// A stopped process does not act on SIGTERM until it is continued, so a plain SIGTERM at the bound
// would leave this one in place. The agent's files have to go even though neither command
// finished.
TEST_F(UninstallWorld, AStoppedServiceManagerIsKilledAtTheBoundAndTheFilesStillGo) {
    // Each run records its pid, then stops itself, as a systemctl caught by a debugger would.
    const fs::path pids = temp_ / "systemctl.pids";
    const fs::path script = fakeBin_ / "systemctl";
    // Replaces the recording script from SetUp. $$ is the id of the shell that runs the script,
    // the process that stops itself in the next command, so the ids read back below are those that
    // must be gone.
    writeFile(script, "#!/bin/sh\necho $$ >> '" + pids.string() + "'\nkill -STOP $$\n");
    fs::permissions(script, fs::perms::owner_all);
    scripted_.answers = {uninstallButton, keepDataButton, keepAppButton};
    StateWatcher::Dependencies deps = baseDependencies();
    deps.environment = environment();
    deps.desktop = scripted_;
    deps.startTimer = false;
    deps.runningProgram = program_;
    // The limit for systemctl, separate from uninstallCheckerBound, which holds for runs of the
    // checker.
    deps.serviceManagerBound = std::chrono::milliseconds(300);
    StateWatcher watcher(std::move(deps));

    watcher.uninstallVorlix();

    // Two commands run out of time, yet a single notice covers both, ahead of the question about
    // the data.
    EXPECT_EQ(alertTitles(),
              (Args{"Uninstall Vorlix?", "Removing the background check did not finish",
                    "Remove saved data too?", "Move Vorlix to the Trash?", "Vorlix uninstalled"}));
    EXPECT_EQ(scripted_.quits, 1);
    std::istringstream in(readFileText(pids));
    std::vector<long> started;
    for (long pid = 0; in >> pid;) {
        started.push_back(pid);
    }
    // Both commands were tried, each ended at its bound.
    ASSERT_EQ(started.size(), 2u);
    for (long pid : started) {
        EXPECT_TRUE(processGone(pid)) << pid;
    }
    for (const fs::path& file : agentFiles()) {
        EXPECT_FALSE(fs::exists(file)) << file;
    }
}

// Removing the data is a second run of the checker, after remove-agent. It gets --yes because the
// user has already answered the question in the alert.
TEST_F(UninstallWorld, RemoveSavedDataRunsTheCheckersUninstall) {
    installChecker();
    scripted_.answers = {uninstallButton, removeDataButton, keepAppButton};
    auto watcher = makeWatcher();

    watcher->uninstallVorlix();

    EXPECT_EQ(checkerRuns(), (std::vector<Args>{{"remove-agent"}, {"uninstall", "--yes"}}));
    // The double archived the state folder, as the real checker does.
    EXPECT_FALSE(fs::exists(data_ / "state"));
    EXPECT_TRUE(fs::exists(data_ / "archive"));
    EXPECT_TRUE(systemctlRuns().empty());

    ASSERT_GE(scripted_.alerts.size(), 2u);
    const Alert& second = scripted_.alerts[1];
    EXPECT_EQ(second.buttons, (Args{"Keep saved data", "Remove saved data"}));
    EXPECT_NE(second.text.find("optional"), std::string::npos) << second.text;
}

// The checker removes only its own files; what it left in the data home is the flow's last word,
// whichever way the app goes, so nobody takes the folder for gone. With nothing left, nothing
// more is said.
TEST_F(UninstallWorld, WhatTheCheckerLeftInTheDataHomeIsToldLast) {
    installChecker();
    struct Case {
        const char* name;
        bool userFiles;
        int trashAnswer;
        Args titles;
    };
    // The two lists differ in the closing alert alone. It appears when the app is kept or when
    // there are leftovers to tell of, so only a move to the trash with nothing left ends without
    // it.
    const Args asked = {"Uninstall Vorlix?", "Remove saved data too?", "Move Vorlix to the Trash?"};
    const Args closed = {"Uninstall Vorlix?", "Remove saved data too?", "Move Vorlix to the Trash?",
                         "Vorlix uninstalled"};
    const Case cases[] = {
        {"keep app, files left", true, keepAppButton, closed},
        {"move to trash, files left", true, moveToTrashButton, closed},
        {"move to trash, nothing left", false, moveToTrashButton, asked},
    };
    const std::string keptApp = UninstallPlatform::texts().keptApp;
    // Names only what is not the checker's. The archive folder that the double leaves in the data
    // home is not listed, and in the third case it does not count as something left either.
    const std::string left =
        "Left in " + data_.string() +
        ", as they are not the checker's: .git, notes.txt; the folder is kept.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The double archived the state folder in the round before, so there has to be a new one
        // for it to work on.
        writeFile(data_ / "state" / "heat-state.json", "{}\n");
        std::error_code ignored;
        // The first two rounds leave their user files behind, and the third must start without
        // them. The error_code forms do not throw, so it does not matter that nothing is there in
        // the first round.
        fs::remove_all(data_ / ".git", ignored);
        fs::remove(data_ / "notes.txt", ignored);
        if (c.userFiles) {
            writeFile(data_ / ".git" / "HEAD", "ref: refs/heads/main\n");
            writeFile(data_ / "notes.txt", "mine\n");
        }
        scripted_ = testing::ScriptedDesktop();
        // The fourth answer is for the closing notice; in the case without one it stays unused.
        scripted_.answers = {uninstallButton, removeDataButton, c.trashAnswer, 0};
        auto watcher = makeWatcher();

        watcher->uninstallVorlix();
        // After a move to the trash the quit comes through the event loop, so the test has to keep
        // the loop running until it arrives.
        ASSERT_TRUE(waitUntil([&] { return scripted_.quits == 1; }));

        EXPECT_EQ(alertTitles(), c.titles);
        if (c.titles.size() == 4) {
            // A kept app gets its usual closing text, an empty line and then the leftovers. A
            // trashed app gets the leftovers alone, as the usual text says that the app is still
            // here.
            EXPECT_EQ(scripted_.alerts[3].buttons, Args{"OK"});
            EXPECT_EQ(scripted_.alerts[3].text,
                      c.trashAnswer == keepAppButton ? keptApp + "\n\n" + left : left);
        }
        EXPECT_EQ(fs::exists(data_ / "notes.txt"), c.userFiles);
    }
}

// While the checker works, the window's event loop keeps turning: a timer ticks on between
// the alerts, which come in the same order, and a failing step is told with the checker's own
// sentence before the next question.
TEST_F(UninstallWorld, TheEventLoopTurnsWhileTheCheckerWorks) {
    installChecker();
    struct TurnCase {
        const char* mode;
        Args titles;
    };
    const std::vector<TurnCase> cases = {
        {"slow",
         {"Uninstall Vorlix?", "Remove saved data too?", "Move Vorlix to the Trash?",
          "Vorlix uninstalled"}},
        {"fail",
         {"Uninstall Vorlix?", "The background check was not removed", "Remove saved data too?",
          "The saved data was not removed", "Move Vorlix to the Trash?", "Vorlix uninstalled"}},
    };
    for (const TurnCase& c : cases) {
        SCOPED_TRACE(c.mode);
        scripted_ = testing::ScriptedDesktop();
        StateWatcher::Dependencies deps = baseDependencies();
        deps.environment = environment();
        deps.desktop = scripted_;
        deps.startTimer = false;
        deps.runningProgram = program_;
        deps.cliContext.processEnvironment["FAKE_CHECKER_MODE"] = c.mode;
        deps.cliContext.processEnvironment["FAKE_CHECKER_SLOW_MS"] = "500";
        deps.cliContext.processEnvironment["FAKE_CHECKER_ERROR"] = "The agent is still loaded.";
        StateWatcher watcher(std::move(deps));
        // The answer to "Move to Trash?" keeps the app in both cases.
        if (std::string_view(c.mode) == "fail") {
            // The two failure notices take an answer too, hence the zeros in second and fourth
            // place. Without them the later answers would move up and reach the wrong questions.
            scripted_.answers = {uninstallButton, 0, removeDataButton, 0, keepAppButton, 0};
        } else {
            scripted_.answers = {uninstallButton, removeDataButton, keepAppButton, 0};
        }
        QTimer ticker;
        int ticks = 0;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        // With a tick each 20 ms, a checker run of 500 ms leaves room for about 25. Asking for 5
        // tells a turning loop from a blocked one and still leaves slack for a busy machine.
        ticker.start(20);
        std::vector<int> ticksAtAlert;
        // Notes the count as each alert comes up, so the difference between two neighbours covers
        // the work between them: 0 to 1 is the run of remove-agent, 1 to 2 that of uninstall.
        scripted_.onAlert = [&](const Alert&) { ticksAtAlert.push_back(ticks); };

        watcher.uninstallVorlix();

        EXPECT_EQ(alertTitles(), c.titles);
        ASSERT_EQ(ticksAtAlert.size(), c.titles.size());
        if (std::string_view(c.mode) == "slow") {
            // 0.5 s for each run: a loop blocked by the run would not tick at all.
            EXPECT_GE(ticksAtAlert[1] - ticksAtAlert[0], 5);
            EXPECT_GE(ticksAtAlert[2] - ticksAtAlert[1], 5);
        } else {
            EXPECT_EQ(scripted_.alerts[1].text,
                      "The background check was not removed.\n\nThe agent is still loaded.");
            EXPECT_EQ(scripted_.alerts[3].text,
                      "The saved data was not removed.\n\nThe agent is still loaded.");
        }
        EXPECT_EQ(scripted_.quits, 1);
    }
}

// No checker is installed here, so the agent goes by way of the fake systemctl. The test fixes the
// order of alerts, policies and quit, and the exact wording of the last two alerts.
TEST_F(UninstallWorld, KeepAppShowsTheClosingNoticeThenQuits) {
    scripted_.answers = {uninstallButton, keepDataButton, keepAppButton};
    auto watcher = makeWatcher();
    scripted_.events.clear();

    watcher->uninstallVorlix();

    // The three questions share one stretch as a regular app. The policy then goes back to
    // accessory and is raised once more for the notice, and the quit comes after everything else.
    EXPECT_EQ(scripted_.events,
              (Args{"policy regular", "alert Uninstall Vorlix?", "alert Remove saved data too?",
                    "alert Move Vorlix to the Trash?", "policy accessory", "policy regular",
                    "alert Vorlix uninstalled", "policy accessory", "quit"}));
    ASSERT_EQ(scripted_.alerts.size(), 4u);
    const Alert& third = scripted_.alerts[2];
    EXPECT_EQ(third.buttons, (Args{"Move to Trash", "Keep app"}));
    EXPECT_EQ(third.text, "Removes the menu-bar app from this computer. You can reinstall from "
                          "the Vorlix download later.");
    const Alert& notice = scripted_.alerts[3];
    EXPECT_EQ(notice.buttons, (Args{"OK"}));
    EXPECT_EQ(notice.text, "Open at Login is off and the background check is removed. The app is "
                           "still here; Quit when you are done, or Move to Trash from your file "
                           "manager. " +
                               L10n::t("uninstall_package_note"));
    EXPECT_TRUE(scripted_.trashed.empty());
    EXPECT_TRUE(fs::exists(program_));
    // Lets the event loop run once more, so that a second quit waiting there would be counted.
    QTest::qWait(20);
    EXPECT_EQ(scripted_.quits, 1);
}

// Once the user has chosen the trash, the app quits whatever comes of it. A failure goes to the
// system log and not into an alert, so the titles are the same in all three cases.
TEST_F(UninstallWorld, MoveToTrashQuitsWithoutANoticeAlsoWhenTheTrashFails) {
    struct Case {
        const char* name;
        fs::path program;
        // When set, the desktop's trash fails with this text. The request is still recorded, so
        // the case where the trash refuses expects a folder in trashed as well.
        std::optional<std::string> trashFailure;
        // What the app asks the trash to take; none when it does not ask.
        std::optional<fs::path> trashed;
        std::optional<std::string> logged;
    };
    // In the third case the program lies outside the home, so the app refuses by itself: the trash
    // is never asked, and the logged reason is the app's own.
    const Case cases[] = {
        {"the app's own folder in the home", program_, std::nullopt, program_.parent_path(),
         std::nullopt},
        {"the trash refuses", program_, "no trash on this volume", program_.parent_path(),
         "Vorlix uninstall Trash failed: no trash on this volume"},
        {"installed for all users", "/usr/bin/vorlix-menubar", std::nullopt, std::nullopt,
         "Vorlix uninstall Trash failed: /usr/bin/vorlix-menubar is installed for all users"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scripted_ = testing::ScriptedDesktop();
        scripted_.answers = {uninstallButton, keepDataButton, moveToTrashButton};
        scripted_.trashFailure = c.trashFailure;
        StateWatcher::Dependencies deps = baseDependencies();
        deps.environment = environment();
        deps.desktop = scripted_;
        deps.startTimer = false;
        deps.runningProgram = c.program;
        StateWatcher watcher(std::move(deps));
        testing::CapturedSyslog log;

        watcher.uninstallVorlix();

        // The quit waits for the event loop.
        EXPECT_EQ(scripted_.quits, 0);
        ASSERT_TRUE(waitUntil([&] { return scripted_.quits == 1; }));
        const std::string logged = log.text();
        EXPECT_EQ(alertTitles(), (Args{"Uninstall Vorlix?", "Remove saved data too?",
                                       "Move Vorlix to the Trash?"}));
        EXPECT_EQ(scripted_.trashed,
                  c.trashed ? std::vector<fs::path>{*c.trashed} : std::vector<fs::path>{});
        if (c.logged) {
            EXPECT_NE(logged.find(*c.logged), std::string::npos) << logged;
        } else {
            EXPECT_EQ(logged.find("Trash failed"), std::string::npos) << logged;
        }
        // The app quits as a regular one; unlike Cancel and "Keep app", this way out does not
        // return to accessory.
        EXPECT_EQ(scripted_.policies.back(), ActivationPolicy::regular);
    }
}

// What "the app" is on Linux for the trash, over paths that need no files.
TEST(UninstallTrashTarget, TheInstalledProgramOrWhyItCannotGo) {
    const fs::path home = "/home/ada";
    // path is expected in the result whether the target is refused or not, so a refusal still
    // tells which program it is about.
    struct Case {
        const char* name;
        fs::path executable;
        fs::path home;
        fs::path path;
        bool refused;
    };
    // Only a program below the home may go. "/home/ada2/..." begins with the text "/home/ada" but
    // lies outside that home, so comparing plain text would let it through. An empty home gives no
    // limit to check against, and a home of "/" would take in the whole system, /usr/bin included,
    // so both are refused.
    const Case cases[] = {
        {"a home named after the app is never the app", "/home/vorlix/.local/bin/vorlix-menubar",
         "/home/vorlix", "/home/vorlix/.local/bin/vorlix-menubar", false},
        {"a system-wide install", "/usr/bin/vorlix-menubar", home, "/usr/bin/vorlix-menubar", true},
        {"a look-alike of the home", "/home/ada2/vorlix/vorlix-menubar", home,
         "/home/ada2/vorlix/vorlix-menubar", true},
        {"no home", "/home/ada/Vorlix/vorlix-menubar", "", "/home/ada/Vorlix/vorlix-menubar", true},
        {"a home at the root", "/usr/bin/vorlix-menubar", "/", "/usr/bin/vorlix-menubar", true},
        {"no program", "", home, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UninstallPlatform::TrashTarget target =
            UninstallPlatform::trashTarget({}, c.executable, c.home);
        EXPECT_EQ(target.path, c.path);
        EXPECT_EQ(target.refusal.has_value(), c.refused);
        // The reason ends up in the system log, where an empty one would explain nothing.
        if (target.refusal) {
            EXPECT_FALSE(target.refusal->empty());
        }
    }
}

// Which folder goes with the program: only one that is the app's own install, told by what is
// in it; and an AppImage only when this program runs from that image.
TEST(UninstallTrashTarget, MovesAFolderOnlyWhenItIsTheAppsOwnInstall) {
    testing::TempDir dir;
    const fs::path home = dir.path() / "home";
    // The cases below pick some entries by index: 0 is the program in the prefix, 12 the one in
    // the build tree, 14 the one in the shared bin folder. A path inserted further up shifts
    // these.
    const fs::path tree[] = {
        // A prefix of the app's own: programs, desktop entry, icon, manual page, package notes.
        "opt/vorlix-1.4/bin/vorlix-menubar",
        "opt/vorlix-1.4/bin/vorlix",
        "opt/vorlix-1.4/share/applications/vorlix-menubar.desktop",
        "opt/vorlix-1.4/share/icons/hicolor/scalable/apps/vorlix-menubar.svg",
        "opt/vorlix-1.4/share/man/man1/vorlix.1.gz",
        "opt/vorlix-1.4/share/doc/vorlix/copyright",
        // The programs side by side in a folder of their own.
        "Vorlix/vorlix-menubar",
        "Vorlix/vorlix",
        // The user's tools, named like the app.
        "work/vorlix-tools/vorlix-menubar",
        "work/vorlix-tools/vorlix",
        "work/vorlix-tools/backup.sh",
        "work/vorlix-tools/notes/todo.txt",
        // A build tree.
        "src/vorlix/build/src/VorlixMenuBar/vorlix-menubar",
        "src/vorlix/build/src/VorlixMenuBar/CMakeFiles/x.o",
        // A shared folder of programs, with only ours in it.
        ".local/bin/vorlix-menubar",
        "Downloads/Vorlix-1.4.2.AppImage",
        "Downloads/Other.AppImage",
    };
    for (const fs::path& file : tree) {
        writeFile(home / file, "x");
    }
    const fs::path mount = dir.path() / ".mount_VorlixAbc";
    writeFile(mount / "usr/bin/vorlix-menubar", "x");
    // Never created on disk: it serves only as the mount point named by another program's
    // AppImage, which this program does not run from.
    const fs::path otherMount = dir.path() / ".mount_OtherXyz";
    const std::string image = (home / "Downloads/Vorlix-1.4.2.AppImage").string();
    const std::string otherImage = (home / "Downloads/Other.AppImage").string();

    struct Case {
        const char* name;
        Subprocess::Environment environment;
        fs::path executable;
        fs::path path;
    };
    // "Vorlix" and "work/vorlix-tools" hold the same two programs; the user's script and notes
    // alone make the difference between moving the folder and moving the single file. An image
    // counts only if APPIMAGE is an absolute path and the program lies below APPDIR. Otherwise
    // both variables are ignored and the choice falls back to the program's own place, as in the
    // last three cases.
    const Case cases[] = {
        {"the prefix of the app's own install", {}, home / tree[0], home / "opt/vorlix-1.4"},
        {"a folder of the app's programs", {}, home / "Vorlix/vorlix-menubar", home / "Vorlix"},
        {"a folder named after the app with the user's files",
         {},
         home / "work/vorlix-tools/vorlix-menubar",
         home / "work/vorlix-tools/vorlix-menubar"},
        {"a build tree", {}, home / tree[12], home / tree[12]},
        {"a shared bin folder", {}, home / tree[14], home / tree[14]},
        {"the AppImage this program runs from",
         {{"APPIMAGE", image}, {"APPDIR", mount.string()}},
         mount / "usr/bin/vorlix-menubar",
         image},
        {"an AppImage inherited from another program",
         {{"APPIMAGE", otherImage}, {"APPDIR", otherMount.string()}},
         home / "Vorlix/vorlix-menubar",
         home / "Vorlix"},
        {"an APPIMAGE without its APPDIR",
         {{"APPIMAGE", otherImage}},
         home / "Vorlix/vorlix-menubar",
         home / "Vorlix"},
        {"a relative APPIMAGE",
         {{"APPIMAGE", "Vorlix.AppImage"}, {"APPDIR", mount.string()}},
         mount / "usr/bin/vorlix-menubar",
         mount / "usr/bin/vorlix-menubar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UninstallPlatform::TrashTarget target =
            UninstallPlatform::trashTarget(c.environment, c.executable, home);
        EXPECT_EQ(target.path, c.path);
        // The relative APPIMAGE case expects a path in the mount, outside the home, so whether
        // that one is refused is left open here.
        if (c.path.string().starts_with(home.string())) {
            // gtest builds the message only when the check fails, which is just when refusal holds
            // a text to print.
            EXPECT_FALSE(target.refusal) << *target.refusal;
        }
    }
}

} // namespace
} // namespace vorlix
