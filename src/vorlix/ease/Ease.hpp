#pragma once

#include "vorlix/ease/EaseRecords.hpp"
#include "vorlix/ease/Release.hpp"
#include "vorlix/ease/ServiceManager.hpp"

#include "VorlixCore/Expected.hpp"
#include "VorlixCore/state/HeatState.hpp"
#include "VorlixCore/system/ProcessTable.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// How one process is slowed, held and let go, every step undoable by the user who did it:
//
// - A server in a unit of its own (its unit holds nothing but listed servers): that unit's
//   CPUWeight/IOWeight are lowered (--runtime) and the unit is frozen; thawed and the weights
//   restored to let go. A transient timer of the manager thaws it at the cap by itself.
// - A server started by hand (in a terminal's or a session's unit with other programs): a
//   transient scope takes the process over first, then the same as above.
// - The system unit of a server that runs as another user: the same through the system manager,
//   when the package's polkit rule grants it; otherwise it is not eased at all. Another user's
//   process is never signalled.
// - Without a service manager, or where the hierarchy cannot freeze (a hybrid cgroup layout):
//   held by SIGSTOP/SIGCONT. Slowed by nice only where this process may lower the nice value
//   again (root, or a RLIMIT_NICE that allows it); otherwise not slowed, since an unprivileged
//   process could never give the priority back.
namespace vorlix::checker::Ease {

struct Managers {
    ServiceManager::Manager user{};
    ServiceManager::Manager system{};
};
// The managers as this process's environment finds them.
Managers managers();

struct Plan {
    // "unit", "scope", "signal", or "none" (cannot be eased, see why).
    std::string method{};
    ServiceManager::Scope scope = ServiceManager::Scope::user;
    std::string unit{};
    std::string cgroup{};
    std::string why{};
    // With "none": the sentence the app shows on the server's row, why and what would help.
    std::string note{};
};

// What easing the process would use. `listed` are the pids of every listed server now running:
// a unit that holds only those is the server's own.
Plan plan(const Managers& managers, const ProcessInfo& process, const std::string& label,
          const std::vector<pid_t>& listed);

// Fills the record's method and what to restore, before anything is done (the record goes to
// disk first). The error says why when the process cannot be eased at all.
Expected<void> prepare(const Managers& managers, const Plan& plan, const ProcessInfo& process,
                       const std::vector<EaseRecord>& others, EaseRecord& record);

// Slows the prepared process. False when nothing was done (the record is then dropped); notes
// tell of a slowing that is not possible here.
bool slow(const Managers& managers, EaseRecord& record, const std::vector<EaseRecord>& others,
          std::vector<std::string>& notes);

// Holds the slowed process: freezes its unit, or SIGSTOP where freezing is not possible.
ProcessActions::Result hold(const Managers& managers, EaseRecord& record,
                            const std::vector<EaseRecord>& others,
                            std::chrono::system_clock::time_point now);

// Ends the hold only (the cap): thaw or SIGCONT; the process stays slowed.
ProcessActions::Result endHold(const Managers& managers, EaseRecord& record);

// The unit was thawed by someone else (its cap timer, the user): the hold has ended.
bool holdEndedElsewhere(const Managers& managers, const EaseRecord& record);

// Lets the process go fully: thaw/SIGCONT, weights and priorities back. A unit is given back
// once (`unitsDone`). A thaw or SIGCONT that fails is an error (still held); a priority or
// weight that cannot be given back is a note.
void release(const Managers& managers, const EaseRecord& record, Release::Report& report,
             std::vector<std::string>& unitsDone);

// A hold by signal ends at its cap only when a check runs. Where a user manager runs, a timer
// of its own starts the checker (`program check` for this data home) just after `untilCap`, so
// it ends also when the agent is gone. cancelCapCheck drops it once nothing is held.
void scheduleCapCheck(const Managers& managers, const std::filesystem::path& program,
                      const std::filesystem::path& dataHome,
                      std::chrono::system_clock::duration untilCap);
void cancelCapCheck(const Managers& managers, const std::filesystem::path& dataHome);
std::string capCheckName(const std::filesystem::path& dataHome);

// For the heat state: one note per label of the listed servers running now that no plan can
// ease (the first process of a label that cannot be eased speaks for it). Only another user's
// process can be refused, so the user's own cost no look-up. English: the app shows it as is.
struct Listed {
    std::string label{};
    const ProcessInfo* process = nullptr;
};
std::vector<EaseNote> refusals(const Managers& managers, const std::vector<Listed>& listed);

// For `vorlix status`: how a listed process would be eased here, and why, in a few words.
std::string describe(const Plan& plan);

// This process may lower a nice value back to `nice` (the privilege, or RLIMIT_NICE).
bool mayLowerNiceTo(int nice);

} // namespace vorlix::checker::Ease
