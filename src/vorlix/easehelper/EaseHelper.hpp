#pragma once

#include "VorlixCore/system/Subprocess.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// The root side of easing a system service: `vorlix-ease-helper ACTION:STEM`, run as root by the
// oneshot template vorlix-ease@.service, which the desktop user may start (and nothing else)
// through the package's polkit rule. It takes one instance, checks it against the units it serves
// and that a listed AI server really runs in that unit, and then does exactly one thing to it:
//
//   slow     record CPUWeight/IOWeight as the manager shows them (once: a second slow keeps the
//            first record), then lower both to 1, for the running unit only (--runtime)
//   restore  put the recorded weights back, read them back, drop the record
//   freeze   freeze the unit (where the hierarchy cannot, SIGSTOP its processes), and arm a lease:
//            root-side timers that thaw it unless renewed, and at the hold cap whatever happens
//   thaw     thaw (or SIGCONT what it stopped), confirm it runs, drop the timers
//   renew    push the lease out, never past the cap
//
// `vorlix-ease-helper --undo-all` (root only, for the package's removal) thaws and restores every
// unit on record. Every refusal and failure is one sentence on standard error, which the manager
// puts into the journal, and a non-zero exit; a refusal changes nothing.
namespace vorlix::checker::EaseHelper {

struct Setup {
    std::filesystem::path systemctl = "/usr/bin/systemctl";
    std::filesystem::path systemdRun = "/usr/bin/systemd-run";
    // Root-only and on tmpfs: the records go with a reboot, as the runtime properties do.
    std::filesystem::path stateDirectory = "/run/vorlix-ease";
    // Extra units to serve, one name a line; read only when root owns it and only root may write.
    std::filesystem::path configFile = "/etc/vorlix/ease-helper.conf";
    // Where the unified cgroup hierarchy is mounted; empty: found from /proc/self/mountinfo.
    std::filesystem::path cgroupRoot{};
    // This program, which the lease's timers run to thaw.
    std::filesystem::path self = "/usr/libexec/vorlix/vorlix-ease-helper";
    // Who must own the records folder and the config file: root (in tests, the test's user).
    uid_t owner = 0;
    std::optional<std::chrono::system_clock::time_point> fixedNow{};
    // The environment of every program the helper starts, and so of the timers' thaw.
    Subprocess::Environment childEnvironment{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    std::chrono::milliseconds timeout{10'000};
};

// The package's setup; a build for tests also takes overrides from the environment
// (VORLIX_SYSTEMCTL, VORLIX_SYSTEMD_RUN, VORLIX_EASE_HELPER_STATE, VORLIX_EASE_HELPER_CONFIG,
// VORLIX_CGROUP_ROOT, VORLIX_EASE_HELPER_NOW in seconds since the epoch), passes every VORLIX_*
// and FAKE_* variable on to what it starts, and takes its own path from /proc/self/exe.
Setup setupFrom(const Subprocess::Environment& environment);

// The units served whatever the config file says.
const std::vector<std::string>& builtInUnits();

// The arguments after the program's name. 0: done (or nothing to do), 1: refused or failed,
// 2: not one instance or --undo-all.
int run(const std::vector<std::string>& arguments, const Setup& setup, std::ostream& journal);

} // namespace vorlix::checker::EaseHelper
