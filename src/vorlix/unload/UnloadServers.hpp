#pragma once

#include "VorlixCore/system/ProcessTable.hpp"
#include "VorlixCore/system/Subprocess.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Which listed AI servers run, and where each one listens, read from the process table and the
// environment alone.
namespace vorlix::checker::UnloadServers {

enum class Kind { ollama, llamaServer, lmStudio, mlx };

// An address to ask over HTTP; `problem` says why there is none.
struct Endpoint {
    std::string host{};
    int port = 0;
    std::string problem{};

    bool usable() const { return problem.empty(); }
    // "127.0.0.1:11434", "[::1]:8080".
    std::string text() const;

    bool operator==(const Endpoint&) const = default;
};

struct RunningServer {
    Kind kind = Kind::ollama;
    // The listed label whose holds are this server's (ListedTargets).
    std::string label{};
    // The processes that answer: one, or a few that share the address.
    std::vector<pid_t> pids{};
    // For the HTTP servers.
    Endpoint endpoint{};

    bool operator==(const RunningServer&) const = default;
};

inline constexpr int ollamaDefaultPort = 11434;
inline constexpr int llamaServerDefaultPort = 8080;

// OLLAMA_HOST as Ollama reads it: "host", "host:port", ":port", "http://host:port", a path after
// the address ignored; unset or empty is 127.0.0.1:11434. An address that listens everywhere
// (0.0.0.0, ::) is asked on the loopback.
Endpoint ollamaEndpoint(const Subprocess::Environment& environment);

// A llama-server's address from its command line: --port N (default 8080) and --host H (default
// 127.0.0.1), also as --port=N. A value that is not a plain port, or a host that is a socket
// file, gives no address rather than a guess.
Endpoint llamaServerEndpoint(std::string_view commandLine);

// The listed servers in the table, one per Ollama, LM Studio and MLX server, and one per
// llama-server address: Ollama only as "ollama serve" (its client commands share the name), a
// llama-server only when its parent is not a llama-server too (a router starts one per loaded
// model, which the router itself unloads). Ended processes (zombies) are left out. In the order
// Ollama, llama.cpp (by first pid), LM Studio, MLX.
std::vector<RunningServer> find(const std::vector<ProcessInfo>& table,
                                const Subprocess::Environment& environment);

} // namespace vorlix::checker::UnloadServers
