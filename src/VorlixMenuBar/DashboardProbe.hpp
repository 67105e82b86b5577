#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlix {

// Where the checker serves its live dashboard. The defaults are the fixed loopback address;
// tests point the probe at a server of their own on an ephemeral port.
struct DashboardEndpoint {
    std::string host = "127.0.0.1"; // numeric IPv4 address
    std::uint16_t port = 8280;
    std::string statusPath = "/api/status";

    // The page opened in the browser: "http://<host>:<port>".
    std::string pageUrl() const;

    bool operator==(const DashboardEndpoint&) const = default;
};

// One look at the dashboard's status endpoint: is the checker's server there and ready?
namespace DashboardProbe {

// How long one step of the request (connecting, sending, each wait for more of the answer)
// may stay idle before the request counts as failed.
inline constexpr std::chrono::milliseconds requestTimeout{1500};
// How long a caller waits for the request to complete.
inline constexpr std::chrono::milliseconds completionWait{2000};
// A probe ends its request at the latest this long after its caller stopped waiting, so a
// server that keeps the answer coming a byte at a time cannot hold the probe's thread and
// connection once nobody waits for the result.
inline constexpr std::chrono::milliseconds deadlineMargin{250};
// The text by which the checker's status answer shows that its server is ready.
inline constexpr std::string_view readyMarker = "heat-state.json";
// A status answer is small; a larger one is not the checker's, and stopping there keeps a
// foreign server from filling memory.
inline constexpr std::size_t maxBodyBytes = 8u << 20;

struct HttpAnswer {
    int status = 0;
    std::string body;

    bool operator==(const HttpAnswer&) const = default;
};

// Status exactly 200 and a UTF-8 body that contains the ready marker.
bool isReadyAnswer(const HttpAnswer& answer) noexcept;

// One HTTP GET of the endpoint's status path on a worker thread; waits for it at most
// `completionWait`. A request that completes later no longer changes the result, and every
// request ends by `completionWait + deadlineMargin` after it began: its connection is closed and
// its threads are gone shortly after.
bool looksHealthy(const DashboardEndpoint& endpoint = {});

} // namespace DashboardProbe

} // namespace vorlix
