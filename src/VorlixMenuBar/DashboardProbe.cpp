#include "VorlixMenuBar/DashboardProbe.hpp"

#include "VorlixCore/text/Utf8.hpp"

#include <httplib.h>

#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace vorlix {

std::string DashboardEndpoint::pageUrl() const {
    return "http://" + host + ":" + std::to_string(port);
}

namespace DashboardProbe {
namespace {

using Clock = std::chrono::steady_clock;

// How often the watchdog repeats its stop while a request outlives its deadline: a stop that
// comes before the request has taken its connection finds nothing to end.
constexpr std::chrono::milliseconds stopRetryInterval{20};

// One probe, shared by the waiting caller, the request and its watchdog; alive as long as any
// of them needs it.
struct Probe {
    Probe(const DashboardEndpoint& endpoint, Clock::time_point deadline)
        : client(endpoint.host, endpoint.port), statusPath(endpoint.statusPath),
          deadline(deadline) {}

    httplib::Client client;
    const std::string statusPath;
    const Clock::time_point deadline;

    std::mutex mutex;
    std::condition_variable completed;
    bool done = false;
    bool healthy = false;
};

// None on a transport error, a refused connection, a step idle past the request time-out, an
// answer that is not HTTP, a body over the cap, or an answer still arriving at the deadline.
std::optional<HttpAnswer> fetch(Probe& probe) {
    HttpAnswer answer;
    httplib::Result result = probe.client.Get(
        probe.statusPath,
        [&](const httplib::Response& response) {
            // A declared length over the cap is refused before any of the body is read.
            if (response.has_header("Content-Length") &&
                response.get_header_value<std::uint64_t>("Content-Length") > maxBodyBytes) {
                return false;
            }
            return Clock::now() < probe.deadline;
        },
        [&](const char* data, std::size_t length) {
            if (Clock::now() >= probe.deadline || length > maxBodyBytes - answer.body.size()) {
                return false;
            }
            answer.body.append(data, length);
            return true;
        });
    if (!result) {
        return std::nullopt;
    }
    answer.status = result->status;
    return answer;
}

void complete(Probe& probe, bool healthy) {
    {
        std::lock_guard lock(probe.mutex);
        probe.healthy = healthy;
        probe.done = true;
    }
    probe.completed.notify_all();
}

void request(Probe& probe) {
    // The library writes without MSG_NOSIGNAL; a write to a connection that the server reset,
    // or that the watchdog shut, must fail here with EPIPE and not end the app. SIGPIPE from a
    // write goes to the writing thread, and a signal still pending when this thread ends is
    // dropped with it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    bool healthy = false;
    try {
        std::optional<HttpAnswer> answer = fetch(probe);
        healthy = answer && isReadyAnswer(*answer);
    } catch (const std::exception&) {
        // The library's own failures (allocation, its header parsing) are a failed probe.
    }
    complete(probe, healthy);
}

// The body's receiver ends a late request only when bytes arrive; a server that trickles its
// status line or headers never reaches it. Past the deadline the watchdog shuts the
// connection down, which ends the request wherever it blocks.
void watch(Probe& probe) {
    std::unique_lock lock(probe.mutex);
    if (probe.completed.wait_until(lock, probe.deadline, [&] { return probe.done; })) {
        return;
    }
    while (!probe.done) {
        lock.unlock();
        probe.client.stop();
        lock.lock();
        probe.completed.wait_for(lock, stopRetryInterval, [&] { return probe.done; });
    }
}

void configure(httplib::Client& client) {
    client.set_connection_timeout(requestTimeout);
    client.set_read_timeout(requestTimeout);
    client.set_write_timeout(requestTimeout);
    client.set_keep_alive(false);
    client.set_follow_location(false);
    client.set_default_headers({{"User-Agent", "Vorlix"}});
}

} // namespace

bool isReadyAnswer(const HttpAnswer& answer) noexcept {
    return answer.status == 200 && isValidUtf8(answer.body) &&
           answer.body.find(readyMarker) != std::string::npos;
}

bool looksHealthy(const DashboardEndpoint& endpoint) {
    std::shared_ptr<Probe> probe;
    try {
        probe = std::make_shared<Probe>(endpoint, Clock::now() + completionWait + deadlineMargin);
        configure(probe->client);
        // The supervisor outlives the request it runs, so the request always has its watchdog.
        std::thread([probe] {
            std::thread worker;
            try {
                worker = std::thread([probe] { request(*probe); });
            } catch (const std::system_error&) {
                complete(*probe, false);
                return;
            }
            watch(*probe);
            worker.join();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::unique_lock lock(probe->mutex);
    probe->completed.wait_for(lock, completionWait, [&] { return probe->done; });
    return probe->healthy;
}

} // namespace DashboardProbe

} // namespace vorlix
