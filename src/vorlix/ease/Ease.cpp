#include "vorlix/ease/Ease.hpp"

#include "vorlix/check/Thresholds.hpp"

#include "VorlixCore/system/ListedTargets.hpp"
#include "VorlixCore/text/RelativeTime.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>

namespace vorlix::checker::Ease {
namespace {

using ServiceManager::Scope;
using Outcome = ProcessActions::Outcome;

// The lowest weights systemd accepts: the unit runs on what nobody else wants.
constexpr const char* lowCpuWeight = "1";
constexpr const char* lowIoWeight = "1";
constexpr const char* scopePrefix = "vorlix-ease-";

// The transient scope that takes a server started by hand over: one per label and process.
std::string scopeName(const std::string& label, pid_t pid) {
    return std::string(scopePrefix) + label + "-" + std::to_string(pid) + ".scope";
}

const ServiceManager::Manager& managerOf(const Managers& managers, const EaseRecord& record) {
    return record.manager == "system" ? managers.system : managers.user;
}

// "[not set]" is how systemctl shows a weight the unit never chose: giving it back means an
// empty assignment, the unit's default.
std::string weightToRestore(const std::optional<std::string>& shown) {
    if (!shown || shown->empty() || shown->front() == '[') {
        return {};
    }
    return *shown;
}

// The unit holds nothing but listed servers: it is the server's own.
bool unitOfItsOwn(const std::string& cgroup, const std::vector<pid_t>& listed) {
    const std::vector<pid_t> inside = ServiceManager::processesIn(cgroup);
    return !inside.empty() && std::all_of(inside.begin(), inside.end(), [&](pid_t pid) {
        return std::find(listed.begin(), listed.end(), pid) != listed.end();
    });
}

const EaseRecord* sameUnit(const std::vector<EaseRecord>& others, const EaseRecord& record,
                           bool EaseRecord::*flag) {
    if (record.unit.empty()) {
        return nullptr;
    }
    for (const EaseRecord& other : others) {
        if (&other != &record && other.unit == record.unit && other.manager == record.manager &&
            other.*flag) {
            return &other;
        }
    }
    return nullptr;
}

// The process as recorded: same pid and start time. Another user's process (a system unit's)
// is looked up, never acted on directly.
bool stillThere(const EaseRecord& record) {
    std::optional<ProcessInfo> info = ProcessTable::find(static_cast<pid_t>(record.pid));
    return info && info->startTime == record.startTime && info->state != 'Z' && info->state != 'X';
}

std::string holdMinutes() {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::minutes>(Thresholds::maxHold).count());
}

} // namespace

Managers managers() {
    const Subprocess::Environment environment = Subprocess::currentEnvironment();
    return {ServiceManager::user(environment), ServiceManager::system(environment)};
}

bool mayLowerNiceTo(int nice) {
    if (geteuid() == 0) {
        return true;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) != 0) {
        return false;
    }
    // RLIMIT_NICE counts from 1 (nice 19) to 40 (nice -20).
    return limit.rlim_cur == RLIM_INFINITY ||
           static_cast<long long>(limit.rlim_cur) >= 20 - static_cast<long long>(nice);
}

Plan plan(const Managers& managers, const ProcessInfo& process, const std::string& label,
          const std::vector<pid_t>& listed) {
    Plan plan;
    const std::optional<ServiceManager::Place> place = ServiceManager::placeOf(process.pid);
    if (process.uid == getuid()) {
        if (place && managers.user.present && ServiceManager::owns(managers.user, *place)) {
            plan.scope = Scope::user;
            plan.cgroup = place->cgroup;
            if (place->unit.rfind(scopePrefix, 0) == 0 || unitOfItsOwn(place->cgroup, listed)) {
                plan.method = "unit";
                plan.unit = place->unit;
                plan.why = "runs in " + place->unit + " of the user's service manager";
                return plan;
            }
            if (managers.user.busctl) {
                plan.method = "scope";
                plan.unit = scopeName(label, process.pid);
                plan.why = "started by hand in " + place->unit +
                           " with other programs; moved "
                           "into a scope of its own";
                return plan;
            }
            plan.method = "signal";
            plan.why = "shares " + place->unit + " with other programs and busctl is missing";
            return plan;
        }
        // A login session's scope belongs to the system manager; the user's manager can still
        // take the process into a scope of its own (the system manager moves it on its behalf).
        if (place && managers.user.present && managers.user.busctl) {
            plan.method = "scope";
            plan.scope = Scope::user;
            plan.cgroup = place->cgroup;
            plan.unit = scopeName(label, process.pid);
            plan.why = "runs in " + place->unit +
                       ", outside the user's service manager; moved "
                       "into a scope of its own";
            return plan;
        }
        plan.method = "signal";
        plan.why = managers.user.present ? "runs in no unit of the user's service manager"
                                         : "no user service manager is running";
        return plan;
    }
    if (place && managers.system.present && ServiceManager::owns(managers.system, *place) &&
        unitOfItsOwn(place->cgroup, listed)) {
        plan.scope = Scope::system;
        plan.cgroup = place->cgroup;
        plan.unit = place->unit;
        if (ServiceManager::polkitRuleInstalled()) {
            plan.method = "unit";
            plan.why = "system service " + place->unit + ", eased through the system manager";
        } else {
            plan.method = "none";
            plan.why = "system service " + place->unit +
                       " of another user; cannot be eased without the polkit rule " +
                       ServiceManager::polkitRuleFile().string() +
                       " (install the vorlix package, or copy packaging/60-vorlix.rules there)";
            plan.note = "Cannot be eased: it runs as the system service " + place->unit +
                        " of another user. Install the vorlix package (its polkit rule " +
                        ServiceManager::polkitRuleFile().filename().string() +
                        ") to let Vorlix ease it.";
        }
        return plan;
    }
    plan.method = "none";
    plan.why = "runs as another user outside a system service of its own; never eased";
    plan.note = "Cannot be eased: it runs as another user, outside a system service of its own, "
                "and Vorlix never touches another user's processes.";
    return plan;
}

std::vector<EaseNote> refusals(const Managers& managers, const std::vector<Listed>& listed) {
    std::vector<pid_t> pids;
    for (const Listed& l : listed) {
        pids.push_back(l.process->pid);
    }
    std::vector<EaseNote> notes;
    for (const Listed& l : listed) {
        const bool noted = std::any_of(notes.begin(), notes.end(),
                                       [&](const EaseNote& n) { return n.label == l.label; });
        if (noted || l.process->uid == getuid()) {
            continue;
        }
        Plan p = plan(managers, *l.process, l.label, pids);
        if (p.method == "none" && !p.note.empty()) {
            notes.push_back({l.label, std::move(p.note)});
        }
    }
    return notes;
}

Expected<void> prepare(const Managers& managers, const Plan& plan, const ProcessInfo& process,
                       const std::vector<EaseRecord>& others, EaseRecord& record) {
    if (plan.method == "none" || plan.method.empty()) {
        return Unexpected(ListedTargets::displayName(record.label) + " (pid " +
                          std::to_string(process.pid) + ") is not eased: " + plan.why + ".");
    }
    record.method = plan.method;
    record.unit = plan.method == "signal" ? std::string() : plan.unit;
    record.manager = plan.method == "signal"       ? std::string()
                     : plan.scope == Scope::system ? "system"
                                                   : "user";
    record.previousNice = process.nice;
    record.previousIoPriority = ProcessActions::ioPriority(process.pid).value_or(0);
    if (record.method == "unit") {
        if (const EaseRecord* other = sameUnit(others, record, &EaseRecord::weightsLowered)) {
            record.previousCpuWeight = other->previousCpuWeight;
            record.previousIoWeight = other->previousIoWeight;
        } else {
            const ServiceManager::Manager& m = managerOf(managers, record);
            record.previousCpuWeight =
                weightToRestore(ServiceManager::property(m, record.unit, "CPUWeight"));
            record.previousIoWeight =
                weightToRestore(ServiceManager::property(m, record.unit, "IOWeight"));
        }
    }
    return {};
}

bool slow(const Managers& managers, EaseRecord& record, const std::vector<EaseRecord>& others,
          std::vector<std::string>& notes) {
    const ProcessActions::Identity who = record.identity();
    if (!stillThere(record)) {
        return false;
    }
    if (record.method == "scope") {
        if (!ServiceManager::startScope(managerOf(managers, record), record.unit, {who.pid})) {
            notes.push_back("could not move process " + std::to_string(who.pid) +
                            " into a scope of its own; it is eased by signal.");
            record.method = "signal";
            record.unit.clear();
            record.manager.clear();
        }
    }
    if (!record.unit.empty()) {
        const ServiceManager::Manager& m = managerOf(managers, record);
        if (sameUnit(others, record, &EaseRecord::weightsLowered) != nullptr) {
            record.weightsLowered = true;
        } else if (ServiceManager::setWeights(m, record.unit, lowCpuWeight, lowIoWeight)) {
            std::optional<ServiceManager::Place> place = ServiceManager::placeOf(who.pid);
            if (place && ServiceManager::weightsTakeEffect(place->cgroup)) {
                record.weightsLowered = true;
            } else {
                // Weights the kernel does not apply would only be a record of nothing.
                ServiceManager::setWeights(m, record.unit, record.previousCpuWeight,
                                           record.previousIoWeight);
                notes.push_back("the CPU weight of " + record.unit +
                                " has no effect on this cgroup layout (the CPU controller is "
                                "not on the unified hierarchy).");
            }
        } else {
            notes.push_back("could not lower the weights of " + record.unit + ".");
        }
    }
    if (record.weightsLowered || record.manager == "system") {
        return true;
    }
    // Without a manager's weights only a nice value could slow it, which this user could never
    // lower again: it is not slowed (vorlix status says so), and can still be held.
    if (!mayLowerNiceTo(record.previousNice)) {
        return true;
    }
    ProcessActions::Result nice = ProcessActions::setNice(who, Thresholds::slowNice);
    if (!nice && !ProcessActions::failed(nice)) {
        return false;
    }
    if (ProcessActions::failed(nice)) {
        notes.push_back(nice.error().sentence);
        return true;
    }
    record.niceRaised = true;
    ProcessActions::Result io =
        ProcessActions::setIoPriority(who, ProcessActions::idleIoPriority());
    if (ProcessActions::failed(io)) {
        notes.push_back(io.error().sentence);
    }
    return true;
}

ProcessActions::Result hold(const Managers& managers, EaseRecord& record,
                            const std::vector<EaseRecord>& others,
                            std::chrono::system_clock::time_point now) {
    const std::string until = RelativeTime::formatISO(now + Thresholds::maxHold);
    if (!record.unit.empty()) {
        const ServiceManager::Manager& m = managerOf(managers, record);
        if (const EaseRecord* other = sameUnit(others, record, &EaseRecord::frozen)) {
            record.frozen = true;
            record.frozenUntil = other->frozenUntil;
            return {};
        }
        if (ServiceManager::freeze(m, record.unit)) {
            record.frozen = true;
            record.frozenUntil = until;
            if (m.scope == Scope::user) {
                ServiceManager::scheduleThaw(
                    m, record.unit,
                    std::chrono::duration_cast<std::chrono::seconds>(Thresholds::maxHold));
            }
            return {};
        }
        if (record.manager == "system") {
            return ProcessActions::notDone(Outcome::failed,
                                           "could not freeze the system service " + record.unit +
                                               "; the polkit rule may not grant it.");
        }
    }
    ProcessActions::Result stop = ProcessActions::signal(record.identity(), SIGSTOP);
    if (stop) {
        record.stopped = true;
    }
    return stop;
}

ProcessActions::Result endHold(const Managers& managers, EaseRecord& record) {
    ProcessActions::Result result;
    if (record.frozen) {
        const ServiceManager::Manager& m = managerOf(managers, record);
        if (!ServiceManager::thaw(m, record.unit)) {
            return ProcessActions::notDone(Outcome::failed, "could not thaw " + record.unit + ".");
        }
        ServiceManager::cancelThaw(m, record.unit);
        record.frozen = false;
        record.frozenUntil.clear();
    }
    if (record.stopped) {
        result = ProcessActions::signal(record.identity(), SIGCONT);
        if (ProcessActions::failed(result)) {
            return result;
        }
        record.stopped = false;
    }
    return result;
}

bool holdEndedElsewhere(const Managers& managers, const EaseRecord& record) {
    return record.frozen && !ServiceManager::isFrozen(managerOf(managers, record), record.unit);
}

void release(const Managers& managers, const EaseRecord& record, Release::Report& report,
             std::vector<std::string>& unitsDone) {
    const std::string key = record.manager + ":" + record.unit;
    const bool firstOfUnit = !record.unit.empty() &&
                             std::find(unitsDone.begin(), unitsDone.end(), key) == unitsDone.end();
    if (firstOfUnit) {
        unitsDone.push_back(key);
    }
    const bool there = stillThere(record);
    if (!there && !(firstOfUnit && (record.frozen || record.weightsLowered))) {
        ++report.skipped;
        return;
    }
    const ProcessActions::Identity who = record.identity();
    bool acted = false;
    if (record.frozen) {
        const ServiceManager::Manager& m = managerOf(managers, record);
        if (!firstOfUnit || ServiceManager::thaw(m, record.unit)) {
            acted = true;
        } else {
            report.errors.push_back("could not thaw " + record.unit + "; it is still held.");
        }
        if (firstOfUnit) {
            ServiceManager::cancelThaw(m, record.unit);
        }
    }
    if (record.stopped && there) {
        ProcessActions::Result cont = ProcessActions::signal(who, SIGCONT);
        if (cont) {
            acted = true;
        } else if (ProcessActions::failed(cont)) {
            report.errors.push_back(cont.error().sentence);
        }
    }
    if (record.weightsLowered && firstOfUnit) {
        if (ServiceManager::setWeights(managerOf(managers, record), record.unit,
                                       record.previousCpuWeight, record.previousIoWeight)) {
            acted = true;
        } else if (there) {
            report.notes.push_back("could not give " + record.unit +
                                   " its CPU and I/O weights back; it runs on, slowed.");
        }
    }
    if (record.niceRaised && there && !record.stuck) {
        ProcessActions::Result nice =
            ProcessActions::setNice(who, record.previousNice, Thresholds::slowNice);
        if (nice) {
            acted = true;
        } else if (ProcessActions::failed(nice)) {
            report.notes.push_back(nice.error().sentence + " (it runs on at a lower priority)");
        }
        ProcessActions::Result io = ProcessActions::setIoPriority(who, record.previousIoPriority,
                                                                  ProcessActions::idleIoPriority());
        if (ProcessActions::failed(io)) {
            report.notes.push_back(io.error().sentence);
        }
    }
    acted ? ++report.released : ++report.skipped;
}

std::string capCheckName(const std::filesystem::path& dataHome) {
    // One timer per data home; the name must be a valid unit name whatever the path holds.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016zx", std::hash<std::string>{}(dataHome.string()));
    return std::string("vorlix-cap-check-") + hex;
}

void scheduleCapCheck(const Managers& managers, const std::filesystem::path& program,
                      const std::filesystem::path& dataHome,
                      std::chrono::system_clock::duration untilCap) {
    if (program.empty() || !program.is_absolute() || !managers.user.present) {
        return;
    }
    // A few seconds past the cap, so the check it starts finds the hold due.
    ServiceManager::scheduleRun(managers.user, capCheckName(dataHome),
                                std::chrono::duration_cast<std::chrono::seconds>(untilCap) +
                                    std::chrono::seconds(5),
                                {program.string(), "check"},
                                {{"VORLIX_HOME", std::filesystem::absolute(dataHome).string()}});
}

void cancelCapCheck(const Managers& managers, const std::filesystem::path& dataHome) {
    if (managers.user.present) {
        ServiceManager::cancelRun(managers.user, capCheckName(dataHome));
    }
}

std::string describe(const Plan& plan) {
    if (plan.method == "none") {
        return "not eased: " + plan.why;
    }
    const bool freezes = ServiceManager::unifiedHierarchy();
    if (plan.method == "signal") {
        return "held by SIGSTOP/SIGCONT (" + plan.why + ")" +
               (mayLowerNiceTo(0) ? "; slowed by nice" : "; not slowed");
    }
    std::string how = plan.method == "scope" ? "transient scope, " : "unit " + plan.unit + ", ";
    how += freezes ? "held by the cgroup freezer"
                   : "held by SIGSTOP/SIGCONT (this cgroup "
                     "layout cannot freeze units)";
    how += ServiceManager::weightsCanApply(plan.cgroup)
               ? ", slowed by CPUWeight/IOWeight"
               : ", not slowed (CPU weights do not apply here)";
    return how + " (" + plan.why + "; held at most " + holdMinutes() + " minutes)";
}

} // namespace vorlix::checker::Ease
