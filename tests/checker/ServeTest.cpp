// The dashboard server over real loopback sockets: what it answers, what it refuses, and that
// slow or hostile clients neither stall it nor get past its bounds. Most run the server in this
// process on a free port with short time-outs; the program's own start, port clash and stop
// signals run the built program.

#include "vorlix/dashboard/Serve.hpp"
#include "DashboardTestSupport.hpp"
#include "VorlixCore/system/InstallLayout.hpp"
#include "vorlix/dashboard/DashboardPage.hpp"
#include "vorlix/dashboard/DashboardServer.hpp"
#include "vorlix/dashboard/DashboardStatus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <poll.h>
#include <sys/resource.h>
#include <thread>

namespace vorlix::checker::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vorlix::testing::writeFile;

class DashboardServing : public CheckerTest {
protected:
    void SetUp() override {
        CheckerTest::SetUp();
        writeFile(stateFile("heat-state.json"), fixtureHeatState(now));
        // Installed checks, so the status is the checker's verdict.
        writeFile(serviceFile(), "[Service]\nExecStart=/opt/vorlix/bin/vorlix check\n");
    }
    void TearDown() override { stopServer(); }

    void startServer(DashboardLimits limits = shortLimits()) {
        const fs::path agents = unitDirectory();
        server_ = std::make_unique<DashboardServer>(
            DashboardContent{
                [this, agents] {
                    return DashboardStatus::build(dataHome(), agents, now, host_).dump();
                },
                [] { return DashboardPage::render(AppLanguage::en); }},
            limits);
        Expected<void, int> bound = server_->bind(0);
        ASSERT_TRUE(bound) << std::strerror(bound.error());
        thread_ = std::thread([this] { ending_ = server_->serve(); });
    }
    void stopServer() {
        if (server_) {
            server_->stop();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        server_.reset();
    }
    int port() const { return server_->port(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

    // Short bounds, so that the tests of the bounds take a second rather than five.
    static DashboardLimits shortLimits() {
        DashboardLimits limits;
        limits.readTimeout = std::chrono::milliseconds(1000);
        limits.writeTimeout = std::chrono::milliseconds(1000);
        limits.keepAliveTimeout = std::chrono::milliseconds(300);
        return limits;
    }

    Reply get(const std::string& path) const { return httpGet(port(), path); }

    nlohmann::json status() const {
        Reply answer = get("/api/status");
        if (answer.status != 200) {
            ADD_FAILURE() << "GET /api/status failed";
            return nullptr;
        }
        return nlohmann::json::parse(answer.body);
    }

    ScriptedHost host_;
    std::unique_ptr<DashboardServer> server_;
    std::thread thread_;
    std::atomic<std::optional<DashboardServer::Ending>> ending_;
};

// What the app's probe accepts: 200 and a UTF-8 body naming "heat-state.json"; and what the page
// needs: the parsed state, the panel's status, the side files and a live sample.
TEST_F(DashboardServing, StatusCarriesTheStateTheVerdictAndALiveSample) {
    writeFile(stateFile("throttle.json"), R"({"level": 0.5, "targets": [{"label": "ollama"}]})");
    startServer();
    Reply answer = get("/api/status");
    EXPECT_EQ(answer.status, 200);
    EXPECT_THAT(answer.header("Content-Type"), StartsWith("application/json"));
    EXPECT_THAT(answer.body, HasSubstr("heat-state.json"));

    const nlohmann::json doc = nlohmann::json::parse(answer.body);
    EXPECT_EQ(doc["stateFile"], stateFile("heat-state.json").string());
    EXPECT_EQ(doc["heatState"]["paused"][0]["label"], "ollama");
    EXPECT_EQ(doc["heatState"]["quarantined"].size(), 2u);
    EXPECT_EQ(doc["now"], iso(now));

    const nlohmann::json& s = doc["status"];
    EXPECT_EQ(s["headline"], fixtureHeadline);
    EXPECT_EQ(s["word"], "On");
    EXPECT_EQ(s["lockup"], "Protection On");
    EXPECT_EQ(s["tint"], "protect");
    EXPECT_EQ(s["tintColor"], "#E19A3C");
    ASSERT_EQ(s["held"].size(), 1u);
    EXPECT_EQ(s["held"][0]["pid"], 4242);
    EXPECT_EQ(s["notEased"],
              nlohmann::json::parse(R"([{"label": "llama-server", "name": "llama.cpp",
                                                        "note": "Cannot be eased: <i>another</i> user."}])"));
    // Only the entries the panel shows: the acknowledged one is left out.
    ASSERT_EQ(s["setAside"].size(), 1u);
    EXPECT_EQ(s["setAside"][0]["id"], "q-visible");
    EXPECT_EQ(s["setAside"][0]["rowLabel"], "ollama");

    EXPECT_EQ(doc["sideFiles"]["throttle"]["active"], true);
    EXPECT_EQ(doc["sideFiles"]["throttle"]["labels"], nlohmann::json::array({"ollama"}));
    EXPECT_EQ(doc["sideFiles"]["agentInstalled"], true);
    EXPECT_EQ(doc["sideFiles"]["managementDisabled"], false);

    // Live, not the file's 7.5 on 8: 3.0 on 4 processors.
    EXPECT_EQ(doc["live"]["cpuLoadPct"], 75);
    EXPECT_EQ(doc["live"]["swapPct"], 25.0);
    EXPECT_EQ(doc["live"]["menubarLine"], "load 75% · swap 2.0 GB (25%)");
    EXPECT_THAT(s["detail"].get<std::string>(), StartsWith("load 75% · swap 2.0 GB (25%). "));
}

// Every request reads the files afresh: switching protection off shows on the next answer, and a
// missing heat state still answers the probe.
TEST_F(DashboardServing, EachRequestReadsTheFilesAfresh) {
    startServer();
    EXPECT_EQ(status()["status"]["lockup"], "Protection On");

    writeFile(stateFile("managed.json"), R"({"disabledAt": "2025-03-14T09:40:00Z"})");
    nlohmann::json off = status();
    EXPECT_EQ(off["status"]["lockup"], "Protection Off");
    EXPECT_EQ(off["status"]["tint"], "unprotected");
    EXPECT_EQ(off["status"]["tintColor"], "#F09A74");
    EXPECT_EQ(off["sideFiles"]["managementDisabled"], true);

    fs::remove(stateFile("heat-state.json"));
    Reply missing = get("/api/status");
    EXPECT_EQ(missing.status, 200);
    EXPECT_THAT(missing.body, HasSubstr("heat-state.json"));
    EXPECT_TRUE(nlohmann::json::parse(missing.body)["heatState"].is_null());
}

TEST_F(DashboardServing, PageIsSelfContainedWithAStrictPolicy) {
    startServer();
    Reply page = get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.header("Content-Type"), StartsWith("text/html"));
    EXPECT_EQ(page.header("Content-Security-Policy"), DashboardPage::contentSecurityPolicy);
    EXPECT_THAT(page.body, HasSubstr("fetch('/api/status'"));
    // Nothing from elsewhere: no address with a scheme other than the SVG namespace name.
    std::string rest = page.body;
    for (std::size_t at = rest.find("http"); at != std::string::npos;
         at = rest.find("http", at + 1)) {
        EXPECT_THAT(rest.substr(at, 26), StartsWith("http://www.w3.org/2000/svg"));
    }
    EXPECT_THAT(page.body, Not(HasSubstr("<link")));
    EXPECT_THAT(page.body, Not(HasSubstr("src=")));
}

struct Refusal {
    std::string name;
    std::string request; // "{host}" stands for 127.0.0.1:<port>
    std::string status;
    std::string header = "";
};

// Each refusal gets its status and ends the connection; the server goes on answering.
TEST_F(DashboardServing, RefusesWhatIsNotAPlainReadOfItsTwoPaths) {
    startServer();
    const std::string longPath(20 * 1024, 'a');
    std::string manyHeaders;
    for (int i = 0; i < 400; ++i) {
        manyHeaders += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'x') + "\r\n";
    }
    const std::vector<Refusal> cases = {
        {"foreign host", "GET /api/status HTTP/1.1\r\nHost: evil.example:8280\r\n\r\n", "403"},
        {"rebound name with the port",
         "GET /api/status HTTP/1.1\r\nHost: evil.example:{port}\r\n\r\n", "403"},
        {"loopback without the port", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "403"},
        {"another port", "GET / HTTP/1.1\r\nHost: localhost:1\r\n\r\n", "403"},
        {"two hosts", "GET / HTTP/1.1\r\nHost: {host}\r\nHost: evil.example\r\n\r\n", "403"},
        {"no host", "GET /api/status HTTP/1.0\r\n\r\n", "403"},
        {"post with a body",
         "POST /api/status HTTP/1.1\r\nHost: {host}\r\nContent-Length: 3\r\n\r\nx=1", "405",
         "Allow: GET, HEAD"},
        {"delete", "DELETE / HTTP/1.1\r\nHost: {host}\r\n\r\n", "405", "Allow: GET, HEAD"},
        {"options", "OPTIONS /api/status HTTP/1.1\r\nHost: {host}\r\n\r\n", "405"},
        {"unknown path", "GET /etc/passwd HTTP/1.1\r\nHost: {host}\r\n\r\n", "404"},
        {"path beside the status", "GET /api/status/x HTTP/1.1\r\nHost: {host}\r\n\r\n", "404"},
        {"get with a body",
         "GET /api/status HTTP/1.1\r\nHost: {host}\r\nContent-Length: 5\r\n\r\nhello", "413"},
        {"chunked body",
         "GET / HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "413"},
        {"request line too long", "GET /" + longPath + " HTTP/1.1\r\nHost: {host}\r\n\r\n", "414"},
        {"headers too large", "GET / HTTP/1.1\r\nHost: {host}\r\n" + manyHeaders + "\r\n", "431"},
        {"not HTTP", "HELLO THERE\r\n\r\n", "400"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        std::string request = c.request;
        for (auto [mark, value] : {std::pair<std::string, std::string>{"{host}", host()},
                                   {"{port}", std::to_string(port())}}) {
            for (std::size_t at = request.find(mark); at != std::string::npos;
                 at = request.find(mark)) {
                request.replace(at, mark.size(), value);
            }
        }
        // readAll returns only once the server has closed the connection.
        const std::string answer = exchange(port(), request);
        EXPECT_THAT(statusLine(answer), StartsWith("HTTP/1.1 " + c.status)) << answer;
        EXPECT_THAT(answer, Not(HasSubstr("heat-state.json")));
        if (!c.header.empty()) {
            EXPECT_THAT(answer, HasSubstr(c.header));
        }
    }
    Reply still = get("/api/status");
    EXPECT_EQ(still.status, 200);
}

// Both names of the loopback address are served, and HEAD answers without a body.
TEST_F(DashboardServing, ServesBothLoopbackNamesAndHead) {
    startServer();
    for (const std::string name : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(name);
        const std::string answer =
            exchange(port(), "GET /api/status HTTP/1.1\r\nHost: " + name + ":" +
                                 std::to_string(port()) + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
        EXPECT_THAT(body(answer), HasSubstr("heat-state.json"));
    }
    const std::string head =
        exchange(port(), "HEAD / HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusLine(head), "HTTP/1.1 200 OK");
    EXPECT_EQ(body(head), "");
}

// A client that sends a byte every 300 ms holds one connection, not the server: a normal request
// is answered meanwhile, and the slow one is cut when its read time-out (1 s here) runs out,
// long before it could finish.
TEST_F(DashboardServing, SlowClientIsCutByTheReadTimeOutWhileOthersAreServed) {
    startServer();
    const std::string request = "GET /api/status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    const int slow = connectTo(port());
    ASSERT_GE(slow, 0);
    std::atomic<std::size_t> sent{0};
    std::thread trickle([&] {
        for (char c : request) {
            if (::send(slow, &c, 1, MSG_NOSIGNAL) != 1) {
                return;
            }
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    Reply normal = get("/api/status");
    EXPECT_EQ(normal.status, 200);

    const std::string answer = readAll(slow);
    const std::size_t sentWhenCut = sent;
    ::shutdown(slow, SHUT_RDWR);
    trickle.join();
    ::close(slow);
    EXPECT_THAT(statusLine(answer), StartsWith("HTTP/1.1 408"));
    EXPECT_LT(sentWhenCut, request.size() / 2) << "the slow request was not cut";
}

// Connections that never say anything are closed without an answer when their time is up, as is
// a kept-alive connection that asks nothing more; and a header line that never ends is cut at
// the head cap instead of growing.
TEST_F(DashboardServing, SilentAndEndlessClientsAreCutAtTheirBounds) {
    startServer();
    std::vector<int> silent;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(connectTo(port()));
    }
    Reply normal = get("/api/status");
    EXPECT_EQ(normal.status, 200);
    for (int fd : silent) {
        EXPECT_EQ(readAll(fd), "") << "a silent connection is closed without an answer";
        ::close(fd);
    }
    const std::string kept =
        exchange(port(), "GET /api/status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_EQ(statusLine(kept), "HTTP/1.1 200 OK");
    EXPECT_EQ(kept.find("HTTP/1.1", 1), std::string::npos) << "one answer, then the close";

    const int endless = connectTo(port());
    ASSERT_GE(endless, 0);
    std::atomic<std::size_t> pushed{0};
    std::thread flood([&] {
        std::string chunk = "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Endless: ";
        std::string filler(64 * 1024, 'a');
        for (int i = 0; i < 256 && sendAll(endless, i == 0 ? chunk + filler : filler); ++i) {
            pushed += filler.size();
        }
    });
    const std::string answer = readAll(endless);
    ::shutdown(endless, SHUT_RDWR);
    flood.join();
    ::close(endless);
    EXPECT_THAT(statusLine(answer), StartsWith("HTTP/1.1 431"));
    EXPECT_LT(pushed.load(), std::size_t{8} << 20) << "the server kept reading the endless line";
}

// Until `ready` holds, polling; false when 10 s pass first.
template <typename Condition> bool waitFor(Condition ready) {
    for (int i = 0; i < 1000; ++i) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

// Whether the server has sent anything on, or closed, the connection.
bool heardFrom(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) != 0;
}

// Connections beyond the limit are turned away at once with 503, not queued behind the others.
TEST_F(DashboardServing, ConnectionsBeyondTheLimitAreTurnedAway) {
    DashboardLimits limits = shortLimits();
    limits.maxConnections = 3;
    // The held connections stay silent for the whole test without being closed.
    limits.readTimeout = std::chrono::seconds(30);
    startServer(limits);
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(connectTo(port()));
    }
    ASSERT_TRUE(waitFor([&] { return server_->openConnections() == 3; }));
    const std::string turned = exchange(port(), "GET / HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
    EXPECT_THAT(statusLine(turned), StartsWith("HTTP/1.1 503"));
    for (int fd : held) {
        EXPECT_FALSE(heardFrom(fd)) << "a held connection was dropped to make room";
        ::close(fd);
    }
    EXPECT_TRUE(waitFor([&] { return server_->openConnections() == 0; }));
    EXPECT_EQ(get("/api/status").status, 200) << "room again once they are gone";
}

// The crowd that starved the old pool of workers: 200 clients sending a byte a second, 200 that
// say nothing and 4 kept-alive clients asking in a loop. A normal request is answered while every
// slow client is still sending and every silent one is still connected, so it waited on none of
// them.
TEST_F(DashboardServing, SlowAndIdleCrowdsDoNotDelayANormalRequest) {
    // Both ends of every connection live in this process.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    DashboardLimits limits = shortLimits();
    // Long enough that no slow or silent client is cut while the test runs.
    limits.readTimeout = std::chrono::seconds(30);
    limits.keepAliveTimeout = std::chrono::seconds(30);
    limits.keepAliveMaxCount = 1000;
    limits.maxConnections = 450;
    startServer(limits);
    const std::string request = "GET /api/status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";

    std::vector<int> slow;
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(connectTo(port()));
        idle.push_back(connectTo(port()));
        ASSERT_GE(slow.back(), 0);
        ASSERT_GE(idle.back(), 0);
    }
    std::atomic<bool> done{false};
    std::atomic<std::size_t> slowBytes{0};
    std::thread trickle([&] {
        for (std::size_t at = 0; at < request.size() && !done; ++at) {
            for (int fd : slow) {
                ::send(fd, &request[at], 1, MSG_NOSIGNAL);
            }
            slowBytes = at + 1;
            for (int tick = 0; tick < 100 && !done; ++tick) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    });
    std::atomic<int> keptAliveAnswers{0};
    std::atomic<int> keptAliveFailures{0};
    std::vector<std::thread> keptAlive;
    for (int i = 0; i < 4; ++i) {
        keptAlive.emplace_back([&] {
            const int fd = connectTo(port());
            while (!done) {
                std::string answer;
                char buffer[4096];
                bool whole = false;
                if (sendAll(fd, request)) {
                    // One answer: its head and as many bytes as its length says.
                    while (!whole) {
                        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                        if (got <= 0) {
                            break;
                        }
                        answer.append(buffer, static_cast<std::size_t>(got));
                        const std::size_t end = answer.find("\r\n\r\n");
                        const std::size_t length = answer.find("Content-Length: ");
                        whole = end != std::string::npos && length != std::string::npos &&
                                answer.size() >= end + 4 + std::stoul(answer.substr(length + 16));
                    }
                }
                if (!whole || statusLine(answer) != "HTTP/1.1 200 OK") {
                    ++keptAliveFailures;
                    break;
                }
                ++keptAliveAnswers;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ::close(fd);
        });
    }
    const bool crowded = waitFor([&] { return server_->openConnections() == 404; }) &&
                         waitFor([&] { return keptAliveAnswers >= 4 && slowBytes >= 1; });
    EXPECT_TRUE(crowded) << server_->openConnections() << " connections open, " << keptAliveFailures
                         << " kept-alive clients failed";
    if (crowded) {
        const Reply normal = get("/api/status");
        EXPECT_EQ(normal.status, 200);
        EXPECT_THAT(normal.body, HasSubstr("heat-state.json"));
        EXPECT_LT(slowBytes.load(), request.size()) << "the slow clients finished first";
        for (int fd : slow) {
            EXPECT_FALSE(heardFrom(fd)) << "a slow client was answered or cut";
        }
        for (int fd : idle) {
            EXPECT_FALSE(heardFrom(fd)) << "a silent client was answered or cut";
        }
    }
    done = true;
    trickle.join();
    for (std::thread& t : keptAlive) {
        t.join();
    }
    EXPECT_EQ(keptAliveFailures.load(), 0);
    for (int fd : slow) {
        ::close(fd);
    }
    for (int fd : idle) {
        ::close(fd);
    }
}

// With no request for its idle time, serve() ends by itself; each request starts that time
// again.
TEST_F(DashboardServing, EndsByItselfWhenNobodyAsksForAWhile) {
    DashboardLimits limits = shortLimits();
    limits.idleExit = std::chrono::milliseconds(1000);
    startServer(limits);
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(get("/api/status").status, 200)
            << "ended although asked " << i * 100 << " ms ago";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(ending_.load().has_value());
    ASSERT_TRUE(waitFor([&] { return ending_.load().has_value(); }));
    EXPECT_EQ(*ending_.load(), DashboardServer::Ending::idle);
    EXPECT_LT(connectTo(port()), 0) << "the port is still open";
}

TEST_F(DashboardServing, PortInUseIsOneSentenceAndExitOne) {
    startServer();
    Context busy = context();
    busy.environment[std::string(Serve::portVariable)] = std::to_string(port());
    Outcome outcome = cli({"serve"}, busy);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "vorlix serve: 127.0.0.1:" + std::to_string(port()) +
                               " is already in use; another dashboard or program listens there.\n");

    busy.environment[std::string(Serve::portVariable)] = "80808";
    outcome = cli({"serve"}, busy);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err, HasSubstr("VORLIX_DASHBOARD_PORT must be a port number"));
}

// The program: it names its address, answers the probe, and ends with status 0 on either stop
// signal, closing its port.
TEST_F(DashboardServing, ProgramStopsCleanlyOnSigtermAndSigint) {
    // The program judges freshness by the real clock.
    writeFile(stateFile("heat-state.json"), fixtureHeatState(std::chrono::system_clock::now()));
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        ServerProgram program(context().environment, VORLIX_CHECKER_PROGRAM);
        ASSERT_GT(program.port(), 0) << program.firstLine();
        EXPECT_THAT(program.firstLine(),
                    StartsWith("Serving the live dashboard on http://127.0.0.1:"));
        const std::string answer = exchange(
            program.port(), "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(program.port()) + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
        EXPECT_THAT(body(answer), HasSubstr(fixtureHeadline));
        // An idle kept-alive connection must not hold up the stop.
        const int idle = connectTo(program.port());
        EXPECT_EQ(program.signalAndWait(signal), std::optional<int>(0));
        ::close(idle);
        EXPECT_LT(connectTo(program.port()), 0) << "the port is still open";
    }
}

} // namespace
} // namespace vorlix::checker::testing
