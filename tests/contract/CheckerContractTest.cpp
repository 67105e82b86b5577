// What the app relies on from the checker program, checked against any program that claims to
// be one. VORLIX_CHECKER_UNDER_TEST names the program (a native executable, or a script that
// starts with "#!" and runs through Node); without it the native test double is used. The
// program is started exactly as the app starts it (CLIRunner), with a fresh data home and a
// fresh home directory, and judged by the app's own readers of its files.

#include "VorlixCore/AgentLabel.hpp"
#include "VorlixCore/HeatState.hpp"
#include "VorlixCore/InstallLayout.hpp"
#include "VorlixCore/ObserveOnly.hpp"
#include "VorlixCore/ProtectionFiles.hpp"
#include "VorlixMenuBar/CLIRunner.hpp"
#include "support/TestSupport.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace vorlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFileText;
using testing::TempDir;
using testing::writeFile;

fs::path checkerUnderTest() {
    const char* named = std::getenv("VORLIX_CHECKER_UNDER_TEST");
    fs::path program =
        named != nullptr && *named != '\0' ? fs::path(named) : fs::path(VORLIX_DEFAULT_CHECKER);
    return fs::absolute(program);
}

// A child started from an invocation and an environment, kept by its process id so the test
// can stop the long-running server it starts.
class ServerProcess {
public:
    ServerProcess(const CLIInvocation& invocation, const Subprocess::Environment& environment) {
        std::vector<std::string> argv{invocation.executable.string()};
        argv.insert(argv.end(), invocation.arguments.begin(), invocation.arguments.end());
        std::vector<char*> argvPointers;
        for (std::string& argument : argv) {
            argvPointers.push_back(argument.data());
        }
        argvPointers.push_back(nullptr);
        std::vector<std::string> entries;
        for (const auto& [name, value] : environment) {
            entries.push_back(name + "=" + value);
        }
        std::vector<char*> envPointers;
        for (std::string& entry : entries) {
            envPointers.push_back(entry.data());
        }
        envPointers.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argvPointers.data(),
                        envPointers.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool started() const { return pid_ > 0; }

    // SIGTERM, then SIGKILL if it has not ended within a few seconds. True when SIGTERM sufficed.
    bool stop() {
        if (pid_ <= 0) {
            return true;
        }
        ::kill(pid_, SIGTERM);
        bool ended = false;
        for (auto deadline = std::chrono::steady_clock::now() + 5s;
             std::chrono::steady_clock::now() < deadline;) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                ended = true;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        return ended;
    }

private:
    pid_t pid_ = -1;
};

class CheckerContract : public ::testing::Test {
protected:
    fs::path home() const { return dir_ / "home"; }
    fs::path dataHome() const { return dir_ / "data"; }
    fs::path stateFile(const char* name) const { return dataHome() / "state" / name; }
    // The runner the app would build, with every per-user location inside the test directory.
    CLIRunner runner() const { return CLIRunner{checkerUnderTest(), dataHome(), context()}; }

    CLIContext context() const {
        fs::create_directories(home());
        fs::create_directories(dataHome());
        CLIContext context = CLIContext::current();
        context.homeDirectory = home();
        Subprocess::Environment& env = context.processEnvironment;
        env["HOME"] = home().string();
        env["XDG_CONFIG_HOME"] = (home() / ".config").string();
        env["XDG_DATA_HOME"] = (home() / ".local" / "share").string();
        env["XDG_STATE_HOME"] = (home() / ".local" / "state").string();
        env["XDG_CACHE_HOME"] = (home() / ".cache").string();
        env.erase("VORLIK_HOME");
        env.erase("FAKE_CHECKER_MODE");
        env.erase("FAKE_CHECKER_PORT");
        return context;
    }

    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(checkerUnderTest()))
            << "no checker program at " << checkerUnderTest();
        ASSERT_TRUE(runner().processInvocation({"enable"}).has_value())
            << checkerUnderTest() << " is a script and no Node runtime was found";
    }

    TempDir dir_;
};

TEST_F(CheckerContract, DisableAndEnableSwitchTheManagementFile) {
    CLIRunner checker = runner();
    ASSERT_TRUE(checker.runWaiting({"disable"}));
    EXPECT_TRUE(ProtectionFiles::readManagementDisabled(dataHome()));

    ASSERT_TRUE(checker.runWaiting({"enable"}));
    EXPECT_FALSE(ProtectionFiles::readManagementDisabled(dataHome()));
}

TEST_F(CheckerContract, EnableWithoutEarlierStateSucceeds) {
    ASSERT_TRUE(runner().runWaiting({"enable"}));
    EXPECT_FALSE(ProtectionFiles::readManagementDisabled(dataHome()));
}

// The app looks for the agent where its own layout says, from the environment the checker is
// started with; the checker must put it exactly there, wherever XDG_CONFIG_HOME points.
TEST_F(CheckerContract, InstallAgentWritesTheAgentFilesWhereTheAppLooksAndRemoveAgentDeletesThem) {
    struct Case {
        const char* what;
        std::optional<std::string> configHome; // none: unset
    };
    const Case cases[] = {
        {"config home in the home", (home() / ".config").string()},
        {"config home unset", std::nullopt},
        {"config home empty", ""},
        {"config home relative", "relative/config"},
        {"config home elsewhere", (dir_ / "elsewhere-config").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CLIContext ctx = context();
        if (c.configHome) {
            ctx.processEnvironment["XDG_CONFIG_HOME"] = *c.configHome;
        } else {
            ctx.processEnvironment.erase("XDG_CONFIG_HOME");
        }
        const std::optional<fs::path> agents =
            ProtectionFiles::agentDirectory(ctx.processEnvironment, home());
        ASSERT_TRUE(agents.has_value());
        const std::vector<fs::path> files = InstallLayout::agentFiles(*agents);
        ASSERT_FALSE(files.empty());
        const CLIRunner checker{checkerUnderTest(), dataHome(), ctx};

        ASSERT_TRUE(checker.runWaiting({"install-agent"}));
        for (const fs::path& file : files) {
            EXPECT_TRUE(fs::is_regular_file(file)) << "expected " << file;
        }
        EXPECT_TRUE(ObserveOnly::isAgentInstalled(*agents));
        EXPECT_FALSE(ObserveOnly::isActive(dataHome(), *agents)) << "not asked for observe-only";
        const std::string service = readFileText(files.front());
        EXPECT_NE(service.find("ExecStart="), std::string::npos) << service;
        EXPECT_NE(service.find(" check"), std::string::npos) << service;
        EXPECT_NE(service.find(dataHome().string()), std::string::npos)
            << "the service keeps the data home it was installed for\n"
            << service;
        if (files.size() > 1) {
            EXPECT_NE(readFileText(files[1]).find(std::string(AgentLabel) + ".service"),
                      std::string::npos)
                << "the timer starts the service";
        }

        ASSERT_TRUE(checker.runWaiting({"remove-agent"}));
        for (const fs::path& file : files) {
            EXPECT_FALSE(fs::exists(file)) << file;
        }
        EXPECT_FALSE(ObserveOnly::isAgentInstalled(*agents));
    }
}

TEST_F(CheckerContract, InstallAgentWithDryRunReadsAsObserveOnly) {
    CLIRunner checker = runner();
    const std::optional<fs::path> agents =
        ProtectionFiles::agentDirectory(context().processEnvironment, home());
    ASSERT_TRUE(agents.has_value());
    ASSERT_TRUE(checker.runWaiting({"install-agent", "--dry-run"}));
    EXPECT_TRUE(ObserveOnly::isAgentInstalled(*agents));
    EXPECT_TRUE(ObserveOnly::isActive(dataHome(), *agents));

    ASSERT_TRUE(checker.runWaiting({"install-agent"}));
    EXPECT_FALSE(ObserveOnly::isActive(dataHome(), *agents)) << "a plain install replaces it";
}

TEST_F(CheckerContract, RemoveAgentWithoutAnAgentSucceeds) {
    EXPECT_TRUE(runner().runWaiting({"remove-agent"}));
}

TEST_F(CheckerContract, UnloadListedSucceeds) {
    EXPECT_TRUE(runner().runWaiting({"unload-listed"}));
}

TEST_F(CheckerContract, QuarantineAckMarksOnlyThatEntryAndKeepsTheRest) {
    const char* heatState = R"({
      "lastCheck": "2024-05-01T12:00:00Z",
      "thermalTruth": "false-heat",
      "hot": true,
      "coolStreak": 2,
      "paused": [{"label": "ollama", "pid": 4242, "pausedAt": "2024-05-01T11:59:00Z"}],
      "quarantined": [
        {"id": "q-first", "cmd": "/usr/bin/loop --forever", "reason": "looping"},
        {"id": "q-second", "kind": "launch-job", "cmd": "spin", "acknowledged": false},
        {"id": "q-third", "acknowledged": true}
      ],
      "story": {"text": "Held while the load settles.", "tone": "protect"},
      "lastMetrics": {"load1": 7.5, "cpuCount": 8, "swapPct": 41, "menubarLine": "load 94%"}
    })";
    writeFile(stateFile("heat-state.json"), heatState);
    std::optional<HeatState> before = HeatState::parse(std::string_view(heatState));
    ASSERT_TRUE(before.has_value());

    ASSERT_TRUE(runner().runWaiting({"quarantine", "ack", "q-second"}));

    std::optional<HeatState> after = HeatState::parse(readFileText(stateFile("heat-state.json")));
    ASSERT_TRUE(after.has_value()) << "the heat-state file no longer parses";
    HeatState expected = *before;
    expected.quarantined[1].acknowledged = true;
    EXPECT_EQ(*after, expected);
}

TEST_F(CheckerContract, UninstallRemovesTheLiveState) {
    writeFile(stateFile("heat-state.json"), R"({"hot": false})");
    writeFile(stateFile("managed.json"), R"({"disabledAt": "2024-05-01T12:00:00Z"})");

    ASSERT_TRUE(runner().runWaiting({"uninstall", "--yes"}));
    EXPECT_FALSE(fs::exists(stateFile("heat-state.json")));
    EXPECT_FALSE(fs::exists(stateFile("managed.json")));
}

// Needs 127.0.0.1:8280 to itself (CTest gives the test the "port8280" lock).
TEST_F(CheckerContract, ServeAnswersTheDashboardProbeOnTheFixedPort) {
    // The app's probe runs in the Qt event loop, as it does in the app.
    int argc = 1;
    char name[] = "checker_contract_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    ASSERT_FALSE(CLIRunner::dashboardLooksHealthy())
        << "something already answers on 127.0.0.1:8280; stop it first";
    writeFile(stateFile("heat-state.json"), R"({"hot": false})");

    CLIRunner checker = runner();
    std::optional<CLIInvocation> invocation = checker.processInvocation({"serve"});
    ASSERT_TRUE(invocation.has_value());
    ServerProcess server(*invocation, checker.environment());
    ASSERT_TRUE(server.started());

    // The app waits this long for a started server to become ready.
    bool healthy = false;
    for (auto deadline = std::chrono::steady_clock::now() + CLIRunner::dashboardStartDeadline;
         !healthy && std::chrono::steady_clock::now() < deadline;) {
        healthy = CLIRunner::dashboardLooksHealthy();
        if (!healthy) {
            std::this_thread::sleep_for(CLIRunner::dashboardRetryInterval);
        }
    }
    EXPECT_TRUE(healthy) << "the dashboard did not answer within the app's deadline";

    EXPECT_TRUE(server.stop()) << "the server did not end on SIGTERM";
    EXPECT_FALSE(CLIRunner::dashboardLooksHealthy());
}

} // namespace
} // namespace vorlix
