/*
 * Asks the helper for one action by starting its systemd instance and reading how systemctl ended.
 * The unit's name is checked first, so one that cannot be named gets no before anything is
 * started.
 */
#include "vorlix/ease/SystemHelper.hpp"

#include "VorlixCore/system/Subprocess.hpp"

namespace vorlix::checker::SystemHelper {

std::filesystem::path templateFile() {
    return "/usr/lib/systemd/system/vorlix-ease@.service";
}

// A template under /etc counts too; systemd prefers it to the packaged one. Whether polkit lets
// the caller start it is not tested here.
bool installed() {
    std::error_code ec;
    return std::filesystem::exists(templateFile(), ec) ||
           std::filesystem::exists("/etc/systemd/system/vorlix-ease@.service", ec);
}

Answer ask(const ServiceManager::Manager& system, Action action, const std::string& unit) {
    std::optional<std::string> instance = instanceUnit(action, unit);
    if (!instance) {
        return Answer::no;
    }
    if (!system.present || !system.systemctl) {
        return Answer::unknown;
    }
    Subprocess::Options options;
    options.environment = system.environment;
    options.timeout = system.timeout;
    options.captureOutput = false;
    // start waits for the oneshot to finish, so its exit status is the helper's answer.
    const Subprocess::Result r =
        Subprocess::run(system.systemctl->string(),
                        {"--system", "--no-ask-password", "start", "--", *instance}, options);
    if (r.succeeded()) {
        return Answer::yes;
    }
    // Without an exit status nobody knows whether the helper acted, so the answer stays open.
    if (!r.started || r.timedOut || !r.exitStatus) {
        return Answer::unknown;
    }
    return Answer::no;
}

} // namespace vorlix::checker::SystemHelper
