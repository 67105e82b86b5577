/*
 * Drives systemd through its command line tools and reads cgroup facts straight from /proc and the
 * cgroup2 mount. user() and system() build a Manager with the tool paths, environment and timeout,
 * and the calls that take it run systemctl, busctl or systemd-run within that timeout. placeOf
 * maps a process to its unit, and owns then confirms that the given manager runs that unit in the
 * same cgroup. Freezing and thawing are judged by reading FreezerState back, and timed thaws are
 * transient timers whose names derive from the unit, so that they can be replaced or cancelled
 * later.
 */
#include "vorlix/ease/ServiceManager.hpp"

#include "VorlixCore/system/SearchPath.hpp"
#include "VorlixCore/system/TestSeams.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/statfs.h>
#include <thread>

namespace vorlix::checker::ServiceManager {
namespace {

namespace fs = std::filesystem;

// Compared with the file system type that statfs reports in unifiedHierarchy.
constexpr long cgroup2Magic = 0x63677270;

// Looks the tools up once, on the search path of the given environment. A missing tool stays an
// empty optional, and the calls that need it check for that before they run anything.
Manager find(Scope scope, const Subprocess::Environment& environment) {
    Manager m;
    m.scope = scope;
    m.environment = environment;
    m.systemctl = SearchPath::findProgram("systemctl", environment);
    m.busctl = SearchPath::findProgram("busctl", environment);
    m.systemdRun = SearchPath::findProgram("systemd-run", environment);
    std::error_code ec;
    if (scope == Scope::user) {
        auto it = environment.find("XDG_RUNTIME_DIR");
        const fs::path runtime = it != environment.end() ? fs::path(it->second) : fs::path();
        // An unset or relative XDG_RUNTIME_DIR makes the user manager count as absent, where the
        // path would otherwise be looked up under the current directory. With the error code, a
        // failed look-up reads as absent and does not throw.
        m.present = runtime.is_absolute() && fs::exists(runtime / "systemd" / "private", ec);
    } else {
        m.present = fs::exists("/run/systemd/system", ec);
        // Tests play a system manager with a stand-in systemctl on the search path.
        if constexpr (TestSeams::enabled) {
            auto it = environment.find("VORLIX_TEST_SYSTEM_MANAGER");
            m.present = m.present || (it != environment.end() && it->second == "present");
        }
    }
    // A manager that runs but cannot be reached through systemctl is treated as absent.
    m.present = m.present && m.systemctl.has_value();
    // Tests of a manager that does not answer wait a moment, not the real bound.
    if constexpr (TestSeams::enabled) {
        auto it = environment.find("VORLIX_TEST_MANAGER_TIMEOUT_MS");
        if (it != environment.end()) {
            m.timeout = std::chrono::milliseconds(std::atol(it->second.c_str()));
        }
    }
    return m;
}

// The scope flag goes in front of the verb and of any "--", so that systemctl still reads it as an
// option: "freeze -- a.service" becomes "--user freeze -- a.service".
std::vector<std::string> withScope(const Manager& manager, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), manager.scope == Scope::user ? "--user" : "--system");
    return arguments;
}

// Gives back a default result without starting a process when there is no manager to ask.
// --no-ask-password makes a call that lacks the rights fail at once; a prompt would hold it until
// the timeout.
Subprocess::Result systemctl(const Manager& manager, std::vector<std::string> arguments) {
    if (!manager.present || !manager.systemctl) {
        return {};
    }
    arguments.insert(arguments.begin(), "--no-ask-password");
    Subprocess::Options options;
    options.environment = manager.environment;
    options.timeout = manager.timeout;
    return Subprocess::run(manager.systemctl->string(), withScope(manager, std::move(arguments)),
                           options);
}

// Strips line ends and spaces from the end only. Callers compare the value exactly, so "frozen"
// with its newline still on would match nothing.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// The size check has to come first: the sizes are unsigned, so the subtraction would wrap for a
// text shorter than the suffix.
bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

// In mountinfo the mount point is the fifth field and the file system type follows " - ". The line
// "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw" gives /sys/fs/cgroup. The path is empty
// when no cgroup2 is mounted.
std::filesystem::path cgroup2Mount() {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    fs::path found;
    while (std::getline(in, line)) {
        const std::size_t dash = line.find(" - ");
        // The eight characters include the space after the type, so a longer type name that starts
        // the same way does not match.
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) {
            continue;
        }
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, devices, root, mountPoint;
        fields >> id >> parent >> devices >> root >> mountPoint;
        // The last one: a later mount on top hides the earlier ones.
        found = mountPoint;
    }
    return found;
}

Manager user(const Subprocess::Environment& environment) {
    return find(Scope::user, environment);
}

Manager system(const Subprocess::Environment& environment) {
    return find(Scope::system, environment);
}

// The "0::" line is the cgroup2 entry; lines of other hierarchies are skipped. From
// "0::/system.slice/ollama.service" come the cgroup "/system.slice/ollama.service" and the unit
// "ollama.service". Only the last component is looked at, so a process in a plain group below its
// unit gives none, and so does a pid that has gone.
std::optional<Place> placeOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("0::", 0) != 0) {
            continue;
        }
        Place place;
        place.cgroup = line.substr(3);
        const std::size_t slash = place.cgroup.rfind('/');
        const std::string last =
            slash == std::string::npos ? place.cgroup : place.cgroup.substr(slash + 1);
        if (!endsWith(last, ".service") && !endsWith(last, ".scope")) {
            return std::nullopt;
        }
        place.unit = last;
        return place;
    }
    return std::nullopt;
}

// Reads this one group and not the groups below it. An empty list can mean no cgroup2 mount, a
// file that does not open or a group without processes; the caller cannot tell which.
std::vector<pid_t> processesIn(const std::string& cgroup) {
    std::vector<pid_t> pids;
    const fs::path mount = cgroup2Mount();
    if (mount.empty()) {
        return pids;
    }
    std::ifstream in(mount.string() + cgroup + "/cgroup.procs");
    long pid = 0;
    while (in >> pid) {
        pids.push_back(static_cast<pid_t>(pid));
    }
    return pids;
}

// The user and the system manager can each have a unit of the same name, so the name alone proves
// nothing: the manager's ControlGroup must be the cgroup the process is in. No answer counts as
// not owned.
bool owns(const Manager& manager, const Place& place) {
    std::optional<std::string> group = property(manager, place.unit, "ControlGroup");
    return group && *group == place.cgroup;
}

// -P prints the bare value without "NAME=", so trimming the end is enough. None means the question
// failed, while a property without a value comes back as an empty string. The "--" keeps a unit
// name with a leading dash from being read as an option.
std::optional<std::string> property(const Manager& manager, const std::string& unit,
                                    const std::string& name) {
    Subprocess::Result r = systemctl(manager, {"show", "-P", name, "--", unit});
    if (!r.succeeded()) {
        return std::nullopt;
    }
    return trimmed(r.output);
}

// --runtime keeps the change out of the permanent configuration, so it is gone after a reboot.
// True says that systemctl accepted the order; whether the group has the kernel's weight file is
// for weightsTakeEffect to see.
bool setWeights(const Manager& manager, const std::string& unit, const std::string& cpuWeight,
                const std::string& ioWeight) {
    return systemctl(manager, {"set-property", "--runtime", "--", unit, "CPUWeight=" + cpuWeight,
                               "IOWeight=" + ioWeight})
        .succeeded();
}

// The kernel shows cpu.weight in a group only while the cpu controller is enabled for it. The io
// controller is not looked at.
bool weightsTakeEffect(const std::string& cgroup) {
    const fs::path mount = cgroup2Mount();
    std::error_code ec;
    return !mount.empty() && fs::exists(mount.string() + cgroup + "/cpu.weight", ec);
}

// A group without cpu.weight can still get one if its parent has the cpu controller to hand down.
// For "/user.slice/a.service" the file read is the one in "/user.slice"; for "/a.service" the cut
// leaves an empty string, and the root group's file is read.
bool weightsCanApply(const std::string& cgroup) {
    if (weightsTakeEffect(cgroup)) {
        return true;
    }
    const fs::path mount = cgroup2Mount();
    const std::size_t slash = cgroup.rfind('/');
    if (mount.empty() || slash == std::string::npos) {
        return false;
    }
    std::ifstream in(mount.string() + cgroup.substr(0, slash) + "/cgroup.controllers");
    std::string controller;
    while (in >> controller) {
        if (controller == "cpu") {
            return true;
        }
    }
    return false;
}

// "freezing" already counts as yes, because the unit is on its way to being held. A state outside
// the three named, such as "thawing", is unknown, so thaw does not report success too early.
Answer isFrozen(const Manager& manager, const std::string& unit) {
    std::optional<std::string> state = property(manager, unit, "FreezerState");
    if (!state) {
        return Answer::unknown;
    }
    if (*state == "frozen" || *state == "freezing") {
        return Answer::yes;
    }
    return *state == "running" ? Answer::no : Answer::unknown;
}

// No means that systemctl ran and failed. If it did not start, timed out or left no exit status,
// the outcome is open, and only a state that reads as frozen settles it. After a success the state
// is read as well, so yes rests on FreezerState and not on the exit status.
Answer freeze(const Manager& manager, const std::string& unit) {
    const Subprocess::Result r = systemctl(manager, {"freeze", "--", unit});
    if (!r.started || r.timedOut || !r.exitStatus) {
        // It may have frozen all the same: the state says.
        return isFrozen(manager, unit) == Answer::yes ? Answer::yes : Answer::unknown;
    }
    if (!r.succeeded()) {
        return Answer::no;
    }
    return isFrozen(manager, unit);
}

Answer thaw(const Manager& manager, const std::string& unit) {
    // Whatever thaw said, the state read afterwards is the answer: a unit that has ended is
    // "running" (nothing of it is held any more).
    systemctl(manager, {"thaw", "--", unit});
    // The answer is turned round here: a unit that is not frozen means that the thaw worked.
    switch (isFrozen(manager, unit)) {
    case Answer::no:
        return Answer::yes;
    case Answer::yes:
        return Answer::no;
    case Answer::unknown:
        break;
    }
    return Answer::unknown;
}

// Moves processes that already run into a new transient scope with a D-Bus call, then waits until
// the move shows. The mode "fail" makes systemd refuse the job if it conflicts with one that is
// pending.
bool startScope(const Manager& manager, const std::string& unit, const std::vector<pid_t>& pids) {
    if (!manager.present || !manager.busctl || pids.empty()) {
        return false;
    }
    // busctl wants the values flat, in the order of the signature: name and mode, then the count
    // of properties, each as name, type and value. The pid array carries its own count, so pids 41
    // and 42 end the call as "PIDs au 2 41 42 0".
    std::vector<std::string> args = {manager.scope == Scope::user ? "--user" : "--system",
                                     "call",
                                     "org.freedesktop.systemd1",
                                     "/org/freedesktop/systemd1",
                                     "org.freedesktop.systemd1.Manager",
                                     "StartTransientUnit",
                                     "ssa(sv)a(sa(sv))",
                                     unit,
                                     "fail",
                                     "2",
                                     "Description",
                                     "s",
                                     "Eased by vorlix (a server started by hand)",
                                     "PIDs",
                                     "au",
                                     std::to_string(pids.size())};
    for (pid_t pid : pids) {
        args.push_back(std::to_string(pid));
    }
    // The count for the last array of the signature, the auxiliary units; the scope brings none.
    args.push_back("0");
    Subprocess::Options options;
    options.environment = manager.environment;
    options.timeout = manager.timeout;
    if (!Subprocess::run(manager.busctl->string(), args, options).succeeded()) {
        return false;
    }
    // The call returns with the job queued; the processes move when it runs.
    for (int i = 0; i < 200; ++i) {
        std::optional<Place> place = placeOf(pids.front());
        if (place && place->unit == unit) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Runs the command once after the given time, from a transient timer and service of this name. An
// earlier pair is cancelled first, because systemd-run refuses a name that is still loaded;
// scheduling again therefore starts the countdown afresh.
bool scheduleRun(const Manager& manager, const std::string& name, std::chrono::seconds after,
                 const std::vector<std::string>& command,
                 const std::vector<std::pair<std::string, std::string>>& setenv) {
    if (!manager.present || !manager.systemdRun || command.empty()) {
        return false;
    }
    cancelRun(manager, name);
    Subprocess::Options options;
    options.environment = manager.environment;
    options.timeout = manager.timeout;
    options.captureOutput = false;
    // Without AccuracySec systemd may fire a timer up to a minute late, its default. An `after` of
    // 90 seconds becomes "--on-active=90s".
    std::vector<std::string> args = {manager.scope == Scope::user ? "--user" : "--system",
                                     "--no-ask-password",
                                     "--unit=" + name,
                                     "--on-active=" + std::to_string(after.count()) + "s",
                                     "--timer-property=AccuracySec=1s",
                                     "--description=vorlix: let a hold go at its cap"};
    for (const auto& [key, value] : setenv) {
        args.push_back("--setenv=" + key + "=" + value);
    }
    // Ends systemd-run's own options, so that options in the command stay with the command.
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    return Subprocess::run(manager.systemdRun->string(), args, options).succeeded();
}

// Neither result is looked at: the pair often does not exist, and then there is nothing to cancel.
// reset-failed clears a failed unit that would otherwise keep the name taken.
void cancelRun(const Manager& manager, const std::string& name) {
    systemctl(manager, {"stop", "--", name + ".timer", name + ".service"});
    systemctl(manager, {"reset-failed", "--", name + ".timer", name + ".service"});
}

// scheduleThaw and cancelThaw both get the name here, so a timer set by one run can be cancelled
// by another. "ollama.service" gives "vorlix-thaw-ollama-service".
std::string thawTimerName(const std::string& unit) {
    std::string stem = unit;
    for (char& c : stem) {
        if (c == '.' || c == '@' || c == '\\') {
            c = '-';
        }
    }
    return "vorlix-thaw-" + stem;
}

// The timer runs systemctl itself, so the unit is thawed even if the program that froze it has
// ended by then.
bool scheduleThaw(const Manager& manager, const std::string& unit, std::chrono::seconds after) {
    if (!manager.systemctl) {
        return false;
    }
    return scheduleRun(manager, thawTimerName(unit), after,
                       {manager.systemctl->string(),
                        manager.scope == Scope::user ? "--user" : "--system", "thaw", unit},
                       {});
}

void cancelThaw(const Manager& manager, const std::string& unit) {
    cancelRun(manager, thawTimerName(unit));
}

// True only when /sys/fs/cgroup itself is cgroup2. A hybrid layout, with cgroup2 mounted below
// that folder, gives false although cgroup2Mount finds the mount.
bool unifiedHierarchy() {
    struct statfs fs {};
    return statfs("/sys/fs/cgroup", &fs) == 0 && static_cast<long>(fs.f_type) == cgroup2Magic;
}

} // namespace vorlix::checker::ServiceManager
