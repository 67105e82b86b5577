#pragma once

#include "VorlixCore/Expected.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// The dashboard's HTTP server on the loopback interface: read-only (GET and HEAD of "/",
// "/api/status" and "/metrics"), answering only requests addressed to 127.0.0.1:<port> or
// localhost:<port> by their Host header, so that a page elsewhere cannot read this machine's
// state through a browser (DNS rebinding). Bound to another address it answers only requests
// that carry its bearer token (401 otherwise, before anything else is looked at); the page and
// the status then still want the Host to name that address, while /metrics is for any scraper
// that has the token. One event-driven thread serves every connection, so a slow or silent client
// costs a socket and a little memory, never a worker: a normal request is answered at once
// however many of them are connected, up to the connection limit. Every connection is bounded
// too: a request must arrive whole within the read time-out and within `maxHeadBytes`, bodies are
// refused, answers must leave within the write time-out, each connection's memory is capped, and
// connections beyond the limit are turned away at once with 503.
namespace vorlix::checker {

struct DashboardLimits {
    // From the first byte of a request to its last; also how long a fresh connection may stay
    // silent.
    std::chrono::milliseconds readTimeout{5000};
    // For the whole answer to leave.
    std::chrono::milliseconds writeTimeout{5000};
    // How long a kept-alive connection may wait for its next request.
    std::chrono::milliseconds keepAliveTimeout{2000};
    std::size_t keepAliveMaxCount = 20;
    // Request line and headers together.
    std::size_t maxHeadBytes = 16 * 1024;
    // Open connections served at once; one more is answered 503 and closed.
    std::size_t maxConnections = 512;
    // What one connection may hold (its request head, the answer's head and buffers).
    std::size_t connectionMemory = 32 * 1024;
    // serve() ends by itself when no request has come for this long; zero: never.
    std::chrono::milliseconds idleExit{0};
};

// What the server answers with: the status document, the page and the metrics (in OpenMetrics
// when the argument is true, else the Prometheus text format), built per request. Without
// `metrics` there is no /metrics.
struct DashboardContent {
    std::function<std::string()> statusJson;
    std::function<std::string()> page;
    std::function<std::string(bool openMetrics)> metrics{};
};

class DashboardServer {
public:
    DashboardServer(DashboardContent content, DashboardLimits limits = {});
    ~DashboardServer();
    DashboardServer(const DashboardServer&) = delete;
    DashboardServer& operator=(const DashboardServer&) = delete;

    // Binds 127.0.0.1:port (0: any free port). The system's errno when it cannot, so the caller
    // can tell a port in use from other failures.
    Expected<void, int> bind(int port);
    // Binds an IPv4 address given in dotted form (EINVAL when it is not one). Any address but
    // 127.0.0.1 needs requireBearer() before serve(), or serve() fails.
    Expected<void, int> bind(const std::string& address, int port);
    // Every request must carry "Authorization: Bearer <token>"; the token is not empty.
    void requireBearer(std::string token);
    // The bound port.
    int port() const;

    enum class Ending { stopped, idle, failed };
    // Serves until stop(), or until no request has come for `idleExit`; returns at once when
    // stop() came first. `failed` when the server could not start.
    Ending serve();
    // Ends serve() from any thread (not from a signal handler) and waits until it has.
    void stop();
    // Connections open now, also those being turned away.
    std::size_t openConnections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vorlix::checker
