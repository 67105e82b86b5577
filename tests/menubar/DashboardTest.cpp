/*
 * Checks the dashboard probe and the opening of the page against a real HTTP server on the
 * loopback interface, whose raw bytes the tests choose. The probe tests hand its endpoint to
 * CLIRunner::dashboardLooksHealthy and compare the verdict. The opening tests give a runner such
 * an endpoint and then read what a recording desktop was told to open, how often a fake clock
 * paused and what the fake checker logged. The server runs its handlers on threads of its own, so
 * a local that a handler captures is declared before the server, whose destructor joins those
 * threads while the local still exists.
 */
#include "VorlixMenuBar/Checker/CLIRunner.hpp"
#include "VorlixMenuBar/Checker/DashboardProbe.hpp"

#include "checker/FakeChecker.hpp"
#include "support/TestSupport.hpp"

#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vorlix {
namespace {

namespace fs = std::filesystem;
namespace FakeChecker = testing::FakeChecker;
using namespace std::chrono_literals;
using testing::TempDir;

// An HTTP server on an ephemeral loopback port whose answers the test writes by hand: the
// handler gets the connection (after the request head was read) and the 1-based number of the
// request.
class TinyHttpServer {
public:
    using Handler = std::function<void(int fd, int request, const std::atomic<bool>& stopping)>;

    // Binds to port 0, which lets the kernel pick a free port; getsockname then reads the choice
    // back into the same address struct. The socket already listens when the constructor returns,
    // so a client may connect at once: its connection waits in the backlog until the accept thread
    // gets to it. The thread is started last, in the body, because it uses members that are
    // declared after it.
    explicit TinyHttpServer(Handler handler) : handler_(std::move(handler)) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listenFd_ < 0 ||
            ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd_, 16) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on the loopback interface");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    // The flag goes up first, since the accept loop and the waiting helpers end by reading it. The
    // accept thread is joined before the connections because it is the one that appends to
    // connections_; once it has ended the vector no longer changes and can be walked without a
    // lock. The listening socket is closed last, when no thread polls it any more.
    ~TinyHttpServer() {
        stopping_ = true;
        acceptor_.join();
        for (std::thread& connection : connections_) {
            connection.join();
        }
        ::close(listenFd_);
    }

    TinyHttpServer(const TinyHttpServer&) = delete;
    TinyHttpServer& operator=(const TinyHttpServer&) = delete;

    DashboardEndpoint endpoint() const { return DashboardEndpoint{"127.0.0.1", port_}; }
    int requests() const { return requests_; }

    // A complete answer with a Content-Length.
    static void answer(int fd, int status, std::string_view body) {
        // The reason phrase is arbitrary, so a verdict cannot come from it; the status number is
        // what counts. Content-Length is the true size of the body, which makes the answer
        // complete even before the connection closes.
        std::string text = "HTTP/1.1 " + std::to_string(status) +
                           " Whatever\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        text += body;
        sendAll(fd, text);
    }

    // Loops because send may take just part of the data. False means that the peer is gone or the
    // send failed, which handlers use as their sign to stop.
    static bool sendAll(int fd, std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
            // the SIGPIPE would end the whole test process whenever a probe hangs up early.
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Sleeps, but wakes early when the server shuts down; false then.
    static bool pause(const std::atomic<bool>& stopping, std::chrono::milliseconds duration) {
        // The wait is cut into 10 ms naps so that the server's destructor, which joins the
        // handler's thread, is held up by one nap at most and not by the full duration.
        for (auto end = std::chrono::steady_clock::now() + duration;
             std::chrono::steady_clock::now() < end;) {
            if (stopping) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return !stopping;
    }

    // Sends one byte every 100 ms for as long as the peer stays; true once the peer has closed
    // the connection (false when the server shuts down first).
    static bool trickleUntilClosed(int fd, const std::atomic<bool>& stopping) {
        for (;;) {
            // Ten polls of up to 10 ms each make the 100 ms between two bytes, while shutdown and
            // a closing peer are still noticed within about 10 ms.
            for (int step = 0; step < 10; ++step) {
                if (stopping) {
                    return false;
                }
                pollfd entry{fd, POLLIN | POLLRDHUP, 0};
                // POLLRDHUP wakes the poll when the peer closes its side. The recv then tells the
                // cases apart: 0 is an orderly close, an error other than EAGAIN or EINTR is a
                // broken connection, and a byte that really arrived is dropped and the wait goes
                // on.
                if (::poll(&entry, 1, 10) > 0) {
                    char byte;
                    ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                        return true;
                    }
                }
            }
            // A failed send also means that the client left, for example when its reset arrives
            // between the last poll and this write.
            if (!sendAll(fd, "x")) {
                return true;
            }
        }
    }

private:
    // Takes connections until shutdown and gives each a thread, so a handler that stalls does not
    // keep the next request waiting. The poll time-out of 20 ms bounds how long a shutdown goes
    // unnoticed; accept itself is called when a connection is pending.
    void acceptLoop() {
        while (!stopping_) {
            pollfd entry{listenFd_, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) {
                continue;
            }
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            // Counted on this thread, before the head is read, so the numbers follow the order of
            // the connections and a request that turns out to be malformed is counted too.
            int request = ++requests_;
            // The number is captured by value because requests_ may have moved on by the time the
            // handler runs. The connection is closed here after the handler returns, so a handler
            // marks the end of a close-delimited body simply by returning.
            connections_.emplace_back([this, fd, request] {
                if (readRequestHead(fd)) {
                    handler_(fd, request, stopping_);
                }
                ::close(fd);
            });
        }
    }

    // Collects bytes up to the blank line that ends the head, however the client splits them. A
    // second of silence, an early close or a shutdown gives false, and so does any request other
    // than GET /api/status over HTTP/1.1; the connection is then closed without an answer, which
    // the probe cannot read as healthy.
    bool readRequestHead(int fd) {
        std::string head;
        char buffer[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd entry{fd, POLLIN, 0};
            if (stopping_ || ::poll(&entry, 1, 1000) <= 0) {
                return false;
            }
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return false;
            }
            head.append(buffer, static_cast<std::size_t>(n));
        }
        return head.starts_with("GET /api/status HTTP/1.1\r\n");
    }

    Handler handler_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    // Shared by the destructor's thread, the accept thread and the connection threads, therefore
    // atomic. Handlers receive it by const reference and can watch it but not change it.
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_; // touched only by the accept thread until joined
};

// A loopback port that nothing listens on (it was free a moment ago).
std::uint16_t unusedPort() {
    // The port is bound but not listened on, read back, and released again. A later connection to
    // it is refused unless some other process takes the port in between.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A body that passes the probe when it comes whole and with status 200. Tests reuse it with other
// statuses or framings, so that a refusal is due to that one difference.
constexpr std::string_view readyBody =
    R"({"ok":true,"stateFile":"/data/state/heat-state.json","heatState":null})";

// --- one probe ----------------------------------------------------------------------------

struct ProbeCase {
    // Becomes the suffix of the generated test name. GoogleTest accepts letters, digits and
    // underscores there, and a name may appear once per suite.
    const char* name;
    int status;
    std::string body;
    bool healthy;
};

// GoogleTest finds this overload by argument-dependent lookup. Without it a parameter would be
// printed as the raw bytes of the struct.
void PrintTo(const ProbeCase& c, std::ostream* os) {
    *os << c.name;
}

class ProbeAnswerTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeAnswerTest, HealthyOnlyFor200WithTheStateFileMentioned) {
    const ProbeCase& c = GetParam();
    TinyHttpServer server([&](int fd, int, const std::atomic<bool>&) {
        TinyHttpServer::answer(fd, c.status, c.body);
    });
    EXPECT_EQ(CLIRunner::dashboardLooksHealthy(server.endpoint()), c.healthy);
    // One connection per probe: a 503 or a redirect is a final answer and leads to no second
    // request.
    EXPECT_EQ(server.requests(), 1);
}

// Two conditions must both hold. The 503, 404 and 302 rows carry the ready body, so the status
// alone refuses them; the rows with 200 vary the body. The marker is matched with its exact case,
// need not sit inside JSON, and does not help a body that is not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeAnswerTest,
    ::testing::Values(ProbeCase{"ready", 200, std::string(readyBody), true},
                      ProbeCase{"bare_marker", 200, "heat-state.json", true},
                      ProbeCase{"ok_without_marker", 200, R"({"ok":true})", false},
                      ProbeCase{"empty_body", 200, "", false},
                      ProbeCase{"marker_in_other_case", 200, "Heat-State.JSON", false},
                      ProbeCase{"starting_up", 503, std::string(readyBody), false},
                      ProbeCase{"not_found", 404, std::string(readyBody), false},
                      ProbeCase{"redirect", 302, std::string(readyBody), false},
                      ProbeCase{"not_utf8", 200, "\xff\xfe heat-state.json", false}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

TEST(Probe, ReadsChunkedAndCloseDelimitedBodies) {
    TinyHttpServer chunked([](int fd, int, const std::atomic<bool>&) {
        // The marker is split across chunks: 7 bytes end in its "h" and the next 14 (hex E) hold
        // "eat-state.json". The probe finds it only after joining the chunks. The extension after
        // the size, ";ext=1", must be skipped, and the last 2 bytes close the JSON.
        TinyHttpServer::sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "7\r\n{\"a\":\"h\r\n"
                                    "E;ext=1\r\neat-state.json\r\n"
                                    "2\r\n\"}\r\n"
                                    "0\r\n\r\n");
    });
    EXPECT_TRUE(CLIRunner::dashboardLooksHealthy(chunked.endpoint()));

    // With neither a length nor chunks, the body ends where the connection ends. The handler's
    // return closes it, and that close must count as a proper end here.
    TinyHttpServer untilClose([](int fd, int, const std::atomic<bool>&) {
        TinyHttpServer::sendAll(fd, "HTTP/1.0 200 OK\r\n\r\n");
        TinyHttpServer::sendAll(fd, readyBody);
    });
    EXPECT_TRUE(CLIRunner::dashboardLooksHealthy(untilClose.endpoint()));
}

TEST(Probe, ABodyCutShortOfItsLengthIsNotHealthy) {
    TinyHttpServer server([](int fd, int, const std::atomic<bool>&) {
        // The head promises 500 bytes, but 70 follow before the connection closes. Status and
        // marker are both right, so the missing rest is the sole reason for the refusal.
        TinyHttpServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n");
        TinyHttpServer::sendAll(fd, readyBody);
    });
    EXPECT_FALSE(CLIRunner::dashboardLooksHealthy(server.endpoint()));
}

TEST(Probe, NothingListeningIsNotHealthy) {
    EXPECT_FALSE(CLIRunner::dashboardLooksHealthy(DashboardEndpoint{"127.0.0.1", unusedPort()}));
}

// The answer would still come within the 2-second wait, but after the request time-out.
TEST(Probe, AnAnswerSlowerThanTheRequestTimeOutIsNotHealthy) {
    TinyHttpServer server([](int fd, int, const std::atomic<bool>& stopping) {
        // The pause is derived from the probe's own constant, so the answer stays 300 ms late if
        // the time-out is changed. On shutdown pause returns false and the answer is skipped.
        if (TinyHttpServer::pause(stopping, DashboardProbe::requestTimeout + 300ms)) {
            TinyHttpServer::answer(fd, 200, readyBody);
        }
    });
    EXPECT_FALSE(CLIRunner::dashboardLooksHealthy(server.endpoint()));
}

// A server that keeps sending a little at a time never lets the request time out; the probe
// still gives up at the end of its wait, and the late completion changes nothing.
TEST(Probe, GivesUpAtTheEndOfItsWaitWhileTheAnswerStillTrickles) {
    std::atomic<bool> answerComplete{false};
    TinyHttpServer server([&](int fd, int, const std::atomic<bool>& stopping) {
        // The body is the bare marker, which would be accepted if the probe waited for all of it.
        std::string body(DashboardProbe::readyMarker);
        TinyHttpServer::sendAll(
            fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        // 250 ms per byte, about 3.75 s in all: well past the wait, with no gap near the
        // request time-out.
        for (char c : body) {
            // Once the probe has given up, either shutdown ends the pause or the closed connection
            // fails the send. Both leave answerComplete false.
            if (!TinyHttpServer::pause(stopping, 250ms) ||
                !TinyHttpServer::sendAll(fd, std::string_view(&c, 1))) {
                return;
            }
        }
        answerComplete = true;
    });
    EXPECT_FALSE(CLIRunner::dashboardLooksHealthy(server.endpoint()));
    // Shows that the verdict came while bytes were still outstanding, and not from a full answer
    // that was judged unhealthy.
    EXPECT_FALSE(answerComplete);
}

// A body up to the cap is read whatever its framing; one byte more is refused.
struct CapCase {
    const char* name;
    // Decides when the size can be known: a length announces it before the body, while the other
    // two framings show it only as the bytes arrive. The cap has to work in both situations.
    const char* framing; // "length", "close" or "chunked"
    std::size_t size;
    bool healthy;
};

void PrintTo(const CapCase& c, std::ostream* os) {
    *os << c.name;
}

class ProbeBodyCapTest : public ::testing::TestWithParam<CapCase> {};

TEST_P(ProbeBodyCapTest, ABodyOverTheCapIsNotHealthy) {
    const CapCase& c = GetParam();
    // The marker stands at the front and the rest is filled with "x", so the marker is present at
    // either size and the size alone decides the verdict.
    std::string body(DashboardProbe::readyMarker);
    body.resize(c.size, 'x');
    TinyHttpServer server([&](int fd, int, const std::atomic<bool>&) {
        std::string_view framing = c.framing;
        if (framing == "length") {
            TinyHttpServer::answer(fd, 200, body);
        } else if (framing == "close") {
            TinyHttpServer::sendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
            TinyHttpServer::sendAll(fd, body);
        } else {
            TinyHttpServer::sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            // Pieces of 64 KiB with their size in hex: a body of 65537 bytes would go out as a
            // chunk of "10000" and one of "1". substr shortens the last piece by itself.
            constexpr std::size_t chunk = 64u << 10;
            for (std::size_t at = 0; at < body.size(); at += chunk) {
                std::string_view part = std::string_view(body).substr(at, chunk);
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", part.size());
                // A probe that refuses the body may hang up while it is still being sent. The
                // failed send ends the handler early, which is the expected course and no test
                // failure.
                if (!TinyHttpServer::sendAll(fd, size) || !TinyHttpServer::sendAll(fd, part) ||
                    !TinyHttpServer::sendAll(fd, "\r\n")) {
                    return;
                }
            }
            TinyHttpServer::sendAll(fd, "0\r\n\r\n");
        }
    });
    EXPECT_EQ(CLIRunner::dashboardLooksHealthy(server.endpoint()), c.healthy);
}

// Each framing is tried at exactly the cap and at one byte more, so an off-by-one error in any of
// the three ways of reading shows up. The limit comes from DashboardProbe and follows it when it
// changes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeBodyCapTest,
    ::testing::Values(CapCase{"length_at_cap", "length", DashboardProbe::maxBodyBytes, true},
                      CapCase{"length_over_cap", "length", DashboardProbe::maxBodyBytes + 1, false},
                      CapCase{"close_at_cap", "close", DashboardProbe::maxBodyBytes, true},
                      CapCase{"close_over_cap", "close", DashboardProbe::maxBodyBytes + 1, false},
                      CapCase{"chunked_at_cap", "chunked", DashboardProbe::maxBodyBytes, true},
                      CapCase{"chunked_over_cap", "chunked", DashboardProbe::maxBodyBytes + 1,
                              false}),
    [](const ::testing::TestParamInfo<CapCase>& info) { return info.param.name; });

// Linux lists one directory per live thread of the process under /proc/self/task. A thread that
// has finished is gone from there even if nobody has joined it yet, which lets the leak check
// below work while the server still holds its std::thread objects.
std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const fs::directory_entry& task :
         fs::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// Polls `condition` until it holds or `bound` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    for (auto end = std::chrono::steady_clock::now() + bound;
         std::chrono::steady_clock::now() < end;) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the bound, since the condition may have become true during the final
    // sleep. It also means that a bound of zero still tests once.
    return condition();
}

// What an endless trickle of one byte every 100 ms follows: it never lets the request time out,
// wherever in the answer it happens.
struct TrickleCase {
    const char* name;
    // Sent in one go before the trickle starts; its end fixes which part of the answer the single
    // bytes then extend.
    std::string head;
};

void PrintTo(const TrickleCase& c, std::ostream* os) {
    *os << c.name;
}

class ProbeTrickleTest : public ::testing::TestWithParam<TrickleCase> {};

TEST_P(ProbeTrickleTest, AProbeItsCallerGaveUpOnLeavesNoConnectionOrThreadBehind) {
    // Set by the handler's thread when the probe's side of the connection closes. A shutdown of
    // the server does not set it, so it cannot be mistaken for the client leaving.
    std::atomic<bool> clientLeft{false};
    TinyHttpServer server([&](int fd, int, const std::atomic<bool>& stopping) {
        if (TinyHttpServer::sendAll(fd, GetParam().head) &&
            TinyHttpServer::trickleUntilClosed(fd, stopping)) {
            clientLeft = true;
        }
    });
    // Taken after the server has started, so its accept thread is included. The connection's
    // thread comes later and must end again too, which it does once the client has left.
    const std::size_t threadsBefore = threadCount();

    EXPECT_FALSE(CLIRunner::dashboardLooksHealthy(server.endpoint()));
    // The probe ends its request a moment after its caller stopped waiting; without that the
    // trickle would hold it for days. Only a leak runs past these bounds.
    EXPECT_TRUE(eventually([&] { return clientLeft.load(); }, 10s))
        << "the probe still reads the trickle";
    // Checked after the client has left, when the connection's thread is about to return. The
    // comparison is "at most" because a thread still ending during the first count may since have
    // disappeared.
    EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; }, 10s))
        << threadCount() - threadsBefore << " threads left behind";
}

// One case for each place where a reader can be stuck. The first already delivers the marker but
// is far from complete: 8000000 bytes at ten a second take over nine days. The chunk size 7A1200
// is the same number in hex. The header and status-line cases never reach the end of their line,
// so no body ever begins.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeTrickleTest,
    ::testing::Values(
        TrickleCase{"body", "HTTP/1.1 200 OK\r\nContent-Length: 8000000\r\n\r\nheat-state.json"},
        TrickleCase{"chunked_body",
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7A1200\r\n"},
        TrickleCase{"close_delimited_body", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
        TrickleCase{"header", "HTTP/1.1 200 OK\r\nX-Padding: "},
        TrickleCase{"status_line", "HTTP/1.1 200 O"}),
    [](const ::testing::TestParamInfo<TrickleCase>& info) { return info.param.name; });

// --- opening the dashboard ----------------------------------------------------------------

class RecordingDesktop : public Desktop {
public:
    // Reports success without opening anything; the recorded list is what the tests compare,
    // including that it holds a single entry.
    bool openUrl(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
    std::vector<std::string> opened;
};

// Time that moves only when the opener pauses; the pause itself is over at the next turn of
// the event loop.
class FakeClock {
public:
    // Both functions capture this object, so it must outlive the runner that uses them. In the
    // fixture it is a member and the runners are locals of the test bodies.
    DashboardClock clock() {
        return DashboardClock{[this] { return now_; },
                              [this](std::chrono::steady_clock::duration d, QObject* context,
                                     std::function<void()> then) {
                                  // Time jumps before the continuation is queued, so the opener
                                  // already sees the later time when it resumes. The zero timer
                                  // lets the event loop turn once, and it is dropped if the
                                  // context object is destroyed first.
                                  now_ += d;
                                  slept_.push_back(d);
                                  QTimer::singleShot(0, context, std::move(then));
                              }};
    }
    // The sum of the requested pauses. The real time spent in probes is not part of it, which
    // makes exact comparisons with the deadline possible.
    std::chrono::steady_clock::duration elapsed() const { return now_ - start_; }
    const std::vector<std::chrono::steady_clock::duration>& slept() const { return slept_; }

private:
    std::chrono::steady_clock::time_point start_{std::chrono::hours(1)};
    // Initialized from start_, so it has to stay declared after it.
    std::chrono::steady_clock::time_point now_ = start_;
    std::vector<std::chrono::steady_clock::duration> slept_;
};

// Gives each test its own temporary home and data directory, a desktop that opens nothing and a
// clock to plug in where wanted. The fake checker writes its log below the data directory, which
// is how a test learns whether and with what arguments it was started.
class OpenDashboardTest : public ::testing::Test {
protected:
    // Starts from the current process's context and redirects what could reach outside the
    // temporary directory. HOME is set in the environment as well as in homeDirectory, so a
    // started checker sees the same home as the runner.
    CLIRunner runnerFor(const fs::path& program, const DashboardEndpoint& endpoint,
                        std::optional<std::string> mode = {}) const {
        CLIContext context = CLIContext::current();
        context.homeDirectory = dir_ / "home";
        Subprocess::Environment& env = context.processEnvironment;
        env["HOME"] = (dir_ / "home").string();
        env["FAKE_CHECKER_PORT"] = std::to_string(endpoint.port);
        // A mode inherited from the shell that runs the tests would change what the fake checker
        // does, so it is removed before the requested one is set.
        env.erase("FAKE_CHECKER_MODE");
        if (mode) {
            env["FAKE_CHECKER_MODE"] = *mode;
        }
        CLIRunner runner{program, dataHome(), context};
        runner.dashboard = endpoint;
        return runner;
    }
    fs::path dataHome() const { return dir_ / "data"; }

    TempDir dir_;
    RecordingDesktop desktop_;
    FakeClock clock_;
};

TEST_F(OpenDashboardTest, ARunningDashboardIsOpenedWithoutStartingTheChecker) {
    TinyHttpServer server(
        [](int fd, int, const std::atomic<bool>&) { TinyHttpServer::answer(fd, 200, readyBody); });
    CLIRunner runner = runnerFor(FakeChecker::nativeProgram(), server.endpoint());
    runner.dashboardClock = clock_.clock();

    EXPECT_TRUE(runner.openDashboard(desktop_));
    EXPECT_EQ(desktop_.opened, std::vector<std::string>{server.endpoint().pageUrl()});
    EXPECT_EQ(server.requests(), 1);
    // No log means that no checker process was asked to serve: the first healthy probe ends the
    // work.
    EXPECT_FALSE(fs::exists(FakeChecker::logFile(dataHome())));
}

TEST_F(OpenDashboardTest, OpensThePageOnTheFirstProbeAfterTheServerBecomesReady) {
    // Three "not yet" answers after the first probe, then ready.
    TinyHttpServer server([](int fd, int request, const std::atomic<bool>&) {
        TinyHttpServer::answer(fd, request <= 4 ? 503 : 200, readyBody);
    });
    // The checker only records that it was asked to serve; the test server plays its part.
    CLIRunner runner = runnerFor(FakeChecker::nativeProgram(), server.endpoint(), "fail");
    runner.dashboardClock = clock_.clock();

    EXPECT_TRUE(runner.openDashboard(desktop_));
    EXPECT_EQ(desktop_.opened, std::vector<std::string>{server.endpoint().pageUrl()});
    EXPECT_EQ(server.requests(), 5);
    // Five requests but three pauses: probe 1 fails and the checker is started, probe 2 follows at
    // once, then a pause comes before each of probes 3, 4 and 5. The fifth gets 200 and ends the
    // loop.
    EXPECT_EQ(clock_.slept().size(), 3u);
    // The checker is a separate process and may write its log after openDashboard has returned,
    // hence the wait. It is an ASSERT because the next line reads element 0.
    ASSERT_TRUE(FakeChecker::waitForInvocations(dataHome(), 1));
    EXPECT_EQ(FakeChecker::invocations(dataHome())[0].args, std::vector<std::string>{"serve"});
}

TEST_F(OpenDashboardTest, GivesUpAtTheDeadlineWhenNothingAnswers) {
    CLIRunner runner = runnerFor(FakeChecker::nativeProgram(),
                                 DashboardEndpoint{"127.0.0.1", unusedPort()}, "fail");
    runner.dashboardClock = clock_.clock();

    // The connections are refused at once and the pauses take no real time, so the eight seconds
    // of the deadline pass in far less.
    EXPECT_FALSE(runner.openDashboard(desktop_));
    EXPECT_TRUE(desktop_.opened.empty());
    // Probes every 0.25 s until 8 s have passed: 32 sleeps.
    EXPECT_EQ(clock_.elapsed(), CLIRunner::dashboardStartDeadline);
    EXPECT_EQ(clock_.slept(), std::vector<std::chrono::steady_clock::duration>(
                                  32, CLIRunner::dashboardRetryInterval));
    ASSERT_TRUE(FakeChecker::waitForInvocations(dataHome(), 1));
}

TEST_F(OpenDashboardTest, AForeignServerOnThePortIsNeverTakenForTheDashboard) {
    TinyHttpServer server([](int fd, int, const std::atomic<bool>&) {
        TinyHttpServer::answer(fd, 200, "<html>someone else</html>");
    });
    CLIRunner runner = runnerFor(FakeChecker::nativeProgram(), server.endpoint(), "fail");
    runner.dashboardClock = clock_.clock();

    EXPECT_FALSE(runner.openDashboard(desktop_));
    EXPECT_TRUE(desktop_.opened.empty());
    // The first probe, then one before each of the 32 pauses of 0.25 s. When the 8 s are over no
    // further probe is made. The status is 200 throughout, so the missing marker is what keeps the
    // page shut.
    EXPECT_EQ(server.requests(), 1 + 32);
    ASSERT_TRUE(FakeChecker::waitForInvocations(dataHome(), 1));
}

TEST_F(OpenDashboardTest, ACheckerThatCannotStartOpensNothing) {
    fs::path script = dir_ / "script" / "vorlix.mjs";
    fs::create_directories(script.parent_path());
    fs::copy_file(FakeChecker::scriptProgram(), script);
    // Two ways to fail: a script with no system Node to run it, and a path where no program
    // exists. Desktop and clock are shared by both rounds, which works because both must stay
    // untouched.
    for (const fs::path& program : {script, dir_ / "missing" / "vorlix"}) {
        SCOPED_TRACE(program.string());
        CLIRunner runner = runnerFor(program, DashboardEndpoint{"127.0.0.1", unusedPort()});
        runner.context.systemNodeCandidates.clear();
        runner.dashboardClock = clock_.clock();

        EXPECT_FALSE(runner.openDashboard(desktop_));
        EXPECT_TRUE(desktop_.opened.empty());
        // No pause at all: when the start itself fails there is no server to wait for, and the
        // user is not kept until the deadline.
        EXPECT_TRUE(clock_.slept().empty());
    }
}

// The whole road with the real clock: nothing answers, the checker's own server is started
// and the page opens once it is ready. Run for both forms of the checker.
class OpenDashboardWithCheckerTest : public OpenDashboardTest,
                                     public ::testing::WithParamInterface<const char*> {};

// No fake clock is set, so the waits are real, and no mode is passed, so the fake checker really
// serves on the chosen port.
TEST_P(OpenDashboardWithCheckerTest, StartsTheServerAndOpensThePage) {
    fs::path program = std::string_view(GetParam()) == "native" ? FakeChecker::nativeProgram()
                                                                : FakeChecker::scriptProgram();
    DashboardEndpoint endpoint{"127.0.0.1", unusedPort()};
    CLIRunner runner = runnerFor(program, endpoint);
    // The script form needs a Node runtime. Checking first gives a plain message on a machine
    // without one, where otherwise the opening would just fail.
    ASSERT_TRUE(runner.processInvocation({"serve"}).has_value()) << "no Node runtime";

    bool opened = runner.openDashboard(desktop_);
    // Stopped before the first check that could end the test, so that a failure does not leave a
    // server process behind.
    bool stopped = FakeChecker::stopServer(dataHome());
    EXPECT_TRUE(opened);
    EXPECT_EQ(desktop_.opened, std::vector<std::string>{endpoint.pageUrl()});
    EXPECT_TRUE(stopped) << "the dashboard server was not running or did not stop";
    std::vector<FakeChecker::Invocation> runs = FakeChecker::invocations(dataHome());
    // A single run: the repeated probes while the server comes up do not start it again.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, std::vector<std::string>{"serve"});
}

INSTANTIATE_TEST_SUITE_P(Forms, OpenDashboardWithCheckerTest,
                         ::testing::Values("native", "script"));

} // namespace
} // namespace vorlix
