#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

// One blocking HTTP/1.1 GET of the endpoint's status path. None on a transport error, a
// refused connection, a step idle for longer than `timeout`, or an answer that is not HTTP.
std::optional<HttpAnswer> get(const DashboardEndpoint& endpoint,
                              std::chrono::milliseconds timeout) noexcept;

// Status exactly 200 and a UTF-8 body that contains the ready marker.
bool isReadyAnswer(const HttpAnswer& answer) noexcept;

// Sends the request on a worker thread and waits for it at most `completionWait`. A request
// that completes later no longer changes the result (it only touches state that it shares with
// this call, which stays alive as long as either side needs it).
bool looksHealthy(const DashboardEndpoint& endpoint = {});

} // namespace DashboardProbe

} // namespace vorlix
