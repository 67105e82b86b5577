#pragma once

#include "vorlix/Context.hpp"

#include "VorlixCore/system/ProcessTable.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <vector>

// `vorlix unload-listed`: asks each running listed AI server, through its own interface, to
// drop its loaded models; one line per server on `out`. A server is never stopped or killed.
namespace vorlix::checker::Unload {

// How long one server may keep us. The app waits for this command, and a server that has
// stopped answering must not keep the others from being asked.
struct Bounds {
    std::chrono::milliseconds connect{1'000};
    // How long a connected request may go without a byte of its answer.
    std::chrono::milliseconds read{5'000};
    // Everything asked of one server, all requests together.
    std::chrono::milliseconds perServer{20'000};
    // LM Studio's command-line tool.
    std::chrono::milliseconds lms{20'000};
};

// What the command looks at, passed in so that tests show it fake servers of their own.
struct Seams {
    // The processes of this user, read afresh at each call.
    std::function<std::vector<ProcessInfo>()> processes;
    // Where to look for OLLAMA_HOST, PATH and HOME (LM Studio's own copy of lms).
    Subprocess::Environment environment;
    std::filesystem::path home;
    Bounds bounds{};
};

// The real process table of this user and the context's environment and home.
Seams systemSeams(const Context& context);

// 0 when every running server was handled or reported, and when none runs; 1 when none could
// be reached although one runs.
int run(const Context& context, const std::filesystem::path& dataHome, std::ostream& out,
        std::ostream& err);
int run(const Context& context, const std::filesystem::path& dataHome, const Seams& seams,
        std::ostream& out, std::ostream& err);

} // namespace vorlix::checker::Unload
