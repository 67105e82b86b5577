#include "vorlix/dashboard/DashboardServer.hpp"

#include "vorlix/dashboard/DashboardPage.hpp"
#include "vorlix/dashboard/Metrics.hpp"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace vorlix::checker {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Connections beyond the limit are still accepted, up to this many more, so that they can be
// told 503 rather than left waiting in the kernel's queue.
constexpr std::size_t turnAwayReserve = 64;
// How long a connection that was answered and had its sending side closed may still send
// before it is closed: a close with unread input resets the connection, and a reset can destroy
// the answer before the client has read it.
constexpr auto lingerAfterCut = 300ms;
// How often the deadlines are looked at while connections are open.
constexpr auto sweepInterval = 50ms;

// What a connection is doing, kept beside libmicrohttpd's own state. libmicrohttpd times a
// connection out only when it has been silent for its whole time-out, so a client that sends a
// byte a second would hold its connection for ever; and it answers only once a request's head
// is complete. The sweep in serve() therefore keeps each request's deadline itself, and answers
// a request that did not arrive in time (408) or a connection over the limit (503) directly on
// the socket, while libmicrohttpd is still reading it and writes nothing.
struct Connection {
    MHD_Connection* handle = nullptr;
    int fd = -1;
    // Since when it waits for a request, or since when the current request is arriving.
    Clock::time_point since{};
    // Bytes the kernel had received when the current wait began; more means a request began.
    std::uint64_t bytesAtWait = 0;
    bool answeredOne = false;
    bool requestArriving = false;
    // An answer is queued and leaving; since `since`.
    bool answering = false;
    // The raw request target of the current request, for the request-line bound.
    std::size_t targetLength = 0;
    std::size_t served = 0;
    // Answered (or closed) by the sweep: its sending side is shut since `cutAt`.
    std::optional<Clock::time_point> cutAt;
    bool readShut = false;
};

std::uint64_t bytesReceived(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        return 0;
    }
    return info.tcpi_bytes_received;
}

std::string_view reasonOf(unsigned status) {
    switch (status) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

std::string refusalSentence(unsigned status) {
    switch (status) {
    case 400:
        return "The request is not one this dashboard understands.";
    case 408:
        return "The request did not arrive in time.";
    case 414:
    case 431:
        return "The request is larger than this dashboard reads.";
    case 503:
        return "The dashboard has as many connections as it serves; try again shortly.";
    default:
        return "The request was refused.";
    }
}

// Writes a short refusal straight to the socket and closes its sending side. Only while
// libmicrohttpd is reading the connection, so nothing of its own can be interleaved.
void answerOnSocket(Connection& connection, unsigned status, Clock::time_point now) {
    const std::string body = refusalSentence(status) + "\n";
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " +
                               std::string(reasonOf(status)) +
                               "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                               std::to_string(body.size()) +
                               "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    // Far smaller than a fresh socket's send buffer, so one call without waiting sends it.
    (void)::send(connection.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(connection.fd, SHUT_WR);
    connection.cutAt = now;
}

// Closes without an answer: libmicrohttpd then reads the end and closes the connection.
void closeSilently(Connection& connection, Clock::time_point now) {
    ::shutdown(connection.fd, SHUT_RDWR);
    connection.cutAt = now;
    connection.readShut = true;
}

// The request context of a request that was refused, or answered: the rest of it is dropped.
char refusedMark;

struct ResponseFree {
    void operator()(MHD_Response* response) const { MHD_destroy_response(response); }
};
using Response = std::unique_ptr<MHD_Response, ResponseFree>;

Response textResponse(const std::string& body, const char* type) {
    Response response(MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY));
    if (response) {
        MHD_add_response_header(response.get(), MHD_HTTP_HEADER_CONTENT_TYPE, type);
    }
    return response;
}

struct HeaderCount {
    std::size_t hosts = 0;
    std::string host;
};

enum MHD_Result countHost(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
    auto* count = static_cast<HeaderCount*>(cls);
    if (std::string_view(key).size() == 4 && ::strncasecmp(key, "Host", 4) == 0) {
        ++count->hosts;
        count->host = value != nullptr ? value : "";
    }
    return MHD_YES;
}

// Equal texts, in a time that depends on the expected token's length only, never on where a
// guess first differs.
bool sameToken(std::string_view given, std::string_view expected) {
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const char other = i < given.size() ? given[i] : '\0';
        difference |= static_cast<unsigned char>(other ^ expected[i]);
    }
    return difference == 0;
}

// The credentials of an "Authorization: Bearer <token>" header (the scheme in any case, then
// spaces); none for any other header.
std::optional<std::string_view> bearerOf(const char* header) {
    if (header == nullptr) {
        return std::nullopt;
    }
    std::string_view text = header;
    constexpr std::string_view scheme = "Bearer ";
    if (text.size() <= scheme.size() ||
        ::strncasecmp(text.data(), scheme.data(), scheme.size()) != 0) {
        return std::nullopt;
    }
    text.remove_prefix(scheme.size());
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

struct DashboardServer::Impl {
    Impl(DashboardContent given, DashboardLimits bounds)
        : content(std::move(given)), limits(bounds) {}

    ~Impl() {
        if (listenFd >= 0) {
            ::close(listenFd);
        }
    }

    bool hostAllowed(MHD_Connection* handle) const {
        HeaderCount count;
        MHD_get_connection_values(handle, MHD_HEADER_KIND, countHost, &count);
        if (count.hosts != 1) {
            return false;
        }
        const std::string_view host = count.host;
        const std::string port = std::to_string(boundPort);
        const bool loopback = boundAddress == "127.0.0.1";
        for (std::string_view name :
             {std::string_view(boundAddress), std::string_view(loopback ? "localhost" : "")}) {
            if (name.empty()) {
                continue;
            }
            if (host.size() == name.size() + 1 + port.size() &&
                host.substr(0, name.size()) == name && host[name.size()] == ':' &&
                host.substr(name.size() + 1) == port) {
                return true;
            }
        }
        return false;
    }

    struct Decision {
        unsigned status = MHD_HTTP_OK;
        std::string sentence;
        bool allowHeader = false;
        bool authenticateHeader = false;
        bool lastOnConnection = false;
    };

    // What to answer to a request whose head has arrived.
    Decision decide(MHD_Connection* handle, const Connection& connection, std::string_view method,
                    std::string_view url, std::string_view version) {
        const bool ours = hostAllowed(handle);
        Decision decision;
        unsigned& status = decision.status;
        std::string& sentence = decision.sentence;
        const char* length =
            MHD_lookup_connection_value(handle, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        const char* encoding =
            MHD_lookup_connection_value(handle, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
        const MHD_ConnectionInfo* headSize =
            MHD_get_connection_info(handle, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
        const std::size_t requestLine =
            method.size() + connection.targetLength + version.size() + 4;
        if (version != MHD_HTTP_VERSION_1_1 && version != MHD_HTTP_VERSION_1_0) {
            status = 400;
        } else if (requestLine > limits.maxHeadBytes) {
            status = 414;
        } else if (headSize != nullptr && headSize->header_size > limits.maxHeadBytes) {
            status = 431;
        } else if (token &&
                   !sameToken(bearerOf(MHD_lookup_connection_value(handle, MHD_HEADER_KIND,
                                                                   MHD_HTTP_HEADER_AUTHORIZATION))
                                  .value_or(std::string_view()),
                              *token)) {
            status = 401;
            decision.authenticateHeader = true;
            sentence = "A bearer token is needed.";
        } else if (!ours && !(token && url == "/metrics")) {
            status = 403;
            sentence = boundAddress == "127.0.0.1"
                           ? "This dashboard answers only to http://127.0.0.1:" +
                                 std::to_string(boundPort) +
                                 " and http://localhost:" + std::to_string(boundPort) + "."
                           : "This dashboard answers only to http://" + boundAddress + ":" +
                                 std::to_string(boundPort) + ".";
        } else if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) {
            status = 405;
            decision.allowHeader = true;
            sentence = "The dashboard is read-only: only GET and HEAD.";
        } else if (encoding != nullptr || (length != nullptr && std::string_view(length) != "0")) {
            status = 413;
            sentence = "The dashboard takes no request bodies.";
        } else if (url != "/" && url != "/api/status" && !(url == "/metrics" && content.metrics)) {
            status = 404;
            sentence = content.metrics ? "Not here: the dashboard has /, /api/status and /metrics."
                                       : "Not here: the dashboard has / and /api/status.";
        }
        if (ours || status == MHD_HTTP_OK) {
            // A request to this dashboard by its own name: someone is using it.
            lastRequest.store(Clock::now().time_since_epoch().count());
        }
        return decision;
    }

    MHD_Result respond(MHD_Connection* handle, const Decision& decision, std::string_view url) {
        const unsigned status = decision.status;
        const std::string& sentence = decision.sentence;
        Response response;
        if (status != MHD_HTTP_OK) {
            response = textResponse((sentence.empty() ? refusalSentence(status) : sentence) + "\n",
                                    "text/plain; charset=utf-8");
        } else if (url == "/api/status") {
            response = textResponse(content.statusJson(), "application/json; charset=utf-8");
        } else if (url == "/metrics") {
            const char* accept =
                MHD_lookup_connection_value(handle, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT);
            const Metrics::Format format = Metrics::negotiate(accept != nullptr ? accept : "");
            response = textResponse(content.metrics(format == Metrics::Format::openMetrics),
                                    std::string(Metrics::contentType(format)).c_str());
        } else {
            response = textResponse(content.page(), "text/html; charset=utf-8");
            if (response) {
                MHD_add_response_header(response.get(), "Content-Security-Policy",
                                        std::string(DashboardPage::contentSecurityPolicy).c_str());
            }
        }
        if (!response) {
            return MHD_NO;
        }
        MHD_Response* r = response.get();
        MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
        MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
        MHD_add_response_header(r, "X-Frame-Options", "DENY");
        if (decision.allowHeader) {
            MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
        }
        if (decision.authenticateHeader) {
            MHD_add_response_header(r, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer realm=\"vorlix\"");
        }
        // Every refusal ends its connection, and so does the last request a connection may make.
        if (status != MHD_HTTP_OK || decision.lastOnConnection) {
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
        }
        return MHD_queue_response(handle, status, r);
    }

    // The request handler: called once the head has arrived, then again once the request is
    // whole (and for each piece of a body, which is dropped). A refusal is answered at once and
    // ends the connection; an answer is queued only once the request is whole, since
    // libmicrohttpd closes a connection whose answer came before its request had been read.
    static MHD_Result onRequest(void* cls, MHD_Connection* handle, const char* url,
                                const char* method, const char* version, const char*,
                                size_t* uploadSize, void** requestContext) {
        Impl& self = *static_cast<Impl*>(cls);
        if (*requestContext == &refusedMark) {
            *uploadSize = 0;
            return MHD_YES;
        }
        if (*requestContext != nullptr) {
            std::unique_ptr<Decision> decision(static_cast<Decision*>(*requestContext));
            *requestContext = &refusedMark;
            if (*uploadSize != 0) {
                *uploadSize = 0;
                return MHD_NO;
            }
            return self.respond(handle, *decision, url);
        }
        Connection* connection = nullptr;
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(self.mutex);
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(handle, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
            connection = info != nullptr ? static_cast<Connection*>(info->socket_context) : nullptr;
            if (connection == nullptr || connection->cutAt) {
                // Answered already by the sweep: too late, or turned away.
                return MHD_NO;
            }
            connection->answering = true;
            connection->since = Clock::now();
            last = ++connection->served >= self.limits.keepAliveMaxCount;
        }
        auto decision =
            std::make_unique<Decision>(self.decide(handle, *connection, method, url, version));
        decision->lastOnConnection = last;
        if (decision->status != MHD_HTTP_OK) {
            *requestContext = &refusedMark;
            return self.respond(handle, *decision, url);
        }
        *requestContext = decision.release();
        return MHD_YES;
    }

    // Called with the raw request target as soon as the request line has been read.
    static void* onRequestLine(void* cls, const char* uri, MHD_Connection* handle) {
        Impl& self = *static_cast<Impl*>(cls);
        std::lock_guard<std::mutex> lock(self.mutex);
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(handle, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info != nullptr && info->socket_context != nullptr) {
            static_cast<Connection*>(info->socket_context)->targetLength = std::strlen(uri);
        }
        return nullptr;
    }

    // After each answer: the connection waits for its next request.
    static void onCompleted(void* cls, MHD_Connection* handle, void** requestContext,
                            MHD_RequestTerminationCode) {
        Impl& self = *static_cast<Impl*>(cls);
        if (*requestContext != nullptr && *requestContext != &refusedMark) {
            // A request that ended before it was whole.
            delete static_cast<Decision*>(*requestContext);
        }
        *requestContext = nullptr;
        std::lock_guard<std::mutex> lock(self.mutex);
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(handle, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info == nullptr || info->socket_context == nullptr) {
            return;
        }
        Connection& connection = *static_cast<Connection*>(info->socket_context);
        connection.answering = false;
        connection.requestArriving = false;
        connection.answeredOne = true;
        connection.since = Clock::now();
        connection.bytesAtWait = bytesReceived(connection.fd);
    }

    static void onConnection(void* cls, MHD_Connection* handle, void** socketContext,
                             MHD_ConnectionNotificationCode code) {
        Impl& self = *static_cast<Impl*>(cls);
        std::lock_guard<std::mutex> lock(self.mutex);
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            self.connections.erase(handle);
            *socketContext = nullptr;
            return;
        }
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(handle, MHD_CONNECTION_INFO_CONNECTION_FD);
        auto connection = std::make_unique<Connection>();
        connection->handle = handle;
        connection->fd = info != nullptr ? info->connect_fd : -1;
        connection->since = Clock::now();
        const std::size_t served =
            std::count_if(self.connections.begin(), self.connections.end(),
                          [](const auto& entry) { return !entry.second->cutAt; });
        if (connection->fd >= 0 && served >= self.limits.maxConnections) {
            answerOnSocket(*connection, 503, connection->since);
        }
        *socketContext = connection.get();
        self.connections[handle] = std::move(connection);
        self.wake.notify_all();
    }

    // Enforces the deadlines that libmicrohttpd does not keep; under the lock.
    void sweep(Clock::time_point now) {
        for (auto& [handle, pointer] : connections) {
            Connection& connection = *pointer;
            if (connection.fd < 0) {
                continue;
            }
            if (connection.cutAt) {
                if (!connection.readShut && now - *connection.cutAt >= lingerAfterCut) {
                    // libmicrohttpd reads the end and closes the connection.
                    ::shutdown(connection.fd, SHUT_RD);
                    connection.readShut = true;
                }
                continue;
            }
            if (connection.answering) {
                if (now - connection.since > limits.writeTimeout) {
                    closeSilently(connection, now);
                }
                continue;
            }
            if (!connection.requestArriving) {
                if (bytesReceived(connection.fd) > connection.bytesAtWait) {
                    connection.requestArriving = true;
                    connection.since = now;
                } else if (now - connection.since > (connection.answeredOne
                                                         ? limits.keepAliveTimeout
                                                         : limits.readTimeout)) {
                    closeSilently(connection, now);
                    continue;
                }
            }
            if (connection.requestArriving && now - connection.since > limits.readTimeout) {
                answerOnSocket(connection, 408, now);
            }
        }
    }

    DashboardContent content;
    DashboardLimits limits;
    int listenFd = -1;
    int boundPort = 0;
    std::string boundAddress = "127.0.0.1";
    std::optional<std::string> token;
    MHD_Daemon* daemon = nullptr;

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::unordered_map<MHD_Connection*, std::unique_ptr<Connection>> connections;
    bool stopRequested = false;
    bool serving = false;
    std::condition_variable ended;
    std::atomic<Clock::rep> lastRequest{0};
};

DashboardServer::DashboardServer(DashboardContent content, DashboardLimits limits)
    : impl_(std::make_unique<Impl>(std::move(content), limits)) {}

DashboardServer::~DashboardServer() {
    stop();
}

Expected<void, int> DashboardServer::bind(int port) {
    return bind("127.0.0.1", port);
}

void DashboardServer::requireBearer(std::string token) {
    impl_->token = std::move(token);
}

Expected<void, int> DashboardServer::bind(const std::string& text, int port) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
        return Unexpected(EINVAL);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return Unexpected(errno);
    }
    // Address reuse only: with SO_REUSEPORT a second server could bind the same port beside
    // this one instead of learning that it is taken.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr = parsed;
    socklen_t length = sizeof address;
    const int backlog = static_cast<int>(impl_->limits.maxConnections + turnAwayReserve);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int errorNumber = errno;
        ::close(fd);
        return Unexpected(errorNumber);
    }
    if (impl_->listenFd >= 0) {
        ::close(impl_->listenFd);
    }
    impl_->listenFd = fd;
    impl_->boundPort = ntohs(address.sin_port);
    char shown[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &parsed, shown, sizeof shown);
    impl_->boundAddress = shown;
    return {};
}

int DashboardServer::port() const {
    return impl_->boundPort;
}

DashboardServer::Ending DashboardServer::serve() {
    Impl& self = *impl_;
    {
        std::lock_guard<std::mutex> lock(self.mutex);
        // Off the loopback's own name, only ever with a token.
        const bool open = self.boundAddress != "127.0.0.1" && (!self.token || self.token->empty());
        if (self.stopRequested || self.listenFd < 0 || open) {
            return self.stopRequested ? Ending::stopped : Ending::failed;
        }
        self.serving = true;
    }
    const DashboardLimits& limits = self.limits;
    // libmicrohttpd's own time-out counts silence only; it stays as a backstop behind the
    // deadlines of the sweep.
    const auto backstop = std::chrono::ceil<std::chrono::seconds>(
        limits.readTimeout + limits.writeTimeout + limits.keepAliveTimeout);
    self.daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC, 0, nullptr, nullptr, &Impl::onRequest, &self,
        MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(self.listenFd),
        MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned int>(limits.maxConnections + turnAwayReserve),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(limits.connectionMemory),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(backstop.count()),
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, &self, MHD_OPTION_NOTIFY_COMPLETED,
        &Impl::onCompleted, &self, MHD_OPTION_URI_LOG_CALLBACK, &Impl::onRequestLine, &self,
        MHD_OPTION_END);
    Ending ending = Ending::failed;
    if (self.daemon != nullptr) {
        // The daemon closes the listening socket when it stops.
        self.listenFd = -1;
        self.lastRequest.store(Clock::now().time_since_epoch().count());
        std::unique_lock<std::mutex> lock(self.mutex);
        for (;;) {
            if (self.stopRequested) {
                ending = Ending::stopped;
                break;
            }
            const Clock::time_point now = Clock::now();
            self.sweep(now);
            std::optional<Clock::time_point> idleEnd;
            if (limits.idleExit.count() > 0) {
                idleEnd =
                    Clock::time_point(Clock::duration(self.lastRequest.load())) + limits.idleExit;
                if (now >= *idleEnd) {
                    ending = Ending::idle;
                    break;
                }
            }
            // With nothing open there is nothing to sweep: sleep until a connection comes, the
            // idle end or stop().
            if (!self.connections.empty()) {
                self.wake.wait_for(lock, sweepInterval);
            } else if (idleEnd) {
                self.wake.wait_until(lock, *idleEnd);
            } else {
                self.wake.wait(lock);
            }
        }
        lock.unlock();
        MHD_stop_daemon(self.daemon);
        self.daemon = nullptr;
    }
    std::lock_guard<std::mutex> lock(self.mutex);
    self.serving = false;
    self.ended.notify_all();
    return ending;
}

void DashboardServer::stop() {
    Impl& self = *impl_;
    std::unique_lock<std::mutex> lock(self.mutex);
    self.stopRequested = true;
    self.wake.notify_all();
    self.ended.wait(lock, [&] { return !self.serving; });
}

std::size_t DashboardServer::openConnections() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->connections.size();
}

} // namespace vorlix::checker
