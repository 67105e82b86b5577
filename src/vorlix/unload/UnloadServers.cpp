/*
 * Works out from the process table and the environment which servers run and where each can be
 * reached. find() goes through the table once, sorts processes by kind and gathers the pids that
 * belong to one server; the two endpoint functions read the address from OLLAMA_HOST or from a
 * command line. An address that cannot be used becomes an Endpoint with a `problem` sentence, so
 * the server stays in the result and the reason can be shown. The result is ordered by kind, not
 * by place in the table.
 */
#include "vorlix/unload/UnloadServers.hpp"

#include "VorlixCore/system/ListedTargets.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vorlix::checker::UnloadServers {
namespace {

using namespace std::string_view_literals;

// Splits at spaces, and a run of them yields no empty words. The words are views into `line`,
// whose text must outlive them.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) {
            out.push_back(line.substr(at, end - at));
        }
        at = end + 1;
    }
    return out;
}

// The whole text must be a number from 1 to 65535: "8080" passes, while "8080x", "0", "70000" and
// an empty text do not.
std::optional<int> parsePort(std::string_view text) {
    int port = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, port);
    if (text.empty() || error != std::errc() || stop != end || port < 1 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

// An address that listens on every interface is reached on the loopback.
std::string connectHost(std::string_view host) {
    // An empty host lands here too, so ":8080" means port 8080 on the loopback. Brackets are taken
    // off below, "[::1]" becoming "::1", because whoever writes a URL or a line puts them back.
    if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]") {
        return "127.0.0.1";
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        return std::string(host.substr(1, host.size() - 2));
    }
    return std::string(host);
}

// The host goes into a URL as it stands, where characters such as "/", "@" or "?" would change
// what the URL means.
bool hostLooksSound(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
               c == '_';
    });
}

Endpoint problem(std::string sentence) {
    Endpoint e;
    e.problem = std::move(sentence);
    return e;
}

// Zombie and dead processes still stand in the table but can no longer answer.
bool hasEnded(char state) {
    return state == 'Z' || state == 'X';
}

} // namespace

// A host with a colon is IPv6 and gets brackets, so the port can be told apart: "[::1]:8080".
std::string Endpoint::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Endpoint ollamaEndpoint(const Subprocess::Environment& environment) {
    const auto found = environment.find("OLLAMA_HOST");
    std::string_view value = found == environment.end() ? std::string_view() : found->second;
    while (!value.empty() && value.front() == ' ') {
        value.remove_prefix(1);
    }
    while (!value.empty() && value.back() == ' ') {
        value.remove_suffix(1);
    }
    if (const std::size_t scheme = value.find("://"); scheme != std::string_view::npos) {
        if (value.substr(0, scheme) != "http") {
            return problem("OLLAMA_HOST names " + std::string(value.substr(0, scheme)) +
                           ", and only http is spoken here");
        }
        value.remove_prefix(scheme + 3);
    }
    value = value.substr(0, value.find('/'));
    std::string_view host = value;
    int port = ollamaDefaultPort;
    // The port follows the last colon, except inside an IPv6 address's brackets.
    const std::size_t colon = value.rfind(':');
    // "[::1]:8080" has its last colon after the bracket, so 8080 is the port. In "[::1]" that
    // colon lies inside the brackets, and "::1" has several colons and no brackets; both are all
    // host and keep the default port.
    const std::size_t bracket = value.rfind(']');
    const bool bareV6 = !value.starts_with('[') && value.find(':') != colon;
    if (colon != std::string_view::npos && !bareV6 &&
        (bracket == std::string_view::npos || bracket < colon)) {
        std::optional<int> parsed = parsePort(value.substr(colon + 1));
        if (!parsed) {
            return problem("OLLAMA_HOST \"" + std::string(value) + "\" has no usable port");
        }
        port = *parsed;
        host = value.substr(0, colon);
    }
    Endpoint e{connectHost(host), port, {}};
    if (!hostLooksSound(e.host)) {
        return problem("OLLAMA_HOST \"" + std::string(value) + "\" names no usable host");
    }
    return e;
}

Endpoint llamaServerEndpoint(std::string_view commandLine) {
    const std::vector<std::string_view> argv = words(commandLine);
    std::string_view host = "127.0.0.1";
    std::optional<std::string_view> portText;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string_view word = argv[i];
        // Takes "--port 8080" and "--port=8080". The first form moves `i` past the value, so that
        // it is not read as an option itself. An option at the very end gives an empty value,
        // which is reported as a problem further down. If an option is repeated, the last one
        // counts.
        auto valueOf = [&](std::string_view option) -> std::optional<std::string_view> {
            if (word == option) {
                return i + 1 < argv.size() ? std::optional(argv[++i]) : std::optional(""sv);
            }
            if (word.starts_with(option) && word.size() > option.size() &&
                word[option.size()] == '=') {
                return word.substr(option.size() + 1);
            }
            return std::nullopt;
        };
        if (std::optional<std::string_view> v = valueOf("--port")) {
            portText = *v;
        } else if (std::optional<std::string_view> h = valueOf("--host")) {
            host = *h;
        }
    }
    int port = llamaServerDefaultPort;
    if (portText) {
        std::optional<int> parsed = parsePort(*portText);
        if (!parsed) {
            return problem("its command line gives --port \"" + std::string(*portText) +
                           "\", which is not a port");
        }
        port = *parsed;
    }
    // Must come before connectHost, which would quietly turn an empty host into the loopback.
    if (host.empty()) {
        return problem("its command line gives --host without an address");
    }
    if (host.ends_with(".sock")) {
        return problem("it listens on the socket file " + std::string(host));
    }
    Endpoint e{connectHost(host), port, {}};
    if (!hostLooksSound(e.host)) {
        return problem("its command line gives --host \"" + std::string(host) +
                       "\", which is not an address");
    }
    return e;
}

std::vector<RunningServer> find(const std::vector<ProcessInfo>& table,
                                const Subprocess::Environment& environment) {
    const ProcessMatcher ollama(ListedTargets::patternFor("ollama"));
    const ProcessMatcher lmStudio(ListedTargets::patternFor("lmstudio"));
    const ProcessMatcher mlx(ListedTargets::patternFor("mlx"));
    const ProcessMatcher llama(ListedTargets::patternFor("llama-server"));
    const ProcessMatcher llamaAlias(ListedTargets::patternFor("llama-cpp-server"));
    auto isLlama = [&](const ProcessInfo& p) { return llama.matches(p) || llamaAlias.matches(p); };

    std::optional<RunningServer> ollamaServer;
    std::optional<RunningServer> lmStudioServer;
    std::optional<RunningServer> mlxServer;
    std::vector<RunningServer> llamaServers;

    for (const ProcessInfo& p : table) {
        if (hasEnded(p.state)) {
            continue;
        }
        // The kinds are tried in this order and the first match takes the process, so a runner
        // that is not the server ends here without being tried against the others.
        if (ollama.matches(p)) {
            const std::vector<std::string_view> argv = words(p.commandLine);
            // Its model runners and client commands ("ollama run") share the name; only the
            // server answers.
            if (argv.size() >= 2 && argv[1] == "serve") {
                // The address comes from the environment passed in, the same for all such
                // processes, so one entry gathers their pids.
                if (!ollamaServer) {
                    ollamaServer =
                        RunningServer{Kind::ollama, "ollama", {}, ollamaEndpoint(environment)};
                }
                ollamaServer->pids.push_back(p.pid);
            }
        } else if (isLlama(p)) {
            // A server started by another running server of this kind is a router's child; it is
            // left out because its router is the one to be asked.
            const bool routerChild = std::any_of(table.begin(), table.end(), [&](const auto& q) {
                return q.pid == p.parentPid && q.pid != p.pid && !hasEnded(q.state) && isLlama(q);
            });
            if (routerChild) {
                continue;
            }
            Endpoint e = llamaServerEndpoint(p.commandLine);
            auto same = std::find_if(llamaServers.begin(), llamaServers.end(),
                                     [&](const RunningServer& s) { return s.endpoint == e; });
            // Processes at the same usable address are one server with several pids. Unusable
            // addresses are kept apart even when equal, so that each process is reported.
            if (same != llamaServers.end() && e.usable()) {
                same->pids.push_back(p.pid);
            } else {
                llamaServers.push_back({Kind::llamaServer, "llama-server", {p.pid}, e});
            }
        } else if (lmStudio.matches(p)) {
            if (!lmStudioServer) {
                lmStudioServer = RunningServer{Kind::lmStudio, "lmstudio", {}, {}};
            }
            lmStudioServer->pids.push_back(p.pid);
        } else if (mlx.matches(p)) {
            if (!mlxServer) {
                mlxServer = RunningServer{Kind::mlx, "mlx", {}, {}};
            }
            mlxServer->pids.push_back(p.pid);
        }
    }
    std::vector<RunningServer> out;
    if (ollamaServer) {
        out.push_back(std::move(*ollamaServer));
    }
    out.insert(out.end(), llamaServers.begin(), llamaServers.end());
    if (lmStudioServer) {
        out.push_back(std::move(*lmStudioServer));
    }
    if (mlxServer) {
        out.push_back(std::move(*mlxServer));
    }
    return out;
}

} // namespace vorlix::checker::UnloadServers
