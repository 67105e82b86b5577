#pragma once

#include "vorlix/Context.hpp"

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

// The background agent. On Linux a systemd user service keeps the resident `vorlix watch`
// running, started at login by its timer (AgentLinux.cpp); on macOS a launchd agent runs
// `vorlix check` about once a minute (AgentMac.cpp). The files go where InstallLayout says, so the
// app finds them.
//
// The service manager is asked through its own tool, found on the search path; in a build for
// tests (TestSeams) the environment variable VORLIX_SYSTEMCTL (Linux) names another program to
// ask instead, which is how tests record what would have been asked without a user session.
namespace vorlix::checker::Agent {

// Writes the agent for this program and data home (replacing one that is there, so an
// observe-only agent becomes a plain one and back) and starts it. With no service manager
// within reach nothing is written. Exit status 0, or 1 after a sentence on `err`.
int install(const Context& context, const std::filesystem::path& dataHome, bool observeOnly,
            std::ostream& out, std::ostream& err);

// What else the agent may do on a machine watched from elsewhere.
struct InstallOptions {
    bool observeOnly = false;
    // The agent keeps a node_exporter textfile in this directory (absolute).
    std::optional<std::filesystem::path> textfile{};
    // A second unit serves the dashboard and /metrics there, to requests with the bearer token
    // of `tokenFile` (absolute; checked before anything is written).
    std::optional<std::string> listen{};
    std::optional<std::filesystem::path> tokenFile{};
};
int install(const Context& context, const std::filesystem::path& dataHome,
            const InstallOptions& options, std::ostream& out, std::ostream& err);

// Stops the agent and removes its files; nothing to do when there is none. `strict`: a service
// manager out of reach is a failure (exit 1). Otherwise (uninstall) the files are removed all
// the same, which is said on `out`, and the result is 0.
int remove(const Context& context, bool strict, std::ostream& out, std::ostream& err);

} // namespace vorlix::checker::Agent
