// The dashboard off the loopback: served on another address only to requests with the bearer
// token, refused before anything else with 401; the program refuses a listen address without a
// token and a token file that is not private; the agent's serving unit and textfile. Over real
// sockets on 127.0.0.2 (all of 127/8 is the loopback on Linux).

#include "CheckerTestSupport.hpp"
#include "DashboardTestSupport.hpp"
#include "VorlixCore/system/SearchPath.hpp"
#include "vorlix/agent/Textfile.hpp"
#include "vorlix/dashboard/BearerToken.hpp"
#include "vorlix/dashboard/DashboardServer.hpp"
#include "vorlix/dashboard/DashboardStatus.hpp"
#include "vorlix/dashboard/Metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <sys/stat.h>

namespace vorlix::checker::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vorlix::testing::readFileText;
using vorlix::testing::writeFile;

constexpr std::string_view token = "c2VjcmV0LXRva2VuLWZvci10ZXN0cw";

// One request to address:port with the given head lines; the whole answer.
Reply request(const std::string& address, int port, const std::string& path,
              const std::string& headLines) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval patience{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    Reply reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return reply;
    }
    sendAll(fd, "GET " + path + " HTTP/1.1\r\n" + headLines + "Connection: close\r\n\r\n");
    const std::string answer = readAll(fd);
    ::close(fd);
    return parseReply(answer);
}

class TokenListener : public CheckerTest {
protected:
    void SetUp() override {
        CheckerTest::SetUp();
        writeFile(stateFile("heat-state.json"), fixtureHeatState(now));
    }
    void TearDown() override {
        if (server_) {
            server_->stop();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // A server on `address` (any free port), with the token unless it is empty.
    void start(const std::string& address, std::string_view bearer) {
        server_ = std::make_unique<DashboardServer>(DashboardContent{
            [this] {
                return DashboardStatus::build(dataHome(), unitDirectory(), now, host_).dump();
            },
            [] { return std::string("<!doctype html><title>page</title>"); },
            [this](bool openMetrics) {
                return Metrics::render(Metrics::gather(dataHome(), unitDirectory(), now, host_),
                                       openMetrics ? Metrics::Format::openMetrics
                                                   : Metrics::Format::text);
            }});
        if (!bearer.empty()) {
            server_->requireBearer(std::string(bearer));
        }
        Expected<void, int> bound = server_->bind(address, 0);
        ASSERT_TRUE(bound) << std::strerror(bound.error());
        thread_ = std::thread([this] { ending_ = server_->serve(); });
    }

    ScriptedHost host_;
    std::unique_ptr<DashboardServer> server_;
    std::thread thread_;
    DashboardServer::Ending ending_ = DashboardServer::Ending::stopped;
};

TEST_F(TokenListener, OnlyTheRightTokenGetsAnythingAndThePageKeepsItsHostCheck) {
    start("127.0.0.2", token);
    const int port = server_->port();
    const std::string own = "Host: 127.0.0.2:" + std::to_string(port) + "\r\n";
    const std::string right = "Authorization: Bearer " + std::string(token) + "\r\n";
    struct Case {
        std::string what;
        std::string path;
        std::string head;
        int status;
    };
    const std::vector<Case> cases = {
        {"no token", "/metrics", own, 401},
        {"a wrong token", "/metrics", own + "Authorization: Bearer wrong\r\n", 401},
        {"the token and more", "/metrics",
         own + "Authorization: Bearer " + std::string(token) + "x\r\n", 401},
        {"a prefix of the token", "/metrics",
         own + "Authorization: Bearer " + std::string(token.substr(0, 10)) + "\r\n", 401},
        {"the token as a password", "/metrics",
         own + "Authorization: Basic " + std::string(token) + "\r\n", 401},
        {"no token for a path that is not there", "/secret", own, 401},
        {"no token for the page", "/", own, 401},
        {"the token from any host", "/metrics", "Host: scraper.example:9100\r\n" + right, 200},
        {"the token, scheme in lower case", "/metrics",
         own + "Authorization: bearer " + std::string(token) + "\r\n", 200},
        {"the token, the status at its own address", "/api/status", own + right, 200},
        {"the token, the page at its own address", "/", own + right, 200},
        {"the token, the page by another name", "/", "Host: evil.example\r\n" + right, 403},
        {"the token, the page by the loopback's name", "/",
         "Host: 127.0.0.1:" + std::to_string(port) + "\r\n" + right, 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = request("127.0.0.2", port, c.path, c.head);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(reply.header("WWW-Authenticate"), "Bearer realm=\"vorlix\"");
            EXPECT_EQ(reply.body, "A bearer token is needed.\n") << "and nothing else";
        }
        if (c.status != 200) {
            EXPECT_THAT(reply.body, Not(HasSubstr("vorlix_")));
            EXPECT_THAT(reply.body, Not(HasSubstr("ollama")));
        }
    }
    const Reply metrics = request("127.0.0.2", port, "/metrics", own + right);
    EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_THAT(
        metrics.body,
        HasSubstr("vorlix_server_state{kind=\"ollama\",label=\"ollama\",state=\"held\"} 1\n"));
    const Reply open =
        request("127.0.0.2", port, "/metrics",
                own + right + "Accept: application/openmetrics-text;version=1.0.0\r\n");
    EXPECT_THAT(open.header("Content-Type"),
                StartsWith("application/openmetrics-text; version=1.0.0"));
    EXPECT_THAT(open.body, EndsWith("# EOF\n"));
}

TEST_F(TokenListener, TheLoopbackServesMetricsWithoutATokenAndAnotherAddressNeverDoes) {
    start("127.0.0.1", "");
    const Reply reply = httpGet(server_->port(), "/metrics");
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.body, HasSubstr("# TYPE vorlix_protection_enabled gauge\n"));
    // A DNS-rebound page still cannot read it.
    EXPECT_EQ(request("127.0.0.1", server_->port(), "/metrics", "Host: evil.example\r\n").status,
              403);
    TearDown();
    server_.reset();

    // Without a token another address is not served at all.
    DashboardServer open({[] { return std::string("{}"); }, [] { return std::string(); },
                          [](bool) { return std::string(); }});
    ASSERT_TRUE(open.bind("127.0.0.2", 0));
    EXPECT_EQ(open.serve(), DashboardServer::Ending::failed);
}

// The built program, as a user starts it: each refusal is a sentence and an exit status, and
// nothing listens.
class ServeRefusals : public CheckerTest {
protected:
    Outcome program(const std::vector<std::string>& arguments) const {
        Subprocess::Options options;
        options.environment = Subprocess::Environment{{"HOME", home().string()},
                                                      {"VORLIX_HOME", dataHome().string()},
                                                      {"PATH", "/usr/bin:/bin"}};
        options.capturedStream = Subprocess::Options::Stream::error;
        // A program that served would still run at the bound: that is a failure too.
        options.timeout = std::chrono::seconds(10);
        const Subprocess::Result result =
            Subprocess::run(VORLIX_CHECKER_PROGRAM, arguments, options);
        return Outcome{result.exitStatus.value_or(-1), "", result.output};
    }
    fs::path tokenFile(std::string_view content, mode_t mode) const {
        const fs::path file = dir_.path() / "token";
        writeFile(file, content);
        ::chmod(file.c_str(), mode);
        return file;
    }
};

TEST_F(ServeRefusals, EachIsASentenceAndNothingIsServed) {
    struct Case {
        std::string what;
        std::vector<std::string> arguments;
        int status;
        std::string sentence;
    };
    const std::string good = tokenFile(std::string(token) + "\n", 0600).string();
    const std::vector<Case> cases = {
        {"a listen address without a token",
         {"serve", "--listen", "127.0.0.2:0"},
         2,
         "--listen and --token-file go together"},
        {"a token without an address",
         {"serve", "--token-file", good},
         2,
         "--listen and --token-file go together"},
        {"an address that is not one",
         {"serve", "--listen", "localhost:9", "--token-file", good},
         2,
         "--listen wants ADDRESS:PORT"},
        {"a missing token file",
         {"serve", "--listen", "127.0.0.2:0", "--token-file", (dir_.path() / "none").string()},
         1,
         "cannot open the token file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = program(c.arguments);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_THAT(outcome.err, HasSubstr(c.sentence));
    }

    struct FileCase {
        std::string what;
        std::string content;
        mode_t mode;
        std::string sentence;
    };
    const std::vector<FileCase> files = {
        {"readable by others", std::string(token), 0644,
         "can be read or written by others (mode 644)"},
        {"writable by the group", std::string(token), 0620,
         "can be read or written by others (mode 620)"},
        {"empty", "\n  \n", 0600, "is empty"},
        {"two words", "one two", 0600, "must hold one word of printable ASCII"},
    };
    for (const FileCase& c : files) {
        SCOPED_TRACE(c.what);
        const fs::path file = tokenFile(c.content, c.mode);
        const Outcome outcome =
            program({"serve", "--listen", "127.0.0.2:0", "--token-file", file.string()});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_THAT(outcome.err,
                    HasSubstr("Refusing to serve 127.0.0.2:0: the token file " + file.string()));
        EXPECT_THAT(outcome.err, HasSubstr(c.sentence));
    }
    // Another user's file: only root can make one here.
    if (::geteuid() == 0) {
        const fs::path file = tokenFile(token, 0600);
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        const Outcome outcome =
            program({"serve", "--listen", "127.0.0.2:0", "--token-file", file.string()});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_THAT(outcome.err, HasSubstr("belongs to another user"));
    }
}

TEST(ListenAddress, IsAnIpv4AddressAndAPort) {
    EXPECT_EQ(BearerToken::parseListen("192.168.1.20:9280").value(),
              (BearerToken::ListenAddress{"192.168.1.20", 9280}));
    EXPECT_EQ(BearerToken::parseListen("0.0.0.0:0").value(),
              (BearerToken::ListenAddress{"0.0.0.0", 0}));
    for (const char* bad : {"192.168.1.20", "192.168.1.20:", ":9280", "host:9280", "1.2.3.4:65536",
                            "1.2.3.4:-1", "1.2.3.4:92a0", "[::1]:9280"}) {
        EXPECT_FALSE(BearerToken::parseListen(bad)) << bad;
    }
}

class AgentServing : public CheckerTest {};

TEST_F(AgentServing, InstallEnablesTheServingUnitAndTheTextfileAndRemoveTakesThemAway) {
    const fs::path file = dir_.path() / "token";
    writeFile(file, std::string(token) + "\n");
    ::chmod(file.c_str(), 0600);
    const fs::path textfiles = dir_.path() / "textfiles";
    Outcome outcome = cli({"install-agent", "--listen", "192.168.1.20:9280", "--token-file",
                           file.string(), "--textfile=" + textfiles.string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::string label(AgentLabel);
    const fs::path serveUnit = unitDirectory() / (label + "-serve.service");
    EXPECT_THAT(readFileText(serviceFile()),
                HasSubstr("ExecStart=\"/opt/vorlix/bin/vorlix\" watch --textfile \"" +
                          textfiles.string() + "\"\n"));
    const std::string serve = readFileText(serveUnit);
    EXPECT_THAT(serve, HasSubstr("ExecStart=\"/opt/vorlix/bin/vorlix\" serve --listen "
                                 "\"192.168.1.20:9280\" --token-file \"" +
                                 file.string() + "\"\n"));
    EXPECT_THAT(serve, HasSubstr("Environment=\"VORLIX_HOME=" + dataHome().string() + "\"\n"));
    EXPECT_THAT(serve, HasSubstr("WantedBy=default.target\n"));
    EXPECT_THAT(systemctlRuns(), ElementsAre("--user show-environment", "--user daemon-reload",
                                             "--user enable --now " + label + ".timer",
                                             "--user restart " + label + ".service",
                                             "--user enable " + label + "-serve.service",
                                             "--user restart " + label + "-serve.service"));

    // Installing again without it takes the serving unit away.
    ASSERT_EQ(cli({"install-agent"}).status, 0);
    EXPECT_FALSE(fs::exists(serveUnit));
    ASSERT_EQ(cli({"install-agent", "--listen", "192.168.1.20:9280", "--token-file", file.string()})
                  .status,
              0);
    ASSERT_TRUE(fs::exists(serveUnit));
    ASSERT_EQ(cli({"remove-agent"}).status, 0);
    EXPECT_FALSE(fs::exists(serveUnit));
    EXPECT_THAT(systemctlRuns(),
                ::testing::Contains("--user disable --now " + label + "-serve.service"));
}

TEST_F(AgentServing, InstallRefusesWhatTheServingUnitWouldRefuseAndWritesNothing) {
    const fs::path file = dir_.path() / "token";
    writeFile(file, std::string(token));
    ::chmod(file.c_str(), 0644);
    const Outcome open =
        cli({"install-agent", "--listen", "192.168.1.20:9280", "--token-file", file.string()});
    EXPECT_EQ(open.status, 1);
    EXPECT_THAT(open.err, HasSubstr("can be read or written by others"));
    const Outcome alone = cli({"install-agent", "--listen", "192.168.1.20:9280"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_THAT(alone.err, HasSubstr("--listen and --token-file go together"));
    EXPECT_FALSE(fs::exists(serviceFile()));
}

// systemd's own checker reads the serving unit as the user manager would.
TEST_F(AgentServing, TheServingUnitPassesSystemdAnalyzeVerify) {
    const std::optional<fs::path> analyze =
        SearchPath::findProgram("systemd-analyze", {{"PATH", "/usr/bin:/bin"}});
    if (!analyze) {
        GTEST_SKIP() << "no systemd-analyze";
    }
    const fs::path file = dir_.path() / "token";
    writeFile(file, std::string(token));
    ::chmod(file.c_str(), 0600);
    Context ctx = context();
    ctx.program = fs::canonical(VORLIX_CHECKER_PROGRAM);
    ASSERT_EQ(
        cli({"install-agent", "--listen", "127.0.0.2:9280", "--token-file", file.string()}, ctx)
            .status,
        0);
    const fs::path runtime = dir_.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    Subprocess::Options options;
    options.environment = {{"PATH", "/usr/bin:/bin"},
                           {"HOME", home().string()},
                           {"XDG_RUNTIME_DIR", runtime.string()},
                           {"XDG_CONFIG_HOME", (home() / ".config").string()}};
    options.timeout = std::chrono::seconds(60);
    const fs::path unit = unitDirectory() / (std::string(AgentLabel) + "-serve.service");
    const Subprocess::Result result = Subprocess::run(
        "/bin/sh",
        {"-c", "exec \"$0\" verify --user \"$1\" 2>&1", analyze->string(), unit.string()}, options);
    ASSERT_TRUE(result.exitStatus.has_value());
    EXPECT_EQ(*result.exitStatus, 0) << result.output;
    EXPECT_THAT(result.output, Not(HasSubstr(std::string(AgentLabel)))) << result.output;
}

TEST_F(AgentServing, TheTextfileIsAlwaysWholeUnderItsOwnName) {
    const fs::path textfiles = dir_.path() / "textfiles";
    EXPECT_FALSE(Textfile::write(textfiles, "x 1\n")) << "no directory: a sentence, no file";
    fs::create_directories(textfiles);
    ASSERT_TRUE(Textfile::write(textfiles, "first 1\n"));
    ASSERT_TRUE(Textfile::write(textfiles, "second 2\n"));
    EXPECT_EQ(readFileText(textfiles / "vorlix.prom"), "second 2\n");
    // Nothing else is left for the collector to read, and it can read the file as another user.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(textfiles)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(names, ElementsAre("vorlix.prom"));
    struct stat info {};
    ASSERT_EQ(::stat((textfiles / "vorlix.prom").c_str(), &info), 0);
    EXPECT_NE(info.st_mode & S_IROTH, 0u);
}

} // namespace
} // namespace vorlix::checker::testing
