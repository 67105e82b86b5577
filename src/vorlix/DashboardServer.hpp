#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

// The dashboard's HTTP server on the loopback interface: read-only (GET and HEAD of "/" and
// "/api/status"), answering only requests addressed to 127.0.0.1:<port> or localhost:<port> by
// their Host header, so that a page elsewhere cannot read this machine's state through a browser
// (DNS rebinding). Every connection is bounded: a request must arrive whole within the read
// time-out and within `maxHeadBytes`, bodies are refused, answers must leave within the write
// time-out, a small pool of workers serves, and connections beyond the queue are turned away at
// once, so slow or hostile clients can neither stall it for long nor grow its memory.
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
    std::size_t workers = 4;
    // Accepted connections waiting for a worker; more are answered 503 and closed.
    std::size_t maxPending = 64;
};

// What the server answers with: the status document and the page, built per request.
struct DashboardContent {
    std::function<std::string()> statusJson;
    std::function<std::string()> page;
};

class DashboardServer {
public:
    DashboardServer(DashboardContent content, DashboardLimits limits = {});
    ~DashboardServer();
    DashboardServer(const DashboardServer&) = delete;
    DashboardServer& operator=(const DashboardServer&) = delete;

    // Binds 127.0.0.1:port (0: any free port). False, with the system's errno kept in
    // `errorNumber`, when it cannot.
    bool bind(int port, int& errorNumber);
    // The bound port.
    int port() const;
    // Serves until stop(); returns at once when stop() came first.
    void serve();
    // Ends serve() from any thread (not from a signal handler) and waits until it has.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vorlix::checker
