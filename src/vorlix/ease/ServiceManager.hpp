#pragma once

#include "vorlix/ease/Answer.hpp"

#include "VorlixCore/system/Subprocess.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// The service manager's resource control, as the easing uses it: which unit a process runs in,
// a unit's CPU and I/O weights, freezing and thawing a unit, and a transient scope that takes
// over processes started by hand. The user's own manager and the system manager sit behind the
// same calls; only the scope differs ("systemctl --user" or "--system"). The desktop user only
// reads the system manager; what is done to a system unit goes through SystemHelper. Programs are
// found on PATH in-process, run with argv only and a bounded wait. One implementation per OS
// (ServiceManagerLinux.cpp).
namespace vorlix::checker::ServiceManager {

enum class Scope { user, system };

struct Manager {
    Scope scope = Scope::user;
    Subprocess::Environment environment{};
    std::optional<std::filesystem::path> systemctl{};
    std::optional<std::filesystem::path> busctl{};
    std::optional<std::filesystem::path> systemdRun{};
    std::chrono::milliseconds timeout{10'000};
    // The manager answers here at all (its socket exists); nothing is asked otherwise.
    bool present = false;
};

// The caller's user manager, and the system manager, as the environment finds them.
Manager user(const Subprocess::Environment& environment);
Manager system(const Subprocess::Environment& environment);

// Where a process runs: its cgroup path on the unified hierarchy and the unit that path ends in
// (".service" or ".scope"); none when it runs in no unit.
struct Place {
    std::string cgroup{};
    std::string unit{};
};
std::optional<Place> placeOf(pid_t pid);

// Where the unified cgroup hierarchy is mounted (the last cgroup2 mount, which hides those
// below it); empty where there is none.
std::filesystem::path cgroup2Mount();

// The processes in a cgroup (not in its children).
std::vector<pid_t> processesIn(const std::string& cgroup);

// The manager runs the unit and it is this cgroup: the unit is that manager's.
bool owns(const Manager& manager, const Place& place);

// A property as "systemctl show -P" prints it; none when the manager cannot be asked.
std::optional<std::string> property(const Manager& manager, const std::string& unit,
                                    const std::string& name);

// "CPUWeight=…" and "IOWeight=…" for the running unit only (--runtime); an empty value gives
// the unit its default back.
bool setWeights(const Manager& manager, const std::string& unit, const std::string& cpuWeight,
                const std::string& ioWeight);

// The weights take effect: the CPU controller runs on the unit's cgroup (a hybrid hierarchy
// keeps it on the legacy tree, where the manager records weights without applying them).
bool weightsTakeEffect(const std::string& cgroup);
// Before anything is set: the CPU controller is available to the cgroup's parent, so the manager
// can enable it for the unit.
bool weightsCanApply(const std::string& cgroup);

// Freeze or thaw the unit's cgroup. Each answers from the freezer state read afterwards: yes
// when it is the state asked for, no when the manager refused or reports the other state, unknown
// when the manager did not answer or answered nothing usable (an empty FreezerState is no thaw).
Answer freeze(const Manager& manager, const std::string& unit);
Answer thaw(const Manager& manager, const std::string& unit);
// yes "frozen"/"freezing", no "running", unknown for anything else or no answer.
Answer isFrozen(const Manager& manager, const std::string& unit);

// A transient scope named `unit` that takes over the processes (StartTransientUnit with PIDs).
bool startScope(const Manager& manager, const std::string& unit, const std::vector<pid_t>& pids);

// A transient timer that runs "systemctl thaw UNIT" after `after`, so a frozen unit is let go at
// the cap even when no check runs. Named after the unit (thawTimerName), so a second one replaces
// the first.
bool scheduleThaw(const Manager& manager, const std::string& unit, std::chrono::seconds after);
void cancelThaw(const Manager& manager, const std::string& unit);
std::string thawTimerName(const std::string& unit);

// A transient timer `name` that runs `command` (an absolute program first) once after `after`,
// with `setenv` in its environment; one of that name that is pending is replaced.
bool scheduleRun(const Manager& manager, const std::string& name, std::chrono::seconds after,
                 const std::vector<std::string>& command,
                 const std::vector<std::pair<std::string, std::string>>& setenv);
void cancelRun(const Manager& manager, const std::string& name);

// The hierarchy is unified: the manager can freeze units.
bool unifiedHierarchy();

} // namespace vorlix::checker::ServiceManager
