#include "vorlix/DashboardServer.hpp"

#include "vorlix/DashboardPage.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vorlix::checker {
namespace {

using Clock = std::chrono::steady_clock;

// What a request's handlers tell the connection loop running on the same thread.
struct ExchangeFlags {
    bool closeAfter = false;
};
thread_local ExchangeFlags* currentExchange = nullptr;
// Set on the listening thread while it turns away a connection for which no worker is free.
thread_local bool turningAway = false;

// Waits for `events` on the socket until `until`, through signals. False on time-out or error.
bool waitUntil(int fd, short events, Clock::time_point until) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        // A poll that timed out comes round again and ends above, so that "past the deadline"
        // is decided by the clock alone.
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                         : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ip.clear();
    port = 0;
    if (got != 0 || address.ss_family != AF_INET) {
        return;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) {
        ip = text;
    }
    port = ntohs(in->sin_port);
}

// The connection as httplib reads and writes it, with bounds that its own socket stream lacks:
// that one times out only when a single read waits too long, so a client sending a byte a second
// would hold a worker for ever and an endless header line would grow without limit. Here a
// request has one deadline for all of its reads and a cap on its bytes, and an answer one
// deadline for all of its writes. Bytes read ahead stay buffered for the next request.
class BoundedStream final : public httplib::Stream {
public:
    BoundedStream(int fd, const DashboardLimits& limits) : fd_(fd), limits_(limits) {}

    void beginRequest() {
        readDeadline_ = Clock::now() + limits_.readTimeout;
        writeDeadline_.reset();
        requestBytes_ = 0;
        capReached_ = false;
        timedOut_ = false;
        wrote_ = false;
        sawLineEnd_ = false;
    }
    bool hasBuffered() const { return begin_ < end_; }
    std::size_t requestBytes() const { return requestBytes_; }
    bool wrote() const { return wrote_; }

    bool is_readable() const override { return hasBuffered() || awaitInput(); }
    bool is_writable() const override { return waitUntil(fd_, POLLOUT, writeDeadline()); }

    ssize_t read(char* ptr, size_t size) override {
        if (requestBytes_ >= limits_.maxHeadBytes) {
            capReached_ = true;
            return -1;
        }
        if (!hasBuffered()) {
            if (!awaitInput()) {
                return -1;
            }
            ssize_t got;
            do {
                got = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) {
                return got;
            }
            begin_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        const std::size_t n = std::min({size, end_ - begin_, limits_.maxHeadBytes - requestBytes_});
        std::memcpy(ptr, buffer_.data() + begin_, n);
        sawLineEnd_ = sawLineEnd_ || std::memchr(ptr, '\n', n) != nullptr;
        begin_ += n;
        requestBytes_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!writeDeadline_) {
            writeDeadline_ = Clock::now() + limits_.writeTimeout;
        }
        if (!waitUntil(fd_, POLLOUT, *writeDeadline_)) {
            return -1;
        }
        ssize_t sent;
        do {
            sent = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        wrote_ = wrote_ || sent > 0;
        return sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        addressOf(fd_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        addressOf(fd_, false, ip, port);
    }
    socket_t socket() const override { return fd_; }

    // What became of a request that failed while being read, as the status to answer with;
    // none when it was not a bound that ended it.
    std::optional<std::pair<int, std::string_view>> boundHit() const {
        if (capReached_) {
            return sawLineEnd_
                       ? std::pair<int, std::string_view>{431, "Request Header Fields Too Large"}
                       : std::pair<int, std::string_view>{414, "URI Too Long"};
        }
        if (timedOut_) {
            return std::pair<int, std::string_view>{408, "Request Timeout"};
        }
        return std::nullopt;
    }

private:
    bool awaitInput() const {
        if (waitUntil(fd_, POLLIN, readDeadline_)) {
            return true;
        }
        timedOut_ = timedOut_ || Clock::now() >= readDeadline_;
        return false;
    }
    Clock::time_point writeDeadline() const {
        return writeDeadline_.value_or(Clock::now() + limits_.writeTimeout);
    }

    int fd_;
    const DashboardLimits& limits_;
    std::array<char, 4096> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    Clock::time_point readDeadline_{};
    std::optional<Clock::time_point> writeDeadline_;
    std::size_t requestBytes_ = 0;
    bool capReached_ = false;
    mutable bool timedOut_ = false;
    bool wrote_ = false;
    bool sawLineEnd_ = false;
};

// A fixed set of workers and a bounded queue. A connection that finds the queue full is handed
// straight back on the listening thread, marked to be turned away (a short 503, no reading).
class BoundedPool final : public httplib::TaskQueue {
public:
    BoundedPool(std::size_t workers, std::size_t maxPending) : maxPending_(maxPending) {
        for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
            threads_.emplace_back([this] { work(); });
        }
    }

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (jobs_.size() < maxPending_) {
                jobs_.push_back(std::move(fn));
                ready_.notify_one();
                return;
            }
        }
        turningAway = true;
        fn();
        turningAway = false;
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& thread : threads_) {
            thread.join();
        }
        threads_.clear();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) {
                    return;
                }
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            fn();
        }
    }

    std::size_t maxPending_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

// The stream of the request being handled on this thread, for the error handler.
thread_local const BoundedStream* currentStream = nullptr;

void writeRaw(BoundedStream& stream, int status, std::string_view reason) {
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    std::size_t offset = 0;
    while (offset < answer.size()) {
        const ssize_t sent = stream.write(answer.data() + offset, answer.size() - offset);
        if (sent <= 0) {
            return;
        }
        offset += static_cast<std::size_t>(sent);
    }
}

// Closing a socket with unread input makes the kernel reset the connection, and a reset can
// destroy the refusal that was just written before the client reads it. So the sending side is
// closed first and a little of what the client still sends is read and dropped (bounded in bytes
// and time), then the socket is closed.
void lingeringClose(int fd) {
    ::shutdown(fd, SHUT_WR);
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(300);
    std::array<char, 4096> sink{};
    std::size_t drained = 0;
    while (drained < 64 * 1024 && waitUntil(fd, POLLIN, until)) {
        const ssize_t got = ::recv(fd, sink.data(), sink.size(), 0);
        if (got <= 0) {
            break;
        }
        drained += static_cast<std::size_t>(got);
    }
    ::close(fd);
}

// httplib's server with its connection loop replaced by one over BoundedStream. Parsing,
// routing and the writing of answers stay httplib's.
class BoundedHttpServer final : public httplib::Server {
public:
    explicit BoundedHttpServer(const DashboardLimits& limits) : limits_(limits) {}

    // httplib listens with a backlog of 5, so a burst of connections loses SYNs and their
    // clients wait a second to retry; the queue of our own pool is the bound that matters.
    void widenBacklog(int backlog) { ::listen(svr_sock_, backlog); }

private:
    bool listening() const { return svr_sock_ != INVALID_SOCKET; }

    // Until the next request's first byte, in short steps so that stop() is not held up by an
    // idle connection.
    bool awaitRequest(BoundedStream& stream, std::chrono::milliseconds patience) const {
        const Clock::time_point until = Clock::now() + patience;
        while (listening()) {
            if (stream.hasBuffered()) {
                return true;
            }
            const Clock::time_point step =
                std::min(until, Clock::now() + std::chrono::milliseconds(100));
            if (waitUntil(stream.socket(), POLLIN, step)) {
                return true;
            }
            if (Clock::now() >= until) {
                return false;
            }
        }
        return false;
    }

    bool process_and_close_socket(socket_t sock) override {
        BoundedStream stream(sock, limits_);
        bool ok = false;
        bool linger = false;
        if (turningAway) {
            stream.beginRequest();
            writeRaw(stream, 503, "Service Unavailable");
            linger = true;
        } else {
            for (std::size_t served = 0; served < limits_.keepAliveMaxCount; ++served) {
                if (!awaitRequest(stream,
                                  served == 0 ? limits_.readTimeout : limits_.keepAliveTimeout)) {
                    break;
                }
                stream.beginRequest();
                ExchangeFlags flags;
                currentExchange = &flags;
                currentStream = &stream;
                bool closed = false;
                ok = process_request(stream, served + 1 == limits_.keepAliveMaxCount, closed,
                                     nullptr);
                currentExchange = nullptr;
                currentStream = nullptr;
                if (!ok && !stream.wrote() && stream.requestBytes() > 0) {
                    // httplib gives up without an answer when the request line cannot be read.
                    if (auto hit = stream.boundHit()) {
                        writeRaw(stream, hit->first, hit->second);
                    }
                }
                if (!ok || closed || flags.closeAfter) {
                    linger = !ok || flags.closeAfter;
                    break;
                }
            }
        }
        if (linger) {
            lingeringClose(sock);
        } else {
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
        }
        return ok;
    }

    const DashboardLimits& limits_;
};

void refuse(httplib::Response& response, int status, const std::string& sentence) {
    response.status = status;
    response.set_header("Connection", "close");
    response.set_content(sentence + "\n", "text/plain; charset=utf-8");
    if (currentExchange != nullptr) {
        currentExchange->closeAfter = true;
    }
}

std::string refusalSentence(int status) {
    switch (status) {
    case 400:
        return "The request is not one this dashboard understands.";
    case 408:
        return "The request did not arrive in time.";
    case 414:
    case 431:
        return "The request is larger than this dashboard reads.";
    default:
        return "The request was refused.";
    }
}

} // namespace

struct DashboardServer::Impl {
    explicit Impl(DashboardContent given, DashboardLimits bounds)
        : content(std::move(given)), limits(bounds), server(limits) {}

    bool hostAllowed(const httplib::Request& request) const {
        if (request.get_header_value_count("Host") != 1) {
            return false;
        }
        // Compared in pieces: GCC 12 at -O3 warns falsely (-Wrestrict) about ":" + std::string.
        const std::string header = request.get_header_value("Host");
        const std::string_view host = header;
        const std::string port = std::to_string(boundPort);
        for (std::string_view name :
             {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
            if (host.size() == name.size() + 1 + port.size() &&
                host.substr(0, name.size()) == name && host[name.size()] == ':' &&
                host.substr(name.size() + 1) == port) {
                return true;
            }
        }
        return false;
    }

    httplib::Server::HandlerResponse preRouting(const httplib::Request& request,
                                                httplib::Response& response) const {
        using httplib::Server;
        if (!hostAllowed(request)) {
            refuse(response, 403,
                   "This dashboard answers only to http://127.0.0.1:" + std::to_string(boundPort) +
                       " and http://localhost:" + std::to_string(boundPort) + ".");
            return Server::HandlerResponse::Handled;
        }
        if (request.method != "GET" && request.method != "HEAD") {
            response.set_header("Allow", "GET, HEAD");
            refuse(response, 405, "The dashboard is read-only: only GET and HEAD.");
            return Server::HandlerResponse::Handled;
        }
        const std::string length = request.get_header_value("Content-Length");
        if (request.has_header("Transfer-Encoding") || (!length.empty() && length != "0")) {
            refuse(response, 413, "The dashboard takes no request bodies.");
            return Server::HandlerResponse::Handled;
        }
        if (request.path != "/" && request.path != "/api/status") {
            refuse(response, 404, "Not here: the dashboard has / and /api/status.");
            return Server::HandlerResponse::Handled;
        }
        return Server::HandlerResponse::Unhandled;
    }

    DashboardContent content;
    DashboardLimits limits;
    BoundedHttpServer server;
    int boundPort = 0;
    std::atomic<bool> serveEntered{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> serveEnded{false};
};

DashboardServer::DashboardServer(DashboardContent content, DashboardLimits limits)
    : impl_(std::make_unique<Impl>(std::move(content), limits)) {
    Impl& self = *impl_;
    httplib::Server& server = self.server;
    // Address reuse only. httplib's default adds SO_REUSEPORT, with which a second server could
    // bind the same port beside this one instead of learning that it is taken.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.new_task_queue = [&self] {
        return new BoundedPool(self.limits.workers, self.limits.maxPending);
    };
    server.set_payload_max_length(0);
    // Only for the Keep-Alive header that httplib writes: the loop above enforces both.
    server.set_keep_alive_max_count(limits.keepAliveMaxCount);
    server.set_keep_alive_timeout(static_cast<time_t>(
        std::chrono::duration_cast<std::chrono::seconds>(limits.keepAliveTimeout).count()));
    server.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
    });
    server.set_pre_routing_handler(
        [&self](const httplib::Request& request, httplib::Response& response) {
            return self.preRouting(request, response);
        });
    // httplib's own refusals (a malformed request line, an overlong header line) get a sentence
    // and end the connection too.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& response) {
            // httplib answers 400 to headers it could not read; when a bound of ours stopped the
            // reading, the answer says which.
            if (currentStream != nullptr && response.status == 400) {
                if (auto hit = currentStream->boundHit()) {
                    response.status = hit->first;
                    response.body.clear();
                }
            }
            if (response.body.empty()) {
                refuse(response, response.status, refusalSentence(response.status));
            }
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.Get("/api/status", [&self](const httplib::Request&, httplib::Response& response) {
        response.set_content(self.content.statusJson(), "application/json; charset=utf-8");
    });
    server.Get("/", [&self](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Security-Policy",
                            std::string(DashboardPage::contentSecurityPolicy));
        response.set_content(self.content.page(), "text/html; charset=utf-8");
    });
}

DashboardServer::~DashboardServer() {
    stop();
}

bool DashboardServer::bind(int port, int& errorNumber) {
    errno = 0;
    if (port == 0) {
        const int bound = impl_->server.bind_to_any_port("127.0.0.1");
        errorNumber = errno;
        if (bound <= 0) {
            return false;
        }
        impl_->boundPort = bound;
        impl_->server.widenBacklog(static_cast<int>(impl_->limits.maxPending));
        return true;
    }
    if (!impl_->server.bind_to_port("127.0.0.1", port)) {
        errorNumber = errno;
        return false;
    }
    impl_->boundPort = port;
    impl_->server.widenBacklog(static_cast<int>(impl_->limits.maxPending));
    return true;
}

int DashboardServer::port() const {
    return impl_->boundPort;
}

void DashboardServer::serve() {
    impl_->serveEntered = true;
    if (!impl_->stopRequested) {
        impl_->server.listen_after_bind();
    }
    impl_->serveEnded = true;
}

void DashboardServer::stop() {
    impl_->stopRequested = true;
    // httplib's stop() does nothing until its loop runs, so it is repeated until serve() has
    // returned. A serve() that had not started yet sees the request and does not start.
    while (impl_->serveEntered && !impl_->serveEnded) {
        impl_->server.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!impl_->serveEntered) {
        impl_->server.stop();
    }
}

} // namespace vorlix::checker
