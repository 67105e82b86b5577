/*
 * Asks every listed AI server found running to unload its models, prints one line for each, and
 * records the unloads that happened. The steps in run depend on their order: find the servers,
 * take the lock, let held processes continue, read the process table again, ask, then count. The
 * lock, when it was obtained, stays held until run returns. Seams carries the process snapshot,
 * environment, home and bounds, so the same flow can run on other inputs than the live system.
 */
#include "vorlix/unload/Unload.hpp"

#include "vorlix/Cli.hpp"
#include "vorlix/CommandSupport.hpp"
#include "vorlix/StateStore.hpp"
#include "vorlix/check/EventCounters.hpp"
#include "vorlix/ease/Release.hpp"
#include "vorlix/unload/UnloadAsk.hpp"
#include "vorlix/unload/UnloadServers.hpp"

#include "VorlixCore/system/ListedTargets.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <unistd.h>

namespace vorlix::checker::Unload {
namespace {

using UnloadServers::Kind;
using UnloadServers::RunningServer;

// On Linux, T is a process stopped by a signal and t one stopped by a tracer.
bool isStopped(char state) {
    return state == 'T' || state == 't';
}

// A server that is still stopped cannot answer: someone else stopped it, or the checker could
// not let it go. Asking would only wait out the time-out.
bool stopped(const RunningServer& server, const std::vector<ProcessInfo>& table) {
    // One stopped process is enough, even if the server's others still run; a pid no longer in the
    // table does not count.
    return std::any_of(table.begin(), table.end(), [&](const ProcessInfo& p) {
        return isStopped(p.state) &&
               std::find(server.pids.begin(), server.pids.end(), p.pid) != server.pids.end();
    });
}

UnloadAsk::Outcome ask(const RunningServer& server, const Seams& seams) {
    const std::string name = ListedTargets::displayName(server.label);
    if (server.kind == Kind::mlx) {
        return {true, name + ": running; it cannot unload models"};
    }
    // Comes before the endpoint check because this path does not use server.endpoint, so an
    // unusable one must not block it.
    if (server.kind == Kind::lmStudio) {
        return UnloadAsk::lmStudio(seams.environment, seams.home, seams.bounds);
    }
    if (!server.endpoint.usable()) {
        return {false, name + ": not asked, because " + server.endpoint.problem};
    }
    // Any kind not handled above is asked as a llama server, so a new Kind needs its own branch
    // here.
    return server.kind == Kind::ollama ? UnloadAsk::ollama(server.endpoint, seams.bounds)
                                       : UnloadAsk::llamaServer(server.endpoint, seams.bounds);
}

} // namespace

Seams systemSeams(const Context& context) {
    Seams seams;
    // Takes a new snapshot on each call, which run relies on when it calls it a second time.
    seams.processes = [] { return ProcessTable::snapshotOwnedBy(getuid()); };
    seams.environment = context.environment;
    seams.home = context.home;
    return seams;
}

int run(const Context& context, const std::filesystem::path& dataHome, std::ostream& out,
        std::ostream& err) {
    return run(context, dataHome, systemSeams(context), out, err);
}

int run(const Context& context, const std::filesystem::path& dataHome, const Seams& seams,
        std::ostream& out, std::ostream& err) {
    std::vector<RunningServer> servers = UnloadServers::find(seams.processes(), seams.environment);
    if (servers.empty()) {
        out << "No listed AI server is running; nothing to unload.\n";
        return Cli::exitSuccess;
    }

    // Held under the lock until every server has been asked, so that no check holds one again
    // while it is answering.
    std::optional<StateLock> lock;
    // A set, so two servers with the same label are released once.
    std::set<std::string> labels;
    for (const RunningServer& server : servers) {
        if (server.kind != Kind::mlx) {
            labels.insert(server.label);
        }
    }
    std::error_code error;
    // Without a state directory nothing is held, and taking the lock would make one.
    if (!labels.empty() && std::filesystem::exists(StateStore::stateDirectory(dataHome), error)) {
        // Without the lock the servers are still asked, but nothing is released or counted.
        lock = CommandSupport::lock(dataHome, err);
        if (lock) {
            Release::Report report = Release::labels(dataHome, labels, context.now());
            if (report.released > 0) {
                out << "Let " << report.released
                    << (report.released == 1 ? " held process" : " held processes")
                    << " continue, so that the servers can answer.\n";
            }
            for (const std::string& e : report.errors) {
                err << "vorlix: " << e << "\n";
            }
        }
    }

    // Read after the release: the first snapshot would still show the processes just continued as
    // stopped.
    const std::vector<ProcessInfo> table = seams.processes();
    std::size_t askable = 0;
    bool anyReached = false;
    EventCounters::ByKind unloaded;
    for (const RunningServer& server : servers) {
        UnloadAsk::Outcome outcome;
        if (server.kind != Kind::mlx && stopped(server, table)) {
            outcome = {false, ListedTargets::displayName(server.label) +
                                  ": stopped, so it cannot answer; left as it is"};
        } else {
            outcome = ask(server, seams);
        }
        out << outcome.line << "\n";
        if (server.kind != Kind::mlx) {
            ++askable;
            anyReached = anyReached || outcome.reached;
            if (outcome.unloaded) {
                unloaded.add(server.label);
            }
        }
    }
    // Counted only under the lock; without a state directory there is nothing to count in.
    if (lock) {
        // A failed count is reported but leaves the exit status alone, since the servers have
        // already been asked.
        if (Expected<void> counted = EventCounters::recordUnloads(dataHome, unloaded); !counted) {
            err << "vorlix: " << counted.error() << "\n";
        }
    }
    // One reached server is enough: of two askable servers with one stopped and one reached, the
    // result is success; a single stopped one gives failure. With only mlx servers askable stays
    // 0, which is success.
    return askable > 0 && !anyReached ? Cli::exitFailure : Cli::exitSuccess;
}

} // namespace vorlix::checker::Unload
