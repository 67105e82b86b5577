/*
 * Slows or holds listed server processes and later gives back what was taken, through a service
 * manager's unit, a transient scope of their own, or plain signals and nice values. plan() chooses
 * the way, and prepare() writes it with the old values into an EaseRecord and, for a unit, a
 * UnitRecord in the EaseBook. That has to come before slow(), freeze() or stop(), because thaw(),
 * restoreWeights() and resume() work from those records. Several processes can share one
 * UnitRecord, so a unit is changed once for all of them. An unclear answer to a freeze is recorded
 * as held, so that it is undone later.
 */
#include "vorlix/ease/Ease.hpp"

#include "vorlix/ease/HoldPolicy.hpp"
#include "vorlix/ease/SystemHelper.hpp"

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
using Action = SystemHelper::Action;

// The lowest weights systemd accepts: the unit runs on what nobody else wants.
constexpr const char* lowCpuWeight = "1";
constexpr const char* lowIoWeight = "1";
// Also how plan() recognises a scope made earlier, so that its server is eased in place and not
// moved a second time.
constexpr const char* scopePrefix = "vorlix-ease-";
// Stands in UnitRecord::backstop for a system unit, where a user unit has the name of its thaw
// timer.
constexpr const char* leaseBackstop = "lease";

// The transient scope that takes a server started by hand over: one per label and process.
std::string scopeName(const std::string& label, pid_t pid) {
    // Label "web" with pid 4120 gives "vorlix-ease-web-4120.scope".
    return std::string(scopePrefix) + label + "-" + std::to_string(pid) + ".scope";
}

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Any name but "system" means the user's manager, the empty one of a signal record included.
const ServiceManager::Manager& managerOf(const Managers& managers, const std::string& manager) {
    return manager == "system" ? managers.system : managers.user;
}

// "[not set]" is how systemctl shows a weight the unit never chose: giving it back means an
// empty assignment, the unit's default.
std::string weightToRestore(const std::optional<std::string>& shown) {
    // "[not set]", an empty reading and a missing one all become the empty string, while "100"
    // stays "100".
    if (!shown || shown->empty() || shown->front() == '[') {
        return {};
    }
    return *shown;
}

// The unit holds nothing but listed servers: it is the server's own.
bool unitOfItsOwn(const std::string& cgroup, const std::vector<pid_t>& listed) {
    const std::vector<pid_t> inside = ServiceManager::processesIn(cgroup);
    // An empty list has to be ruled out first: all_of is true for no elements, and a unit whose
    // processes could not be listed would pass as the server's own.
    return !inside.empty() && std::all_of(inside.begin(), inside.end(), [&](pid_t pid) {
        return std::find(listed.begin(), listed.end(), pid) != listed.end();
    });
}

// A terminal's or an application's scope ("app-…-1234.scope", "vte-spawn-….scope") of the user
// manager, or a login session's ("session-3.scope"): processes started there by hand belong to
// no service whose stop, restart or limits would lose them.
bool startedByHandIn(const std::string& unit) {
    return endsWith(unit, ".scope");
}

bool loginSession(const std::string& unit) {
    return unit.rfind("session-", 0) == 0 && endsWith(unit, ".scope");
}

std::string holdMinutes() {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::minutes>(HoldPolicy::maxHold).count());
}

// For answers other than yes; a yes would be worded as a refusal.
std::string said(Answer answer) {
    return answer == Answer::unknown ? "the manager did not answer" : "the manager refused";
}

// The weights read back as recorded.
Answer weightsAreBack(const ServiceManager::Manager& m, const UnitRecord& unit) {
    std::optional<std::string> cpu = ServiceManager::property(m, unit.unit, "CPUWeight");
    std::optional<std::string> io = ServiceManager::property(m, unit.unit, "IOWeight");
    // Both readings are needed; with one missing, nothing can be said about the pair.
    if (!cpu || !io || cpu->empty() || io->empty()) {
        return Answer::unknown;
    }
    // The readings pass through weightToRestore() as the recorded values did, so "[not set]" now
    // matches the empty string recorded then.
    if (weightToRestore(cpu) == unit.previousCpuWeight &&
        weightToRestore(io) == unit.previousIoWeight) {
        return Answer::yes;
    }
    // A transient unit that has ended took every weight set on it along.
    std::optional<std::string> load = ServiceManager::property(m, unit.unit, "LoadState");
    if (!load || load->empty()) {
        return Answer::unknown;
    }
    return *load == "not-found" ? Answer::yes : Answer::no;
}

// Expects a unit that plan() has found to hold nothing but listed servers. Without the helper the
// plan still names the unit and cgroup, but its method is "none", which prepare() turns into an
// error and refusals() into a note.
Plan systemUnitPlan(const ServiceManager::Place& place) {
    Plan plan;
    plan.scope = Scope::system;
    plan.cgroup = place.cgroup;
    plan.unit = place.unit;
    if (SystemHelper::installed()) {
        plan.method = "unit";
        plan.why = "system service " + place.unit + ", eased through the root helper " +
                   std::string(SystemHelper::templatePrefix) + ".service";
        return plan;
    }
    plan.method = "none";
    plan.why = "system service " + place.unit +
               " of another user; cannot be eased without the root helper " +
               SystemHelper::templateFile().string() + " (install the vorlix package)";
    plan.note = "Cannot be eased: it runs as the system service " + place.unit +
                " of another user. Install the vorlix package (its helper " +
                SystemHelper::templateFile().filename().string() + ") to let Vorlix ease it.";
    return plan;
}

} // namespace

Managers managers() {
    const Subprocess::Environment environment = Subprocess::currentEnvironment();
    return {ServiceManager::user(environment), ServiceManager::system(environment)};
}

// Tells whether a nice value can be given back after it was raised. Anyone may raise it, but
// lowering it again takes root or a large enough RLIMIT_NICE, so slow() asks this first. Returning
// to nice 0 needs a limit of at least 20, to nice 10 at least 10, and to nice -5 at least 25. A
// limit that cannot be read counts as no permission.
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

bool stillThere(const EaseRecord& record) {
    std::optional<ProcessInfo> info = ProcessTable::find(static_cast<pid_t>(record.pid));
    // The start time has to match because a pid is reused after its process ends. A zombie (Z) or
    // dead process (X) still has its pid but nothing left to slow or hold.
    return info && info->startTime == record.startTime && info->state != 'Z' && info->state != 'X';
}

// Chooses the way to ease one process; the move into a scope is made later, by slow(). The order
// of the tests matters: other users' processes are settled first, so no later branch can send them
// a signal, and units of the server's own come before the scopes started by hand. `listed` must
// hold the pids of all listed servers, or a unit that two of them share would look shared with
// strangers.
Plan plan(const Managers& managers, const ProcessInfo& process, const std::string& label,
          const std::vector<pid_t>& listed) {
    Plan plan;
    const std::optional<ServiceManager::Place> place = ServiceManager::placeOf(process.pid);
    if (process.uid != getuid()) {
        if (place && managers.system.present && ServiceManager::owns(managers.system, *place) &&
            unitOfItsOwn(place->cgroup, listed)) {
            return systemUnitPlan(*place);
        }
        plan.method = "none";
        plan.why = "runs as another user outside a system service of its own; never eased";
        plan.note = "Cannot be eased: it runs as another user, outside a system service of its "
                    "own, and Vorlix never touches another user's processes.";
        return plan;
    }
    // With no unit or no user manager there is nothing to set weights on or to freeze, so the
    // process itself is signalled.
    if (!place || !managers.user.present) {
        plan.method = "signal";
        plan.why = managers.user.present ? "runs in no unit of the user's service manager"
                                         : "no user service manager is running";
        return plan;
    }
    const bool users = ServiceManager::owns(managers.user, *place);
    // A scope with our prefix passes without the look at its processes: children the server has
    // started since are born into it, and being unlisted they would make it look shared.
    if (users && (place->unit.rfind(scopePrefix, 0) == 0 || unitOfItsOwn(place->cgroup, listed))) {
        plan.scope = Scope::user;
        plan.cgroup = place->cgroup;
        plan.method = "unit";
        plan.unit = place->unit;
        plan.why = "runs in " + place->unit + " of the user's service manager";
        return plan;
    }
    // A system service of its own that runs as this user: the helper eases it like any other.
    if (!users && !startedByHandIn(place->unit) && managers.system.present &&
        ServiceManager::owns(managers.system, *place) && unitOfItsOwn(place->cgroup, listed)) {
        return systemUnitPlan(*place);
    }
    // A scope with nothing but listed servers was taken above. This one may also hold, say, the
    // shell that started the server, so the server alone is to be moved out.
    if ((users && startedByHandIn(place->unit)) || (!users && loginSession(place->unit))) {
        plan.scope = Scope::user;
        plan.cgroup = place->cgroup;
        // The move into a new scope depends on busctl; without it the process stays where it is
        // and is held by signal.
        if (managers.user.busctl) {
            plan.method = "scope";
            plan.unit = scopeName(label, process.pid);
            plan.why = "started by hand in " + place->unit + "; moved into a scope of its own";
            return plan;
        }
        plan.method = "signal";
        plan.why = "started by hand in " + place->unit + " and busctl is missing";
        return plan;
    }
    // Out of a service it shares, it would no longer stop with that service, a restart would
    // collide with it and the service's limits would no longer hold it.
    plan.method = "none";
    plan.cgroup = place->cgroup;
    plan.why = "shares " + place->unit + " with other programs; never moved out of it";
    plan.note = "Cannot be eased: it runs in " + place->unit +
                " beside other programs, and taking it out would take it from that service. "
                "Run it in a service of its own to let Vorlix ease it.";
    return plan;
}

std::vector<EaseNote> refusals(const Managers& managers, const std::vector<Listed>& listed) {
    // All pids are collected before the first plan, since each plan compares a unit's processes
    // with the whole list.
    std::vector<pid_t> pids;
    for (const Listed& l : listed) {
        pids.push_back(l.process->pid);
    }
    std::vector<EaseNote> notes;
    for (const Listed& l : listed) {
        // One note for each label, from its first refused process. A process that can be eased
        // adds none, so later ones under the same label are still looked at.
        const bool noted = std::any_of(notes.begin(), notes.end(),
                                       [&](const EaseNote& n) { return n.label == l.label; });
        if (noted) {
            continue;
        }
        Plan p = plan(managers, *l.process, l.label, pids);
        if (p.method == "none" && !p.note.empty()) {
            notes.push_back({l.label, std::move(p.note)});
        }
    }
    return notes;
}

// Records how the process will be eased and what it had before, and changes nothing on the process
// or unit itself. A plan with method "none" or no method is refused before the record is touched.
Expected<void> prepare(const Managers& managers, const Plan& plan, const ProcessInfo& process,
                       EaseBook& book, EaseRecord& record) {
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
    // An I/O priority that cannot be read is recorded as 0.
    record.previousIoPriority = ProcessActions::ioPriority(process.pid).value_or(0);
    // A unit already in the book is not read again. Its weights may be lowered by now, and a
    // second reading would record 1 as the weight to give back.
    if (record.unit.empty() || book.unitOf(record) != nullptr) {
        return {};
    }
    UnitRecord unit{record.manager, record.unit};
    // A scope made for it has only the defaults; a unit of its own is asked once.
    if (record.method == "unit") {
        const ServiceManager::Manager& m = managerOf(managers, record.manager);
        unit.previousCpuWeight =
            weightToRestore(ServiceManager::property(m, record.unit, "CPUWeight"));
        unit.previousIoWeight =
            weightToRestore(ServiceManager::property(m, record.unit, "IOWeight"));
    }
    book.units.push_back(std::move(unit));
    return {};
}

// Lowers the process's share of CPU and I/O by its unit's weights, or else by nice. False means
// that the recorded process is gone, or that setNice ended with neither success nor failure. True
// does not promise that it was slowed: a step that was refused is told in `notes`, and the process
// can still be held.
bool slow(const Managers& managers, EaseBook& book, EaseRecord& record,
          std::vector<std::string>& notes) {
    const ProcessActions::Identity who = record.identity();
    if (!stillThere(record)) {
        return false;
    }
    // The scope that plan() only named is made here, while its unit is not yet eased. Once the
    // unit is eased the scope exists, and the process must not be moved again.
    if (record.method == "scope" && book.unitOf(record) != nullptr &&
        !book.unitOf(record)->eased()) {
        if (!ServiceManager::startScope(managerOf(managers, record.manager), record.unit,
                                        {who.pid})) {
            notes.push_back("could not move process " + std::to_string(who.pid) +
                            " into a scope of its own; it is eased by signal.");
            // The scope was never made, so its unit leaves the book and nothing later tries to
            // restore it. This comes before the record is cleared, because the comparison needs
            // the record's unit and manager.
            std::erase_if(book.units, [&](const UnitRecord& u) {
                return u.manager == record.manager && u.unit == record.unit;
            });
            record.method = "signal";
            record.unit.clear();
            record.manager.clear();
        }
    }
    if (UnitRecord* unit = book.unitOf(record)) {
        // Weights hold for the whole unit, so a second process in it finds the work done.
        if (unit->weightsLowered) {
            return true;
        }
        if (record.manager == "system") {
            const Answer slowed = SystemHelper::ask(managers.system, Action::slow, unit->unit);
            if (slowed == Answer::yes) {
                unit->weightsLowered = true;
            } else {
                // Asked again with the next record; a weight the helper may have set all the
                // same is given back on release (restore is harmless when nothing was set).
                unit->weightsLowered = slowed == Answer::unknown;
                notes.push_back("the helper did not slow the system service " + unit->unit + " (" +
                                said(slowed) + ").");
            }
            // Never by signal or nice: it is another user's process.
            return true;
        }
        const ServiceManager::Manager& m = managerOf(managers, record.manager);
        if (ServiceManager::setWeights(m, unit->unit, lowCpuWeight, lowIoWeight)) {
            // The place is looked up again after the weights are set, since the step above may
            // just have moved the process into another cgroup. systemd can accept a weight that
            // the kernel does not apply there.
            std::optional<ServiceManager::Place> place = ServiceManager::placeOf(who.pid);
            if (place && ServiceManager::weightsTakeEffect(place->cgroup)) {
                unit->weightsLowered = true;
                return true;
            }
            // Weights the kernel does not apply would only be a record of nothing.
            ServiceManager::setWeights(m, unit->unit, unit->previousCpuWeight,
                                       unit->previousIoWeight);
            notes.push_back("the CPU weight of " + unit->unit +
                            " has no effect on this cgroup layout (the CPU controller is "
                            "not on the unified hierarchy).");
        } else {
            // In both failing cases weightsLowered stays false and the nice value below is tried
            // instead.
            notes.push_back("could not lower the weights of " + unit->unit + ".");
        }
    }
    // Without a manager's weights only a nice value could slow it, which this user could never
    // lower again: it is not slowed (vorlix status says so), and can still be held.
    if (!mayLowerNiceTo(record.previousNice)) {
        return true;
    }
    ProcessActions::Result nice = ProcessActions::setNice(who, HoldPolicy::slowNice);
    // Neither done nor failed: handled like the vanished process at the top, without a note.
    if (!nice && !ProcessActions::failed(nice)) {
        return false;
    }
    if (ProcessActions::failed(nice)) {
        notes.push_back(nice.error().sentence);
        return true;
    }
    // Set only once the nice value has really been raised, so that a value never changed is not
    // given back. A failure of the I/O priority below leaves it set.
    record.niceRaised = true;
    ProcessActions::Result io =
        ProcessActions::setIoPriority(who, ProcessActions::idleIoPriority());
    if (ProcessActions::failed(io)) {
        notes.push_back(io.error().sentence);
    }
    return true;
}

// Holds the whole unit and records until when. A "no" leaves the record as it was; "yes" and
// "unknown" both mark it frozen, and the caller gets the answer to tell them apart.
Answer freeze(const Managers& managers, UnitRecord& unit,
              std::chrono::system_clock::time_point now) {
    const ServiceManager::Manager& m = managerOf(managers, unit.manager);
    Answer answer = Answer::no;
    if (unit.manager == "system") {
        // The helper arms the lease with the freeze; the manager's own state says it froze.
        answer = SystemHelper::ask(m, Action::freeze, unit.unit);
        // The helper's yes covers the request alone, so the manager's state replaces it: a unit
        // that reads as running gives "no" and is not recorded as held. An unknown from the helper
        // is kept as it is.
        if (answer == Answer::yes) {
            answer = ServiceManager::isFrozen(m, unit.unit);
        }
    } else {
        answer = ServiceManager::freeze(m, unit.unit);
    }
    if (answer == Answer::no) {
        return answer;
    }
    // Frozen, or perhaps: either way on record as held, so a release thaws it.
    unit.frozen = true;
    unit.frozenAt = RelativeTime::formatISO(now);
    unit.frozenUntil = RelativeTime::formatISO(now + HoldPolicy::maxHold);
    if (unit.manager == "system") {
        // The lease starts with the freeze, so its first renewal is counted from the same time.
        unit.backstop = leaseBackstop;
        unit.leaseRenewedAt = unit.frozenAt;
    } else if (ServiceManager::scheduleThaw(
                   m, unit.unit,
                   std::chrono::duration_cast<std::chrono::seconds>(HoldPolicy::maxHold))) {
        // The name is kept only when the timer was armed, so an empty backstop tells thaw() that
        // there is none to cancel.
        unit.backstop = ServiceManager::thawTimerName(unit.unit);
    }
    return answer;
}

// Asks the manager instead of reading unit.frozen, which is also true after a freeze whose outcome
// was unknown.
Answer frozen(const Managers& managers, const UnitRecord& unit) {
    return ServiceManager::isFrozen(managerOf(managers, unit.manager), unit.unit);
}

// Lets the unit run again. The record is cleared only on a yes; after any other answer it still
// says held, so a later call tries again.
Answer thaw(const Managers& managers, UnitRecord& unit) {
    const ServiceManager::Manager& m = managerOf(managers, unit.manager);
    Answer answer = Answer::unknown;
    if (unit.manager == "system") {
        const Answer asked = SystemHelper::ask(m, Action::thaw, unit.unit);
        // Running is what counts, whoever thawed it (the lease, the cap, the helper now).
        const Answer still = ServiceManager::isFrozen(m, unit.unit);
        // The question was "frozen?", so the answer turns round: no means thawed. A helper that
        // timed out while the unit reads as running gives yes; a helper that said yes while it
        // still reads as frozen gives no. The helper's own refusal counts only when the state is
        // unknown.
        answer = still == Answer::no    ? Answer::yes
                 : still == Answer::yes ? Answer::no
                 : asked == Answer::no  ? Answer::no
                                        : Answer::unknown;
    } else {
        answer = ServiceManager::thaw(m, unit.unit);
    }
    if (answer != Answer::yes) {
        return answer;
    }
    // Cancelled only after the thaw is confirmed. Cancelled earlier, a failed thaw would leave the
    // unit frozen with no timer to wake it.
    if (unit.manager == "user" && !unit.backstop.empty()) {
        ServiceManager::cancelThaw(m, unit.unit);
    }
    unit.frozen = false;
    unit.frozenAt.clear();
    unit.frozenUntil.clear();
    unit.backstop.clear();
    unit.leaseRenewedAt.clear();
    return answer;
}

// Gives the recorded weights back and clears weightsLowered only when they read as recorded or the
// unit is gone.
Answer restoreWeights(const Managers& managers, UnitRecord& unit) {
    const ServiceManager::Manager& m = managerOf(managers, unit.manager);
    Answer asked = Answer::unknown;
    if (unit.manager == "system") {
        asked = SystemHelper::ask(m, Action::restore, unit.unit);
    } else {
        asked =
            ServiceManager::setWeights(m, unit.unit, unit.previousCpuWeight, unit.previousIoWeight)
                ? Answer::yes
                : Answer::no;
    }
    // What the weights read is the answer; what the call said only tells why they are not back.
    const Answer back = weightsAreBack(m, unit);
    if (back == Answer::yes) {
        unit.weightsLowered = false;
        return back;
    }
    // If the call succeeded but the old weights do not show, the reading is returned; if the call
    // failed or went unanswered, that is the better reason. A helper that timed out with the
    // weights still low gives unknown, not no.
    return asked == Answer::yes ? back : asked;
}

// For system units, whose freeze rests on the helper's lease. Without a yes the old renewal time
// stays, so the record never claims a longer lease than was confirmed.
Answer renewLease(const Managers& managers, UnitRecord& unit,
                  std::chrono::system_clock::time_point now) {
    const Answer answer = SystemHelper::ask(managers.system, Action::renew, unit.unit);
    if (answer == Answer::yes) {
        unit.leaseRenewedAt = RelativeTime::formatISO(now);
    }
    return answer;
}

// Takes back whatever the record still marks, and is true once the unit is no longer eased. Each
// step clears its own mark on success, so a repeated call does only what is left. A failed thaw is
// an error because the server stands still; weights not given back are a note because it runs on.
bool undo(const Managers& managers, UnitRecord& unit, Release::Report& report) {
    if (unit.frozen) {
        const Answer thawed = thaw(managers, unit);
        if (thawed != Answer::yes) {
            report.errors.push_back("could not thaw " + unit.unit + " (" + said(thawed) +
                                    "); it is still held, and is thawed again next time.");
        }
    }
    // Tried even when the thaw failed, since the two are undone independently.
    if (unit.weightsLowered) {
        const Answer back = restoreWeights(managers, unit);
        if (back != Answer::yes) {
            report.notes.push_back("could not give " + unit.unit +
                                   " its CPU and I/O weights back (" + said(back) +
                                   "); it runs on, slowed, and is tried again.");
        }
    }
    return !unit.eased();
}

ProcessActions::Result stop(EaseRecord& record) {
    ProcessActions::Result result = ProcessActions::signal(record.identity(), SIGSTOP);
    // A process that is gone or could not be signalled is not recorded as stopped. The time in
    // stoppedAt is not set here.
    record.stopped = result.has_value();
    return result;
}

ProcessActions::Result resume(EaseRecord& record) {
    ProcessActions::Result result = ProcessActions::signal(record.identity(), SIGCONT);
    // Anything but a failure clears the marks, a vanished process included, since nothing is left
    // to resume. After a failure they stay, so the process still counts as stopped.
    if (!ProcessActions::failed(result)) {
        record.stopped = false;
        record.stoppedAt.clear();
    }
    return result;
}

std::string capCheckName(const std::filesystem::path& dataHome) {
    // One timer per data home; the name must be a valid unit name whatever the path holds.
    char hex[17];
    // Sixteen hex digits and the closing zero fill the 17 bytes. Short hashes are padded, so 0x2a
    // becomes 000000000000002a.
    std::snprintf(hex, sizeof hex, "%016zx", std::hash<std::string>{}(dataHome.string()));
    return std::string("vorlix-cap-check-") + hex;
}

// Has the user's manager run "check" once a hold reaches its cap, even if nothing else does so by
// then. Whole seconds are taken from untilCap and five added, so 90.7 s becomes 95 s and still
// lies past the cap.
void scheduleCapCheck(const Managers& managers, const std::filesystem::path& program,
                      const std::filesystem::path& dataHome,
                      std::chrono::system_clock::duration untilCap) {
    // The manager starts the command, not this process, so a path relative to the present
    // directory would not do. In these cases no timer is set and nothing is reported.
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

// Needs the same spelling of dataHome as scheduleCapCheck() got, because the timer's name is a
// hash of that text.
void cancelCapCheck(const Managers& managers, const std::filesystem::path& dataHome) {
    if (managers.user.present) {
        ServiceManager::cancelRun(managers.user, capCheckName(dataHome));
    }
}

// Puts a plan into words together with what this machine can do at the moment. It looks at no
// record, so it tells how a server would be eased, not whether it is.
std::string describe(const Plan& plan) {
    if (plan.method == "none") {
        return "not eased: " + plan.why;
    }
    const bool freezes = ServiceManager::unifiedHierarchy();
    if (plan.method == "signal") {
        // Judged for a nice value of 0; slow() decides by the value recorded for the process.
        return "held by SIGSTOP/SIGCONT (" + plan.why + ")" +
               (mayLowerNiceTo(0) ? "; slowed by nice" : "; not slowed");
    }
    if (plan.scope == Scope::system) {
        return "system service " + plan.unit + " through the root helper, held by the cgroup " +
               "freezer on a lease of " + std::to_string(HoldPolicy::leaseLength.count()) +
               " s renewed by the agent, slowed by CPUWeight/IOWeight (" + plan.why +
               "; held at most " + holdMinutes() + " minutes)";
    }
    // What remains here is a unit or scope of the user's manager.
    std::string how = plan.method == "scope" ? "transient scope, " : "unit " + plan.unit + ", ";
    how += freezes ? "held by the cgroup freezer"
                   : "held by SIGSTOP/SIGCONT (this cgroup "
                     "layout cannot freeze units)";
    // For a scope this is the cgroup the server sits in before the move, as the new one does not
    // exist yet.
    how += ServiceManager::weightsCanApply(plan.cgroup)
               ? ", slowed by CPUWeight/IOWeight"
               : ", not slowed (CPU weights do not apply here)";
    return how + " (" + plan.why + "; held at most " + holdMinutes() + " minutes)";
}

} // namespace vorlix::checker::Ease
