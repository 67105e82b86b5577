// What the app relies on from the checker program, checked against any program that claims to
// be one. VORLIX_CHECKER_UNDER_TEST names the program (a native executable, or a script that
// starts with "#!" and runs through Node); without it the native test double is used. The
// program is started exactly as the app starts it (CLIRunner), with a fresh data home and a
// fresh home directory, and judged by the app's own readers of its files.

#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/state/ProtectionFiles.hpp"
#include "VorlixCore/status/ObserveOnly.hpp"
#include "VorlixCore/system/AgentLabel.hpp"
#include "VorlixCore/system/InstallLayout.hpp"
#include "VorlixMenuBar/Checker/CLIRunner.hpp"
#include "support/TestSupport.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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
        const std::string executable = argv.front();
        vorlix::testing::SpawnStrings argvPointers(std::move(argv));
        vorlix::testing::SpawnStrings envPointers =
            vorlix::testing::SpawnStrings::environment(environment);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argvPointers.get(),
                        envPointers.get()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // False once it has ended by itself.
    bool running() {
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
        }
        return pid_ > 0;
    }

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

// An Ollama with no model loaded, on a loopback port of its own: whatever `ollama serve` another
// test of the same user happens to run beside this one, the checker's question then reaches an
// answer instead of a stand-in that never listens.
class EmptyOllama {
public:
    EmptyOllama() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
            return;
        }
        port_ = ntohs(at.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~EmptyOllama() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(fd_);
    }
    EmptyOllama(const EmptyOllama&) = delete;
    EmptyOllama& operator=(const EmptyOllama&) = delete;

    int port() const { return port_; }

private:
    void serve() {
        while (!stopping_) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            char request[4096];
            [[maybe_unused]] const ssize_t got = ::recv(client, request, sizeof request, 0);
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                       "Content-Length: 13\r\nConnection: close\r\n\r\n"
                                       "{\"models\":[]}";
            [[maybe_unused]] const ssize_t sent =
                ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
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
        env.erase("VORLIX_DASHBOARD_PORT");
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
    EmptyOllama ollama;
    ASSERT_GT(ollama.port(), 0);
    CLIContext withOllama = context();
    withOllama.processEnvironment["OLLAMA_HOST"] = "127.0.0.1:" + std::to_string(ollama.port());
    EXPECT_TRUE(
        (CLIRunner{checkerUnderTest(), dataHome(), withOllama}.runWaiting({"unload-listed"})));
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

// The body of GET /api/status on 127.0.0.1:port, or empty when nothing answers in time.
std::string statusBodyOn(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return "";
    }
    timeval patience{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request =
            "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
            "\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
                answer.append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    ::close(fd);
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Whether 127.0.0.1:port can be bound now.
bool portIsFree(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// A port nothing listens on: one the system gave out and took back.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Polls until this test's own server answers on the port: its status names this test's state
// file, so a dashboard of another run on the same machine does not count.
bool ownServerAnswers(std::uint16_t port, const fs::path& stateFile,
                      std::chrono::milliseconds within, ServerProcess* server = nullptr) {
    const std::string own = "\"" + stateFile.string() + "\"";
    for (auto deadline = std::chrono::steady_clock::now() + within;;) {
        if (statusBodyOn(port).find(own) != std::string::npos) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline || (server && !server->running())) {
            return false;
        }
        std::this_thread::sleep_for(CLIRunner::dashboardRetryInterval);
    }
}

// The server answers the app's probe and ends on SIGTERM, closing its port. On a free port (the
// real checker reads VORLIX_DASHBOARD_PORT, the doubles FAKE_CHECKER_PORT), so that nothing else
// on the machine can answer in its place.
TEST_F(CheckerContract, ServeAnswersTheDashboardProbeAndStopsOnSigterm) {
    // The app's probe runs in the Qt event loop, as it does in the app.
    int argc = 1;
    char name[] = "checker_contract_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    writeFile(stateFile("heat-state.json"), R"({"hot": false})");
    const std::uint16_t port = freePort();
    CLIContext ctx = context();
    ctx.processEnvironment["VORLIX_DASHBOARD_PORT"] = std::to_string(port);
    ctx.processEnvironment["FAKE_CHECKER_PORT"] = std::to_string(port);
    CLIRunner checker{checkerUnderTest(), dataHome(), ctx};
    std::optional<CLIInvocation> invocation = checker.processInvocation({"serve"});
    ASSERT_TRUE(invocation.has_value());
    ServerProcess server(*invocation, checker.environment());
    ASSERT_TRUE(server.started());

    // The app waits this long for a started server to become ready.
    EXPECT_TRUE(
        ownServerAnswers(port, stateFile("heat-state.json"), CLIRunner::dashboardStartDeadline))
        << "the dashboard did not answer within the app's deadline";
    DashboardEndpoint endpoint;
    endpoint.port = port;
    EXPECT_TRUE(CLIRunner::dashboardLooksHealthy(endpoint)) << "the app's probe refuses it";

    EXPECT_TRUE(server.stop()) << "the server did not end on SIGTERM";
    EXPECT_FALSE(CLIRunner::dashboardLooksHealthy(endpoint));
}

// The app looks on 127.0.0.1:8280 only, so "serve" without a port setting must listen there.
// The port is shared by everything on the machine (another checkout's tests, a user's own
// dashboard): the test waits for it to be free, and counts only its own server's answers.
TEST_F(CheckerContract, ServeListensOnTheFixedPortByDefault) {
    constexpr std::uint16_t fixed = 8280;
    writeFile(stateFile("heat-state.json"), R"({"hot": false})");
    CLIRunner checker = runner();
    std::optional<CLIInvocation> invocation = checker.processInvocation({"serve"});
    ASSERT_TRUE(invocation.has_value());

    bool answered = false;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         !answered && std::chrono::steady_clock::now() < deadline;) {
        if (!portIsFree(fixed)) {
            std::this_thread::sleep_for(200ms);
            continue;
        }
        // Another server can still take the port first; this one then ends, and the test
        // waits for the port again.
        ServerProcess server(*invocation, checker.environment());
        ASSERT_TRUE(server.started());
        answered = ownServerAnswers(fixed, stateFile("heat-state.json"),
                                    CLIRunner::dashboardStartDeadline, &server);
        EXPECT_TRUE(server.stop()) << "the server did not end on SIGTERM";
        if (answered) {
            EXPECT_FALSE(ownServerAnswers(fixed, stateFile("heat-state.json"), 0ms));
        }
    }
    EXPECT_TRUE(answered) << "no server of this test answered on 127.0.0.1:8280 within 60 s";
}

} // namespace
} // namespace vorlix
