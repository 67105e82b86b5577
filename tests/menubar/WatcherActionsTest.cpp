#include "VorlixMenuBar/Watcher/StateWatcher.hpp"

#include "VorlixMenuBar/Checker/ActionWorker.hpp"

#include "VorlixCore/system/AgentLabel.hpp"
#include "checker/FakeChecker.hpp"
#include "menubar/WatcherTestSupport.hpp"
#include "support/CapturedSyslog.hpp"
#include "support/TestSupport.hpp"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vorlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::isoText;
using testing::waitUntil;
using testing::writeFile;
using testing::FakeChecker::Invocation;
using TimePoint = std::chrono::system_clock::time_point;
using Args = std::vector<std::string>;

// A loopback port that nothing listened on a moment ago.
std::uint16_t freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

enum class Form { native, script };

void PrintTo(Form form, std::ostream* out) {
    *out << (form == Form::native ? "native" : "script");
}

// One watcher's world, as in the watcher tests, with the checker test double placed where the
// search finds it: the native form as the bundle's `vorlix`, the script form as
// "dist/vorlix.mjs" in the working directory.
class ActionsWorld : public testing::WatcherWorld {
protected:
    TimePoint now_ = std::chrono::system_clock::now();
    fs::path program_;
    // Given to the checker through the app's environment.
    std::string mode_;
    std::optional<std::uint16_t> checkerPort_;
    // The sentence a failing checker writes on standard error.
    std::string checkerError_;
    // No Node runtime anywhere, so the script form cannot start.
    bool noNode_ = false;
    DashboardEndpoint dashboard_;
    bool dashboardPortGiven_ = false;
    bool startTimer_ = false;

    void SetUp() override {
        WatcherWorld::SetUp();
        writeFile(stateFile(), heatJson());
    }

    void TearDown() override {
        if (dashboardPortGiven_) {
            testing::FakeChecker::stopServer(data_);
        }
        WatcherWorld::TearDown();
    }

    // A free loopback port for the double's dashboard (0 when there is none); the server it
    // starts there is stopped when the test ends, whatever the test left running.
    std::uint16_t giveDashboardAFreePort() {
        const std::uint16_t port = freeLoopbackPort();
        if (port != 0) {
            checkerPort_ = port;
            dashboard_.port = port;
            dashboardPortGiven_ = true;
        }
        return port;
    }

    std::string heatJson(const std::string& extra = "") const {
        return testing::heatJsonAt(now_ - 10s, extra);
    }

    // Set-aside entries that the panel shows (AI-scoped, recent), in this order.
    std::string quarantineJson(const std::vector<std::pair<std::string, bool>>& entries) const {
        std::string list;
        for (const auto& [id, acknowledged] : entries) {
            if (!list.empty()) {
                list += ", ";
            }
            list +=
                "{\"id\": \"" + id + "\", \"kind\": \"process\", \"cmd\": " +
                "\"/usr/local/bin/ollama serve\", \"quarantinedAt\": \"" + isoText(now_ - 120s) +
                "\", \"reason\": \"loop\", \"acknowledged\": " + (acknowledged ? "true" : "false") +
                "}";
        }
        return heatJson("\"quarantined\": [" + list + "]");
    }

    void installChecker(Form form) {
        if (form == Form::native) {
            program_ = bundle_ / "vorlix";
            fs::copy_file(testing::FakeChecker::nativeProgram(), program_);
        } else {
            program_ = cwd_ / "dist" / "vorlix.mjs";
            fs::create_directories(program_.parent_path());
            fs::copy_file(testing::FakeChecker::scriptProgram(), program_);
            fs::permissions(program_, fs::perms::owner_all);
        }
    }

    CLIContext context() const {
        CLIContext context = baseCliContext();
        // A stale VORLIX_HOME in the app's environment must not reach the checker.
        context.processEnvironment["VORLIX_HOME"] = (temp_ / "stale").string();
        if (!mode_.empty()) {
            context.processEnvironment["FAKE_CHECKER_MODE"] = mode_;
        }
        if (checkerPort_) {
            context.processEnvironment["FAKE_CHECKER_PORT"] = std::to_string(*checkerPort_);
        }
        if (!checkerError_.empty()) {
            context.processEnvironment["FAKE_CHECKER_ERROR"] = checkerError_;
        }
        if (noNode_) {
            context.systemNodeCandidates.clear();
        }
        return context;
    }

    std::unique_ptr<StateWatcher> makeWatcher() {
        StateWatcher::Dependencies deps = baseDependencies();
        deps.cliContext = context();
        deps.dashboard = dashboard_;
        deps.startTimer = startTimer_;
        auto watcher = std::make_unique<StateWatcher>(std::move(deps));
        EXPECT_EQ(watcher->dataHome(), data_);
        return watcher;
    }

    std::vector<Invocation> runs() const { return testing::FakeChecker::invocations(data_); }

    // The PATH the checker is given for the installed program.
    std::string expectedPath() const {
        CLIRunner runner;
        runner.url = program_;
        runner.dataHome = data_;
        runner.context = context();
        return runner.environment().at("PATH");
    }
};

class WatcherActionsTest : public ActionsWorld, public ::testing::WithParamInterface<Form> {
protected:
    void SetUp() override {
        ActionsWorld::SetUp();
        installChecker(GetParam());
    }
};

struct ActionCase {
    const char* name;
    std::function<void(StateWatcher&)> act;
    Args args;
    bool ackFlag;
};

TEST_P(WatcherActionsTest, EachActionRunsTheCheckerOnceWithItsArguments) {
    auto watcher = makeWatcher();
    const std::vector<ActionCase> cases = {
        {"protect on", [](StateWatcher& w) { w.setProtect(true); }, {"enable"}, false},
        {"protect off", [](StateWatcher& w) { w.setProtect(false); }, {"disable"}, false},
        {"install agent", [](StateWatcher& w) { w.installAgent(); }, {"install-agent"}, false},
        {"unload", [](StateWatcher& w) { w.unloadListed(); }, {"unload-listed"}, false},
        {"ack one",
         [](StateWatcher& w) { w.acknowledgeQuarantine("proc-17"); },
         {"quarantine", "ack", "proc-17"},
         true},
    };
    for (const ActionCase& c : cases) {
        SCOPED_TRACE(c.name);
        QSignalSpy protectSpy(watcher.get(), &StateWatcher::protectBusyChanged);
        QSignalSpy ackSpy(watcher.get(), &StateWatcher::ackBusyChanged);
        QSignalSpy& flagSpy = c.ackFlag ? ackSpy : protectSpy;
        auto flag = [&] { return c.ackFlag ? watcher->ackBusy() : watcher->protectBusy(); };
        const std::size_t before = runs().size();

        c.act(*watcher);

        // Raised and published before anything else happens.
        ASSERT_TRUE(flag());
        ASSERT_EQ(flagSpy.count(), 1);
        EXPECT_TRUE(flagSpy.at(0).at(0).toBool());
        ASSERT_TRUE(waitUntil([&] { return !flag(); }));
        EXPECT_EQ(flagSpy.count(), 2);
        EXPECT_EQ((c.ackFlag ? protectSpy : ackSpy).count(), 0);

        std::vector<Invocation> all = runs();
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back().args, c.args);
        EXPECT_EQ(all.back().vorlixHome, data_.string());
        EXPECT_EQ(all.back().path, expectedPath());
    }
}

TEST_P(WatcherActionsTest, TheSwitchShowsOnlyAfterTheReloadAndBeforeTheFlagClears) {
    auto watcher = makeWatcher();
    ASSERT_FALSE(watcher->status().managementDisabled);
    std::optional<PellStatus> statusWhenCleared;
    QObject::connect(watcher.get(), &StateWatcher::protectBusyChanged, watcher.get(),
                     [&](bool busy) {
                         if (!busy) {
                             statusWhenCleared = watcher->status();
                         }
                     });

    watcher->setProtect(false);
    // No optimistic update: the status changes only when the checker's files say so.
    EXPECT_FALSE(watcher->status().managementDisabled);
    ASSERT_TRUE(waitUntil([&] { return !watcher->protectBusy(); }));

    ASSERT_TRUE(statusWhenCleared.has_value());
    EXPECT_TRUE(statusWhenCleared->managementDisabled);
    EXPECT_EQ(statusWhenCleared->barTint, PellBarTint::unprotected);
    EXPECT_EQ(watcher->lastIconTint(), PellBarTint::unprotected);
}

TEST_P(WatcherActionsTest, AFailingCheckerStillReloadsThenClears) {
    mode_ = "fail";
    auto watcher = makeWatcher();
    std::optional<PellStatus> statusWhenCleared;
    QObject::connect(watcher.get(), &StateWatcher::protectBusyChanged, watcher.get(),
                     [&](bool busy) {
                         if (!busy) {
                             statusWhenCleared = watcher->status();
                         }
                     });
    QSignalSpy statusSpy(watcher.get(), &StateWatcher::statusChanged);
    // Changed on disk while no reload runs; only the action's reload can show it.
    writeFile(data_ / "state" / "managed.json", "{\"disabledAt\": \"2025-03-14T09:00:00Z\"}");

    watcher->setProtect(true);
    ASSERT_TRUE(waitUntil([&] { return !watcher->protectBusy(); }));

    EXPECT_EQ(statusSpy.count(), 1);
    ASSERT_TRUE(statusWhenCleared.has_value());
    EXPECT_TRUE(statusWhenCleared->managementDisabled);
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(runs()[0].args, Args{"enable"});
}

TEST_P(WatcherActionsTest, ASharedFlagRefusesWhileTheOtherFlagAccepts) {
    mode_ = "slow";
    writeFile(stateFile(), quarantineJson({{"q-1", false}}));
    auto watcher = makeWatcher();
    QSignalSpy protectSpy(watcher.get(), &StateWatcher::protectBusyChanged);
    QSignalSpy ackSpy(watcher.get(), &StateWatcher::ackBusyChanged);

    watcher->unloadListed();
    watcher->setProtect(true); // refused: protectBusy is shared
    watcher->setProtect(false);
    watcher->installAgent();
    watcher->unloadListed();
    ASSERT_TRUE(watcher->protectBusy());
    watcher->acknowledgeQuarantine("q-1"); // accepted: another flag
    EXPECT_TRUE(watcher->ackBusy());
    watcher->acknowledgeQuarantine("q-1");
    watcher->acknowledgeAllVisibleQuarantine();

    ASSERT_TRUE(waitUntil([&] { return !watcher->protectBusy() && !watcher->ackBusy(); }));
    EXPECT_EQ(protectSpy.count(), 2);
    EXPECT_EQ(ackSpy.count(), 2);
    std::vector<Args> seen;
    for (const Invocation& run : runs()) {
        seen.push_back(run.args);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<Args>{{"quarantine", "ack", "q-1"}, {"unload-listed"}}));

    // Once cleared, the flag guards nothing any more.
    watcher->setProtect(true);
    ASSERT_TRUE(waitUntil([&] { return !watcher->protectBusy(); }));
    ASSERT_EQ(runs().size(), 3u);
    EXPECT_EQ(runs().back().args, Args{"enable"});
}

TEST_P(WatcherActionsTest, AcknowledgeAllRunsOncePerUnacknowledgedEntryInOrder) {
    writeFile(stateFile(), quarantineJson({{"q-b", false}, {"q-x", true}, {"q-a", false}}));
    auto watcher = makeWatcher();
    ASSERT_EQ(watcher->status().quarantine.size(), 2u);
    QSignalSpy ackSpy(watcher.get(), &StateWatcher::ackBusyChanged);

    watcher->acknowledgeAllVisibleQuarantine();
    ASSERT_TRUE(watcher->ackBusy());
    ASSERT_TRUE(waitUntil([&] { return !watcher->ackBusy(); }));

    EXPECT_EQ(ackSpy.count(), 2);
    std::vector<Invocation> all = runs();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].args, (Args{"quarantine", "ack", "q-b"}));
    EXPECT_EQ(all[1].args, (Args{"quarantine", "ack", "q-a"}));
    // The checker marked both; the reload shows nothing left to acknowledge.
    EXPECT_TRUE(watcher->status().quarantine.empty());
}

TEST_P(WatcherActionsTest, AcknowledgeAllGoesOnAfterAFailure) {
    mode_ = "fail";
    writeFile(stateFile(), quarantineJson({{"q-1", false}, {"q-2", false}, {"q-3", false}}));
    auto watcher = makeWatcher();
    watcher->acknowledgeAllVisibleQuarantine();
    ASSERT_TRUE(waitUntil([&] { return !watcher->ackBusy(); }));
    std::vector<Invocation> all = runs();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].args, (Args{"quarantine", "ack", "q-3"}));
}

TEST_P(WatcherActionsTest, AcknowledgeAllWithNothingToSendNeverRaisesTheFlag) {
    for (const std::string& content :
         {quarantineJson({{"q-1", true}, {"q-2", true}}), quarantineJson({})}) {
        writeFile(stateFile(), content);
        auto watcher = makeWatcher();
        QSignalSpy ackSpy(watcher.get(), &StateWatcher::ackBusyChanged);
        watcher->acknowledgeAllVisibleQuarantine();
        EXPECT_EQ(ackSpy.count(), 0);
        EXPECT_FALSE(watcher->ackBusy());
        // A run started anyway would hold the flag against this one, or come before it.
        watcher->acknowledgeQuarantine("marker");
        ASSERT_TRUE(waitUntil([&] { return !watcher->ackBusy(); }));
        EXPECT_EQ(ackSpy.count(), 2);
    }
    std::vector<Invocation> all = runs();
    ASSERT_EQ(all.size(), 2u);
    for (const Invocation& run : all) {
        EXPECT_EQ(run.args, (Args{"quarantine", "ack", "marker"}));
    }
}

TEST_P(WatcherActionsTest, AWatcherDestroyedDuringARunIsNotTouched) {
    mode_ = "slow";
    // Enabling removes "disabledAt": the sign that the run went to its end.
    writeFile(data_ / "state" / "managed.json", "{\"disabledAt\": \"x\"}");
    auto finished = [&] {
        return testing::readFileText(data_ / "state" / "managed.json").find("disabledAt") ==
               std::string::npos;
    };
    auto watcher = makeWatcher();
    watcher->setProtect(true);
    ASSERT_TRUE(watcher->protectBusy());
    watcher.reset();

    ASSERT_TRUE(waitUntil(finished));
    // The worker has come back, found the watcher gone and ended; whatever it left queued is
    // delivered here.
    ASSERT_TRUE(waitUntil([] { return ActionWorker::running() == 0; }));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(runs().size(), 1u);
}

TEST_P(WatcherActionsTest, AResultQueuedForADestroyedWatcherIsDropped) {
    writeFile(data_ / "state" / "managed.json", "{\"disabledAt\": \"x\"}");
    auto watcher = makeWatcher();
    watcher->setProtect(true);
    // No event processing here: the worker's result stays queued.
    // Once no worker runs, the result is posted and waits in the queue.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (ActionWorker::running() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(ActionWorker::running(), 0);
    EXPECT_EQ(testing::readFileText(data_ / "state" / "managed.json").find("disabledAt"),
              std::string::npos);
    ASSERT_TRUE(watcher->protectBusy());
    watcher.reset();
    // Delivering everything queued reaches nothing of the watcher (under the sanitizers, a
    // use after free would stop here).
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(runs().size(), 1u);
}

TEST_P(WatcherActionsTest, AHangingCheckerKeepsTheFlagWhileReloadsGoOn) {
    mode_ = "hang";
    startTimer_ = true;
    auto watcher = makeWatcher();
    watcher->setProtect(true);
    ASSERT_TRUE(waitUntil([&] { return runs().size() == 1; }));
    const pid_t pid = static_cast<pid_t>(runs()[0].pid);
    ASSERT_GT(pid, 0);
    // Stops every hanging double this test started, also when an expectation below fails
    // (a refused press that did start a run would otherwise be left behind).
    struct Killer {
        fs::path dataHome;
        ~Killer() {
            for (const Invocation& run : testing::FakeChecker::invocations(dataHome)) {
                if (run.pid > 0) {
                    ::kill(static_cast<pid_t>(run.pid), SIGKILL);
                }
            }
        }
    } killer{data_};

    // The timer's reloads go on meanwhile: a change on disk shows within a second.
    QSignalSpy statusSpy(watcher.get(), &StateWatcher::statusChanged);
    testing::writeFile(data_ / "state" / "managed.json", R"({"disabledAt": "x"})");
    QTest::qWait(1300);
    EXPECT_GE(statusSpy.count(), 1);
    EXPECT_TRUE(watcher->protectBusy());
    watcher->setProtect(false);
    QTest::qWait(200);
    EXPECT_EQ(runs().size(), 1u);

    // Once the run ends, however it ends, the flag clears.
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !watcher->protectBusy(); }));
}

TEST_P(WatcherActionsTest, AChattyCheckerDoesNotBlock) {
    mode_ = "spam";
    removeAgent();
    auto watcher = makeWatcher();
    watcher->installAgent();
    ASSERT_TRUE(waitUntil([&] { return !watcher->protectBusy(); }));
    ASSERT_EQ(runs().size(), 1u);
    // The double wrote the agent's unit files after its output, so it ran to its end.
    EXPECT_TRUE(fs::exists(agentService()));
    EXPECT_TRUE(fs::exists(agentTimer()));
    EXPECT_TRUE(watcher->status().agentInstalled) << "the watcher finds them where they were put";
}

TEST_P(WatcherActionsTest, LiveDataStartsTheCheckersDashboard) {
    const std::uint16_t port = giveDashboardAFreePort();
    ASSERT_NE(port, 0);
    auto watcher = makeWatcher();

    EXPECT_TRUE(watcher->runLiveData());

    EXPECT_EQ(desktop_.opened,
              std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port)});
    ASSERT_FALSE(runs().empty());
    EXPECT_EQ(runs()[0].args, Args{"serve"});
    EXPECT_FALSE(watcher->protectBusy());
}

// A run that fails is told once, with the checker's own sentence, after the flag is down, and
// logged; a run that succeeds tells nothing.
TEST_P(WatcherActionsTest, AFailedRunIsToldWithTheCheckersSentenceAndLogged) {
    mode_ = "fail";
    checkerError_ = "Cannot install the background checks: no user service manager answers "
                    "(systemctl --user: Failed to connect to bus).";
    writeFile(stateFile(), quarantineJson({{"q-1", false}, {"q-2", false}, {"q-3", false}}));
    testing::CapturedSyslog syslog;
    auto watcher = makeWatcher();
    struct FailCase {
        const char* name;
        std::function<void(StateWatcher&)> act;
        std::string summary;
    };
    const std::vector<FailCase> cases = {
        {"install agent", [](StateWatcher& w) { w.installAgent(); },
         "The background checks were not started"},
        {"protect on", [](StateWatcher& w) { w.setProtect(true); }, "Protection was not turned on"},
        {"unload", [](StateWatcher& w) { w.unloadListed(); }, "The listed AI was not unloaded"},
        // Three runs fail; one notification says so.
        {"ack all", [](StateWatcher& w) { w.acknowledgeAllVisibleQuarantine(); },
         "The set-aside entry was not acknowledged"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        cases[i].act(*watcher);
        ASSERT_TRUE(waitUntil([&] { return !watcher->protectBusy() && !watcher->ackBusy(); }));
        ASSERT_EQ(desktop_.notifications.size(), i + 1);
        EXPECT_EQ(desktop_.notifications[i],
                  (Notification{.summary = cases[i].summary, .body = checkerError_}));
    }
    EXPECT_EQ(runs().size(), 6u);
    const std::string log = syslog.text();
    EXPECT_NE(log.find("Vorlix checker install-agent failed: The background checks were not "
                       "started: " +
                       checkerError_),
              std::string::npos)
        << log;
}

TEST_P(WatcherActionsTest, ARunThatSucceedsTellsNothing) {
    auto watcher = makeWatcher();
    watcher->setProtect(false);
    ASSERT_TRUE(waitUntil([&] { return !watcher->protectBusy(); }));
    // The notification would have been asked for in the same turn that cleared the flag.
    EXPECT_TRUE(desktop_.notifications.empty());
    EXPECT_TRUE(watcher->status().managementDisabled);
}

// The server Live data started goes with the watcher, asked politely: it removes its own pid
// file as it closes down, which a kill would not let it do.
TEST_P(WatcherActionsTest, TheDashboardServerItStartedEndsWithTheWatcher) {
    const std::uint16_t port = giveDashboardAFreePort();
    ASSERT_NE(port, 0);
    auto watcher = makeWatcher();

    ASSERT_TRUE(watcher->runLiveData());
    const qint64 pid = watcher->dashboardServer().processId();
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(runs().empty());
    EXPECT_EQ(runs()[0].pid, pid);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(testing::FakeChecker::serverPidFile(data_)); }));

    // A second press finds the page at once and starts nothing.
    EXPECT_TRUE(watcher->runLiveData());
    EXPECT_EQ(runs().size(), 1u);

    watcher.reset();
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(fs::exists(testing::FakeChecker::serverPidFile(data_)));
}

// Uninstalling stops the server Live data started, before the data it serves goes.
TEST_P(WatcherActionsTest, UninstallStopsTheDashboardServerItStarted) {
    const std::uint16_t port = giveDashboardAFreePort();
    ASSERT_NE(port, 0);
    testing::ScriptedDesktop scripted;
    // Uninstall, keep the saved data, keep the app, dismiss the closing notice.
    scripted.answers = {0, 0, 1, 0};
    StateWatcher::Dependencies deps = baseDependencies();
    deps.cliContext = context();
    deps.dashboard = dashboard_;
    deps.startTimer = false;
    deps.desktop = scripted;
    StateWatcher watcher(std::move(deps));
    ASSERT_TRUE(watcher.runLiveData());
    const qint64 pid = watcher.dashboardServer().processId();
    ASSERT_GT(pid, 0);
    std::optional<bool> servingAtRemoval;
    scripted.onAlert = [&](const Alert& alert) {
        if (alert.title == "Remove saved data too?") {
            servingAtRemoval = watcher.dashboardServer().running();
        }
    };

    watcher.uninstallVorlix();

    EXPECT_EQ(servingAtRemoval, std::optional<bool>(false));
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
    EXPECT_EQ(scripted.quits, 1);
    std::vector<Invocation> all = runs();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].args, Args{"remove-agent"});
}

// While the dashboard starts, the window's event loop keeps turning: a timer started before the
// press ticks on until the page opens.
TEST_P(WatcherActionsTest, LiveDataKeepsTheEventLoopTurningWhileTheServerStarts) {
    const std::uint16_t port = giveDashboardAFreePort();
    ASSERT_NE(port, 0);
    mode_ = "slow";
    auto watcher = makeWatcher();
    QTimer ticker;
    int ticks = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(20);

    EXPECT_TRUE(watcher->runLiveData());
    // 0.3 s of the double's own wait, probes every 0.25 s: a blocked loop would count none.
    EXPECT_GE(ticks, 5);
    EXPECT_EQ(desktop_.opened,
              std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port)});
}

INSTANTIATE_TEST_SUITE_P(BothForms, WatcherActionsTest,
                         ::testing::Values(Form::native, Form::script),
                         [](const ::testing::TestParamInfo<Form>& info) {
                             return info.param == Form::native ? "Native" : "Script";
                         });

TEST_F(ActionsWorld, WithoutACheckerNothingRunsAndNoFlagRises) {
    writeFile(stateFile(), quarantineJson({{"q-1", false}}));
    auto watcher = makeWatcher();
    ASSERT_FALSE(watcher->cliAvailable());
    QSignalSpy protectSpy(watcher.get(), &StateWatcher::protectBusyChanged);
    QSignalSpy ackSpy(watcher.get(), &StateWatcher::ackBusyChanged);
    QSignalSpy statusSpy(watcher.get(), &StateWatcher::statusChanged);

    watcher->setProtect(true);
    watcher->setProtect(false);
    watcher->installAgent();
    watcher->unloadListed();
    watcher->acknowledgeQuarantine("q-1");
    watcher->acknowledgeAllVisibleQuarantine();
    EXPECT_EQ(protectSpy.count(), 0);
    EXPECT_EQ(ackSpy.count(), 0);

    // With the checker in place, one press runs once and reloads once: nothing of the presses
    // before was left to come back.
    installChecker(Form::native);
    watcher->setProtect(true);
    ASSERT_TRUE(waitUntil([&] { return !watcher->protectBusy(); }));
    EXPECT_EQ(protectSpy.count(), 2);
    EXPECT_EQ(ackSpy.count(), 0);
    // The run changed nothing the status shows, so its reload announces nothing.
    EXPECT_EQ(statusSpy.count(), 0);
    std::vector<Invocation> all = runs();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].args, Args{"enable"});
    EXPECT_TRUE(desktop_.notifications.empty());
    fs::remove(program_);

    // The dashboard address is opened anyway.
    EXPECT_FALSE(watcher->runLiveData());
    EXPECT_TRUE(desktop_.notifications.empty());
    EXPECT_EQ(desktop_.opened, std::vector<std::string>{"http://127.0.0.1:8280"});
}

} // namespace
} // namespace vorlix

namespace vorlix {
namespace {

// A checker that cannot start its server (the script form without Node) is told, not hidden.
TEST_F(ActionsWorld, LiveDataThatCannotStartTheServerIsTold) {
    installChecker(Form::script);
    noNode_ = true;
    auto watcher = makeWatcher();
    EXPECT_FALSE(watcher->runLiveData());
    EXPECT_TRUE(desktop_.opened.empty());
    ASSERT_EQ(desktop_.notifications.size(), 1u);
    EXPECT_EQ(desktop_.notifications[0].summary, "The live dashboard did not start");
    EXPECT_TRUE(runs().empty());
}

} // namespace
} // namespace vorlix
