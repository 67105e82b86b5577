#pragma once

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

class QNetworkAccessManager;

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

// How long the request may go without any data moving (connecting, sending, each wait for
// more of the answer) before it counts as failed.
inline constexpr std::chrono::milliseconds requestTimeout{1500};
// How long a caller waits for the request to complete; a request still running then is ended
// and counts as not healthy.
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

// Status exactly 200 and a UTF-8 body that contains the ready marker.
bool isReadyAnswer(const HttpAnswer& answer) noexcept;

// A client for probes: no proxy (the dashboard is on the loopback interface), owned by `parent`.
QNetworkAccessManager* makeManager(QObject* parent);

// One HTTP GET of the endpoint's status path through `manager`, never blocking: `done` gets the
// verdict from the event loop within `completionWait`, and the request is ended then at the
// latest (its connection closed). Redirects are not followed. Dropped when `context` goes
// first.
void probe(QNetworkAccessManager& manager, const DashboardEndpoint& endpoint, QObject* context,
           std::function<void(bool healthy)> done);

// The same, waiting for the verdict with the calling thread's event loop turning; false
// without an application object, which the event loop needs.
bool looksHealthy(const DashboardEndpoint& endpoint = {});

} // namespace DashboardProbe

} // namespace vorlix
