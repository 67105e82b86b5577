#pragma once

#include "vorlix/ease/Answer.hpp"
#include "vorlix/ease/ServiceManager.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The narrow root side of easing a system service (a server that runs as its own user, as
// Ollama's installer sets it up). The desktop user may not touch another user's unit; the
// package instead installs the root-owned oneshot template `vorlix-ease@.service`, whose
// instance names one action and one unit ("freeze:ollama" is vorlix-ease@freeze:ollama.service,
// acting on ollama.service), and a polkit rule that lets a local, active user start those
// instances and nothing else. The helper checks the instance against the units it serves and
// that a listed server runs in it, then does exactly that one thing.
//
// This header is both ends' vocabulary: the agent asks (ask), the helper parses (parseInstance).
namespace vorlix::checker::SystemHelper {

enum class Action {
    // Lower CPUWeight/IOWeight at runtime only, the previous values kept under /run.
    slow,
    // Put the weights recorded by `slow` back.
    restore,
    // Freeze the unit (or stop its processes by signal where the hierarchy cannot freeze),
    // and arm the lease that thaws it unless renewed.
    freeze,
    // Thaw (or continue), and drop the lease.
    thaw,
    // Renew the lease of a frozen unit; never past the hold cap.
    renew,
};

std::string_view toString(Action action);
std::optional<Action> parseAction(std::string_view text);

struct Request {
    Action action = Action::thaw;
    // The unit acted on, with its suffix ("ollama.service").
    std::string unit{};

    bool operator==(const Request&) const = default;
};

inline constexpr std::string_view templatePrefix = "vorlix-ease@";

// "vorlix-ease@freeze:ollama.service" for (freeze, "ollama.service"); none for a unit that
// cannot be named in an instance (not a ".service", a template's instance, odd characters).
std::optional<std::string> instanceUnit(Action action, std::string_view unit);
// The instance string as systemd passes it (%i, "freeze:ollama") back to a request; none for
// anything malformed.
std::optional<Request> parseInstance(std::string_view instance);

// Where the package installs the template; the desktop user can read it, unlike polkit's
// rules folders (0700 on Debian).
std::filesystem::path templateFile();
bool installed();

// Starts the instance through the system manager and waits for it: yes when the helper did it,
// no when polkit or the helper refused, unknown when the manager did not answer in time.
Answer ask(const ServiceManager::Manager& system, Action action, const std::string& unit);

} // namespace vorlix::checker::SystemHelper
