#pragma once

#include "vorlix/unload/Unload.hpp"
#include "vorlix/unload/UnloadServers.hpp"

#include <filesystem>
#include <string>

// Asking one server, through its own interface, to drop its loaded models. Every request is
// bounded (connection, silence while answering, and all of one server's requests together), and an
// answer is read only up to a cap, so a server that hangs, trickles or floods is reported, not
// waited for.
namespace vorlix::checker::UnloadAsk {

struct Outcome {
    // It answered in its own terms (also "nothing loaded" and "cannot unload").
    bool reached = false;
    // The line for the user, beginning with the server's name.
    std::string line{};
    // It dropped at least one model (lms: it said it unloaded them all).
    bool unloaded = false;
};

// An answer is not read past this many bytes.
inline constexpr std::size_t maxAnswerBytes = 1 << 20;
// More loaded models than this are not asked for one by one.
inline constexpr std::size_t maxModels = 64;

// GET /api/ps, then POST /api/generate {"model": NAME, "keep_alive": 0} for each loaded model.
Outcome ollama(const UnloadServers::Endpoint& endpoint, const Unload::Bounds& bounds);

// GET /models; a router (its entries carry a "status") gets POST /models/unload {"model": ID}
// for each model that is loaded or loading. A server of a single model cannot unload it.
Outcome llamaServer(const UnloadServers::Endpoint& endpoint, const Unload::Bounds& bounds);

// `lms unload --all`, lms found on the search path or in ~/.lmstudio/bin, where LM Studio keeps
// it; no shell.
Outcome lmStudio(const Subprocess::Environment& environment, const std::filesystem::path& home,
                 const Unload::Bounds& bounds);

} // namespace vorlix::checker::UnloadAsk
