/*
 * Runs the dashboard in the foreground and turns its outcome into an exit code. The address, port
 * and token are settled first, either from the options or as the loopback with a port from the
 * environment. The server is then bound, the stop signals are blocked and a watcher thread is
 * started, in that order, before serve() takes over the calling thread. When serve() returns, the
 * watcher is told to end and is joined before the old signal mask comes back.
 */
#include "vorlix/dashboard/Serve.hpp"

#include "VorlixCore/system/HostInfo.hpp"
#include "VorlixCore/system/InstallLayout.hpp"
#include "VorlixCore/text/L10n.hpp"
#include "vorlix/dashboard/BearerToken.hpp"
#include "vorlix/dashboard/DashboardPage.hpp"
#include "vorlix/dashboard/DashboardServer.hpp"
#include "vorlix/dashboard/DashboardStatus.hpp"
#include "vorlix/dashboard/Metrics.hpp"

#include <csignal>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <thread>

namespace vorlix::checker::Serve {
namespace {

// The port from the environment; none when the value is not a port number.
std::optional<int> portFrom(const Context& context) {
    auto found = context.environment.find(std::string(portVariable));
    if (found == context.environment.end() || found->second.empty()) {
        return defaultPort;
    }
    const std::string& text = found->second;
    // Checked before std::stoi so that it cannot throw: five digits reach at most 99999, and
    // signs, spaces and letters are refused.
    if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const int port = std::stoi(text);
    // 65535 passes, 65536 to 99999 give none, and 0 passes as a request for any free port.
    return port <= 65535 ? std::optional<int>(port) : std::nullopt;
}

} // namespace

int run(const Context& context, const std::filesystem::path& dataHome, std::ostream& out,
        std::ostream& err) {
    return run(context, dataHome, Options{}, out, err);
}

int run(const Context& context, const std::filesystem::path& dataHome, const Options& options,
        std::ostream& out, std::ostream& err) {
    std::string address = "127.0.0.1";
    std::optional<int> port;
    // Whether this is set decides later if the server ends when idle, if it asks for the bearer
    // token, and how the start line reads.
    std::optional<std::string> token;
    if (options.listen || options.tokenFile) {
        if (!options.listen || !options.tokenFile) {
            err << "vorlix serve: --listen and --token-file go together: another address than "
                   "the loopback is served only to requests with the bearer token.\n";
            return 2;
        }
        // The address is parsed before the token file is read, so a malformed address ends with 2
        // even when the file is unreadable too.
        Expected<BearerToken::ListenAddress> listen = BearerToken::parseListen(*options.listen);
        if (!listen) {
            err << "vorlix serve: " << listen.error() << ".\n";
            return 2;
        }
        Expected<std::string> read = BearerToken::read(*options.tokenFile);
        if (!read) {
            err << "vorlix serve: Refusing to serve " << *options.listen << ": " << read.error()
                << ".\n";
            return 1;
        }
        address = listen->address;
        port = listen->port;
        token = std::move(read).value();
    } else {
        // The environment variable counts just here; with --listen the port comes from the address
        // alone.
        port = portFrom(context);
    }
    if (!port) {
        err << "vorlix serve: " << portVariable << " must be a port number from 0 to 65535.\n";
        return 1;
    }
    const std::filesystem::path launchAgents =
        InstallLayout::launchAgentsDirectory(context.environment, context.home);
    // The page's words are chosen once: the language is the process's for its whole run.
    const std::string page = DashboardPage::render(L10n::language());
    DashboardLimits limits;
    if (!token) {
        limits.idleExit = idleExit;
    }
    // The callbacks hold references to this function's locals, which outlive serve() and the
    // watcher. Status and metrics are gathered anew at each call, while the page is the string
    // rendered above.
    DashboardServer server(
        {[&] {
             return DashboardStatus::build(dataHome, launchAgents, context.now(),
                                           HostInfo::system())
                 .dump();
         },
         [&] { return page; },
         [&](bool openMetrics) {
             return Metrics::render(
                 Metrics::gather(dataHome, launchAgents, context.now(), HostInfo::system()),
                 openMetrics ? Metrics::Format::openMetrics : Metrics::Format::text);
         }},
        limits);
    if (token) {
        // Set before the bind, so the requirement stands before the port is open.
        server.requireBearer(*token);
    }
    if (Expected<void, int> bound = server.bind(address, *port); !bound) {
        const int error = bound.error();
        if (error == EADDRINUSE) {
            err << "vorlix serve: " << address << ":" << *port
                << " is already in use; another dashboard or program listens there.\n";
        } else {
            err << "vorlix serve: cannot listen on " << address << ":" << *port << ": "
                << std::strerror(error) << ".\n";
        }
        return 1;
    }

    // The stop signals are taken by a watcher thread with sigtimedwait, never by a handler, so
    // stopping the server happens outside signal context. Blocked before any server thread
    // starts, so every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);

    // The port is asked of the server because *port may be 0, which names no real port.
    out << "Serving the live dashboard on http://" << address << ":" << server.port()
        << (token ? " to requests with the bearer token" : "") << " (Ctrl-C stops it).\n";
    // serve() blocks from here on; without the flush a pipe or log might show the address only at
    // the end.
    out.flush();

    // Ends the watcher when serve() returns without a stop signal, after idling or a failure.
    std::atomic<bool> finished{false};
    std::thread watcher([&] {
        const timespec tick{0, 100'000'000};
        while (!finished) {
            // A timeout gives -1 and the loop looks at `finished` again, so the join below waits
            // about 100 ms at most.
            if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
                server.stop();
                return;
            }
        }
    });
    const DashboardServer::Ending ending = server.serve();
    finished = true;
    watcher.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (ending == DashboardServer::Ending::failed) {
        err << "vorlix serve: the dashboard's server could not start.\n";
        return 1;
    }
    // An idle end is an ordinary one: it is told on `out` and still returns 0.
    if (ending == DashboardServer::Ending::idle) {
        out << "Stopped: no request for " << idleExit.count() << " minutes.\n";
    }
    return 0;
}

} // namespace vorlix::checker::Serve
